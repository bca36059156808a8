"""The peer's Protocol Buffers classes: the repo's proto/nimbet/v1 compiled by the
reference protoc (grpcio-tools) into a temporary directory, once per process."""
from __future__ import annotations

import importlib
import pathlib
import sys
import tempfile

import harness

PROTO_DIR = pathlib.Path(__file__).resolve().parent.parent / "proto"
_cache = {}


def nimbet_pb2():
    """(common_pb2, envelope_pb2) of nimbet.v1, or PeerMissing."""
    if "envelope" not in _cache:
        protoc = harness.peer("grpc_tools.protoc")
        harness.peer("google.protobuf")
        out = pathlib.Path(tempfile.mkdtemp(prefix="nimbet_bench_pb2_"))
        files = sorted(str(p) for p in (PROTO_DIR / "nimbet" / "v1").glob("*.proto"))
        include = str(pathlib.Path(protoc.__file__).parent / "_proto")
        if protoc.main(["protoc", f"-I{PROTO_DIR}", f"-I{include}", f"--python_out={out}", *files]) != 0:
            raise harness.PeerMissing("protoc failed on proto/nimbet/v1")
        sys.path.insert(0, str(out))
        _cache["common"] = importlib.import_module("nimbet.v1.common_pb2")
        _cache["envelope"] = importlib.import_module("nimbet.v1.envelope_pb2")
    return _cache["common"], _cache["envelope"]
