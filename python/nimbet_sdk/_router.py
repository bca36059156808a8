"""The one path from a connection's bytes to records: sniffs each connection's
protocol from its first bytes (HTTP/1.x, the HTTP/2 preface, and two line
protocols: newline-delimited JSON-RPC, which is MCP, and the Claude agent's
stream-json), feeds the native parsers, follows an accepted WebSocket upgrade,
and reports every completed message and every LLM call as a record (a dict).
JSON-RPC carried in HTTP bodies (MCP's streamable HTTP transport) is reported
message by message, and such an exchange is never read as an LLM call.

Sans-I/O: a `Flow` takes bytes and calls back with records; it knows nothing of
where the bytes came from. The pcap replay and the live taps are its sources.
"""
from __future__ import annotations

import json
import re
import zlib
from collections import deque
from collections.abc import Callable
from typing import Any

from nimbet_sdk import _http1_upgrade, _jsonrpc_http, _ws_session
from nimbet_sdk import _nimbet_native as native

Record = dict[str, Any]
Endpoint = tuple[str, int]

_HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
_HTTP1_REQUEST = re.compile(rb"[A-Z]{3,16} ")
# Bytes looked at before a connection that matched nothing is called opaque;
# a connection opening with a JSON object gets up to Limits.mcp_sniff_bytes
# for its first line to show which line protocol it speaks.
_SNIFF_BYTES = 64
_LIMIT_DEFAULTS = native.limits_defaults()
# The "type" values of the Claude agent's stream-json lines, both directions
# (the control messages open a session driven by the Agent SDK).
_STREAM_JSON_TYPES = frozenset({
    "system", "user", "assistant", "result", "stream_event", "control_request",
    "control_response", "control_cancel_request", "keep_alive"})
_JSONRPC_KINDS = ("kind", "id", "method", "params", "result", "error")
# Compressed JSON-RPC bodies (a proxy in front of an MCP server may compress
# its answers): zlib window bits per Content-Encoding.
_INFLATE_WBITS = {"gzip": 16 + zlib.MAX_WBITS, "x-gzip": 16 + zlib.MAX_WBITS,
                  "deflate": zlib.MAX_WBITS}
_PEEK_BYTES = 4096
_VERSION_WINDOW = 64 << 10


def endpoint_text(e: Endpoint) -> str:
    return f"[{e[0]}]:{e[1]}" if ":" in e[0] else f"{e[0]}:{e[1]}"


def _header(headers: list[tuple[str, str]], name: str) -> str | None:
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


# The record's field names, read once: `dir` sorts every attribute of the
# type on each call, which the live taps would pay on every LLM call.
_SEMANTICS_FIELDS: tuple[str, ...] = ()


def semantics_record(s: native.protocol.LlmSemantics) -> Record:
    global _SEMANTICS_FIELDS
    if not _SEMANTICS_FIELDS:
        _SEMANTICS_FIELDS = tuple(name for name in dir(s) if not name.startswith("_"))
    return {name: getattr(s, name) for name in _SEMANTICS_FIELDS}


class Flow:
    """One connection's protocol state: sniffs the protocol, then feeds the
    parsers and reports each completed message."""

    def __init__(self, client: Endpoint, server: Endpoint, report: Callable[[Record], None],
                 *, transport: str = "tcp", limits: native.Limits | None = None) -> None:
        """`transport` is "tcp" for sockets, "pipe" for a child's standard
        streams (the client side is the parent, writing to the child)."""
        self.client = client
        self.server = server
        self.report = report
        self.transport = transport
        self.sniff_limit = (limits.mcp_sniff_bytes if limits is not None
                            else _LIMIT_DEFAULTS["mcp_sniff_bytes"])
        self.line_limit = (limits.max_stream_buffer_bytes if limits is not None
                           else _LIMIT_DEFAULTS["max_stream_buffer_bytes"])
        self.decoded_limit = (limits.max_decoded_bytes if limits is not None
                              else _LIMIT_DEFAULTS["max_decoded_bytes"])
        self.protocol: str | None = None
        self.sniffed = {True: bytearray(), False: bytearray()}
        self.messages = 0
        # HTTP/1.x, one parser per direction that stops at a protocol switch
        self.h1: dict[bool, _http1_upgrade.Http1UpgradeParser] = {}
        self.requests: deque[native.protocol.RawHttpMessage] = deque()
        # Per request in `requests`: its exchange number and whether its body
        # was JSON-RPC.
        self.exchanges: deque[tuple[int, bool]] = deque()
        self.exchange_count = 0
        self.websocket_proposed = False
        # stream-json: the unterminated line of each direction
        self.lines = {True: bytearray(), False: bytearray()}
        self.upgrade_request: native.protocol.RawHttpMessage | None = None
        self.realtime: _ws_session.RealtimeSession | None = None
        # Other parsers, created on use.
        self.parsers: dict[bool, Any] = {}
        self.h2: Any = None
        # What a TLS layer below learnt of the session (version, suite, SNI,
        # ALPN); set before the first decrypted byte arrives.
        self.tls: Record | None = None

    # -- dispatch --
    def feed(self, from_client: bool, data: bytes) -> None:
        if self.protocol is None:
            self.sniffed[from_client] += data
            if not self._sniff(done=False):
                return
            client, server = bytes(self.sniffed[True]), bytes(self.sniffed[False])
            self.sniffed = {True: bytearray(), False: bytearray()}
            self._start()
            if client:
                self._feed(True, client)
            if server:
                self._feed(False, server)
            return
        self._feed(from_client, data)

    def finish(self) -> None:
        if self.protocol is None and (self.sniffed[True] or self.sniffed[False]):
            self._sniff(done=True)
            self._start()
            client, server = bytes(self.sniffed[True]), bytes(self.sniffed[False])
            if client:
                self._feed(True, client)
            if server:
                self._feed(False, server)
        if self.protocol == "stream-json":
            for from_client, pending in self.lines.items():
                if pending.strip():  # a last line cut off by the end of the stream
                    self._stream_json_line(from_client, bytes(pending))
                pending.clear()
        if self.protocol == "http/1.x":
            for from_client, parser in self.h1.items():
                message = parser.flush_truncated()
                if message is not None:
                    self._http1_message(message)
                reason = parser.disabled_reason()
                if reason:
                    self.report({"type": "note", "from_client": from_client,
                                 "text": f"parser stopped: {reason}"})

    def _sniff(self, done: bool) -> bool:
        client = bytes(self.sniffed[True])
        server = bytes(self.sniffed[False])
        if self.tls is not None and self.tls.get("alpn") == "h2":
            self.protocol = "http/2"
            return True
        if client.startswith(_HTTP2_PREFACE[:len(client)]) and client:
            if len(client) < len(_HTTP2_PREFACE) and not done:
                return False
            if client.startswith(_HTTP2_PREFACE):
                self.protocol = "http/2"
                return True
        if _HTTP1_REQUEST.match(client) or server.startswith(b"HTTP/1."):
            self.protocol = "http/1.x"
            return True
        sides = [(True, client), (False, server)]
        # A child's output may open with a banner line before its protocol;
        # on a socket, only a connection opening with JSON is waited for.
        if self.transport == "pipe" or any(data.lstrip()[:1] in (b"{", b"[") for _, data in sides):
            line_protocol = _sniff_lines(sides, done)
            if line_protocol is not None:
                self.protocol = line_protocol
                return True
            if not done and all(len(data) < self.sniff_limit for _, data in sides):
                return False
            self.protocol = "opaque"
            return True
        if done or len(client) >= _SNIFF_BYTES or len(server) >= _SNIFF_BYTES:
            self.protocol = "opaque"
            return True
        return False

    def _start(self) -> None:
        record: Record = {"type": "connection", "protocol": self.protocol,
                          "client": endpoint_text(self.client),
                          "server": endpoint_text(self.server), "transport": self.transport}
        if self.tls is not None:
            record["tls"] = {**self.tls, "reason": None}
        self.report(record)
        p = native.protocol
        if self.protocol == "http/1.x":
            self.h1 = {True: _http1_upgrade.Http1UpgradeParser(True),
                       False: _http1_upgrade.Http1UpgradeParser(False)}
        elif self.protocol == "json-rpc":
            self.parsers = {True: p.JsonRpcParser(), False: p.JsonRpcParser()}
        elif self.protocol == "http/2":
            self.h2 = p.Http2Parser()

    def _feed(self, from_client: bool, data: bytes) -> None:
        if self.protocol == "http/1.x":
            self._feed_http1(from_client, data)
        elif self.protocol == "websocket":
            self._feed_ws(from_client, data)
        elif self.protocol == "json-rpc":
            for message in self.parsers[from_client].feed(data):
                self._jsonrpc_message(from_client, message)
        elif self.protocol == "stream-json":
            self._feed_stream_json(from_client, data)
        elif self.protocol == "http/2":
            _, transactions = self.h2.feed(from_client, data)
            for t in transactions:
                self._http2_transaction(t)

    # -- HTTP/1.x, with the switch to WebSocket after an accepted upgrade --
    def _feed_http1(self, from_client: bool, data: bytes) -> None:
        self._http1_messages(self.h1[from_client].feed(data))

    def _http1_messages(self, messages: list[native.protocol.RawHttpMessage]) -> None:
        # A request proposing an upgrade pauses the request parser, which
        # holds the bytes after it until the answer shows whether they are
        # HTTP; a 101 response ends the response parser's HTTP the same way.
        requests = self.h1[True]
        for message in messages:
            # Responses answer requests in order: the one answering the
            # upgrade request is the one that finds it alone in the queue.
            answers_upgrade = (not message.is_request and len(self.requests) == 1
                               and requests.upgrade_state() == "pending")
            self._http1_message(message)
            if message.is_request:
                self.websocket_proposed = _is_upgrade(message)
                if self.websocket_proposed:
                    self.upgrade_request = message
                continue
            if message.status is None:
                continue
            if message.status == 101:
                requests.accept_upgrade()
                client, server = requests.take_switched(), self.h1[False].take_switched()
                if self.websocket_proposed:
                    self._switch_to_websocket(client, server, message)
                else:
                    # Another protocol (h2c, say): not followed.
                    self.protocol = "opaque"
                    self.report({"type": "note", "from_client": False,
                                 "text": "switched protocols; the rest is not followed"})
                return
            if answers_upgrade and message.status >= 200:
                # Refused: the requests held behind the upgrade are HTTP after all.
                self._http1_messages(requests.refuse_upgrade())

    def _switch_to_websocket(self, client: bytes, server: bytes,
                             response: native.protocol.RawHttpMessage) -> None:
        self.protocol = "websocket"
        # Messages are inflated as the server accepted permessage-deflate.
        extensions = _header(response.headers, "sec-websocket-extensions")
        self.parsers = {True: _ws_session.WsReader(True, extensions),
                        False: _ws_session.WsReader(False, extensions)}
        # Any WebSocket may be a Realtime session: the target or the first
        # JSON event tells.
        request = self.upgrade_request
        host = (_header(request.headers, "host") if request else None) or endpoint_text(self.server)
        self.realtime = _ws_session.RealtimeSession(host, (request.path if request else None) or "")
        if client:
            self._feed_ws(True, client)
        if server:
            self._feed_ws(False, server)

    def _http1_message(self, m: native.protocol.RawHttpMessage) -> None:
        self.messages += 1
        record: Record = {
            "type": "http1", "from_client": m.is_request, "method": m.method, "path": m.path,
            "status": m.status, "version": f"1.{m.version}", "headers": [list(h) for h in m.headers],
            "body": m.body, "body_len": len(m.body), "truncated": m.truncated,
            "limitations": m.limitations}
        self.report(record)
        if m.is_request:
            self.exchange_count += 1
            self.requests.append(m)
            self.exchanges.append(
                (self.exchange_count, self._http_jsonrpc(True, m.headers, m.body, None)))
            return
        if m.status is not None and 100 <= m.status < 200 and m.status != 101:
            return
        request = self.requests.popleft() if self.requests else None
        exchange, request_is_rpc = self.exchanges.popleft() if self.exchanges else (0, False)
        response_is_rpc = self._http_jsonrpc(False, m.headers, m.body, exchange, request,
                                             request_is_rpc)
        if request is not None and not (request_is_rpc or response_is_rpc):
            host = _header(request.headers, "host") or endpoint_text(self.server)
            self._semantics(host, request.path or "", request.body, m.body, m.headers)

    def _http_jsonrpc(self, from_client: bool, headers: list[tuple[str, str]], body: bytes,
                      exchange: int | None,
                      request: native.protocol.RawHttpMessage | None = None,
                      rpc_request: bool = False) -> bool:
        """Reports the JSON-RPC messages of an HTTP body (a message, a batch,
        or an event stream whose events each carry one) and says whether it
        was JSON-RPC. The messages name their exchange, so a request pairs
        with the answers of its own HTTP exchange first."""
        encoding = (_header(headers, "content-encoding") or "").strip().lower()
        if encoding in _INFLATE_WBITS and body:
            wbits = _INFLATE_WBITS[encoding]
            # A compressed LLM answer is inflated by the semantics; here only
            # an answer to JSON-RPC, or one whose start names the version, is.
            if rpc_request or b'"jsonrpc"' in _inflate(body, wbits, _PEEK_BYTES):
                body = _inflate(body, wbits, self.decoded_limit)
        messages = jsonrpc_http_messages(body, _header(headers, "content-type"))
        if messages is None:
            return False
        session = _header(headers, "mcp-session-id")
        version = _header(headers, "mcp-protocol-version")
        if request is not None:
            session = session or _header(request.headers, "mcp-session-id")
            version = version or _header(request.headers, "mcp-protocol-version")
        host = _header(request.headers if request is not None else headers, "host")
        for message in messages:
            self.messages += 1
            self.report({"type": "jsonrpc", "from_client": from_client, **message,
                         "transport": "http",
                         "exchange": self.exchange_count if exchange is None else exchange,
                         "session": session, "protocol_version": version, "host": host})
        return True

    # -- WebSocket --
    def _feed_ws(self, from_client: bool, data: bytes) -> None:
        frames, messages = self.parsers[from_client].feed(data)
        for fin, opcode, masked, payload_len, close_code in frames:
            self.report({"type": "ws_frame", "from_client": from_client, "fin": fin,
                         "opcode": opcode, "masked": masked,
                         "payload_len": payload_len, "close_code": close_code})
        for message, _text, compressed, length, problem in messages:
            self.messages += 1
            record: Record = {"type": "ws_message", "from_client": from_client,
                              "data": message, "len": len(message), "length": length,
                              "compressed": compressed}
            if problem:
                record["problem"] = problem
            self.report(record)
            if self.realtime is not None:
                for call in self.realtime.feed(from_client, message, length):
                    self.report({"type": "llm", "transport": "websocket", **call})

    # -- JSON-RPC --
    def _jsonrpc_message(self, from_client: bool, m: native.protocol.JsonRpcMessage) -> None:
        self.messages += 1
        self.report({"type": "jsonrpc", "from_client": from_client, "kind": m.kind, "id": m.id,
                     "method": m.method, "params": _json_text(m.params),
                     "result": _json_text(m.result), "error": _json_text(m.error)})

    # -- Claude stream-json: one JSON event per line, each way --
    def _feed_stream_json(self, from_client: bool, data: bytes) -> None:
        pending = self.lines[from_client]
        pending += data
        start = 0
        while (end := pending.find(b"\n", start)) >= 0:
            self._stream_json_line(from_client, bytes(pending[start:end]))
            start = end + 1
        del pending[:start]
        if len(pending) > self.line_limit:
            # A line that never ends would hold memory without bound.
            self.protocol = "opaque"
            self.lines = {True: bytearray(), False: bytearray()}
            self.report({"type": "note", "from_client": from_client,
                         "text": "parser stopped: stream_buffer_exceeded"})

    def _stream_json_line(self, from_client: bool, line: bytes) -> None:
        event = native.protocol.parse_claude_stream_line(line, from_client)
        if event is None:
            return
        self.messages += 1
        record: Record = {"type": "stream-json", "from_client": from_client,
                          **{name: getattr(event, name) for name in _STREAM_EVENT_FIELDS}}
        if event.kind == "session_result":
            # The result's usage and final text are not among the event's
            # fields; the line is read again only for this one kind per session.
            try:
                line_json = json.loads(line)
            except ValueError:
                line_json = {}
            usage = line_json.get("usage")
            record["usage"] = usage if isinstance(usage, dict) else None
            result = line_json.get("result")
            record["result"] = result if isinstance(result, str) else None
        self.report(record)

    # -- HTTP/2 and gRPC --
    def _http2_transaction(self, t: Any) -> None:
        self.messages += 1
        record: Record = {
            "type": "http2", "stream_id": t.stream_id, "method": t.method, "path": t.path,
            "status": t.status, "content_type": t.content_type,
            "request_body": t.request_body, "response_body": t.response_body, "truncated": t.truncated,
            "grpc_status": t.grpc_status, "grpc_message": t.grpc_message}
        if (t.content_type or "").startswith("application/grpc"):
            for side, body in (("request", t.request_body), ("response", t.response_body)):
                frames = native.protocol.parse_grpc_frames(body)
                record[f"grpc_{side}_messages"] = [
                    {"compressed": g.compressed, "length": g.length} for g in frames.messages]
            if t.grpc_status is not None:
                record["grpc_status_name"] = native.protocol.grpc_status_name(t.grpc_status)
        self.report(record)
        host = (self.tls or {}).get("sni") or endpoint_text(self.server)
        self.exchange_count += 1
        exchange = self.exchange_count
        # HTTP/2 bodies come without their headers here: no session header.
        request_is_rpc = self._http_jsonrpc(True, [], t.request_body, exchange)
        headers = [("content-type", t.content_type)] if t.content_type else []
        if not (self._http_jsonrpc(False, headers, t.response_body, exchange, None,
                                   request_is_rpc) or request_is_rpc):
            self._semantics(host, t.path, t.request_body, t.response_body)

    def _semantics(self, host: str, path: str, request: bytes, response: bytes,
                   headers: list[tuple[str, str]] | None = None) -> None:
        semantics = native.protocol.parse_llm_semantics(host, path, request, response)
        if semantics is not None:
            record = {"type": "llm", **semantics_record(semantics)}
            if semantics.provider == "aws.bedrock":
                _bedrock_response_facts(record, headers or [])
            self.report(record)


def _bedrock_response_facts(record: Record, headers: list[tuple[str, str]]) -> None:
    """What Bedrock says beside the body: the token counts of families whose
    bodies carry none, and the error type, from the x-amzn-ErrorType header
    of a refused call or the exception that ended a stream."""
    for field, name in (("input_tokens", "x-amzn-bedrock-input-token-count"),
                        ("output_tokens", "x-amzn-bedrock-output-token-count")):
        value = _header(headers, name)
        if record.get(field) is None and value is not None and value.strip().isdigit():
            record[field] = int(value)
    # "ThrottlingException:http://internal.amazon.com/coral/..." names the type first.
    error = (_header(headers, "x-amzn-errortype") or "").partition(":")[0] or None
    if error is None and record.get("reassembled_from_stream"):
        try:
            ended = json.loads(record.get("decoded_response") or b"{}").get("error")
        except (ValueError, AttributeError):
            ended = None
        if isinstance(ended, dict) and isinstance(ended.get("type"), str):
            error = ended["type"]
    if error is not None:
        record["error_type"] = error


def _sniff_lines(sides: list[tuple[bool, bytes]], done: bool) -> str | None:
    """"json-rpc" or "stream-json" from the first complete line that tells
    (at the end of a connection, its unterminated last line counts too)."""
    for from_client, data in sides:
        lines = data.split(b"\n")
        if not done:
            lines.pop()
        for line in lines:
            if not line.strip():
                continue
            if _jsonrpc_http.jsonrpc_body(line) is not None:
                return "json-rpc"
            if _is_stream_json(line, from_client):
                return "stream-json"
    return None


def _is_stream_json(line: bytes, from_client: bool) -> bool:
    if native.protocol.parse_claude_stream_line(line, from_client) is not None:
        return True
    try:
        value = json.loads(line)
    except ValueError:
        return False
    return isinstance(value, dict) and value.get("type") in _STREAM_JSON_TYPES


def _inflate(body: bytes, wbits: int, limit: int) -> bytes:
    """A compressed body inflated up to `limit` bytes (what a bomb would give
    past it is not read); the body as it came when it does not inflate."""
    try:
        return zlib.decompressobj(wbits).decompress(body, limit)
    except zlib.error:
        return body


def _names_version(body: bytes) -> bool:
    """Whether the body has a "jsonrpc" member, which every JSON-RPC 2.0
    message has: a cheap test that spares LLM bodies a second parse. Past
    twice the window only both ends are searched (about 1 ms per megabyte
    otherwise): serialisers write the member first, or last after the
    others, so a message hiding it between two large members is not seen."""
    if len(body) <= 2 * _VERSION_WINDOW:
        return b'"jsonrpc"' in body
    return (body.find(b'"jsonrpc"', 0, _VERSION_WINDOW) >= 0
            or body.find(b'"jsonrpc"', len(body) - _VERSION_WINDOW) >= 0)


def jsonrpc_http_messages(body: bytes, content_type: str | None) -> list[Record] | None:
    """The JSON-RPC messages of an HTTP body, or None when it is not
    JSON-RPC 2.0: one message or a batch, or an event stream whose events
    each carry one (events read whole by the SSE parser, data spanning
    several lines included). A stream counts as JSON-RPC when one of its
    events does; other events (a resumption primer without data) are skipped."""
    if not body or not _names_version(body):
        return None
    if (content_type or "").split(";")[0].strip().lower() == "text/event-stream":
        found = False
        messages: list[Record] = []
        for data, _, _ in _jsonrpc_http.sse_events(body):
            event_messages = _jsonrpc_http.jsonrpc_body(data.encode())
            if event_messages is not None:
                found = True
                messages += [_jsonrpc_record(m) for m in event_messages]
        return messages if found else None
    parsed = _jsonrpc_http.jsonrpc_body(body)
    return None if parsed is None else [_jsonrpc_record(m) for m in parsed]


def _jsonrpc_record(message: tuple[Any, ...]) -> Record:
    record = dict(zip(_JSONRPC_KINDS, message))
    for key in ("params", "result", "error"):
        record[key] = _json_text(record[key])
    return record


_STREAM_EVENT_FIELDS = (
    "kind", "session_id", "model", "message_id", "stop_reason", "tool_result_id",
    "parent_tool_use_id", "subtype", "task_id", "task_status", "task_tool_use_id", "content_json",
    "tool_uses", "input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens",
    "num_turns", "total_cost_usd", "duration_ms", "duration_api_ms", "is_error")


def _is_upgrade(m: native.protocol.RawHttpMessage) -> bool:
    return (_header(m.headers, "upgrade") or "").lower() == "websocket"


def _json_text(value: bytes | None) -> str | None:
    return value.decode("utf-8", "replace") if value is not None else None
