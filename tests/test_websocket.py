"""WebSocket frame parser against frames produced by wsproto."""

import random
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from wsproto.connection import Connection, ConnectionType
from wsproto.events import BytesMessage, CloseConnection, Ping, Pong, TextMessage

from nimbet_sdk._nimbet_native import Limits, protocol


def frames_view(frames):
    return [(f.fin, f.opcode, f.masked, f.payload_len, f.close_code) for f in frames]


def feed_pieces(data, pieces, limits=None):
    parser = protocol.WsParser(limits)
    frames, messages = [], []
    for piece in pieces:
        r = parser.feed(piece)
        frames += frames_view(r.frames)
        messages += r.messages
    return frames, messages, parser


def all_ways(data, limits=None):
    """Whole, byte by byte and at random split points: all must agree."""
    whole = feed_pieces(data, [data], limits)[:2]
    bytewise = feed_pieces(data, [data[i:i + 1] for i in range(len(data))], limits)[:2]
    assert bytewise == whole
    rng = random.Random(7)
    for _ in range(3):
        cuts = sorted(rng.sample(range(1, len(data)), min(12, len(data) - 1)))
        pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
        assert feed_pieces(data, pieces, limits)[:2] == whole
    return whole


@pytest.mark.parametrize("side", [ConnectionType.CLIENT, ConnectionType.SERVER])
def test_wsproto_stream(side):
    conn = Connection(side)
    masked = side is ConnectionType.CLIENT
    data = b"".join([
        conn.send(TextMessage(data="hello")),
        conn.send(BytesMessage(data=b"\x00\x01\x02")),
        conn.send(TextMessage(data="frag", message_finished=False)),
        conn.send(Ping(payload=b"are you there")),
        conn.send(TextMessage(data="mented \u00e9", message_finished=True)),
        conn.send(Pong(payload=b"")),
        conn.send(BytesMessage(data=bytes(range(256)) * 400)),  # 102400 bytes
        conn.send(CloseConnection(code=1001, reason="going away")),
    ])
    frames, messages = all_ways(data)
    assert frames == [
        (True, "text", masked, 5, None),
        (True, "binary", masked, 3, None),
        (False, "text", masked, 4, None),
        (True, "ping", masked, 13, None),
        (True, "continuation", masked, 9, None),
        (True, "pong", masked, 0, None),
        (True, "binary", masked, 102400, None),
        (True, "close", masked, 12, 1001),
    ]
    assert messages == [b"hello", b"\x00\x01\x02", "fragmented \u00e9".encode(),
                        (bytes(range(256)) * 400)[:65536]]
    # The peer reads the same stream the same way.
    peer = Connection(ConnectionType.SERVER if masked else ConnectionType.CLIENT)
    peer.receive_data(data)
    kinds = [type(e).__name__ for e in peer.events()]
    assert kinds[-1] == "CloseConnection"


def test_wsproto_100000_byte_binary_frame():
    data = Connection(ConnectionType.CLIENT).send(BytesMessage(data=b"\xab" * 100000))
    frames, messages = all_ways(data)
    assert frames == [(True, "binary", True, 100000, None)]
    assert messages == [b"\xab" * 65536]


def test_unmasking_with_the_known_key():
    payload = bytes(c ^ k for c, k in zip(b"hello", b"\x37\xfa\x21\x3d\x37"))
    frames, messages = all_ways(b"\x81\x85\x37\xfa\x21\x3d" + payload)
    assert frames == [(True, "text", True, 5, None)]
    assert messages == [b"hello"]


def header64(b0, length):
    return bytes([b0, 127]) + struct.pack(">Q", length)


def test_declared_length_boundary():
    parser = protocol.WsParser()
    r = parser.feed(header64(0x82, 1048576) + b"z" * 1048576)
    assert [f.payload_len for f in r.frames] == [1048576]
    assert not parser.is_disabled()

    parser = protocol.WsParser()
    r = parser.feed(b"\x81\x02ok" + header64(0x82, 1048577))
    assert frames_view(r.frames) == [(True, "text", False, 2, None)]
    assert r.messages == [b"ok"]
    assert parser.is_disabled()
    r = parser.feed(b"\x81\x02ok")
    assert (r.frames, r.messages) == ([], [])

    # The check happens as soon as the length is readable, before any payload.
    parser = protocol.WsParser(Limits(max_ws_frame_bytes=10))
    parser.feed(b"\x82")
    assert not parser.is_disabled()
    parser.feed(b"\x0b")
    assert parser.is_disabled()


def test_split_header_and_payload_reported_by_second_call():
    parser = protocol.WsParser()
    r = parser.feed(b"\x82\x7e\x01\x00")
    assert r.frames == []
    r = parser.feed(b"p" * 256)
    assert frames_view(r.frames) == [(True, "binary", False, 256, None)]


def test_reserved_opcode_and_close_codes():
    frames, messages = all_ways(b"\x01\x03Hel" + b"\x83\x01?" + b"\x80\x02lo" +
                                b"\x88\x02\x03\xe8" + b"\x88\x00")
    assert frames == [(False, "text", False, 3, None), (True, "reserved", False, 1, None),
                      (True, "continuation", False, 2, None), (True, "close", False, 2, 1000),
                      (True, "close", False, 0, None)]
    assert messages == [b"Hello"]


def test_result_objects():
    parser = protocol.WsParser(limits=None)
    r = parser.feed(b"\x81\x02hi")
    frames = r.frames
    frames.clear()
    assert len(r.frames) == 1  # every read builds a fresh list
    with pytest.raises(AttributeError):
        r.frames[0].fin = False
    with pytest.raises(TypeError, match="'data'"):
        parser.feed(memoryview(b"x"))
    with pytest.raises(TypeError, match="'limits'"):
        protocol.WsParser(Limits)
    for cls in (protocol.WsFeedResult, protocol.WsFrame):
        with pytest.raises(TypeError):
            cls()
    assert protocol.WsParser.__text_signature__ == "(limits=None)"
    assert protocol.WsParser.__doc__ == (
        "Incremental WS stream parser for one direction (for Python exposure).")
    assert protocol.WsParser.feed.__text_signature__ == "($self, data)"
    assert protocol.WsParser.is_disabled.__text_signature__ == "($self)"
    assert protocol.WsParser.is_disabled.__doc__ is None
    assert protocol.WsFeedResult.__doc__ == "Result of a single feed call (for Python exposure)."
    assert protocol.WsFrame.__doc__ == "A single WS frame (for Python exposure)."
    assert [n for n in protocol.WsFrame.__dict__ if not n.startswith("__")] == [
        "fin", "opcode", "masked", "payload_len", "close_code"]
    assert [n for n in protocol.WsFeedResult.__dict__ if not n.startswith("__")] == [
        "frames", "messages"]


def recorded_stream():
    conn = Connection(ConnectionType.CLIENT)
    return b"".join([
        conn.send(TextMessage(data="a" * 200, message_finished=False)),
        conn.send(Ping(payload=b"p")),
        conn.send(TextMessage(data="b" * 70000, message_finished=True)),
        conn.send(BytesMessage(data=b"c" * 10)),
        conn.send(CloseConnection(code=1000)),
    ])


STREAM = recorded_stream()
WHOLE = feed_pieces(STREAM, [STREAM])[:2]


@settings(max_examples=60, deadline=None)
@given(st.sets(st.integers(1, len(STREAM) - 1), max_size=20))
def test_random_splits_match_whole_feed(cuts):
    cuts = sorted(cuts)
    pieces = [STREAM[a:b] for a, b in zip([0] + cuts, cuts + [len(STREAM)])]
    assert feed_pieces(STREAM, pieces)[:2] == WHOLE


@settings(max_examples=200, deadline=None)
@given(st.lists(st.binary(max_size=64), max_size=10))
def test_arbitrary_bytes_never_raise(chunks):
    parser = protocol.WsParser(Limits(max_ws_frame_bytes=100, ws_sample_bytes=8))
    for chunk in chunks:
        r = parser.feed(chunk)
        assert all(len(m) <= 8 for m in r.messages)
