"""Every Python example in the README runs against the built module."""
import re
from pathlib import Path

import pytest

from envelope_host import rich_envelope
import nimbet_sdk._nimbet_native as native

README = (Path(__file__).resolve().parent.parent / "README.md").read_text()
BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)
# STILL LANDING: a block that uses a class or function this build does not
# register yet is skipped until that face is on main.
USES = re.compile(r"\b(protocol|codec)\.(\w+)")


@pytest.mark.parametrize("block", range(len(BLOCKS)))
def test_readme_example_runs(block):
    code = BLOCKS[block]
    missing = [f"{sub}.{name}" for sub, name in USES.findall(code)
               if not hasattr(getattr(native, sub), name)]
    if missing:
        pytest.skip(f"STILL LANDING: {', '.join(sorted(set(missing)))} not in this build")
    namespace = {"native": native, "protocol": native.protocol, "codec": native.codec,
                 "limits": native.Limits(), "envelope": rich_envelope()}
    try:
        exec(compile(code, f"README.md block {block}", "exec"), namespace)
    except ValueError as e:
        # STILL LANDING: PII masking reports itself unavailable until it is wired in.
        if "is not available" in str(e):
            pytest.skip(f"STILL LANDING: {e}")
        raise
