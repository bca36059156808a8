"""gRPC message framing and status names."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from nimbet_sdk._nimbet_native import protocol


@pytest.mark.parametrize("body, messages, truncated", [
    (b"", [], False),
    (bytes.fromhex("0000000003616263"), [(3, False)], False),
    (bytes.fromhex("0100000000"), [(0, True)], False),
    (b"\x00\x00\x00\x00", [], True),
    (bytes.fromhex("0000000001aa" "0200000001bb") + b"xyz", [(1, False), (1, True)], True),
    (bytes.fromhex("000000000a") + b"ab", [], True),
    (bytes.fromhex("00ffffffff") + b"x", [], True),
])
def test_framing(body, messages, truncated):
    frames = protocol.parse_grpc_frames(body)
    assert [(m.length, m.compressed) for m in frames.messages] == messages
    assert frames.truncated is truncated


@pytest.mark.parametrize("code, name", [
    (0, "OK"), (1, "CANCELLED"), (8, "RESOURCE_EXHAUSTED"), (14, "UNAVAILABLE"),
    (16, "UNAUTHENTICATED"), (17, "UNKNOWN_CODE"), (-1, "UNKNOWN_CODE"),
    (-2**31, "UNKNOWN_CODE"), (2**31 - 1, "UNKNOWN_CODE"),
])
def test_status_names(code, name):
    assert protocol.grpc_status_name(code) == name


def test_argument_errors():
    with pytest.raises(OverflowError):
        protocol.grpc_status_name(2**31)
    with pytest.raises(OverflowError):
        protocol.grpc_status_name(-2**31 - 1)
    with pytest.raises(TypeError, match="'code'"):
        protocol.grpc_status_name("14")
    with pytest.raises(TypeError, match="'body'"):
        protocol.parse_grpc_frames(bytearray(b"\x00"))
    with pytest.raises(TypeError, match="'body'"):
        protocol.parse_grpc_frames(body="x")
    for cls in (protocol.GrpcMessage, protocol.GrpcFrames):
        with pytest.raises(TypeError):
            cls()


def test_python_surface():
    assert protocol.parse_grpc_frames.__text_signature__ == "(body)"
    assert protocol.parse_grpc_frames.__doc__ is None
    assert protocol.grpc_status_name.__text_signature__ == "(code)"
    assert protocol.grpc_status_name.__doc__ is None
    assert protocol.GrpcMessage.__doc__ == "Metadata for a single gRPC message (for Python exposure)."
    assert protocol.GrpcFrames.__doc__ == (
        "gRPC framing result for one direction's body (for Python exposure).")
    assert [n for n in protocol.GrpcMessage.__dict__ if not n.startswith("__")] == [
        "compressed", "length"]
    assert [n for n in protocol.GrpcFrames.__dict__ if not n.startswith("__")] == [
        "messages", "truncated"]
    frames = protocol.parse_grpc_frames(b"\x00\x00\x00\x00\x00")
    frames.messages.clear()
    assert len(frames.messages) == 1
    with pytest.raises(AttributeError):
        frames.truncated = True


@given(st.lists(st.tuples(st.booleans(), st.binary(max_size=40)), max_size=6), st.binary(max_size=6))
def test_frames_built_by_hand_read_back(messages, tail):
    body = b"".join(bytes([int(c)]) + len(m).to_bytes(4, "big") + m for c, m in messages)
    frames = protocol.parse_grpc_frames(body + tail)
    assert [(m.length, m.compressed) for m in frames.messages][:len(messages)] == [
        (len(m), c) for c, m in messages]
    if not tail:
        assert len(frames.messages) == len(messages) and not frames.truncated
