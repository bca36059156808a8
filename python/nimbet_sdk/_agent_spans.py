"""A Claude agent session read from its stream-json lines, as spans: one
`invoke_agent` span per session, under it a `chat` span per assistant turn
and an `execute_tool` span per tool use, from its tool_use to its
tool_result. A subagent's turns and tools go under the tool use that started
it (the lines name it as their parent_tool_use_id)."""
from __future__ import annotations

import json
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from nimbet_sdk._host import Agent, GenAi, Integrity, Span, Tool, Value

Record = dict[str, Any]

AGENT_NAME = "claude-code"
PROVIDER = "anthropic"


def _json(data: bytes | None) -> Any:
    if not data:
        return None
    try:
        return json.loads(data)
    except ValueError:
        return None


def _text(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def message_parts(blocks: Any) -> list[Any]:
    """Anthropic content blocks as the GenAI message parts."""
    if isinstance(blocks, str):
        return [{"type": "text", "content": blocks}]
    parts: list[Any] = []
    for block in blocks if isinstance(blocks, list) else []:
        if not isinstance(block, dict):
            continue
        kind = block.get("type")
        if kind == "text":
            parts.append({"type": "text", "content": block.get("text", "")})
        elif kind == "thinking":
            parts.append({"type": "reasoning", "content": block.get("thinking", "")})
        elif kind == "tool_use":
            part = {"type": "tool_call", "name": block.get("name", ""),
                    "arguments": block.get("input")}
            if isinstance(block.get("id"), str):
                part["id"] = block["id"]
            parts.append(part)
        elif kind == "tool_result":
            part = {"type": "tool_call_response", "response": block.get("content")}
            if isinstance(block.get("tool_use_id"), str):
                part["id"] = block["tool_use_id"]
            parts.append(part)
        else:
            parts.append({**block, "type": str(kind)})
    return parts


@dataclass
class _Turn:
    start: float
    end: float
    parent: bytes
    message_id: str | None
    model: str | None = None
    stop_reason: str | None = None
    usage: tuple[int | None, int | None, int | None, int | None] | None = None
    blocks: list[Any] = field(default_factory=list)


@dataclass
class _ToolUse:
    name: str
    call_id: str
    arguments: str
    start: float
    trace_id: bytes
    parent: bytes
    span_id: bytes = field(default_factory=lambda: os.urandom(8))


@dataclass
class _Session:
    start: float
    end: float
    span_id: bytes = field(default_factory=lambda: os.urandom(8))
    # Live, a session is a trace of its own; replay puts it under its connection.
    trace_id: bytes = field(default_factory=lambda: os.urandom(16))
    session_id: str | None = None
    model: str | None = None
    last_input: float | None = None
    inputs: list[Any] = field(default_factory=list)
    turns: dict[Any, _Turn] = field(default_factory=dict)
    tools: dict[str, _ToolUse] = field(default_factory=dict)
    # Every tool use's span, kept after its result for a subagent's later lines.
    tool_spans: dict[str, bytes] = field(default_factory=dict)
    result: Record | None = None


class AgentSessions:
    """Feeds on the "stream-json" records of each connection (a child's
    pipes); `child(connection, name, start, end, (trace id, parent span id),
    span_id=..., **fields)` makes a span."""

    def __init__(self, child: Callable[..., Span]) -> None:
        self.child = child
        self.open: dict[int, tuple[Any, _Session]] = {}
        # An agent kept running (the SDK's interactive client) answers each
        # prompt with a result of its own: one invocation each, in the same
        # conversation, whose id and model were named once at the start.
        self.named: dict[int, tuple[str | None, str | None]] = {}

    def add(self, c: Any, r: Record) -> None:
        kind, now = r["kind"], r["time"]
        if c.index not in self.open:
            session_id, model = self.named.get(c.index, (None, None))
            self.open[c.index] = (c, _Session(now, now, session_id=session_id, model=model))
        s = self.open[c.index][1]
        s.end = max(s.end, now)
        if r["session_id"] and kind != "user_prompt":
            # The SDK may write its prompts before the agent names the session.
            s.session_id = r["session_id"]
        if kind == "user_prompt":
            message = _json(r["content_json"])
            if isinstance(message, dict):
                s.inputs.append({"role": message.get("role", "user"),
                                 "parts": message_parts(message.get("content"))})
            s.last_input = now
        elif kind == "session_init":
            s.model = r["model"] or s.model
        elif kind == "assistant_turn":
            self._assistant(s, r, now)
        elif kind == "tool_result":
            self._tool_result(c, s, r, now)
        elif kind == "session_result":
            s.result = r
            self._close(c, s)
            del self.open[c.index]
            self.named[c.index] = (s.session_id, s.model)

    def finish(self, connection: Any = None) -> None:
        """Sessions still open when the capture (or `connection`) ends, with
        no result line."""
        for index, (c, s) in list(self.open.items()):
            if connection is None or c is connection:
                del self.open[index]
                self._close(c, s)
        if connection is None:
            self.named.clear()
        else:
            self.named.pop(connection.index, None)

    def _parent(self, s: _Session, r: Record) -> bytes:
        parent = r.get("parent_tool_use_id")
        return s.tool_spans.get(parent, s.span_id) if parent else s.span_id

    def _assistant(self, s: _Session, r: Record, now: float) -> None:
        # The agent writes one line per content block of a message, each
        # carrying the message's id and usage so far: one turn per id.
        key = r["message_id"] if r["message_id"] is not None else object()
        turn = s.turns.get(key)
        if turn is None:
            start = s.last_input if s.last_input is not None else s.start
            turn = s.turns[key] = _Turn(start, now, self._parent(s, r), r["message_id"])
        turn.end = now
        turn.model = r["model"] or turn.model
        turn.stop_reason = r["stop_reason"] or turn.stop_reason
        if r["input_tokens"] is not None or r["output_tokens"] is not None:
            turn.usage = (r["input_tokens"], r["output_tokens"], r["cache_read_tokens"],
                          r["cache_creation_tokens"])
        content = _json(r["content_json"])
        turn.blocks += content if isinstance(content, list) else []
        for call_id, name, arguments in r["tool_uses"]:
            use = _ToolUse(name, call_id, arguments, now, s.trace_id, turn.parent)
            s.tools[call_id] = use
            s.tool_spans[call_id] = use.span_id

    def _tool_result(self, c: Any, s: _Session, r: Record, now: float) -> None:
        s.last_input = now
        use = s.tools.pop(r["tool_result_id"], None)
        if use is None:
            return
        message = _json(r["content_json"])
        blocks = message.get("content") if isinstance(message, dict) else None
        result = next((b.get("content") for b in blocks or []
                       if isinstance(b, dict) and b.get("tool_use_id") == use.call_id), None)
        self._tool_span(c, use, now, result, r["is_error"])

    def _tool_span(self, c: Any, use: _ToolUse, end: float, result: Any,
                   failed: bool, answered: bool = True) -> None:
        self.child(c, f"execute_tool {use.name}", use.start, end, (use.trace_id, use.parent),
                   span_id=use.span_id, kind=Value("internal"),
                   status=Value("error" if failed else "unset"),
                   error_type="tool_error" if failed else None,
                   gen_ai=GenAi("execute_tool", provider=PROVIDER),
                   tool=Tool(use.name, call_id=use.call_id, type="function"),
                   input_data=use.arguments.encode(),
                   output_data=b"" if result is None else (
                       result.encode() if isinstance(result, str) else _text(result)),
                   capture_integrity=None if answered else Integrity(
                       response_body_captured=False, response_headers_captured=False))

    def _close(self, c: Any, s: _Session) -> None:
        for turn in s.turns.values():
            model = turn.model or s.model
            usage = turn.usage or (None, None, None, None)
            output = [{"role": "assistant", "parts": message_parts(turn.blocks)}]
            if turn.stop_reason:
                output[0]["finish_reason"] = turn.stop_reason
            self.child(c, f"chat {model}" if model else "chat", turn.start, turn.end,
                       (s.trace_id, turn.parent),
                       gen_ai=GenAi("chat", provider=PROVIDER, request_model=model,
                                    response_model=turn.model, response_id=turn.message_id,
                                    input_tokens=usage[0], output_tokens=usage[1],
                                    cache_read_input_tokens=usage[2],
                                    cache_creation_input_tokens=usage[3],
                                    finish_reasons=[turn.stop_reason] if turn.stop_reason else None),
                       extra=[("gen_ai.output.messages", _text(output).decode())])
        for use in s.tools.values():  # tool uses whose result never came
            self._tool_span(c, use, s.end, None, False, answered=False)
        result = s.result or {}
        extra: list[tuple[str, Any]] = []
        if s.session_id:
            extra.append(("gen_ai.conversation.id", s.session_id))
        if s.inputs:
            extra.append(("gen_ai.input.messages", _text(s.inputs).decode()))
        if isinstance(result.get("result"), str):
            extra.append(("gen_ai.output.messages", _text(
                [{"role": "assistant", "parts": [{"type": "text", "content": result["result"]}]}]
            ).decode()))
        if result.get("num_turns") is not None:
            extra.append(("nimbet.agent.turns", result["num_turns"]))
        if result.get("total_cost_usd") is not None:
            extra.append(("nimbet.agent.total_cost_usd", result["total_cost_usd"]))
        if result.get("duration_api_ms") is not None:
            extra.append(("nimbet.agent.duration_api_ms", result["duration_api_ms"]))
        totals: dict[str, Any] = result.get("usage") or {}

        def count(key: str) -> int | None:
            value = totals.get(key)
            return value if isinstance(value, int) and not isinstance(value, bool) else None

        failed = bool(result.get("is_error"))
        self.child(c, f"invoke_agent {AGENT_NAME}", s.start, s.end, (s.trace_id, None),
                   span_id=s.span_id, kind=Value("internal"), extra=extra,
                   status=Value("error" if failed else "unset"),
                   error_type=(result.get("subtype") or "error") if failed else None,
                   gen_ai=GenAi("invoke_agent", provider=PROVIDER, request_model=s.model,
                                input_tokens=count("input_tokens"),
                                output_tokens=count("output_tokens"),
                                cache_read_input_tokens=count("cache_read_input_tokens"),
                                cache_creation_input_tokens=count("cache_creation_input_tokens")),
                   agent=Agent(AGENT_NAME),
                   capture_integrity=None if s.result else Integrity(
                       response_body_captured=False, truncated=True))
