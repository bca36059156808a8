"""JSON-RPC calls (MCP) as spans, named and attributed as OpenTelemetry's MCP
conventions say, whichever transport carried them: a child's pipes, a raw
socket, or HTTP bodies and event streams (streamable HTTP).

Pairing: a response answers the request with its id sent the other way. Over
HTTP it first answers a request of its own HTTP exchange; a message on a
separate stream (the GET stream of server messages, or a client's POST
answering a server's request) pairs by id within its session (the
Mcp-Session-Id header), or within its connection when the server keeps no
session. Either side may come first: an HTTP/1 stream completes only when it
ends, after the POSTs that answered what it carried.
"""
from __future__ import annotations

import json
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from nimbet_sdk._host import GenAi, Integrity, Span, Tool, Value

Record = dict[str, Any]
Key = tuple[Any, ...]

# The protocol version a request states in its metadata (the stateless
# revisions carry it on every request instead of negotiating it once).
_META_VERSION = "io.modelcontextprotocol/protocolVersion"
# Calls waiting for their answer, and answers waiting for their call, per
# capture: past this many the oldest is given up (a peer that never answers,
# or answers to calls made before the capture began).
MAX_WAITING = 4096
# Methods whose parameters name a resource by its URI.
_RESOURCE_METHODS = frozenset({
    "resources/read", "resources/subscribe", "resources/unsubscribe",
    "notifications/resources/updated"})


def _json(text: str | None) -> Any:
    if not text:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return None


def _server(host: str | None, endpoint: str) -> dict[str, Any]:
    """server.address and server.port: the Host header's name when there is
    one, else the connection's address; the port the connection went to."""
    address, _, port = endpoint.rpartition(":")
    if host:
        address = host[1:].partition("]")[0] if host.startswith("[") else (
            host.partition(":")[0] if host.count(":") == 1 else host)
    return {"server_address": address.strip("[]"),
            "server_port": int(port) if port.isdigit() else None}


@dataclass
class _Call:
    connection: Any
    request: Record
    scope: Key
    keys: list[Key] = field(default_factory=list)


class RpcCalls:
    """Pairs the "jsonrpc" records of every connection of one capture and
    makes a span of each call through `child(connection, name, start, end,
    parent, **fields)` (parent: the request's (trace id, span id), or None)."""

    def __init__(self, child: Callable[..., Span]) -> None:
        self.child = child
        self.pending: dict[Key, _Call] = {}
        # Answers that came before their request, per (scope, caller, id).
        self.early: dict[Key, Record] = {}
        self.versions: dict[Key, str] = {}

    def add(self, c: Any, r: Record) -> None:
        scope: Key = ("session", r["session"]) if r.get("session") else ("connection", c.index)
        if r["kind"] == "request":
            self._request(c, r, scope)
        elif r["kind"] == "response":
            self._response(c, r, scope)

    def finish(self, connection: Any = None) -> None:
        """Spans for the requests that never got an answer: all of them at
        the end of a capture, or those of a closed `connection` that no other
        connection can answer (any but a session's)."""
        for call in list(self.pending.values()):
            if call.keys and (connection is None or (
                    call.connection is connection and call.scope[0] == "connection")):
                self._forget(call)
                self._span(call, None)

    def _request(self, c: Any, r: Record, scope: Key) -> None:
        caller, rid = r["from_client"], r["id"]
        early = self.early.pop((scope, caller, rid), None)
        call = _Call(c, r, scope)
        if early is not None:
            self._span(call, early)
            return
        if r.get("exchange") is not None:
            call.keys.append(("exchange", c.index, r["exchange"], caller, rid))
        call.keys.append(("scope", scope, caller, rid))
        for key in call.keys:
            previous = self.pending.get(key)
            if previous is not None:  # an id used again before its answer: the first is lost
                self._forget(previous)
                self._span(previous, None)
            self.pending[key] = call
        if len(self.pending) > MAX_WAITING * 2:  # each call is held under two keys at most
            oldest = self.pending[next(iter(self.pending))]
            self._forget(oldest)
            self._span(oldest, None)

    def _response(self, c: Any, r: Record, scope: Key) -> None:
        caller, rid = not r["from_client"], r["id"]
        call = None
        if r.get("exchange") is not None:
            call = self.pending.get(("exchange", c.index, r["exchange"], caller, rid))
            if call is None and rid is None:
                # An error the server could not tie to an id (a body it could
                # not parse, say) answers the request of its own exchange.
                call = next((v for k, v in self.pending.items()
                             if k[:4] == ("exchange", c.index, r["exchange"], caller)), None)
        call = call or self.pending.get(("scope", scope, caller, rid))
        if call is None:
            self.early[(scope, caller, rid)] = r
            if len(self.early) > MAX_WAITING:
                del self.early[next(iter(self.early))]
            return
        self._forget(call)
        self._span(call, r)

    def _forget(self, call: _Call) -> None:
        for key in call.keys:
            if self.pending.get(key) is call:
                del self.pending[key]
        call.keys = []

    def _version(self, call: _Call, params: Any, response: Record | None, result: Any) -> str | None:
        request = call.request
        version = request.get("protocol_version")
        if not version and isinstance(params, dict):
            meta = params.get("_meta")
            if isinstance(meta, dict) and isinstance(meta.get(_META_VERSION), str):
                version = meta[_META_VERSION]
        if request["method"] == "initialize" and isinstance(result, dict):
            # The version the server answered with holds for the session.
            agreed = result.get("protocolVersion")
            if isinstance(agreed, str):
                self.versions[call.scope] = agreed
                if response is not None and response.get("session"):
                    self.versions[("session", response["session"])] = agreed
                while len(self.versions) > MAX_WAITING:
                    del self.versions[next(iter(self.versions))]
                version = version or agreed
        return version or self.versions.get(call.scope)

    def _span(self, call: _Call, response: Record | None) -> None:
        request = call.request
        method = request["method"] or ""
        params = _json(request["params"])
        result = _json(response["result"]) if response else None
        error = _json(response["error"]) if response else None
        args = params if isinstance(params, dict) else {}
        target = args.get("name") if method in ("tools/call", "prompts/get") else None
        target = target if isinstance(target, str) else None
        tool = target if method == "tools/call" else None

        extra: list[tuple[str, Any]] = [("mcp.method.name", method)]
        if request["id"] is not None:
            extra.append(("jsonrpc.request.id", request["id"]))
        session = request.get("session") or (response.get("session") if response else None)
        if session:
            extra.append(("mcp.session.id", session))
        version = self._version(call, params, response, result)
        if version:
            extra.append(("mcp.protocol.version", version))
        if method == "prompts/get" and target:
            extra.append(("gen_ai.prompt.name", target))
        if method in _RESOURCE_METHODS and isinstance(args.get("uri"), str):
            extra.append(("mcp.resource.uri", args["uri"]))
        connection = call.connection
        pipe = connection.transport == "pipe"
        extra.append(("network.transport", "pipe" if pipe else "tcp"))
        if request.get("transport") == "http":
            extra.append(("network.protocol.name", "http"))

        error_type = status_message = None
        if isinstance(error, dict):
            code = error.get("code")
            error_type = str(code) if isinstance(code, int) else "jsonrpc_error"
            if isinstance(code, int):
                extra.append(("rpc.response.status_code", str(code)))
            message = error.get("message")
            status_message = message if isinstance(message, str) else ""
        elif isinstance(result, dict) and result.get("isError") is True:
            # The call went through, but the tool reports that it failed.
            error_type = "tool_error"

        sent_value = args.get("arguments") if tool is not None else params
        sent = b"" if sent_value is None else json.dumps(
            sent_value, separators=(",", ":"), sort_keys=True).encode()
        answer = ((response["result"] or response["error"] or "") if response else "").encode()
        start: float = request.get("start") or request["time"]
        end: float = response["time"] if response else start
        self.child(connection, f"{method} {target}" if target else method,
                   min(start, end), max(start, end), request.get("parent"), extra=extra,
                   **({} if pipe else _server(request.get("host"), connection.server)),
                   status=Value("error" if error_type else "unset"),
                   status_message=status_message or "", error_type=error_type,
                   gen_ai=GenAi("execute_tool") if tool is not None else None,
                   tool=Tool(tool, type="function") if tool is not None else None,
                   input_data=sent, output_data=answer,
                   capture_integrity=None if response else Integrity(
                       response_body_captured=False, response_headers_captured=False))
