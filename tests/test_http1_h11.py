"""Round trip against h11: traffic serialised by a real HTTP/1.1 implementation,
read back by h11 as the reference and by our parser in random pieces."""
import random

import h11
import pytest

from test_http1 import feed_in_pieces


def serialise_request(method, target, headers, body, chunked):
    conn = h11.Connection(h11.CLIENT)
    framing = [("Transfer-Encoding", "chunked")] if chunked else (
        [("Content-Length", str(len(body)))] if body else [])
    out = conn.send(h11.Request(method=method, target=target,
                                headers=[("Host", "api.example.com")] + headers + framing))
    pieces = [body[i:i + 7] for i in range(0, len(body), 7)] if chunked else [body]
    for p in pieces:
        if p:
            out += conn.send(h11.Data(data=p))
    return out + conn.send(h11.EndOfMessage())


def serialise_response(status, headers, body, chunked):
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    while conn.next_event() is not h11.PAUSED and conn.their_state is not h11.DONE:
        pass
    framing = [("Transfer-Encoding", "chunked")] if chunked else [("Content-Length", str(len(body)))]
    out = conn.send(h11.Response(status_code=status, headers=headers + framing))
    pieces = [body[i:i + 11] for i in range(0, len(body), 11)] if chunked else [body]
    for p in pieces:
        if p:
            out += conn.send(h11.Data(data=p))
    return out + conn.send(h11.EndOfMessage())


def read_back(role, data):
    """One message read by a fresh h11 connection, as a comparable dict."""
    conn = h11.Connection(role)
    if role is h11.CLIENT:
        conn.send(h11.Request(method="POST", target="/", headers=[("Host", "x"), ("Content-Length", "0")]))
        conn.send(h11.EndOfMessage())
    conn.receive_data(data)
    msg = None
    while True:
        ev = conn.next_event()
        if isinstance(ev, (h11.Request, h11.Response)):
            msg = {
                "method": ev.method.decode() if role is h11.SERVER else None,
                "path": ev.target.decode() if role is h11.SERVER else None,
                "status": None if role is h11.SERVER else ev.status_code,
                "headers": [(n.decode(), v.decode()) for n, v in ev.headers.raw_items()],
                "body": b"",
            }
        elif isinstance(ev, h11.Data):
            msg["body"] += ev.data
        elif isinstance(ev, h11.EndOfMessage):
            return msg
        else:
            raise AssertionError(f"h11 stopped at {ev!r}")


def ours(m):
    return {"method": m.method, "path": m.path, "status": m.status, "headers": m.headers, "body": m.body}


def random_body(rng):
    return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 50, 700])))


@pytest.mark.parametrize("seed", range(10))
def test_pipelined_requests_match_h11(native, seed):
    rng = random.Random(seed)
    wires = []
    for i in range(rng.randint(1, 6)):
        body = random_body(rng)
        method = rng.choice(["POST", "PUT"]) if body else "GET"
        headers = [("X-Index", str(i)), ("Content-Type", "application/json")]
        wires.append(serialise_request(method, f"/v1/chat/completions?i={i}", headers, body,
                                       bool(body) and rng.random() < 0.5))
    expected = [read_back(h11.SERVER, w) for w in wires]
    data = b"".join(wires)
    cuts = rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(0, 25)))
    parser = native.protocol.Http1Parser(True)
    assert [ours(m) for m in feed_in_pieces(parser, data, cuts)] == expected
    assert parser.disabled_reason() is None


@pytest.mark.parametrize("seed", range(10))
def test_pipelined_responses_match_h11(native, seed):
    rng = random.Random(seed)
    wires = []
    for i in range(rng.randint(1, 5)):
        body = b"".join(b'data: {"i": %d, "n": %d}\n\n' % (i, n) for n in range(rng.randint(0, 30)))
        wires.append(serialise_response(rng.choice([200, 201, 400, 500]),
                                        [("Content-Type", "text/event-stream")], body,
                                        rng.random() < 0.5))
    expected = [read_back(h11.CLIENT, w) for w in wires]
    data = b"".join(wires)
    cuts = rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(0, 25)))
    parser = native.protocol.Http1Parser(False)
    assert [ours(m) for m in feed_in_pieces(parser, data, cuts)] == expected
    assert parser.disabled_reason() is None
