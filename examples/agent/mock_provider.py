"""A local stand-in for an OpenAI-compatible provider over TLS, so the sample
agent, the demo and the benchmarks need no internet and no API key.

    python mock_provider.py DIR [--until-killed]
        writes DIR/cert.pem (self-signed for localhost and 127.0.0.1), listens
        on a free port, prints the port on stdout, and serves until its stdin
        closes (a parent process holding the pipe), or with --until-killed
        until a signal ends it (a shell script's background job)

POST .../chat/completions answers with a chat completion, or with an
event stream when the request says "stream": true (usage in the last chunk
when "stream_options" asks for it). The answer repeats the last user message,
so an agent's output shows what it sent.
"""
from __future__ import annotations

import datetime
import ipaddress
import json
import os
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


def make_certificate(folder: str) -> tuple[str, str]:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    os.makedirs(folder, exist_ok=True)
    cert_path, key_path = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def _last_user_text(request: dict[str, Any]) -> str:
    for message in reversed(request.get("messages") or []):
        if isinstance(message, dict) and message.get("role") == "user":
            content = message.get("content")
            if isinstance(content, str):
                return content
    return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as real providers
    counter = 0

    def log_message(self, *args: object) -> None:
        pass

    def do_POST(self) -> None:
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            request = json.loads(body)
        except ValueError:
            request = {}
        if not self.path.endswith("/chat/completions") or not isinstance(request, dict):
            self._send(404, b'{"error":{"message":"not found"}}', "application/json")
            return
        Handler.counter += 1
        model = str(request.get("model") or "gpt-4o-mini")
        answer = f"You said: {_last_user_text(request)}"
        ident = f"chatcmpl-mock-{Handler.counter}"
        usage = {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}
        if not request.get("stream"):
            self._send(200, json.dumps({
                "id": ident, "object": "chat.completion", "created": 1700000000,
                "model": f"{model}-mock", "choices": [{
                    "index": 0, "finish_reason": "stop",
                    "message": {"role": "assistant", "content": answer}}],
                "usage": usage}).encode(), "application/json")
            return
        chunks = [{"role": "assistant", "content": ""}] + [
            {"content": word + " "} for word in answer.split(" ")]
        events = []
        for i, delta in enumerate(chunks + [{}]):
            events.append({"id": ident, "object": "chat.completion.chunk", "created": 1700000000,
                           "model": f"{model}-mock", "choices": [{
                               "index": 0, "delta": delta,
                               "finish_reason": "stop" if i == len(chunks) else None}]})
        if (request.get("stream_options") or {}).get("include_usage"):
            events.append({"id": ident, "object": "chat.completion.chunk",
                           "created": 1700000000, "model": f"{model}-mock", "choices": [],
                           "usage": usage})
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for event in events:
            self._chunk(b"data: " + json.dumps(event).encode() + b"\n\n")
        self._chunk(b"data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _chunk(self, data: bytes) -> None:
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def _send(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, cert: str, key: str) -> None:
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)

    def get_request(self):  # type: ignore[no-untyped-def]
        sock, address = self.socket.accept()
        # Headers and body leave in separate writes: without this, Nagle's
        # algorithm and the client's delayed ACK add 40 ms to every answer.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake happens in the connection's own thread (first read).
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address


def serve(folder: str) -> TlsServer:
    server = TlsServer(*make_certificate(folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main() -> None:
    args = [a for a in sys.argv[1:] if a != "--until-killed"]
    server = serve(args[0] if args else "mock-provider")
    print(server.server_address[1], flush=True)
    if "--until-killed" in sys.argv:
        threading.Event().wait()
    sys.stdin.read()  # the parent closing our stdin (or exiting) stops us
    server.shutdown()


if __name__ == "__main__":
    main()
