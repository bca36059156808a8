"""A local HTTP server that the official OpenAI and Anthropic clients talk to.

Each test queues the raw response (body, content type, content encoding) the
server should answer with; the server records the raw request body the client
sent. A client that accepts the answer shows the fixture is realistic; the
recorded request and the raw response then go to parse_llm_semantics exactly
as a capture would hold them.
"""

import gzip
import http.server
import json
import socket
import threading
import zlib


def j(value) -> bytes:
    """`value` as a JSON body."""
    return json.dumps(value).encode()


def check_dispatch(parse, host, path, resp, provider, operation):
    """The exchange is read as `provider`'s `operation` with a text output, or,
    where `provider` is None, not recognised at all."""
    r = parse(host, path, b"{}", resp)
    if provider is None:
        assert r is None
        return
    assert (r.provider, r.operation, r.output_type) == (provider, operation, "text")


class LocalServer:
    """Serves `handler` (a BaseHTTPRequestHandler class) on a free local port
    from a daemon thread, until `close`."""

    def __init__(self, handler):
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


class SocketServer:
    """Listens on a free local port and serves each accepted connection with
    `_serve(conn, peer)` on a daemon thread of its own, until `close`.
    A subclass sets what `_serve` needs before calling this constructor."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.threads: list[threading.Thread] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, peer = self.listener.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn, peer), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn, peer):
        raise NotImplementedError

    def close(self):
        self.listener.close()


class RecordingServer(LocalServer):
    def __init__(self):
        self.requests = []  # (path, body) per request
        self.wire = []  # (request bytes, response bytes) per chunked answer
        self._answer = None
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                request = self.rfile.read(length)
                server.requests.append((self.path, request))
                body, content_type, encoding, chunk = server._answer
                if chunk is not None:
                    head = self.raw_requestline + "".join(f"{k}: {v}\r\n" for k, v in self.headers.items()).encode()
                    response = http_response(body, content_type, encoding, chunk)
                    server.wire.append((head + b"\r\n" + request, response))
                    self.wfile.write(response)
                    return
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                if encoding:
                    self.send_header("Content-Encoding", encoding)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(Handler)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def answer(self, body: bytes, content_type="application/json", encoding=None, chunk=None):
        """Sets the next answer; `body` is sent exactly as given (already encoded).
        With `chunk`, it goes out with chunked transfer coding in pieces of that
        size, and the exchange's wire bytes are kept in `wire`."""
        self._answer = (body, content_type, encoding, chunk)

    def last_request(self):
        return self.requests[-1]


def encode(body: bytes, encoding):
    """The body as a server would send it with this Content-Encoding."""
    if encoding is None:
        return body
    if encoding == "gzip":
        return gzip.compress(body)
    if encoding == "deflate":  # HTTP "deflate" is a zlib stream (RFC 9110)
        return zlib.compress(body)
    raise ValueError(encoding)


def http_response(body: bytes, content_type, encoding, chunk) -> bytes:
    """The wire bytes of a 200 response whose body goes out chunked."""
    head = f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\nTransfer-Encoding: chunked\r\n"
    if encoding:
        head += f"Content-Encoding: {encoding}\r\n"
    pieces = [body[i : i + chunk] for i in range(0, len(body), chunk)]
    framed = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)
    return head.encode() + b"\r\n" + framed + b"0\r\n\r\n"


def sse(events):
    """Event-stream text from (event name or None, JSON text or raw data) pairs."""
    out = []
    for name, data in events:
        if name is not None:
            out.append(f"event: {name}\n")
        out.append(f"data: {data}\n\n")
    return "".join(out).encode()


def canonical(value) -> str:
    """Compact JSON with keys sorted at every depth, as the core writes it."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
