"""Scenario 2, HTTP/2: `Http2Parser` against h2 on one connection's two directions:
10 streams, each a request HEADERS block (the first block fills the HPACK dynamic table,
later ones hit it) with 10 DATA frames, and a response HEADERS block with 10 DATA frames
(100 DATA frames each way); and header blocks alone against the hpack decoder.

The traffic is produced by a real h2 client and server talking to each other. To read it
back, h2 needs a server connection for the client's bytes and a client connection for
the server's bytes, and a client connection only accepts responses on streams it opened
itself: the reading client sends its requests before the clock starts.
"""
from __future__ import annotations

import random
import sys

import gen
import harness

SCENARIO = "2 http2"


def conversation(h2, rng, n_streams: int, frames: int, with_data: bool, never_index: bool = False):
    """Returns (request list, client bytes, server bytes) of one h2 connection; with
    `never_index` every header is sent as a never-indexed literal, so neither side's
    HPACK dynamic table holds anything afterwards."""
    import h2.config
    import h2.connection
    import h2.events

    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    client.initiate_connection()
    server.initiate_connection()
    c2s, s2c = [client.data_to_send()], [server.data_to_send()]
    server.receive_data(c2s[0])
    client.receive_data(s2c[0])
    requests = []
    for i in range(n_streams):
        sid = client.get_next_available_stream_id()
        body = [gen.words(rng, rng.randint(20, 40)).encode() for _ in range(frames)] if with_data else []
        headers = [(":method", "POST"), (":path", "/v1/chat/completions"), (":scheme", "https"),
                   (":authority", "api.openai.com"), ("content-type", "application/json"),
                   ("authorization", "Bearer sk-proj-" + gen.b62_id(rng, 48)),
                   ("user-agent", "OpenAI/Python 1.82.0"), ("x-stainless-lang", "python"),
                   ("x-stainless-package-version", "1.82.0"), ("accept", "text/event-stream")]
        requests.append((sid, headers, body))
        client.send_headers(sid, unindexed(headers) if never_index else headers, end_stream=not body)
        for j, chunk in enumerate(body):
            client.send_data(sid, chunk, end_stream=j == len(body) - 1)
        c2s.append(client.data_to_send())
        server.receive_data(c2s[-1])
        resp_headers = [(":status", "200"), ("content-type", "text/event-stream; charset=utf-8"),
                        ("x-request-id", "req_" + gen.hex_id(rng, 32)), ("openai-processing-ms", "312"),
                        ("openai-version", "2020-10-01"), ("cf-cache-status", "DYNAMIC")]
        server.send_headers(sid, unindexed(resp_headers) if never_index else resp_headers,
                            end_stream=not with_data)
        for j in range(frames if with_data else 0):
            event = b"data: " + gen.words(rng, rng.randint(3, 9)).encode() + b"\n\n"
            server.send_data(sid, event, end_stream=j == frames - 1)
        s2c.append(server.data_to_send())
        client.receive_data(s2c[-1])
    return requests, b"".join(c2s), b"".join(s2c)


def unindexed(headers):
    from hpack import NeverIndexedHeaderTuple

    return [NeverIndexedHeaderTuple(k, v) for k, v in headers]


def fresh_parser():
    return harness.native().protocol.Http2Parser()


_EXCHANGES = {}


def _exchanged(never_index: bool):
    """A parser after one request with a body and its streamed answer."""
    if never_index not in _EXCHANGES:
        _EXCHANGES[never_index] = conversation(harness.peer("h2"), random.Random(21), 1, 10, True, never_index)
    _, c2s, s2c = _EXCHANGES[never_index]
    p = fresh_parser()
    p.feed(True, c2s)
    p.feed(False, s2c)
    return p


def exchanged_parser():
    return _exchanged(True)


def exchanged_parser_indexed():
    return _exchanged(False)


def cases(smoke: bool):
    harness.require("protocol.Http2Parser")
    Parser = harness.native().protocol.Http2Parser
    h2 = harness.peer("h2")
    hpack = harness.peer("hpack")
    import h2.config
    import h2.connection
    import h2.events

    rng = random.Random(2)
    out = []
    n_streams = 3 if smoke else 10
    frames = 3 if smoke else 10
    requests, c2s, s2c = conversation(h2, rng, n_streams, frames, True)

    def ours_read(parser):
        _, done = parser.feed(True, c2s)
        _, more = parser.feed(False, s2c)
        return [(t.stream_id, t.method, t.path, t.status, t.request_body, t.response_body)
                for t in done + more]

    def reading_client():
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        for sid, headers, body in requests:
            conn.send_headers(sid, headers, end_stream=not body)
            for j, chunk in enumerate(body):
                conn.send_data(sid, chunk, end_stream=j == len(body) - 1)
        conn.data_to_send()
        return conn

    def peer_read(state):
        server, client = state
        streams = {}
        for conn, data in ((server, c2s), (client, s2c)):
            for ev in conn.receive_data(data):
                t = type(ev)
                if t is h2.events.DataReceived:
                    s = streams.setdefault(ev.stream_id, [None, None, [], [], 0])
                    (s[2] if conn is server else s[3]).append(ev.data)
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif t is h2.events.RequestReceived:
                    s = streams.setdefault(ev.stream_id, [None, None, [], [], 0])
                    s[0] = ev.headers
                elif t is h2.events.ResponseReceived:
                    streams[ev.stream_id][1] = ev.headers
        result = []
        for sid, (req, resp, qb, rb, _) in streams.items():
            hq = dict(req)
            result.append((sid, hq[b":method"].decode(), hq[b":path"].decode(), int(dict(resp)[b":status"]),
                           b"".join(qb), b"".join(rb)))
        return result

    def peer_states(loops):
        return [(h2.connection.H2Connection(h2.config.H2Configuration(client_side=False,
                                                                     header_encoding=None)),
                 reading_client()) for _ in range(loops)]

    def check():
        a, b = ours_read(Parser()), peer_read(peer_states(1)[0])
        assert a == b, f"{len(a)} vs {len(b)} transactions; first: {a[:1]!r:.300} / {b[:1]!r:.300}"

    out.append(harness.Case(SCENARIO, f"{n_streams} streams, HEADERS + {frames * n_streams} DATA each way",
                            f"{len(c2s) // 1024} + {len(s2c) // 1024} KB", "h2",
                            harness.prepared(lambda loops: [Parser() for _ in range(loops)], ours_read),
                            harness.prepared(peer_states, peer_read), 40.0, check,
                            "h2's reading client sends its requests before the clock starts"))

    # Header blocks alone: 100 streams without bodies, against hpack's decoder.
    n = 10 if smoke else 100
    requests2, c2s2, s2c2 = conversation(h2, rng, n, 0, False)
    blocks = []
    for direction, data in ((True, c2s2), (False, s2c2)):
        pos = 24 if direction else 0  # after the client preface
        while pos + 9 <= len(data):
            length = int.from_bytes(data[pos:pos + 3], "big")
            if data[pos + 3] == 1:  # HEADERS
                blocks.append((direction, data[pos + 9:pos + 9 + length]))
            pos += 9 + length

    def hpack_read(decoders):
        return [decoders[d].decode(block) for d, block in blocks]

    def ours_heads(parser):
        _, a = parser.feed(True, c2s2)
        _, b = parser.feed(False, s2c2)
        return [(t.method, t.path, t.status) for t in a + b]

    def check_heads():
        ours = ours_heads(Parser())
        decoded = hpack_read({True: hpack.Decoder(), False: hpack.Decoder()})
        reqs = [dict(h) for (d, _), h in zip(blocks, decoded) if d]
        resps = [dict(h) for (d, _), h in zip(blocks, decoded) if not d]
        assert ours == [(q[":method"], q[":path"], int(r[":status"])) for q, r in zip(reqs, resps)], "heads differ"

    out.append(harness.Case(SCENARIO, f"{n} header-block pairs alone", f"{len(blocks)} blocks", "hpack",
                            harness.prepared(lambda loops: [Parser() for _ in range(loops)], ours_heads),
                            harness.prepared(lambda loops: [{True: hpack.Decoder(), False: hpack.Decoder()}
                                                            for _ in range(loops)], hpack_read),
                            40.0, check_heads, "ours also splits the frames and builds transactions"))
    # The 4 KiB hold without the HPACK dynamic tables (bounded on their own at 4 KiB
    # of entries each by default): the exchange sends its headers never indexed. The
    # same exchange with its headers indexed shows what the tables' entries add.
    return out + harness.parser_size_rows(SCENARIO, "Http2Parser", "s02_http2", "fresh_parser",
                                          "exchanged_parser") + [
        harness.parser_size_row(SCENARIO, "Http2Parser: kept after one exchange, headers indexed", "s02_http2",
                                "exchanged_parser_indexed", None,
                                "heap bytes kept per parser, the dynamic tables' entries included")]


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
