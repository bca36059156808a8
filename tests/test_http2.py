"""HTTP/2 connection parser against connections produced by the h2 library.

Both peers are real h2 state machines wired to each other; every byte either
of them sends is recorded with its direction and then replayed into one
Http2Parser, whole, byte by byte and in random splits.
"""

import random
import struct

import hpack
import pytest
from h2.config import H2Configuration
from h2.connection import H2Connection
from h2.events import DataReceived
from hypothesis import given, settings
from hypothesis import strategies as st

from nimbet_sdk._nimbet_native import Limits, protocol
from wire import PREFACE, h2_frame


class Peers:
    """An h2 client and server talking to each other, with the wire recorded."""

    def __init__(self, server_frame_size=None):
        self.client = H2Connection(H2Configuration(client_side=True, header_encoding="utf-8"))
        self.server = H2Connection(H2Configuration(client_side=False, header_encoding="utf-8"))
        self.wire = []  # (from_client, bytes) in the order they were sent
        self.client.initiate_connection()
        self.server.initiate_connection()
        self.pump()
        if server_frame_size is not None:
            # Forces header blocks over HEADERS + CONTINUATION and small DATA.
            self.server.max_outbound_frame_size = server_frame_size

    def pump(self):
        moved = True
        while moved:
            moved = False
            for from_client, src, dst in ((True, self.client, self.server),
                                          (False, self.server, self.client)):
                data = src.data_to_send()
                if data:
                    moved = True
                    self.wire.append((from_client, data))
                    for event in dst.receive_data(data):
                        # Acknowledging opens the windows again (WINDOW_UPDATE).
                        if isinstance(event, DataReceived) and event.flow_controlled_length:
                            dst.acknowledge_received_data(event.flow_controlled_length,
                                                          event.stream_id)

    def send_body(self, conn, stream_id, body, end_stream=True, pad_length=None):
        """Sends `body` within the peer's flow-control windows."""
        view = memoryview(body)
        while True:
            window = min(conn.local_flow_control_window(stream_id), conn.max_outbound_frame_size)
            if pad_length is not None:
                window -= pad_length + 1
            chunk, view = view[:window], view[window:]
            last = len(view) == 0
            conn.send_data(stream_id, bytes(chunk), end_stream=end_stream and last,
                           pad_length=pad_length)
            self.pump()
            if last:
                return


def request_headers(method="GET", path="/", extra=()):
    return [(":method", method), (":path", path), (":scheme", "https"),
            (":authority", "api.example.com"), *extra]


def replay(chunks, limits=None):
    """Feeds (from_client, bytes) chunks to one parser; returns both result lists."""
    parser = protocol.Http2Parser(limits)
    ended, transactions = [], []
    for from_client, data in chunks:
        e, t = parser.feed(from_client, data)
        ended += e
        transactions += t
    return ended, transactions


def view(t):
    return {name: getattr(t, name) for name in (
        "stream_id", "method", "path", "status", "request_body", "response_body", "truncated",
        "content_type", "grpc_status", "grpc_message")}


def splits(wire, how):
    """The same wire re-cut: whole chunks, single bytes, or random pieces."""
    rng = random.Random(how) if isinstance(how, int) else None
    for from_client, data in wire:
        if how == "whole":
            yield from_client, data
        elif how == "bytes":
            for i in range(len(data)):
                yield from_client, data[i:i + 1]
        else:
            i = 0
            while i < len(data):
                n = rng.randint(1, 40)
                yield from_client, data[i:i + n]
                i += n


def replay_all_ways(wire, limits=None):
    ended, transactions = replay(wire, limits)
    for how in ("bytes", 1, 2, 3):
        e, t = replay(splits(wire, how), limits)
        assert e == ended, how
        assert [view(x) for x in t] == [view(x) for x in transactions], how
    return ended, transactions


def test_get_and_post_exchanges():
    p = Peers()
    p.client.send_headers(1, request_headers("GET", "/v1/models"), end_stream=True)
    p.client.send_headers(3, request_headers("POST", "/v1/chat/completions",
                                             [("content-type", "application/json")]))
    p.send_body(p.client, 3, b'{"model":"m","messages":[]}')
    p.pump()
    p.server.send_headers(1, [(":status", "200"), ("content-type", "application/json")])
    p.send_body(p.server, 1, b'{"data":[]}')
    p.server.send_headers(3, [(":status", "201")])
    p.send_body(p.server, 3, b"created")
    ended, transactions = replay_all_ways(p.wire)
    assert ended == [1, 3]
    assert [view(t) for t in transactions] == [
        {"stream_id": 1, "method": "GET", "path": "/v1/models", "status": 200,
         "request_body": b"", "response_body": b'{"data":[]}', "truncated": False,
         "content_type": "application/json", "grpc_status": None, "grpc_message": None},
        # Without a response content type the request's is reported.
        {"stream_id": 3, "method": "POST", "path": "/v1/chat/completions", "status": 201,
         "request_body": b'{"model":"m","messages":[]}', "response_body": b"created",
         "truncated": False, "content_type": "application/json", "grpc_status": None,
         "grpc_message": None},
    ]


def test_response_over_headers_and_continuation_with_padded_data():
    p = Peers(server_frame_size=64)
    p.client.send_headers(1, request_headers(), end_stream=True)
    p.pump()
    # Enough header bytes that a 64-byte frame size needs several CONTINUATIONs.
    extra = [(f"x-header-{i}", "v" * 30 + str(i)) for i in range(8)]
    p.server.send_headers(1, [(":status", "200"), ("content-type", "text/plain"), *extra])
    p.pump()
    p.send_body(p.server, 1, b"padded body " * 20, pad_length=7)
    ended, transactions = replay_all_ways(p.wire)
    assert [(t.stream_id, t.status, t.content_type, t.response_body) for t in transactions] == [
        (1, 200, "text/plain", b"padded body " * 20)]


def test_continuation_frames_are_on_the_wire():
    """Guards the test above: h2 really splits the block."""
    p = Peers(server_frame_size=64)
    p.client.send_headers(1, request_headers(), end_stream=True)
    p.pump()
    p.server.send_headers(1, [(":status", "200")] + [(f"x-{i}", "v" * 40) for i in range(4)],
                          end_stream=True)
    p.pump()
    server_bytes = b"".join(d for f, d in p.wire if not f)
    types = []
    i = 0
    while i + 9 <= len(server_bytes):
        length = int.from_bytes(server_bytes[i:i + 3], "big")
        types.append(server_bytes[i + 3])
        i += 9 + length
    assert 9 in types
    _, transactions = replay(p.wire)
    assert [t.status for t in transactions] == [200]


def grpc_frame(message, compressed=False):
    return struct.pack(">BI", 1 if compressed else 0, len(message)) + message


def test_grpc_exchange_with_trailers():
    p = Peers()
    p.client.send_headers(1, request_headers("POST", "/helloworld.Greeter/SayHello", [
        ("content-type", "application/grpc"), ("te", "trailers"), ("grpc-encoding", "identity")]))
    request = grpc_frame(b"\n\x05world")
    p.send_body(p.client, 1, request)
    p.server.send_headers(1, [(":status", "200"), ("content-type", "application/grpc+proto")])
    response = grpc_frame(b"\n\x0bHello world") + grpc_frame(b"\x01\x02", compressed=True)
    p.send_body(p.server, 1, response, end_stream=False)
    p.server.send_headers(1, [("grpc-status", "0"), ("grpc-message", "all%20good")],
                          end_stream=True)
    p.pump()
    ended, transactions = replay_all_ways(p.wire)
    assert ended == [1]
    (t,) = transactions
    assert (t.method, t.path, t.status) == ("POST", "/helloworld.Greeter/SayHello", 200)
    assert t.content_type == "application/grpc+proto"
    assert (t.grpc_status, t.grpc_message) == (0, "all%20good")
    req = protocol.parse_grpc_frames(t.request_body)
    resp = protocol.parse_grpc_frames(t.response_body)
    assert [(m.length, m.compressed) for m in req.messages] == [(7, False)]
    assert [(m.length, m.compressed) for m in resp.messages] == [(13, False), (2, True)]
    assert not req.truncated and not resp.truncated
    assert protocol.grpc_status_name(t.grpc_status) == "OK"


def test_grpc_error_status_in_trailers_only_response():
    p = Peers()
    p.client.send_headers(1, request_headers("POST", "/svc/Method",
                                             [("content-type", "application/grpc")]))
    p.send_body(p.client, 1, grpc_frame(b""))
    p.server.send_headers(1, [(":status", "200"), ("content-type", "application/grpc"),
                              ("grpc-status", "14"), ("grpc-message", "upstream down")],
                          end_stream=True)
    p.pump()
    (t,) = replay_all_ways(p.wire)[1]
    assert (t.grpc_status, t.grpc_message) == (14, "upstream down")
    assert protocol.grpc_status_name(t.grpc_status) == "UNAVAILABLE"


def test_rst_stream_drops_stream_in_flight():
    p = Peers()
    p.client.send_headers(1, request_headers("POST", "/upload"))
    p.send_body(p.client, 1, b"partial", end_stream=False)
    p.client.reset_stream(1)
    p.client.send_headers(3, request_headers("GET", "/after"), end_stream=True)
    p.pump()
    p.server.send_headers(3, [(":status", "200")], end_stream=True)
    p.pump()
    ended, transactions = replay_all_ways(p.wire)
    assert ended == [3]
    assert [(t.stream_id, t.path) for t in transactions] == [(3, "/after")]


def test_server_rst_after_request_end_emits_nothing():
    p = Peers()
    p.client.send_headers(1, request_headers(), end_stream=True)
    p.pump()
    p.server.send_headers(1, [(":status", "200")])
    p.server.reset_stream(1, error_code=2)
    p.pump()
    ended, transactions = replay_all_ways(p.wire)
    assert ended == [1]
    assert transactions == []


def test_push_promise_keeps_decoder_in_step():
    p = Peers()
    p.client.send_headers(1, request_headers("GET", "/index.html"), end_stream=True)
    p.pump()
    p.server.push_stream(1, 2, request_headers("GET", "/style.css"))
    p.server.send_headers(2, [(":status", "200"), ("content-type", "text/css")])
    p.send_body(p.server, 2, b"body{}")
    # The response on stream 1 leans on entries the push added to the table.
    p.server.send_headers(1, [(":status", "200"), ("content-type", "text/css")])
    p.send_body(p.server, 1, b"<html>")
    ended, transactions = replay_all_ways(p.wire)
    assert ended == [1]
    # The promised request's headers are discarded: the pushed stream has none.
    assert [(t.stream_id, t.method, t.path, t.status, t.content_type, t.response_body)
            for t in transactions] == [
        (2, "", "", 200, "text/css", b"body{}"),
        (1, "GET", "/index.html", 200, "text/css", b"<html>"),
    ]


def test_many_concurrent_interleaved_streams():
    p = Peers()
    ids = list(range(1, 2 * 60, 2))
    for sid in ids:
        p.client.send_headers(sid, request_headers("POST", f"/item/{sid}",
                                                   [("content-type", "application/json"),
                                                    ("authorization", "Bearer same-token")]))
    for sid in ids:
        p.client.send_data(sid, f'{{"id":{sid}}}'.encode(), end_stream=True)
    p.pump()
    for sid in reversed(ids):
        p.server.send_headers(sid, [(":status", "200"), ("content-type", "application/json"),
                                    ("x-request-id", f"req-{sid}")])
    for sid in ids:
        p.server.send_data(sid, f'{{"ok":{sid}}}'.encode(), end_stream=True)
    p.pump()
    ended, transactions = replay_all_ways(p.wire)
    assert ended == ids
    assert [(t.stream_id, t.path, t.request_body, t.response_body) for t in transactions] == [
        (sid, f"/item/{sid}", f'{{"id":{sid}}}'.encode(), f'{{"ok":{sid}}}'.encode())
        for sid in ids]


@pytest.mark.parametrize("content_type, stored, truncated", [
    ("application/octet-stream", 262144, True),
    ("application/json; charset=utf-8", 300000, False),
])
def test_large_flow_controlled_body_is_capped_by_media_type(content_type, stored, truncated):
    p = Peers()
    p.client.send_headers(1, request_headers(), end_stream=True)
    p.pump()
    body = bytes(range(256)) * (300000 // 256) + b"x" * (300000 % 256)
    p.server.send_headers(1, [(":status", "200"), ("content-type", content_type)])
    p.send_body(p.server, 1, body)
    # WINDOW_UPDATE frames went back and forth for this to complete.
    assert any(f and d[3:4] == b"\x08" for f, d in p.wire[2:])
    ended, transactions = replay(p.wire)
    (t,) = transactions
    assert t.response_body == body[:stored]
    assert t.truncated is truncated


def test_goaway_and_ping_are_ignored():
    p = Peers()
    p.client.send_headers(1, request_headers(), end_stream=True)
    p.client.ping(b"12345678")
    p.pump()
    p.server.send_headers(1, [(":status", "204")], end_stream=True)
    p.server.close_connection(last_stream_id=1)
    p.pump()
    ended, transactions = replay_all_ways(p.wire)
    assert [(t.stream_id, t.status) for t in transactions] == [(1, 204)]


@pytest.mark.parametrize("huffman", [True, False])
def test_hpack_dynamic_table_and_huffman_from_hpack_encoder(huffman):
    """Blocks from the hpack encoder, reusing the dynamic table across streams."""
    client_enc, server_enc = hpack.Encoder(), hpack.Encoder()
    wire = [(True, PREFACE)]
    for i, sid in enumerate(range(1, 40, 2)):
        req = request_headers("POST", f"/v1/messages?n={i}",
                              [("content-type", "application/json"),
                               ("user-agent", "agent/1.0 " + "x" * 50)])
        wire.append((True, h2_frame(1, 0x4, sid, client_enc.encode(req, huffman=huffman))))
        wire.append((True, h2_frame(0, 0x1, sid, b"{}")))
        resp = [(":status", "200"), ("content-type", "text/event-stream"),
                ("grpc-message", f"msg {i}")]
        wire.append((False, h2_frame(1, 0x4, sid, server_enc.encode(resp, huffman=huffman))))
        wire.append((False, h2_frame(0, 0x1, sid, b"data: {}\n\n")))
    ended, transactions = replay_all_ways(wire)
    assert len(transactions) == 20
    for i, t in enumerate(transactions):
        assert (t.path, t.status, t.grpc_message) == (f"/v1/messages?n={i}", 200, f"msg {i}")
        assert t.content_type == "text/event-stream"
    # The blocks after the first really lean on the dynamic table.
    assert len(client_enc.encode(request_headers(), huffman=huffman)) < 10


def test_hand_built_edge_cases():
    get = h2_frame(1, 0x5, 1, hpack.Encoder().encode(request_headers()))
    # Preface delivered in two pieces, then SETTINGS, then a GET.
    parser = protocol.Http2Parser()
    assert parser.feed(True, PREFACE[:10]) == ([], [])
    assert parser.feed(True, PREFACE[10:] + h2_frame(4, 0, 0, b"") + get) == ([1], [])
    # CONTINUATION with no pending block disables the connection for good.
    enc = hpack.Encoder()
    assert parser.feed(False, h2_frame(9, 0x4, 1, enc.encode([(":status", "200")]))) == ([], [])
    assert parser.feed(False, h2_frame(1, 0x5, 1, enc.encode([(":status", "200")]))) == ([], [])
    assert parser.feed(True, h2_frame(1, 0x5, 3, b"\x82\x84")) == ([], [])
    # A transaction without pseudo-headers: status 0, empty method and path.
    parser = protocol.Http2Parser()
    enc = hpack.Encoder()
    assert parser.feed(True, h2_frame(1, 0x4, 5, enc.encode([("content-type", "text/plain")])))[0] == []
    _, (t,) = parser.feed(False, h2_frame(0, 0x1, 5, b"ok"))
    assert (t.method, t.path, t.status, t.content_type, t.response_body) == (
        "", "", 0, "text/plain", b"ok")
    # Bad DATA padding drops only that frame.
    _, (t,) = parser.feed(False, h2_frame(0, 0x9, 7, b"\x09abc") + h2_frame(0, 0x1, 7, b"fine"))
    assert (t.stream_id, t.response_body) == (7, b"fine")


def test_limits_are_copied_at_construction():
    limits = Limits(max_opaque_body_bytes=4, max_body_bytes=6)
    parser = protocol.Http2Parser(limits)
    enc = hpack.Encoder()
    parser.feed(False, h2_frame(1, 0x4, 1, enc.encode([(":status", "200"),
                                                    ("content-type", "image/png")])))
    _, (t,) = parser.feed(False, h2_frame(0, 0x1, 1, b"0123456789"))
    assert (t.response_body, t.truncated) == (b"0123", True)
    parser = protocol.Http2Parser(limits=None)
    _, (t,) = parser.feed(False, h2_frame(0, 0x1, 1, b"0123456789"))
    assert (t.response_body, t.truncated) == (b"0123456789", False)


def test_argument_conversion():
    parser = protocol.Http2Parser()
    with pytest.raises(TypeError, match="'from_client'"):
        parser.feed(1, b"")
    with pytest.raises(TypeError, match="'data'"):
        parser.feed(True, bytearray(b""))
    with pytest.raises(TypeError, match="'limits'"):
        protocol.Http2Parser(limits=5)
    with pytest.raises(TypeError):
        protocol.Http2Transaction()
    assert protocol.Http2Parser.__text_signature__ == "(limits=None)"
    assert protocol.Http2Parser.__doc__ == "Incremental parser for a single h2 connection."
    assert protocol.Http2Parser.feed.__text_signature__ == "($self, from_client, data)"
    assert protocol.Http2Parser.feed.__doc__ is None
    assert protocol.Http2Transaction.__doc__ == (
        "A completed HTTP/2 transaction (for Python exposure).")


def test_transaction_attributes_are_read_only_in_declared_order():
    parser = protocol.Http2Parser()
    _, (t,) = parser.feed(False, h2_frame(0, 0x1, 1, b"x"))
    with pytest.raises(AttributeError):
        t.status = 1
    names = [n for n in type(t).__dict__ if not n.startswith("__")]
    assert names == ["stream_id", "method", "path", "status", "request_body", "response_body",
                     "truncated", "content_type", "grpc_status", "grpc_message"]


def recorded_exchange():
    p = Peers(server_frame_size=100)
    p.client.send_headers(1, request_headers("POST", "/a", [("content-type", "application/grpc")]))
    p.send_body(p.client, 1, grpc_frame(b"q" * 300))
    p.client.send_headers(3, request_headers("GET", "/b"), end_stream=True)
    p.pump()
    p.server.send_headers(3, [(":status", "404")] + [(f"x-{i}", "y" * 20) for i in range(6)],
                          end_stream=True)
    p.server.send_headers(1, [(":status", "200"), ("content-type", "application/grpc")])
    p.send_body(p.server, 1, grpc_frame(b"r" * 500), end_stream=False, pad_length=3)
    p.server.send_headers(1, [("grpc-status", "0")], end_stream=True)
    p.pump()
    return p.wire


WIRE = recorded_exchange()


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_random_splits_match_whole_feed(data):
    ended, transactions = replay(WIRE)
    assert len(transactions) == 2
    chunks = []
    for from_client, payload in WIRE:
        cuts = sorted(data.draw(st.sets(st.integers(1, max(1, len(payload) - 1)), max_size=8)))
        last = 0
        for c in cuts + [len(payload)]:
            if c > last:
                chunks.append((from_client, payload[last:c]))
                last = c
    e, t = replay(chunks)
    assert e == ended
    assert [view(x) for x in t] == [view(x) for x in transactions]


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.booleans(), st.binary(max_size=64)), max_size=12))
def test_arbitrary_bytes_never_raise(chunks):
    parser = protocol.Http2Parser(Limits(max_streams=4, max_stream_buffer_bytes=256))
    for from_client, data in [(True, PREFACE)] + chunks:
        ended, transactions = parser.feed(from_client, data)
        assert isinstance(ended, list) and isinstance(transactions, list)



@pytest.mark.parametrize("size, followed", [(65536, True), (65537, False)])
def test_header_value_over_64_kib_is_undecodable(size, followed):
    """libnghttp2's inflater refuses a field over 64 KiB; the connection stops."""
    block = hpack.Encoder().encode([(":status", "200"), ("set-cookie", "a" * size)],
                                   huffman=False)
    parser = protocol.Http2Parser()
    _, transactions = parser.feed(False, h2_frame(1, 0x4, 1, block) + h2_frame(0, 0x1, 1, b"x"))
    assert len(transactions) == (1 if followed else 0)


@pytest.mark.parametrize("folder", ["nghttp2", "nghttp2-change-table-size", "haskell-http2-linear",
                                    "haskell-http2-linear-huffman"])
def test_public_hpack_stories_through_the_connection(corpora, folder):
    """Each story's blocks, in order, as the header blocks of one direction."""
    import json

    stories = sorted((corpora / "hpack" / folder).glob("story_*.json"))
    assert stories
    for story in stories:
        cases = json.loads(story.read_bytes())["cases"]
        parser = protocol.Http2Parser()
        for i, case in enumerate(cases):
            headers = [next(iter(h.items())) for h in case["headers"]]
            names = [n for n, _ in headers]
            last = {n: v for n, v in headers}
            sid = 2 * i + 1
            block = h2_frame(1, 0x5, sid, bytes.fromhex(case["wire"]))
            if ":method" in names:
                assert parser.feed(True, block) == ([sid], []), (story, i)
                _, (t,) = parser.feed(False, h2_frame(0, 0x1, sid, b""))
                assert (t.method, t.path) == (last[":method"], last.get(":path", "")), (story, i)
            else:
                _, (t,) = parser.feed(False, block)
                assert t.status == int(last.get(":status", "0")), (story, i)
            assert t.content_type == last.get("content-type"), (story, i)
