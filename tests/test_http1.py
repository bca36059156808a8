"""HTTP/1.x stream parser behaviour, each stream fed whole, byte by byte and in random pieces."""
import random

import pytest


def snapshot(m):
    return (m.is_request, m.method, m.path, m.version, m.status, m.headers, m.body,
            m.truncated, m.header_len, m.limitations)


def feed_in_pieces(parser, data, cuts):
    out = []
    start = 0
    for end in sorted(cuts) + [len(data)]:
        out += parser.feed(data[start:end])
        start = end
    return out


def feeds(data, seed=0):
    """Every way a stream case is fed: whole, one byte at a time, random splits."""
    rng = random.Random(seed)
    yield "whole", []
    yield "bytewise", list(range(1, len(data)))
    for i in range(3):
        yield f"random{i}", rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(1, 8)))


def parse_all(native, is_request, data, limits=None):
    """Parses `data` each way and checks that every way gives the same messages."""
    results = []
    for _, cuts in feeds(data):
        parser = native.protocol.Http1Parser(is_request, limits)
        msgs = feed_in_pieces(parser, data, cuts)
        results.append(([snapshot(m) for m in msgs], parser.disabled_reason()))
    assert all(r == results[0] for r in results[1:])
    return results[0]


def test_simple_request_head(native):
    data = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    assert len(data) == 27
    msgs, reason = parse_all(native, True, data)
    assert reason is None
    assert msgs == [(True, "GET", "/", 1, None, [("Host", "a")], b"", False, 27, [])]


def test_pipelined_requests_emitted_on_their_last_byte(native):
    first = b"POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
    second = b"GET /b HTTP/1.0\r\n\r\n"
    data = first + second
    msgs, _ = parse_all(native, True, data)
    assert [(m[1], m[2], m[3], m[6]) for m in msgs] == [("POST", "/a", 1, b"abc"), ("GET", "/b", 0, b"")]
    parser = native.protocol.Http1Parser(True)
    emitted_at = [i for i in range(len(data)) if parser.feed(data[i:i + 1])]
    assert emitted_at == [len(first) - 1, len(data) - 1]


def test_no_body_statuses_complete_after_head(native):
    data = b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
    msgs, reason = parse_all(native, False, data)
    assert reason is None
    assert [(m[4], m[6]) for m in msgs] == [(204, b""), (200, b"")]
    msgs, _ = parse_all(native, False, b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n")
    assert [m[4] for m in msgs] == [100, 304]


def test_response_after_stray_blank_lines_is_not_lost(native):
    # An interim response followed by one CR LF too many, then the real one.
    data = (b"HTTP/1.1 100 Continue\r\n\r\n\r\n"
            b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    msgs, reason = parse_all(native, False, data)
    assert reason is None
    # The skipped line belongs to the head it precedes, as for requests.
    assert [(m[4], m[6], m[8]) for m in msgs] == [(100, b"", 25), (200, b"ok", 40)]
    msgs, reason = parse_all(native, True, b"\r\n\nGET / HTTP/1.1\r\n\r\n")
    assert (reason, [m[8] for m in msgs]) == (None, [21])


def test_response_until_close_is_only_flushed(native):
    parser = native.protocol.Http1Parser(False)
    assert parser.feed(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello ") == []
    assert parser.feed(b"world") == []
    msg = parser.flush_truncated()
    assert (msg.body, msg.truncated, msg.limitations) == (b"hello world", True, [])
    assert parser.flush_truncated() is None
    request_parser = native.protocol.Http1Parser(True)
    request_parser.feed(b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")
    assert request_parser.flush_truncated() is None


def test_flush_in_chunked_state_discards_buffer(native):
    parser = native.protocol.Http1Parser(False)
    parser.feed(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\nxy")
    msg = parser.flush_truncated()
    assert (msg.body, msg.truncated) == (b"abcxy", True)
    # Idle again: a new response parses from scratch.
    assert parser.feed(b"HTTP/1.1 204 No Content\r\n\r\n")[0].status == 204


def test_idle_flush_keeps_partial_head(native):
    parser = native.protocol.Http1Parser(False)
    parser.feed(b"HTTP/1.1 204 No")
    assert parser.flush_truncated() is None
    assert parser.feed(b" Content\r\n\r\n")[0].status == 204


@pytest.mark.parametrize(
    "content_type, stored, capped",
    [
        ("application/octet-stream", 262144, True),
        ("application/json; charset=utf-8", 300000, False),
        ("text/event-stream", 300000, False),
        ("application/vnd.api+json", 300000, False),
        ("image/png", 262144, True),
        (None, 300000, False),
    ],
)
def test_body_cap_by_media_type(native, content_type, stored, capped):
    body = bytes(range(256)) * 1171 + b"x" * 224  # 300000 bytes
    head = b"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n"
    if content_type:
        head += f"Content-Type: {content_type}\r\n".encode()
    parser = native.protocol.Http1Parser(False)
    (msg,) = parser.feed(head + b"\r\n" + body)
    assert msg.body == body[:stored]
    assert msg.truncated is capped
    assert msg.limitations == (["body_cap_exceeded"] if capped else [])


def test_cap_marker_added_once_across_chunks(native):
    limits = native.Limits(max_body_bytes=4)
    data = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"3\r\nabc\r\n3\r\ndef\r\n3\r\nghi\r\n0\r\n\r\n")
    msgs, _ = parse_all(native, False, data, limits)
    assert [(m[6], m[7], m[9]) for m in msgs] == [(b"abcd", True, ["body_cap_exceeded"])]
    zero = native.Limits(max_body_bytes=0)
    msgs, _ = parse_all(native, True, b"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", zero)
    assert [(m[6], m[7]) for m in msgs] == [(b"", True)]


@pytest.mark.parametrize(
    "headers, body_part, expected",
    [
        (b"Content-Length: +5\r\n", b"12345", b"12345"),
        (b"Content-Length: abc\r\nContent-Length: 3\r\n", b"xyz", b"xyz"),
        (b"Content-Length:  7 \r\n", b"1234567", b"1234567"),
        (b"Content-Length: 99999999999999999999\r\nContent-Length: 1\r\n", b"q", b"q"),
        (b"Content-Length: -1\r\n", b"", b""),
        (b"Content-Length: +\r\n", b"", b""),
        (b"Transfer-Encoding: gzip, Chunked\r\nContent-Length: 100\r\n", b"2\r\nhi\r\n0\r\n\r\n", b"hi"),
    ],
)
def test_request_framing(native, headers, body_part, expected):
    data = b"POST /x HTTP/1.1\r\n" + headers + b"\r\n" + body_part + b"GET /next HTTP/1.1\r\n\r\n"
    msgs, reason = parse_all(native, True, data)
    assert reason is None
    assert [m[6] for m in msgs] == [expected, b""]
    assert msgs[1][2] == "/next"


@pytest.mark.parametrize(
    "size_line, body, reason",
    [
        (b"1a;ext=1", b"z" * 26, None),
        (b"+A", b"z" * 10, None),
        (b" 3 ", b"abc", None),
        (b"10000000001", b"", "chunk_size_exceeded"),
        (b"10000000000", b"", None),  # exactly 2**40 is allowed; the body never arrives
        (b"xyz", b"", "not_http"),
        (b"", b"", "not_http"),
        (b"-1", b"", "not_http"),
        (b"\xff", b"", "not_http"),
        (b"ffffffffffffffffff", b"", "not_http"),
    ],
)
def test_chunk_size_lines(native, size_line, body, reason):
    parser = native.protocol.Http1Parser(False)
    data = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line + b"\r\n" + body
    if body:
        data += b"\r\n0\r\nTrailer: x\r\n\r\n"
    msgs = parser.feed(data)
    assert parser.disabled_reason() == reason
    if reason is None and body:
        assert [m.body for m in msgs] == [body]


def test_header_slots(native):
    def head(n):
        return b"GET / HTTP/1.1\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(n)) + b"\r\n"

    parser = native.protocol.Http1Parser(True)
    assert len(parser.feed(head(96))[0].headers) == 96
    parser = native.protocol.Http1Parser(True)
    assert parser.feed(head(97)) == []
    assert parser.disabled_reason() == "headers_exceeded"
    none_allowed = native.Limits(max_headers=0)
    parser = native.protocol.Http1Parser(True, none_allowed)
    assert len(parser.feed(head(0))) == 1
    assert parser.feed(head(1)) == [] and parser.disabled_reason() == "headers_exceeded"
    huge = native.Limits(max_headers=2**64 - 1)
    assert len(native.protocol.Http1Parser(True, huge).feed(head(3))[0].headers) == 3


def test_latched_parser_ignores_everything(native):
    parser = native.protocol.Http1Parser(True)
    assert parser.feed(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") == []
    assert parser.disabled_reason() == "not_http"
    assert parser.feed(b"GET / HTTP/1.1\r\n\r\n") == []
    assert parser.flush_truncated() is None


def test_messages_before_a_latch_are_returned(native):
    parser = native.protocol.Http1Parser(True)
    msgs = parser.feed(b"GET /ok HTTP/1.1\r\n\r\nGARBAGE\x00\r\n\r\n")
    assert [m.path for m in msgs] == ["/ok"]
    assert parser.disabled_reason() == "not_http"


def test_stream_buffer_boundary(native):
    limit = 16 * 1024 * 1024
    parser = native.protocol.Http1Parser(True)
    assert parser.feed(b"a" * limit) == []
    assert parser.disabled_reason() is None
    assert parser.feed(b"a") == []
    assert parser.disabled_reason() == "stream_buffer_exceeded"
    parser = native.protocol.Http1Parser(True)
    parser.feed(b"a" * (limit + 1))
    assert parser.disabled_reason() == "stream_buffer_exceeded"


def test_stream_buffer_overflow_discards_message_in_progress(native):
    limits = native.Limits(max_stream_buffer_bytes=8)
    parser = native.protocol.Http1Parser(False, limits)
    msgs = parser.feed(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"
                       b"HTTP/1.1 200 OK\r\n")
    assert [m.body for m in msgs] == [b"ab"]
    assert parser.disabled_reason() == "stream_buffer_exceeded"
    assert parser.flush_truncated() is None


def test_header_values_are_lossy_utf8(native):
    (msg,) = native.protocol.Http1Parser(True).feed(
        b"GET /caf\xc3\xa9/\xff HTTP/1.1\r\nX: \xff\xfe\r\nY: caf\xc3\xa9\r\n\r\n")
    assert msg.headers == [("X", "\ufffd\ufffd"), ("Y", "café")]
    assert msg.path == "/café/\ufffd"


@pytest.mark.parametrize(
    "data, is_request, ok",
    [
        (b"\r\n\r\nGET / HTTP/1.1\r\n\r\n", True, True),        # leading empty lines
        (b"GET / HTTP/1.1\nHost: a\n\n", True, True),            # bare LF line ends
        (b"GET / HTTP/1.1\r\nHost : a\r\n\r\n", True, False),    # space before colon
        (b"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", True, False),  # obsolete line folding
        (b"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", True, False),     # bare CR in a value
        (b"GET / HTTP/1.1\r\nA: b\x00\r\n\r\n", True, False),    # NUL in a value
        (b"GET / HTTP/1.1\r\nA: b\tc\r\n\r\n", True, True),      # HTAB allowed
        (b"GET / HTTP/1.1\r\nA(b: c\r\n\r\n", True, False),      # name is not a token
        (b"GET / HTTP/1.1\r\n: c\r\n\r\n", True, False),         # empty name
        (b"GET  / HTTP/1.1\r\n\r\n", True, False),
        (b"GET / HTTP/2.0\r\n\r\n", True, False),
        (b"GET / HTTP/1.1 \r\n\r\n", True, False),
        (b"HTTP/1.1 204\r\n\r\n", False, True),                  # no reason phrase
        (b"HTTP/1.1 204 \r\n\r\n", False, True),
        (b"HTTP/1.1 20 OK\r\n\r\n", False, False),
        (b"\r\nHTTP/1.1 204 OK\r\n\r\n", False, True),           # responses skip blank lines too
        (b"\n\r\nHTTP/1.1 204 OK\r\n\r\n", False, True),
        (b"\r\n\r\nHTTP/2 200\r\n\r\n", False, False),            # skipped lines excuse nothing after
        (b"\r\n \r\nHTTP/1.1 200 OK\r\n\r\n", False, False),      # a line of spaces is not empty
        (b"\r\rHTTP/1.1 200 OK\r\n\r\n", False, False),          # bare CR is no line end
        (b"SSH-2.0-OpenSSH_9.0\r\n", False, False),
    ],
)
def test_head_acceptance(native, data, is_request, ok):
    parser = native.protocol.Http1Parser(is_request)
    msgs = parser.feed(data)
    assert (len(msgs) == 1) is ok
    assert parser.disabled_reason() == (None if ok else "not_http")


def test_headers_keep_case_and_duplicates(native):
    (msg,) = native.protocol.Http1Parser(False).feed(
        b"HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nset-cookie: b\r\nCONTENT-LENGTH: 2\r\n\r\nok")
    assert msg.headers == [("Set-Cookie", "a"), ("set-cookie", "b"), ("CONTENT-LENGTH", "2")]
    assert (msg.body, msg.header_len) == (b"ok", 68)


def state_after(parser, msgs):
    return [snapshot(m) for m in msgs], parser.disabled_reason()


@pytest.mark.parametrize(
    "is_request, data, limits",
    [
        (True, b"\r\nPOST /v1/chat HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
               b"GET /caf\xc3\xa9 HTTP/1.0\n\n", {}),
        (False, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX:  caf\xc3\xa9 \xff\t\r\n"
                b"Content-Length: 2\r\n\r\nokHTTP/1.1 204 No Content\r\nE:\r\nF: \t\r\n\r\n", {}),
        (True, b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", {}),
        (False, b"HTTP/1.1 200 OK\r\nA: 0123456789b\x00c\r\n\r\n", {}),
        (False, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 20x\r\n\r\n", {}),
        (False, b"\r\nHTTP/1.1 100 Continue\r\n\r\n\r\n\nHTTP/1.1 20x\r\n\r\n", {}),
        (True, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {}),
        (True, b"GET / HTTP/1.1\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(6)) + b"\r\n",
         {"max_headers": 5}),
    ],
)
def test_head_in_pieces_matches_each_prefix_fed_whole(native, is_request, data, limits):
    # A head that arrives in pieces is read on from where the last piece ended.
    # After every piece the parser must be where a fresh parser fed the same
    # prefix in one call is: the same messages, and a latch on the very piece
    # whose bytes prove the error.
    lim = native.Limits(**limits)

    def whole(n):
        parser = native.protocol.Http1Parser(is_request, lim)
        return state_after(parser, parser.feed(data[:n]))

    rng = random.Random(len(data))
    splits = [list(range(1, len(data) + 1))]
    splits += [sorted(rng.sample(range(1, len(data)), 6)) + [len(data)] for _ in range(4)]
    for ends in splits:
        parser = native.protocol.Http1Parser(is_request, lim)
        msgs = []
        start = 0
        for end in ends:
            msgs += parser.feed(data[start:end])
            start = end
            assert state_after(parser, msgs) == whole(end), f"after byte {end}"


def test_header_names_and_values_come_back_as_received(native):
    # Well-known names, and the fixed values of fields that usually carry one
    # (content types, connection options), are shared str constants of the
    # module, and so is the pair of two such constants; everything else
    # captured (values, names in other spellings, a known text under a
    # free-form field) is a fresh str in a fresh pair per message.
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCONTENT-TYPE: x\r\n"
            b"x-request-id: req-1\r\nX-Odd-Name: v\r\nContent-Length: 0\r\n"
            b"content-type: \t application/json \r\nx-request-id: keep-alive\r\n"
            b"Connection: keep-alive\r\nConnection: keep-alive, Upgrade\r\n\r\n")
    first, second = native.protocol.Http1Parser(False).feed(head + head)
    expected = [("Content-Type", "text/plain"), ("CONTENT-TYPE", "x"), ("x-request-id", "req-1"),
                ("X-Odd-Name", "v"), ("Content-Length", "0"), ("content-type", "application/json"),
                ("x-request-id", "keep-alive"), ("Connection", "keep-alive"),
                ("Connection", "keep-alive, Upgrade")]
    assert first.headers == second.headers == expected
    a, b = first.headers, second.headers
    assert [i for i, (x, y) in enumerate(zip(a, b)) if x[1] is y[1] and len(x[1]) > 1] == [5, 7]
    assert all(type(v) is str for _, v in a)
    assert a[1][0] is not b[1][0] and a[3][0] is not b[3][0]
    assert a[0][0] is b[0][0] and a[5][0] is b[5][0]
    assert [i for i, (x, y) in enumerate(zip(a, b)) if x is y] == [5, 7]
