"""Every Python example in the README runs against the built module."""
import re
from pathlib import Path

import pytest

from envelope_host import rich_envelope
import nimbet_sdk._nimbet_native as native

README = (Path(__file__).resolve().parent.parent / "README.md").read_text()
BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)


@pytest.mark.parametrize("block", range(len(BLOCKS)))
def test_readme_example_runs(block):
    code = BLOCKS[block]
    namespace = {"native": native, "protocol": native.protocol, "codec": native.codec,
                 "limits": native.Limits(), "envelope": rich_envelope()}
    exec(compile(code, f"README.md block {block}", "exec"), namespace)
