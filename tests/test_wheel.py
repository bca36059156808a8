"""The repaired wheel is self-contained: it installs into a fresh virtual
environment, its extension resolves every library from the wheel or the C
runtime, and the codecs that need bundled libraries work there."""
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

# These check packaging and typing, not the memory safety of the module; the
# sanitizer pass (an ASan runtime preloaded) leaves them to the plain pass.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="packaging/typing check; runs in the plain pass")

REPO = Path(__file__).resolve().parent.parent
WHEELHOUSE = REPO / "build" / "dist" / "repaired"
# What a manylinux wheel may take from the system: the C and C++ runtimes and
# zlib, which the manylinux baseline guarantees (auditwheel never bundles it).
RUNTIME = re.compile(r"^(linux-vdso|ld-linux[-\w.]*|lib(c|m|dl|rt|pthread|stdc\+\+|gcc_s|z))\.so")

SMOKE = r"""
import sys
import nimbet_sdk, nimbet_sdk._nimbet_native as native
from nimbet_sdk import inspect
print(native.__file__)
semantics = native.protocol.parse_llm_semantics(
    "api.openai.com", "/v1/chat/completions", b'{"model":"m"}',
    b'{"model":"m","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"x"}}]}')
assert semantics.finish_reasons == ["stop"], semantics
sys.path.insert(0, TESTS)
from envelope_host import HostEnvelope, rich_envelope
data = native.codec.encode_envelope_py(rich_envelope())
assert native.codec.decode_envelope_py(data)["header"]["event_id"] == "evt-1"
"""


def repaired_wheel() -> Path:
    wheels = sorted(WHEELHOUSE.glob("nimbet_native-*.whl"))
    if not wheels:
        pytest.skip("no repaired wheel in build/dist/repaired (scripts/setup.sh builds it)")
    return wheels[-1]


def test_wheel_is_abi3_and_carries_stubs_and_inspector():
    wheel = repaired_wheel()
    assert "-cp310-abi3-manylinux" in wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    for name in ("nimbet_sdk/py.typed", "nimbet_sdk/_nimbet_native/__init__.pyi",
                 "nimbet_sdk/_nimbet_native/protocol.pyi", "nimbet_sdk/_nimbet_native/codec.pyi",
                 "nimbet_sdk/inspect.py", "nimbet_sdk/_capture.py", "nimbet_sdk/_http1_upgrade.pyi",
                 "nimbet_sdk/_jsonrpc_http.pyi", "nimbet_sdk/_ws_session.pyi"):
        assert name in names
    # The router's private parsers are extensions of their own beside the module.
    for module in ("_nimbet_native", "_http1_upgrade", "_jsonrpc_http",
                   "_ws_session"):
        assert any(re.match(rf"nimbet_sdk/{module}\.abi3\.so$", n) for n in names), module


def test_wheel_installs_and_runs_in_a_fresh_venv(tmp_path):
    wheel = repaired_wheel()
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                    "--disable-pip-version-check", str(wheel)], check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    smoke = SMOKE.replace("TESTS", repr(str(REPO / "tests")))
    result = subprocess.run([str(python), "-c", smoke], env=env, cwd=tmp_path,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    extension = Path(result.stdout.splitlines()[0])
    assert str(extension).startswith(str(venv))

    ldd = subprocess.run(["ldd", str(extension)], env=env, capture_output=True, text=True,
                         check=True).stdout
    site = extension.parent.parent
    for line in ldd.splitlines():
        name = Path(line.split()[0]).name
        resolved = line.split("=>")[1].split("(")[0].strip() if "=>" in line else ""
        if RUNTIME.match(name):
            continue
        # Everything else is one of the wheel's own copies (nimbet_native.libs).
        assert resolved.startswith(str(site)), line
    assert "libzstd" in ldd and "nimbet_native.libs" in ldd
