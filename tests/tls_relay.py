"""Real TLS traffic, recorded as a capture.

`Relay` listens on a local port and relays every connection it accepts to a
server, writing each chunk it forwards as TCP segments of an Ethernet/IPv4
capture (recorded before it is forwarded, so the capture keeps cause before
effect). The servers here answer like an LLM API over TLS, HTTP/1.1 or
HTTP/2; the clients are Python's `ssl`, openssl s_client, curl and Node,
each writing its NSS key log.
"""
from __future__ import annotations

import datetime
import json
import random
import socket
import ssl
import threading
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events

from llm_peer import SocketServer, sse
from pcap_frames import ipv4_tcp, write_pcap, write_pcapng  # noqa: F401 (the tests use them from here)

REQUEST_BODY = json.dumps({"model": "gpt-4o-mini", "stream": True, "messages": [
    {"role": "user", "content": "Count to twenty."}]}).encode()
# A streamed chat completion: one event per word, each written on its own,
# so each becomes its own TLS record.
WORDS = [f"{n}," for n in range(1, 21)]


def sse_body() -> bytes:
    events = [{"id": "chatcmpl-7", "model": "gpt-4o-mini-2024-07-18", "choices": [
        {"index": 0, "delta": {"role": "assistant", "content": w}, "finish_reason": None}]}
        for w in WORDS]
    events.append({"id": "chatcmpl-7", "model": "gpt-4o-mini-2024-07-18", "choices": [
        {"index": 0, "delta": {}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 12, "completion_tokens": 20, "total_tokens": 32}})
    return sse([(None, json.dumps(e)) for e in events] + [(None, "[DONE]")])


def sse_events() -> list[bytes]:
    return [e + b"\n\n" for e in sse_body().split(b"\n\n") if e]


# ---- certificates -------------------------------------------------------------

def make_certificates(folder: Path) -> dict[str, tuple[Path, Path]]:
    """Self-signed RSA and ECDSA certificates for api.openai.com: name →
    (certificate, key) files."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.x509.oid import NameOID

    out = {}
    for name, key in (("rsa", rsa.generate_private_key(65537, 2048)),
                      ("ecdsa", ec.generate_private_key(ec.SECP256R1()))):
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "api.openai.com")])
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName("api.openai.com")]),
                               critical=False)
                .sign(key, hashes.SHA256()))
        cert_path, key_path = folder / f"{name}.crt", folder / f"{name}.key"
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        out[name] = (cert_path, key_path)
    return out


# ---- the capture ----------------------------------------------------------------

class Relay(SocketServer):
    """Relays connections to `upstream` (a local port) and records them.
    `mss` bounds each recorded segment; with `seed`, segments are cut at
    random sizes from 1 to `mss`."""

    def __init__(self, upstream: int, mss: int = 1400, seed: int | None = None) -> None:
        self.upstream = upstream
        self.mss = mss
        self.rng = random.Random(seed) if seed is not None else None
        self.frames: list[tuple[float, bytes]] = []
        self.lock = threading.Lock()
        self.isn = 1000
        super().__init__()

    def _record(self, src, dst, seq: int, flags: int, payload: bytes = b"") -> None:
        self.frames.append((time.time(), ipv4_tcp(src, dst, seq, flags, payload)))

    def _serve(self, conn: socket.socket, peer) -> None:
        up = socket.create_connection(("127.0.0.1", self.upstream))
        client, server = (peer[0], peer[1]), ("127.0.0.1", self.port)
        with self.lock:
            isn_c, isn_s = self.isn, self.isn + 500_000
            self.isn += 1_000_000
            self._record(client, server, isn_c, 0x02)
            self._record(server, client, isn_s, 0x12)
        pumps = [threading.Thread(target=self._pump, args=(conn, up, client, server, isn_c + 1)),
                 threading.Thread(target=self._pump, args=(up, conn, server, client, isn_s + 1))]
        for p in pumps:
            p.start()
        for p in pumps:
            p.join()
        conn.close()
        up.close()

    def _pump(self, source: socket.socket, sink: socket.socket, src, dst, seq: int) -> None:
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            with self.lock:
                if not data:
                    self._record(src, dst, seq, 0x11)
                else:
                    pos = 0
                    while pos < len(data):
                        size = self.rng.randint(1, self.mss) if self.rng else self.mss
                        self._record(src, dst, seq, 0x18, data[pos:pos + size])
                        seq += len(data[pos:pos + size])
                        pos += size
            if not data:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                sink.sendall(data)
            except OSError:
                return

    def close(self) -> list[tuple[float, bytes]]:
        """Waits for the relayed connections to end; the recorded frames."""
        self.listener.close()
        for t in self.threads:
            t.join(10)
        with self.lock:
            return list(self.frames)


# ---- servers --------------------------------------------------------------------

def server_context(certs, alpn: list[str] | None = None, key_log: Path | None = None,
                   maximum: ssl.TLSVersion | None = None) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    for cert, key in certs.values():
        ctx.load_cert_chain(cert, key)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    if key_log is not None:
        ctx.keylog_filename = str(key_log)
    if maximum is not None:
        ctx.maximum_version = maximum
    return ctx


def http1_answer(request_head: bytes, stream: bool) -> list[bytes]:
    """The pieces of the response, each to be written on its own."""
    if stream:
        events = sse_events()
        head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        return [head] + [b"%x\r\n%s\r\n" % (len(e), e) for e in events] + [b"0\r\n\r\n"]
    body = json.dumps({
        "id": "chatcmpl-9", "model": "gpt-4o-mini-2024-07-18",
        "choices": [{"index": 0, "finish_reason": "stop",
                     "message": {"role": "assistant", "content": "Hi"}}],
        "usage": {"prompt_tokens": 5, "completion_tokens": 1}}).encode()
    return [b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % len(body) + body]


class TlsServer(SocketServer):
    """An LLM API over TLS on a local port: HTTP/1.1, or HTTP/2 when ALPN
    picks h2. Every response is streamed when the request asks for it."""

    def __init__(self, ctx: ssl.SSLContext) -> None:
        self.ctx = ctx
        super().__init__()

    def _serve(self, raw: socket.socket, peer: object) -> None:
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        try:
            if conn.selected_alpn_protocol() == "h2":
                self._serve_h2(conn)
            else:
                self._serve_http1(conn)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()

    def _serve_http1(self, conn: ssl.SSLSocket) -> None:
        buffer = b""
        while True:
            while b"\r\n\r\n" not in buffer:
                data = conn.recv(65536)
                if not data:
                    return
                buffer += data
            head, _, rest = buffer.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(rest) < length:
                data = conn.recv(65536)
                if not data:
                    return
                rest += data
            body, buffer = rest[:length], rest[length:]
            for piece in http1_answer(head, b'"stream": true' in body):
                conn.sendall(piece)
            if b"connection: close" in head.lower():
                return

    def _serve_h2(self, conn: ssl.SSLSocket) -> None:
        h2c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        h2c.initiate_connection()
        conn.sendall(h2c.data_to_send())
        bodies: dict[int, bytes] = {}
        while True:
            data = conn.recv(65536)
            if not data:
                return
            for event in h2c.receive_data(data):
                if isinstance(event, h2.events.DataReceived):
                    bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
                    h2c.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    stream = b'"stream": true' in bodies.get(event.stream_id, b"")
                    h2c.send_headers(event.stream_id, [
                        (":status", "200"),
                        ("content-type", "text/event-stream" if stream else "application/json")])
                    conn.sendall(h2c.data_to_send())
                    pieces = sse_events() if stream else [http1_answer(b"", False)[0].partition(
                        b"\r\n\r\n")[2]]
                    for piece in pieces:
                        h2c.send_data(event.stream_id, piece)
                        conn.sendall(h2c.data_to_send())
                    h2c.end_stream(event.stream_id)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    conn.sendall(h2c.data_to_send())
                    return
            out = h2c.data_to_send()
            if out:
                conn.sendall(out)


# ---- Python clients ---------------------------------------------------------------

def client_context(key_log: Path, alpn: list[str] | None = None, ciphers: str | None = None,
                   maximum: ssl.TLSVersion | None = None) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.keylog_filename = str(key_log)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    if ciphers:
        ctx.set_ciphers(ciphers)
    if maximum is not None:
        ctx.maximum_version = maximum
    return ctx


def http1_call(ctx: ssl.SSLContext, port: int, body: bytes = REQUEST_BODY) -> bytes:
    """One POST over a new TLS connection; the raw response."""
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with ctx.wrap_socket(raw, server_hostname="api.openai.com") as conn:
            conn.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n"
                         b"Content-Type: application/json\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
            out = b""
            while data := conn.recv(65536):
                out += data
            return out


def h2_call(ctx: ssl.SSLContext, port: int, body: bytes = REQUEST_BODY) -> bytes:
    """One POST over HTTP/2 on a new TLS connection; the response body."""
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with ctx.wrap_socket(raw, server_hostname="api.openai.com") as conn:
            assert conn.selected_alpn_protocol() == "h2"
            h2c = h2.connection.H2Connection()
            h2c.initiate_connection()
            h2c.send_headers(1, [(":method", "POST"), (":path", "/v1/chat/completions"),
                                 (":scheme", "https"), (":authority", "api.openai.com"),
                                 ("content-type", "application/json")])
            h2c.send_data(1, body, end_stream=True)
            conn.sendall(h2c.data_to_send())
            answer = b""
            while True:
                data = conn.recv(65536)
                if not data:
                    return answer
                for event in h2c.receive_data(data):
                    if isinstance(event, h2.events.DataReceived):
                        answer += event.data
                        h2c.acknowledge_received_data(event.flow_controlled_length,
                                                      event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        h2c.close_connection()
                        conn.sendall(h2c.data_to_send())
                        return answer
                out = h2c.data_to_send()
                if out:
                    conn.sendall(out)
