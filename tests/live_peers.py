"""Local stand-ins for LLM providers, for the live capture tests and the
demo: one HTTP/1.1 server (TLS or plain) and one HTTP/2 server (TLS, ALPN
"h2", built on h2) answering OpenAI chat completions, Anthropic messages and
Gemini generateContent, each plain or streamed, with a self-signed
certificate made on the spot with `cryptography`.

Run as a script, it serves until killed and prints one JSON line with its
ports and the certificate path:
    python tests/live_peers.py DIR
"""
from __future__ import annotations

import datetime
import ipaddress
import json
import pathlib
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

from llm_peer import SocketServer, sse

MODEL_OPENAI = "gpt-4o-mini"
MODEL_ANTHROPIC = "claude-sonnet-4-5"
MODEL_GEMINI = "gemini-2.0-flash"


def make_certificate(folder: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """A self-signed certificate for localhost and 127.0.0.1 (its own CA)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = folder / "cert.pem", folder / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


def _sse(events: list[tuple[str | None, Any]]) -> list[bytes]:
    """One event-stream event per (name, data) pair; data other than text is sent as JSON."""
    return [sse([(event, data if isinstance(data, str) else json.dumps(data))])
            for event, data in events]


def answer(path: str, body: bytes) -> tuple[str, bytes | list[bytes]]:
    """(content type, whole body or the events of a stream) for a request."""
    request = json.loads(body or b"{}")
    question = json.dumps(request)
    if path.endswith("/chat/completions"):
        text = f"Paris ({len(question)})"
        if request.get("stream"):
            base = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": MODEL_OPENAI}
            return "text/event-stream", _sse([
                (None, {**base, "choices": [{"index": 0, "delta": {"role": "assistant",
                                                                   "content": "Par"}}]}),
                (None, {**base, "choices": [{"index": 0, "delta": {"content": text[3:]},
                                             "finish_reason": "stop"}]}),
                (None, {**base, "choices": [], "usage": {"prompt_tokens": 11,
                                                        "completion_tokens": 4,
                                                        "total_tokens": 15}}),
                (None, "[DONE]")])
        return "application/json", json.dumps({
            "id": "chatcmpl-2", "object": "chat.completion", "created": 1, "model": MODEL_OPENAI,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 11, "completion_tokens": 4, "total_tokens": 15}}).encode()
    if path.endswith("/messages"):
        text = f"Bonjour ({len(question)})"
        usage = {"input_tokens": 12, "output_tokens": 5}
        if request.get("stream"):
            return "text/event-stream", _sse([
                ("message_start", {"type": "message_start", "message": {
                    "id": "msg_1", "type": "message", "role": "assistant",
                    "model": MODEL_ANTHROPIC, "content": [], "stop_reason": None,
                    "usage": {"input_tokens": 12, "output_tokens": 1}}}),
                ("content_block_start", {"type": "content_block_start", "index": 0,
                                         "content_block": {"type": "text", "text": ""}}),
                ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                         "delta": {"type": "text_delta", "text": text}}),
                ("content_block_stop", {"type": "content_block_stop", "index": 0}),
                ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                   "usage": {"output_tokens": 5}}),
                ("message_stop", {"type": "message_stop"})])
        return "application/json", json.dumps({
            "id": "msg_2", "type": "message", "role": "assistant", "model": MODEL_ANTHROPIC,
            "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
            "stop_sequence": None, "usage": usage}).encode()
    if ":generateContent" in path or ":streamGenerateContent" in path:
        text = f"Hallo ({len(question)})"
        chunk = {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]},
                                 "finishReason": "STOP", "index": 0}],
                 "usageMetadata": {"promptTokenCount": 7, "candidatesTokenCount": 3,
                                   "totalTokenCount": 10},
                 "modelVersion": MODEL_GEMINI, "responseId": "gem-1"}
        if ":streamGenerateContent" in path:
            first = {"candidates": [{"content": {"role": "model", "parts": [{"text": ""}]},
                                     "index": 0}], "modelVersion": MODEL_GEMINI,
                     "responseId": "gem-1"}
            return "text/event-stream", _sse([(None, first), (None, chunk)])
        return "application/json", json.dumps(chunk).encode()
    return "application/json", json.dumps({"echo": request}).encode()


class _Http1Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args: Any) -> None:
        pass

    def do_GET(self) -> None:
        self._reply(b"")

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        self._reply(self.rfile.read(length))

    def _reply(self, body: bytes) -> None:
        content_type, out = answer(self.path.split("?")[0], body)
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        if isinstance(out, bytes):
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for event in out:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")


class Http1Server:
    def __init__(self, context: ssl.SSLContext | None) -> None:
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Http1Handler)
        self.server.daemon_threads = True
        if context is not None:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class Http2Server(SocketServer):
    """HTTP/2 over TLS (ALPN h2), one thread per connection."""

    def __init__(self, context: ssl.SSLContext) -> None:
        self.context = context
        super().__init__()

    def _serve(self, raw: socket.socket, peer: object) -> None:
        import h2.config
        import h2.connection
        import h2.events

        try:
            sock = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        requests: dict[int, dict[str, Any]] = {}
        with sock:
            while True:
                try:
                    data = sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        headers = {k.decode() if isinstance(k, bytes) else k:
                                   v.decode() if isinstance(v, bytes) else v
                                   for k, v in event.headers}
                        requests[event.stream_id] = {"path": headers.get(":path", "/"),
                                                     "body": b""}
                    elif isinstance(event, h2.events.DataReceived):
                        requests[event.stream_id]["body"] += event.data
                        conn.acknowledge_received_data(event.flow_controlled_length,
                                                       event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        request = requests.pop(event.stream_id)
                        content_type, out = answer(request["path"].split("?")[0],
                                                   request["body"])
                        body = out if isinstance(out, bytes) else b"".join(out)
                        conn.send_headers(event.stream_id, [
                            (":status", "200"), ("content-type", content_type),
                            ("content-length", str(len(body)))])
                        conn.send_data(event.stream_id, body, end_stream=True)
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        return
                try:
                    sock.sendall(conn.data_to_send())
                except OSError:
                    return


class Peers:
    """The three servers on one certificate."""

    def __init__(self, folder: pathlib.Path) -> None:
        self.cert, key = make_certificate(folder)
        http1 = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        http1.load_cert_chain(self.cert, key)
        http2 = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        http2.load_cert_chain(self.cert, key)
        http2.set_alpn_protocols(["h2"])
        self.tls = Http1Server(http1)
        self.h2 = Http2Server(http2)
        self.plain = Http1Server(None)

    def ports(self) -> dict[str, Any]:
        return {"tls": self.tls.port, "h2": self.h2.port, "plain": self.plain.port,
                "cert": str(self.cert)}

    def close(self) -> None:
        for server in (self.tls, self.h2, self.plain):
            server.close()


if __name__ == "__main__":
    peers = Peers(pathlib.Path(sys.argv[1]))
    print(json.dumps(peers.ports()), flush=True)
    threading.Event().wait()
