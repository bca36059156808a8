"""AWS event-stream frames written by hand, and a local Bedrock Runtime
endpoint that boto3's bedrock-runtime client talks to.

The server answers each request with whatever the test queued (status,
headers, body) and keeps both sides' wire bytes, so one exchange can go to
parse_llm_semantics as a capture holds it and through the replay router
whole. boto3 accepting the answer is what shows the fixture is realistic.
"""
import base64
import binascii
import http.server
import json
import struct

from llm_peer import LocalServer

# Header value types of the framing, by name.
BOOL_TRUE, BOOL_FALSE, BYTE, SHORT, INTEGER, LONG, BYTES, STRING, TIMESTAMP, UUID = range(10)


def header(name: str, value, kind=STRING) -> bytes:
    """One header: name length, name, type, value (by type)."""
    head = bytes([len(name.encode())]) + name.encode() + bytes([kind])
    if kind in (BOOL_TRUE, BOOL_FALSE):
        return head
    fixed = {BYTE: ">b", SHORT: ">h", INTEGER: ">i", LONG: ">q", TIMESTAMP: ">q"}
    if kind in fixed:
        return head + struct.pack(fixed[kind], value)
    if kind == UUID:
        return head + bytes(value)
    raw = value.encode() if isinstance(value, str) else bytes(value)
    return head + struct.pack(">H", len(raw)) + raw


def frame(headers, payload: bytes = b"") -> bytes:
    """One message: prelude (total, headers length, CRC32), headers, payload,
    CRC32 of all before. `headers` is a dict of string headers or the
    encoded header bytes."""
    block = headers if isinstance(headers, bytes) else b"".join(
        header(k, v) for k, v in headers.items())
    total = 12 + len(block) + len(payload) + 4
    prelude = struct.pack(">II", total, len(block))
    prelude += struct.pack(">I", binascii.crc32(prelude))
    body = prelude + block + payload
    return body + struct.pack(">I", binascii.crc32(body))


def event(kind: str, payload) -> bytes:
    """A Converse stream event, as Bedrock sends it."""
    return frame({":event-type": kind, ":content-type": "application/json", ":message-type": "event"},
                 json.dumps(payload).encode())


def chunk(payload) -> bytes:
    """An InvokeModelWithResponseStream chunk carrying the family's own JSON."""
    return event("chunk", {"bytes": base64.b64encode(json.dumps(payload).encode()).decode()})


def exception(kind: str, message: str) -> bytes:
    return frame({":exception-type": kind, ":content-type": "application/json",
                  ":message-type": "exception"}, json.dumps({"message": message}).encode())


EVENT_STREAM = "application/vnd.amazon.eventstream"


class BedrockServer(LocalServer):
    def __init__(self):
        self.exchanges = []  # (path, request body, request wire, response wire)
        self._answer = (200, {}, b"", "application/json")
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                request = self.rfile.read(length)
                status, headers, body, content_type = server._answer
                head = self.raw_requestline + "".join(
                    f"{k}: {v}\r\n" for k, v in self.headers.items()).encode() + b"\r\n"
                reply = [f"HTTP/1.1 {status} {'OK' if status == 200 else 'Error'}",
                         f"Content-Type: {content_type}", f"Content-Length: {len(body)}",
                         "x-amzn-RequestId: 0d4a1f3c-0000-4000-8000-000000000000"]
                reply += [f"{k}: {v}" for k, v in headers.items()]
                response = ("\r\n".join(reply) + "\r\n\r\n").encode() + body
                server.exchanges.append((self.path, request, head + request, response))
                self.wfile.write(response)

            def log_message(self, *args):
                pass

        super().__init__(Handler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def answer(self, body: bytes, status=200, headers=None, content_type="application/json"):
        self._answer = (status, headers or {}, body, content_type)

    def last(self):
        return self.exchanges[-1]


def client(url: str):
    """boto3's bedrock-runtime client against `url`, with dummy credentials and
    no retries (a throttling answer must reach the test, not a retry loop)."""
    import boto3
    from botocore.config import Config

    return boto3.client("bedrock-runtime", region_name="us-east-1", endpoint_url=url,
                        aws_access_key_id="AKIDEXAMPLE", aws_secret_access_key="secret",
                        config=Config(retries={"max_attempts": 1, "mode": "standard"}))
