"""Scenario 1, HTTP/1.x: `Http1Parser` against h11 and httptools (llhttp).

Every side collects the same fields of each message: method and target (requests) or
status (responses), the header list and the whole body. Parser objects are built before
the clock starts, on every side alike.

h11 cannot be told to read one direction only: a client connection must send its
request before it accepts a response, and a server connection pauses after each
request until it has answered. The response cases prime each h11 connection with its
request outside the timed part; the pipelined-request case must answer every request
inside it (a pre-built 200 with no body), which h11 needs to go on.
"""
from __future__ import annotations

import random
import sys

import gen
import harness

SCENARIO = "1 http1"


# ---------------------------------------------------------------------------
# The three readers. Each returns a list of (start, headers, body) with start the
# (method, target) pair of a request or the status of a response, and headers as
# (lowercased name bytes, value bytes) pairs, the shape used to compare results.


def ours_read(parser, pieces):
    msgs = []
    for p in pieces:
        msgs += parser.feed(p)
    return [((m.method, m.path) if m.is_request else m.status, m.headers, m.body) for m in msgs]


def ours_normalise(out):
    norm = []
    for start, headers, body in out:
        if isinstance(start, tuple):
            start = (start[0].encode(), start[1].encode())
        norm.append((start, [(k.lower().encode(), v.encode()) for k, v in headers], body))
    return norm


def h11_client(h11):
    """An h11 client connection that has sent its request and awaits the response."""
    conn = h11.Connection(h11.CLIENT)
    conn.send(h11.Request(method="POST", target="/v1/chat/completions",
                          headers=[("Host", "api.openai.com"), ("Content-Length", "0")]))
    conn.send(h11.EndOfMessage())
    return conn


def h11_read_response(h11, conn, pieces):
    out = []
    start = headers = None
    body = []
    for p in pieces:
        conn.receive_data(p)
        while True:
            ev = conn.next_event()
            t = type(ev)
            if t is h11.Data:
                body.append(ev.data)
            elif t is h11.Response:
                start, headers = ev.status_code, ev.headers
            elif t is h11.EndOfMessage:
                out.append((start, headers, b"".join(body)))
                body = []
            else:  # NEED_DATA, or PAUSED after the one response we primed for
                break
    return out


def h11_read_requests(h11, pieces):
    conn = h11.Connection(h11.SERVER)
    reply = h11.Response(status_code=200, headers=[("Content-Length", "0")])
    end = h11.EndOfMessage()
    out = []
    start = headers = None
    body = []
    for p in pieces:
        conn.receive_data(p)
        while True:
            ev = conn.next_event()
            t = type(ev)
            if t is h11.Data:
                body.append(ev.data)
            elif t is h11.Request:
                start, headers = (ev.method, ev.target), ev.headers
            elif t is h11.EndOfMessage:
                out.append((start, headers, b"".join(body)))
                body = []
                conn.send(reply)
                conn.send(end)
                conn.start_next_cycle()
            else:
                break
    return out


def h11_normalise(out):
    return [(start, list(headers), body) for start, headers, body in out]


class HttptoolsCollector:
    """httptools callbacks collecting the same fields as the other readers."""

    __slots__ = ("parser", "out", "url", "headers", "body")

    def __init__(self, httptools, is_request):
        self.parser = (httptools.HttpRequestParser if is_request else httptools.HttpResponseParser)(self)
        self.out = []
        self.url = []
        self.headers = []
        self.body = []

    def on_message_begin(self):
        self.url = []
        self.headers = []
        self.body = []

    def on_url(self, url):
        self.url.append(url)

    def on_header(self, name, value):
        self.headers.append((name, value))

    def on_body(self, body):
        self.body.append(body)

    def on_message_complete(self):
        p = self.parser
        if self.url:
            start = (p.get_method(), b"".join(self.url))
        else:
            start = p.get_status_code()
        self.out.append((start, self.headers, b"".join(self.body)))

    def read(self, pieces):
        feed = self.parser.feed_data
        for piece in pieces:
            feed(piece)
        return self.out


def httptools_normalise(out):
    return [(start, [(k.lower(), v) for k, v in headers], body) for start, headers, body in out]


# ---------------------------------------------------------------------------


def cases(smoke: bool):
    harness.require("protocol.Http1Parser")
    native = harness.native()
    h11 = harness.peer("h11")
    try:
        httptools = harness.peer("httptools")
    except harness.PeerMissing as e:
        httptools = None
        missing_httptools = str(e)
    Parser = native.protocol.Http1Parser
    rng = random.Random(1)

    n_heads = 4 if smoke else 50
    heads = [gen.llm_response(rng, "openai" if i % 2 else "anthropic") for i in range(n_heads)]
    sse = gen.streamed_llm_response(rng, 2000 if smoke else 38 * 1024)
    n_req = 5 if smoke else 100
    pipelined = b"".join(gen.chat_request(rng) for _ in range(n_req))
    sse_pieces = gen.random_pieces(rng, sse, 512)
    req_pieces = gen.random_pieces(rng, pipelined, 512)

    # Each workload: (name, size, is_request, list of streams, each a list of pieces).
    workloads = [
        ("LLM API response heads", f"{n_heads} x {sum(map(len, heads)) // n_heads} B", False,
         [[h] for h in heads]),
        ("chunked SSE body, whole", f"{len(sse) // 1024} KB", False, [[sse]]),
        ("chunked SSE body, random pieces", f"{len(sse) // 1024} KB / {len(sse_pieces)}", False,
         [sse_pieces]),
        (f"{n_req} pipelined requests, whole", f"{len(pipelined) // 1024} KB", True, [[pipelined]]),
        (f"{n_req} pipelined requests, random pieces",
         f"{len(pipelined) // 1024} KB / {len(req_pieces)}", True, [req_pieces]),
    ]

    out = []
    for name, size, is_request, streams in workloads:
        def ours_states(loops, is_request=is_request, streams=streams):
            return [(Parser(is_request), s) for _ in range(loops) for s in streams]

        def ours_one(state):
            parser, pieces = state
            ours_read(parser, pieces)

        def ours_run_loops(loops, states=ours_states):
            return harness.prepared(states, ours_one)(loops)

        if is_request:
            def h11_run(loops, streams=streams):
                # The connection is built inside the loop: it is the one object h11
                # needs here, and building it costs little next to 100 requests.
                return harness.simple(lambda: [h11_read_requests(h11, s) for s in streams])(loops)

            def h11_result(streams=streams):
                return [r for s in streams for r in h11_read_requests(h11, s)]
        else:
            def h11_states(loops, streams=streams):
                return [(h11_client(h11), s) for _ in range(loops) for s in streams]

            def h11_one(state):
                h11_read_response(h11, *state)

            def h11_run(loops, states=h11_states):
                return harness.prepared(states, h11_one)(loops)

            def h11_result(streams=streams):
                return [r for s in streams for r in h11_read_response(h11, h11_client(h11), s)]

        def ours_result(is_request=is_request, streams=streams):
            return [r for s in streams for r in ours_read(Parser(is_request), s)]

        def check_h11(ours_result=ours_result, h11_result=h11_result):
            a, b = ours_normalise(ours_result()), h11_normalise(h11_result())
            assert a == b, f"ours {len(a)} messages, h11 {len(b)}; first difference " + first_diff(a, b)

        out.append(harness.Case(SCENARIO, name, size, "h11", ours_run_loops, h11_run, 25.0,
                                check_h11, "h11 answers each request inside the timed loop"
                                if is_request else ""))

        if httptools is None:
            out.append(harness.skipped(SCENARIO, name, missing_httptools))
            continue

        def ht_states(loops, is_request=is_request, streams=streams):
            return [(HttptoolsCollector(httptools, is_request), s) for _ in range(loops) for s in streams]

        def ht_one(state):
            state[0].read(state[1])

        def ht_run(loops, states=ht_states):
            return harness.prepared(states, ht_one)(loops)

        def check_ht(ours_result=ours_result, is_request=is_request, streams=streams):
            a = ours_normalise(ours_result())
            b = httptools_normalise([r for s in streams
                                     for r in HttptoolsCollector(httptools, is_request).read(s)])
            assert a == b, f"ours {len(a)} messages, httptools {len(b)}; first difference " + first_diff(a, b)

        out.append(harness.Case(SCENARIO, name, size, "httptools", ours_run_loops, ht_run, 2.0, check_ht))
    return out + harness.parser_size_rows(SCENARIO, "Http1Parser request + response pair", "s01_http1",
                                          "fresh_pair", "exchanged_pair")


EXCHANGE = None


def _exchange():
    global EXCHANGE
    if EXCHANGE is None:
        rng = random.Random(11)
        EXCHANGE = (gen.chat_request(rng), gen.llm_response(rng, "openai"))
    return EXCHANGE


def fresh_pair():
    """A connection's two parsers, as a tap makes them when it sees the connection."""
    Parser = harness.native().protocol.Http1Parser
    return Parser(True), Parser(False)


def exchanged_pair():
    """The same after one complete request and response (the records handed out)."""
    request, response = _exchange()
    pair = fresh_pair()
    pair[0].feed(request)
    pair[1].feed(response)
    return pair


def first_diff(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"at message {i}: {str(x)[:200]} != {str(y)[:200]}"
    return "in length"


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
