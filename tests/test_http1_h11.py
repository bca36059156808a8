"""Round trip against h11: traffic serialised by a real HTTP/1.1 implementation,
read back by h11 as the reference and by our parser in random pieces."""
import random

import h11
import pytest

from test_http1 import feed_in_pieces, feeds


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


# ---- protocol upgrades ------------------------------------------------------
# The inspector's private parser (nimbet_sdk._http1_upgrade) stops at a switch
# the way h11 does and keeps the bytes after it; h11's trailing_data is the
# reference for those bytes. The public Http1Parser parses on (last test).

FRAMES = b"\x81\x05hello\x82\x02\x01\x02\x88\x02\x03\xe8"  # WebSocket frames, as bytes go


def upgrade_request(body=b"", content_type="application/octet-stream"):
    framing = [("Content-Type", content_type), ("Content-Length", str(len(body)))] if body else []
    conn = h11.Connection(h11.CLIENT)
    out = conn.send(h11.Request(method="GET", target="/ws", headers=[
        ("Host", "example.com"), ("Upgrade", "websocket"), ("Connection", "Upgrade"),
        ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="), ("Sec-WebSocket-Version", "13")]
        + framing))
    return out + (conn.send(h11.Data(data=body)) if body else b"") + conn.send(h11.EndOfMessage())


SWITCH = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
REFUSAL = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\n\r\nnope"

# (name, requests before the upgrade, upgrade request)
REQUEST_SIDES = [
    ("first message", [], upgrade_request()),
    ("after a chunked and a plain request",
     [serialise_request("POST", "/a", [], b"x" * 40, True), serialise_request("GET", "/b", [], b"", False)],
     upgrade_request()),
    # 300000 bytes of octet-stream are capped at 262144: the bytes after the
    # request do not depend on what was stored.
    ("capped body", [serialise_request("GET", "/b", [], b"", False)],
     upgrade_request(bytes(range(256)) * 1172)),
]


def h11_server_reads(data, switch):
    """h11 as the server: the requests it reads, then either the bytes after
    the upgrade (it answers 101) or the requests after a refusal."""
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    requests, msg = [], None
    while True:
        ev = conn.next_event()
        if isinstance(ev, h11.Request):
            msg = {"method": ev.method.decode(), "path": ev.target.decode(), "body": b""}
        elif isinstance(ev, h11.Data):
            msg["body"] += ev.data
        elif isinstance(ev, h11.EndOfMessage):
            requests.append(msg)
            if conn.their_state is h11.MIGHT_SWITCH_PROTOCOL:
                continue
            conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
            conn.send(h11.EndOfMessage())
            conn.start_next_cycle()
        elif ev is h11.PAUSED and conn.their_state is h11.MIGHT_SWITCH_PROTOCOL:
            if switch:
                conn.send(h11.InformationalResponse(status_code=101, headers=[("Upgrade", "websocket")]))
                assert conn.our_state is h11.SWITCHED_PROTOCOL
                return requests, conn.trailing_data[0]
            conn.send(h11.Response(status_code=400, headers=[("Content-Length", "0")]))
            conn.send(h11.EndOfMessage())
            conn.start_next_cycle()
        else:  # NEED_DATA: everything is read
            return requests, None


def short(m):
    return {"method": m.method, "path": m.path, "body": m.body}


@pytest.mark.parametrize("name, before, upgrade", REQUEST_SIDES, ids=[c[0] for c in REQUEST_SIDES])
def test_request_side_holds_the_bytes_after_an_upgrade_like_h11(name, before, upgrade):
    from nimbet_sdk._http1_upgrade import Http1UpgradeParser
    after = serialise_request("GET", "/c", [], b"", False)  # HTTP if refused, frames if not
    for switch, tail in ((True, FRAMES), (False, after)):
        data = b"".join(before) + upgrade + tail
        want, trailing = h11_server_reads(data, switch)
        for how, cuts in feeds(data):
            parser = Http1UpgradeParser(True)
            got = [short(m) for m in feed_in_pieces(parser, data, cuts)]
            assert parser.upgrade_state() == "pending", how
            # Stored bodies are capped; h11 stores everything.
            assert got == [dict(w, body=w["body"][:262144]) for w in want[:len(got)]], how
            assert len(got) == len(before) + 1, how
            if switch:
                parser.accept_upgrade()
                assert parser.upgrade_state() == "switched"
                assert parser.take_switched() == trailing == FRAMES, how
                assert parser.feed(b"\x89\x00") == [] and parser.take_switched() == b"\x89\x00"
                assert parser.take_switched() == b""
            else:
                assert parser.take_switched() == b""
                got += [short(m) for m in parser.refuse_upgrade()]
                assert parser.upgrade_state() is None
                assert [m["path"] for m in got] == [m["path"] for m in want], how
            assert parser.disabled_reason() is None


@pytest.mark.parametrize("before", [0, 1, 3])
def test_response_side_switches_after_101_like_h11(before):
    from nimbet_sdk._http1_upgrade import Http1UpgradeParser
    conn = h11.Connection(h11.CLIENT)
    responses = b""
    for i in range(before):
        conn.send(h11.Request(method="GET", target=f"/{i}", headers=[("Host", "x")]))
        conn.send(h11.EndOfMessage())
        wire = serialise_response(200, [("Content-Type", "application/json")], b'{"i":%d}' % i, i % 2)
        conn.receive_data(wire)
        while conn.next_event() is not h11.NEED_DATA and conn.their_state is not h11.DONE:
            pass
        conn.start_next_cycle()
        responses += wire
    conn.send(h11.Request(method="GET", target="/ws", headers=[("Host", "x"), ("Upgrade", "websocket"),
                                                              ("Connection", "Upgrade")]))
    conn.send(h11.EndOfMessage())
    data = responses + SWITCH + FRAMES
    conn.receive_data(SWITCH + FRAMES)
    assert isinstance(conn.next_event(), h11.InformationalResponse)
    assert conn.their_state is h11.SWITCHED_PROTOCOL
    trailing = conn.trailing_data[0]
    for how, cuts in feeds(data):
        parser = Http1UpgradeParser(False)
        got = feed_in_pieces(parser, data, cuts)
        assert [m.status for m in got] == [200] * before + [101], how
        assert parser.upgrade_state() == "switched"
        assert parser.take_switched() == trailing == FRAMES, how
        assert parser.flush_truncated() is None and parser.disabled_reason() is None


def test_public_parser_parses_on_after_101(native):
    # Http1Parser keeps reading HTTP/1.x after a 101, and a request's Upgrade
    # header does not pause it; only the inspector's parser switches.
    response = native.protocol.Http1Parser(False)
    assert [m.status for m in response.feed(SWITCH + REFUSAL)] == [101, 400]
    request = native.protocol.Http1Parser(True)
    after = serialise_request("GET", "/c", [], b"", False)
    assert [m.path for m in request.feed(upgrade_request() + after)] == ["/ws", "/c"]
    assert response.feed(FRAMES) == [] and response.disabled_reason() == "not_http"
