"""A replayed capture as OpenTelemetry spans: every LLM call, JSON-RPC call and
Claude agent session becomes a span under one root span per connection (one
trace each), with the capture's own times; the module's `encode_otlp_requests`
turns them into gzip request bodies, which go to an OTLP/HTTP receiver or into
a folder."""
from __future__ import annotations

import os
import pathlib
import time
import urllib.error
import urllib.request
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from nimbet_sdk import _nimbet_native as native
from nimbet_sdk._agent_spans import AgentSessions
from nimbet_sdk._host import (
    Context, Envelope, GenAi, Header, Http, Integrity, Resource, Span, Transport, Value)
from nimbet_sdk._mcp_spans import RpcCalls
from nimbet_sdk._redact import mask_query

Record = dict[str, Any]

SERVICE_NAME = "nimbet-replay"
_POST_TIMEOUT_S = 60


def _ns(seconds: float) -> int:
    return round(seconds * 1e9)


def _split_endpoint(endpoint: str) -> tuple[str, int]:
    host, _, port = endpoint.rpartition(":")
    return host.strip("[]"), int(port)


def _host_name(host: str) -> str:
    """A Host header without its port ("[::1]:80" gives "::1")."""
    if host.startswith("["):
        return host[1:].partition("]")[0]
    return host.partition(":")[0] if host.count(":") == 1 else host


def _header(headers: list[list[str]], name: str) -> str | None:
    return next((value for key, value in headers if key.lower() == name), None)


def _text_or(body: bytes, fallback: bytes | None) -> bytes:
    """The body when it reads as text, else the decoded form the semantics
    kept (a gzip body inflated), else the body as captured."""
    try:
        body.decode("utf-8")
        return body
    except UnicodeDecodeError:
        return fallback or body


def _stream_ended(llm: Record, answer: bytes) -> bool:
    """Whether a stream cut short of its HTTP end had already said all it had
    to say: the official clients stop reading at the provider's last event,
    so the terminating chunk never arrives, yet nothing of the content is
    missing. The provider ended the output (finish reasons given) and the
    body stops at an event's end, not in the middle of one."""
    if not (llm.get("reassembled_from_stream") and llm.get("finish_reasons")):
        return False
    if llm.get("provider") == "aws.bedrock":
        # Binary event-stream messages: the semantics read only whole ones.
        return True
    return answer.endswith((b"\n\n", b"\r\n\r\n", b"\r\r"))


# The conversation as the GenAI semantic conventions carry it on a span: the
# semantics already hold each as the conventions' JSON message text.
_CONVERSATION = (("gen_ai.system_instructions", "system_instructions"),
                 ("gen_ai.input.messages", "input_messages"),
                 ("gen_ai.output.messages", "output_messages"))
# What the semantics could not read faithfully, said where a backend shows it.
_SEMANTIC_LIMITATIONS = (("tool_args_unparsed", "tool_args_unparsed"),
                         ("output_messages_has_unmapped", "output_messages_unmapped_part"),
                         ("input_messages_has_unmapped", "input_messages_unmapped_part"),
                         ("reassembled_from_stream", "reassembled_from_stream"))

# A decrypted connection's session, as OpenTelemetry's TLS attributes.
_TLS_ATTRIBUTES = (("tls.protocol.version", "version"), ("tls.cipher", "cipher_suite"),
                   ("tls.client.server_name", "sni"), ("tls.next_protocol", "alpn"),
                   ("tls.resumed", "resumed"))


@dataclass
class _Connection:
    index: int
    protocol: str
    client: str
    server: str
    start: float
    end: float
    transport: str = "tcp"
    trace_id: bytes = field(default_factory=lambda: os.urandom(16))
    span_id: bytes = field(default_factory=lambda: os.urandom(8))
    requests: deque[Record] = field(default_factory=deque)
    exchange: tuple[Record, Record] | None = None
    upgrade: Record | None = None  # the request a WebSocket answered
    turn_start: float | None = None  # first WebSocket message since the last call
    children: list[Span] = field(default_factory=list)
    scheme: str = "http"
    emit: Callable[[Span], None] | None = None
    tls: Record | None = None

    def child(self, name: str, start: float, end: float,
              parent: tuple[bytes, bytes | None] | None = None, *, span_id: bytes | None = None,
              **fields: Any) -> Span:
        """`parent` is the (trace id, span id) to hang the span under (a span
        id of None: the trace's root); `span_id` is given when other spans
        were already made its children."""
        own = Value(span_id or os.urandom(8))
        if self.emit is None:
            under = parent[1] if parent is not None and parent[1] else self.span_id
            span = Span(Context(Value(self.trace_id), own), name, _ns(start),
                        _ns(end), parent_span_id=Value(under), **fields)
            self.children.append(span)
            return span
        # Live: each call is its own trace, unless the application had a span
        # current where the request was written; then it is that span's child.
        trace_id, parent_id = parent or (os.urandom(16), None)
        span = Span(Context(Value(trace_id), own), name, _ns(start), _ns(end),
                    parent_span_id=Value(parent_id) if parent_id else None, **fields)
        self.emit(span)
        return span

    def root(self) -> Span:
        host, port = _split_endpoint(self.server)
        client_host, client_port = _split_endpoint(self.client)
        extra: list[tuple[str, Any]] = [
            ("network.transport", self.transport), ("client.address", client_host),
            ("client.port", client_port), ("nimbet.replay.protocol", self.protocol)]
        if self.tls is not None:
            extra.append(("tls.protocol.name", "tls"))
            extra += [(key, self.tls[name]) for key, name in _TLS_ATTRIBUTES
                      if self.tls.get(name) is not None]
        return Span(Context(Value(self.trace_id), Value(self.span_id)),
                    f"connection {self.client} → {self.server}", _ns(self.start), _ns(self.end),
                    server_address=host, server_port=port, extra=extra)


class SpanBuilder:
    """Feeds on the records of `replay(..., absolute_times=True)`, or, with
    `emit`, on live records: then each span goes to `emit` as soon as its
    exchange completes, timed from the request record's "start" and parented
    by its "parent" (trace id, span id), and `end` closes a connection."""

    def __init__(self, show_secrets: bool = False,
                 emit: Callable[[Span], None] | None = None) -> None:
        self.show_secrets = show_secrets
        self.emit = emit
        self.connections: dict[int, _Connection] = {}
        self.rpc = RpcCalls(_Connection.child)
        self.agents = AgentSessions(_Connection.child)

    def add(self, r: Record) -> None:
        kind = r["type"]
        if kind == "connection":
            self.connections[r["connection"]] = _Connection(
                r["connection"], r["protocol"], r["client"], r["server"], r["time"], r["time"],
                # A live source names a child's pipes by their scheme.
                "pipe" if r.get("scheme") == "stdio" else r.get("transport", "tcp"),
                scheme=r.get("scheme") or ("https" if r.get("tls") else "http"),
                emit=self.emit, tls=r.get("tls"))
            return
        c = self.connections.get(r.get("connection", -1))
        if c is None:
            return
        c.end = max(c.end, r["time"])
        if kind == "http1":
            if r["from_client"]:
                c.requests.append(r)
            elif not (r["status"] is not None and 100 <= r["status"] < 200 and r["status"] != 101):
                c.exchange = (c.requests.popleft(), r) if c.requests else None
                if r["status"] == 101 and c.exchange is not None:
                    c.upgrade, c.exchange = c.exchange[0], None
        elif kind == "http2":
            c.exchange = (r, r)
        elif kind == "ws_message":
            c.turn_start = r["time"] if c.turn_start is None else c.turn_start
        elif kind == "llm" and r.get("transport") == "websocket":
            self._realtime_span(c, r)
            c.turn_start = None
        elif kind == "llm" and c.exchange is not None:
            self._llm_span(c, *c.exchange, r)
            c.exchange = None
        elif kind == "jsonrpc":
            self.rpc.add(c, r)
        elif kind == "stream-json":
            self.agents.add(c, r)

    def end(self, connection: int) -> None:
        """Live: the connection closed; calls that never got an answer are
        reported and its state dropped."""
        c = self.connections.pop(connection, None)
        if c is not None:
            self.rpc.finish(c)
            self.agents.finish(c)

    def spans(self) -> list[Span]:
        out: list[Span] = []
        self.rpc.finish()
        self.agents.finish()
        for c in self.connections.values():
            if c.children:
                out.append(c.root())
                out.extend(c.children)
        return out

    def _llm_span(self, c: _Connection, request: Record, response: Record, llm: Record) -> None:
        if request is response:  # HTTP/2: one record holds the whole transaction
            method, status, headers = request["method"], request["status"], []
            body, answer = request["request_body"], request["response_body"]
        else:
            method, status, headers = request["method"], response["status"], request["headers"]
            body, answer = request["body"], response["body"]
        sni = c.tls.get("sni") if c.tls is not None else None
        host = _header(headers, "host") or sni or c.server
        url = f"{c.scheme}://{host}{request['path'] or ''}"
        if not self.show_secrets:
            url = mask_query(url)
        semantics: dict[str, Any] = {name: llm.get(name) for name in GenAi.__dataclass_fields__}
        gen_ai = GenAi(**semantics)
        gen_ai.provider = gen_ai.provider or None
        model = llm.get("request_model") or llm.get("response_model")
        failed = status is not None and status >= 400
        # A stream that ended on an exception failed however it began.
        error_type = llm.get("error_type") or (str(status) if failed else None)
        limitations = list(request.get("limitations") or []) + list(response.get("limitations") or [])
        limitations += [name for flag, name in _SEMANTIC_LIMITATIONS if llm.get(flag)]
        if llm.get("reassembled_from_stream") and not gen_ai.provider:
            limitations.append("sse_unknown_provider")
        conversation = [(key, llm[field]) for key, field in _CONVERSATION if llm.get(field)]
        # An HTTP/2 transaction is one record: its mark is the response's.
        truncated = bool((request is not response and request.get("truncated"))
                         or (response.get("truncated") and not _stream_ended(llm, answer)))
        c.child(f"{llm['operation']} {model}" if model else str(llm["operation"]),
                request.get("start", request["time"]), response["time"], request.get("parent"),
                status=Value("error" if error_type else "unset"),
                error_type=error_type, extra=conversation,
                server_address=_host_name(host), server_port=_split_endpoint(c.server)[1],
                gen_ai=gen_ai,
                input_data=body, output_data=_text_or(answer, llm.get("decoded_response")),
                transport=Transport(
                    connection_id=f"c{c.index}",
                    # Bedrock streams in its binary event-stream framing, not SSE.
                    protocol=Value("sse" if llm.get("reassembled_from_stream")
                                   and llm.get("provider") != "aws.bedrock" else "http"),
                    is_streaming=bool(llm.get("reassembled_from_stream")),
                    request_size=len(body), response_size=len(answer),
                    http=Http(method or "", url, status or 0)),
                capture_integrity=(Integrity(limitations=limitations, truncated=truncated)
                                   if limitations or truncated else None))

    def _realtime_span(self, c: _Connection, llm: Record) -> None:
        """One response of a WebSocket session (OpenAI Realtime): the span runs
        from the turn's first message to its response.done; the payloads are
        the turn's events of each side, audio emptied."""
        upgrade = c.upgrade or {}
        host = _header(upgrade.get("headers") or [], "host") or c.server
        scheme = "wss" if c.scheme == "https" else "ws"
        url = f"{scheme}://{host}{upgrade.get('path') or ''}"
        if not self.show_secrets:
            url = mask_query(url)
        gen_ai = GenAi(**{name: llm.get(name) for name in GenAi.__dataclass_fields__})
        model = llm.get("request_model") or llm.get("response_model")
        sent, answer = llm.get("client_events") or b"", llm.get("decoded_response") or b""
        error = llm.get("error_type")
        limitations = [name for flag, name in _SEMANTIC_LIMITATIONS if llm.get(flag)]
        c.child(f"{llm['operation']} {model}" if model else str(llm["operation"]),
                c.turn_start if c.turn_start is not None else llm["time"], llm["time"],
                upgrade.get("parent"),
                status=Value("error" if error else "unset"), error_type=error,
                server_address=_host_name(host), server_port=_split_endpoint(c.server)[1],
                gen_ai=gen_ai, input_data=sent, output_data=answer,
                extra=[(key, llm[field]) for key, field in _CONVERSATION if llm.get(field)],
                transport=Transport(
                    connection_id=f"c{c.index}", protocol=Value("websocket"), is_streaming=True,
                    request_size=len(sent), response_size=len(answer),
                    response_modality=Value("audio" if llm.get("output_type") == "speech"
                                            else "text"),
                    http=Http("GET", url, 101)),
                capture_integrity=Integrity(limitations=limitations) if limitations else None)


def encode(spans: list[Span], mask: bool) -> tuple[list[bytes], int]:
    envelope = Envelope(spans, header=Header(sent_at_ns=time.time_ns(),
                                             resource=Resource(SERVICE_NAME)))
    bodies, dropped = native.codec.encode_otlp_requests(envelope, pii_mode="mask" if mask else "off")
    return list(bodies), dropped


class ExportError(Exception):
    """The receiver refused the spans or could not be reached."""


def post(url: str, bodies: list[bytes]) -> None:
    for body in bodies:
        request = urllib.request.Request(url, data=body, method="POST", headers={
            "Content-Type": "application/x-protobuf", "Content-Encoding": "gzip"})
        try:
            with urllib.request.urlopen(request, timeout=_POST_TIMEOUT_S) as response:
                response.read()
        except urllib.error.HTTPError as e:
            detail = e.read(200).decode("utf-8", "replace").strip().splitlines()
            raise ExportError(f"{url}: the receiver refused the spans: HTTP {e.code} {e.reason}"
                              + (f" ({detail[0]})" if detail else "")) from None
        except (urllib.error.URLError, OSError) as e:
            reason = e.reason if isinstance(e, urllib.error.URLError) else e
            raise ExportError(f"{url}: cannot reach the receiver: {reason}") from None


def write(folder: str, bodies: list[bytes]) -> list[pathlib.Path]:
    path = pathlib.Path(folder)
    path.mkdir(parents=True, exist_ok=True)
    written = []
    for i, body in enumerate(bodies, 1):
        written.append(path / f"traces-{i:04d}.pb.gz")
        written[-1].write_bytes(body)
    return written
