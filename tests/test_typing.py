"""The stubs shipped with the package against the built module (mypy's
stubtest), and the examples under `mypy --strict` with those stubs."""
import ast
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import nimbet_sdk

# These check packaging and typing, not the memory safety of the module; the
# sanitizer pass (an ASan runtime preloaded) leaves them to the plain pass.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="packaging/typing check; runs in the plain pass")

REPO = Path(__file__).resolve().parent.parent
PACKAGE_DIR = Path(nimbet_sdk.__file__).resolve().parent


def mypy_env() -> dict[str, str]:
    env = dict(os.environ)
    # The subprocesses must import this very package, whatever their cwd.
    env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_DIR.parent), env.get("PYTHONPATH", "")])
    # An installed package is found by mypy through site-packages (py.typed);
    # a development layout has to be pointed at.
    if "site-packages" not in PACKAGE_DIR.parts:
        env["MYPYPATH"] = str(PACKAGE_DIR.parent)
    return env


def test_package_carries_stubs_and_marker():
    for name in ("py.typed", "_nimbet_native/__init__.pyi", "_nimbet_native/protocol.pyi",
                 "_nimbet_native/codec.pyi"):
        assert (PACKAGE_DIR / name).is_file(), name


def test_stubtest_agrees_with_module(tmp_path):
    # `codec` is an attribute of the module only, never a sys.modules entry;
    # stubtest imports every stub module by name, so enter it for the check.
    runner = textwrap.dedent("""
        import sys
        import nimbet_sdk._nimbet_native as native
        sys.modules["nimbet_sdk._nimbet_native.codec"] = native.codec
        from mypy import stubtest
        sys.exit(stubtest.main())
    """)
    config = tmp_path / "mypy.ini"  # no settings from wherever the tests run
    config.write_text("[mypy]\n")
    result = subprocess.run(
        [sys.executable, "-c", runner, "nimbet_sdk._nimbet_native", "nimbet_sdk._http1_upgrade",
         "nimbet_sdk._jsonrpc_http",
         "nimbet_sdk._ws_session",
         "--mypy-config-file", str(config)],
        env=mypy_env(), capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_pass_mypy_strict(tmp_path):
    examples = sorted(str(p) for p in (REPO / "examples").rglob("*.py"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / "cache"), *examples],
        env=mypy_env(), capture_output=True, text=True, cwd=REPO)
    assert result.returncode == 0, result.stdout + result.stderr


def test_llm_semantics_stub_follows_core_table():
    # The record's fields are declared once, in the core's table; the stub is
    # the one hand-written copy, so hold it to that table name by name.
    header = (REPO / "native/protocol/semantic/llm_semantics.h").read_text()
    table = header[header.index("#define NIMBET_LLM_SEMANTICS_TABLE"):]
    table = table[:table.index("\n\n")]
    shown = {"Text": "str", "OptText": "str | None", "OptBytes": "bytes | None",
             "OptInt": "int | None", "OptFloat": "float | None", "OptBool": "bool | None",
             "OptTexts": "list[str] | None", "Flag": "bool"}
    fields = [(name, shown[kind]) for name, kind in re.findall(r"X\((\w+), (\w+),", table)]
    stub = ast.parse((PACKAGE_DIR / "_nimbet_native/protocol.pyi").read_text())
    cls = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "LlmSemantics")
    properties = [(f.name, ast.unparse(f.returns)) for f in cls.body if isinstance(f, ast.FunctionDef)]
    assert len(fields) == 30
    assert properties == fields
