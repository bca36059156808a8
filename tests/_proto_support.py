"""Test helpers: the repo's .proto files compiled by the reference protoc
(grpcio-tools) at test time, and the peers' message classes."""

import importlib
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
PROTO_DIR = REPO / "proto"

_compiled = {}


def nimbet_pb2():
    """Returns (common_pb2, envelope_pb2) generated from proto/nimbet/v1."""
    if "envelope" not in _compiled:
        from grpc_tools import protoc

        out = Path(tempfile.mkdtemp(prefix="nimbet_pb2_"))
        files = sorted(str(p) for p in (PROTO_DIR / "nimbet" / "v1").glob("*.proto"))
        include = str(Path(protoc.__file__).parent / "_proto")
        rc = protoc.main(["protoc", f"-I{PROTO_DIR}", f"-I{include}", f"--python_out={out}", *files])
        assert rc == 0, "protoc failed on proto/nimbet/v1"
        sys.path.insert(0, str(out))
        _compiled["common"] = importlib.import_module("nimbet.v1.common_pb2")
        _compiled["envelope"] = importlib.import_module("nimbet.v1.envelope_pb2")
    return _compiled["common"], _compiled["envelope"]


def native_tool(name):
    """A helper executable built beside the C++ unit tests: from the build
    tree the extension was loaded from, else from any build tree of the repo
    (an installed extension leaves its build tree in build/wheel)."""
    candidates = []
    try:
        import nimbet_sdk

        candidates.append(Path(nimbet_sdk.__file__).resolve().parents[2])
    except ImportError:
        pass
    candidates += sorted((REPO / "build").glob("*"))
    for root in candidates:
        exe = root / "tests" / "native" / name
        if exe.is_file():
            return exe
    return None
