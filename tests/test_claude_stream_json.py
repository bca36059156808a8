"""parse_claude_stream_line: real-shaped Claude CLI stream-json lines, every kind and every None case."""

import json

import pytest

SID = "3f1c2a9e-7d1b-4c55-9a3e-0b7f1e2d4c6a"

INIT = {
    "type": "system",
    "subtype": "init",
    "cwd": "/srv/agent",
    "session_id": SID,
    "tools": ["Bash", "Read"],
    "mcp_servers": [],
    "model": "claude-sonnet-4-5-20250929",
    "permissionMode": "default",
    "apiKeySource": "none",
}

ASSISTANT = {
    "type": "assistant",
    "message": {
        "id": "msg_01",
        "type": "message",
        "role": "assistant",
        "model": "claude-sonnet-4-5-20250929",
        "content": [
            {"type": "text", "text": "Listing files."},
            {"type": "tool_use", "id": "toolu_01", "name": "Bash", "input": {"description": "ls", "command": "ls -la"}},
            {"type": "tool_use", "id": 7, "name": "Bad"},
            {"type": "tool_use", "id": "toolu_02", "name": "Read"},
            {"type": "server_tool_use", "id": "srv", "name": "web_search", "input": {}},
        ],
        "stop_reason": "tool_use",
        "stop_sequence": None,
        "usage": {
            "input_tokens": 4,
            "cache_creation_input_tokens": 2100,
            "cache_read_input_tokens": 13000,
            "output_tokens": 90,
            "service_tier": "standard",
        },
    },
    "parent_tool_use_id": None,
    "session_id": SID,
}

TOOL_RESULT = {
    "type": "user",
    "message": {
        "role": "user",
        "content": [
            {"type": "text", "text": "note"},
            {"tool_use_id": "toolu_01", "type": "tool_result", "content": "total 0", "is_error": True},
            {"tool_use_id": "toolu_02", "type": "tool_result", "content": "second"},
        ],
    },
    "parent_tool_use_id": "toolu_task",
    "session_id": SID,
}

RESULT = {
    "type": "result",
    "subtype": "success",
    "is_error": False,
    "duration_ms": 5123,
    "duration_api_ms": 4800,
    "num_turns": 3,
    "result": "Done.",
    "session_id": SID,
    "total_cost_usd": 0.0421,
    "usage": {"input_tokens": 10, "output_tokens": 20},
}

TASK = {
    "type": "system",
    "subtype": "task_progress",
    "session_id": SID,
    "task_id": "task_9",
    "status": "running",
    "tool_use_id": "toolu_task",
}

STREAM = {
    "type": "stream_event",
    "uuid": "u1",
    "session_id": SID,
    "parent_tool_use_id": "toolu_p",
    "event": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi"}},
}

PROMPT = {
    "type": "user",
    "message": {"role": "user", "content": [{"type": "text", "text": "List files"}]},
    "session_id": "default",
    "parent_tool_use_id": None,
}

FIELDS = [
    "kind", "session_id", "model", "message_id", "stop_reason", "tool_result_id",
    "parent_tool_use_id", "subtype", "task_id", "task_status", "task_tool_use_id",
    "content_json", "tool_uses", "input_tokens", "output_tokens", "cache_read_tokens",
    "cache_creation_tokens", "num_turns", "total_cost_usd", "duration_ms", "duration_api_ms",
    "is_error",
]  # fmt: skip

DEFAULTS = {name: None for name in FIELDS} | {"tool_uses": [], "is_error": False}


def compact(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


# (line object, outbound, expected fields beyond the defaults)
CASES = [
    (INIT, False, {"kind": "session_init", "session_id": SID, "model": "claude-sonnet-4-5-20250929"}),
    (
        PROMPT,
        True,
        {"kind": "user_prompt", "session_id": "default", "content_json": compact(PROMPT["message"])},
    ),
    (
        ASSISTANT,
        False,
        {
            "kind": "assistant_turn",
            "session_id": SID,
            "model": "claude-sonnet-4-5-20250929",
            "message_id": "msg_01",
            "stop_reason": "tool_use",
            "content_json": compact(ASSISTANT["message"]["content"]),
            "tool_uses": [("toolu_01", "Bash", '{"command":"ls -la","description":"ls"}'), ("toolu_02", "Read", "")],
            "input_tokens": 4,
            "output_tokens": 90,
            "cache_read_tokens": 13000,
            "cache_creation_tokens": 2100,
        },
    ),
    (
        TOOL_RESULT,
        False,
        {
            "kind": "tool_result",
            "session_id": SID,
            "parent_tool_use_id": "toolu_task",
            "tool_result_id": "toolu_01",
            "is_error": True,
            "content_json": compact(TOOL_RESULT["message"]),
        },
    ),
    (TOOL_RESULT, True, {"kind": "user_prompt", "session_id": SID, "parent_tool_use_id": "toolu_task", "content_json": compact(TOOL_RESULT["message"])}),
    (STREAM, False, {"kind": "stream_delta", "session_id": SID, "parent_tool_use_id": "toolu_p"}),
    (
        TASK,
        False,
        {"kind": "task_lifecycle", "session_id": SID, "task_id": "task_9", "task_status": "running", "task_tool_use_id": "toolu_task", "subtype": "task_progress"},
    ),
    (
        RESULT,
        False,
        {"kind": "session_result", "session_id": SID, "subtype": "success", "num_turns": 3, "total_cost_usd": 0.0421, "duration_ms": 5123, "duration_api_ms": 4800},
    ),
    (dict(RESULT, total_cost_usd=0, num_turns=2.0, is_error=True, subtype="error_max_turns"), False, {"kind": "session_result", "session_id": SID, "subtype": "error_max_turns", "num_turns": None, "total_cost_usd": 0.0, "duration_ms": 5123, "duration_api_ms": 4800, "is_error": True}),
    ({"type": "result", "is_error": "yes", "duration_ms": 2**63}, False, {"kind": "session_result"}),
    # The session id falls back to the message's own.
    ({"type": "assistant", "message": {"session_id": "inner", "content": "plain"}}, False, {"kind": "assistant_turn", "session_id": "inner", "content_json": b'"plain"'}),
    ({"type": "assistant", "session_id": "outer", "message": {"session_id": "inner", "usage": {}}}, False, {"kind": "assistant_turn", "session_id": "outer"}),
    ({"type": "assistant", "message": None}, False, {"kind": "assistant_turn"}),
    ({"type": "assistant", "message": {"usage": None}}, False, {"kind": "assistant_turn"}),
    ({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t", "is_error": 1}]}}, False, {"kind": "tool_result", "tool_result_id": "t", "content_json": b'{"content":[{"is_error":1,"tool_use_id":"t","type":"tool_result"}]}'}),
    ({"type": "system", "subtype": "task_started", "task_id": 5}, False, {"kind": "task_lifecycle", "subtype": "task_started"}),
    ({"type": "system", "subtype": "init", "model": ["x"]}, False, {"kind": "session_init"}),
    ({"type": "user"}, True, {"kind": "user_prompt"}),
]

NONE_CASES = [
    ({"type": "user", "message": {"role": "user", "content": "plain text"}}, False),
    ({"type": "user", "message": {"content": [{"type": "text", "text": "x"}]}}, False),
    ({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": 3}, {"type": "tool_result", "tool_use_id": "b"}]}}, False),
    ({"type": "user"}, False),
    ({"type": "assistant", "message": {"content": []}}, True),
    ({"type": "assistant"}, False),
    ({"type": "system", "subtype": "compact_boundary", "session_id": SID}, False),
    ({"type": "system", "session_id": SID}, False),
    ({"type": "system", "subtype": "Init"}, False),
    ({"type": "control_request", "request_id": "r"}, True),
    ({"type": "result"}, True),
    ({"type": "Assistant", "message": {}}, False),
    ({"type": 1}, False),
    ({}, False),
    ([{"type": "user"}], True),
]


def check(event, expected):
    want = DEFAULTS | expected
    got = {name: getattr(event, name) for name in FIELDS}
    assert got == want
    for name in ("total_cost_usd",):
        if want[name] is not None:
            assert type(got[name]) is float


@pytest.mark.parametrize("line,outbound,expected", CASES)
def test_line_kinds(native, line, outbound, expected):
    text = json.dumps(line).encode()
    for data in (text, text + b"\n", text + b"\r\n", b"  " + text):
        check(native.protocol.parse_claude_stream_line(data, outbound), expected)


@pytest.mark.parametrize("line,outbound", NONE_CASES)
def test_uninteresting_lines(native, line, outbound):
    assert native.protocol.parse_claude_stream_line(json.dumps(line).encode(), outbound) is None


@pytest.mark.parametrize("data", [b"", b"\n", b"   ", b"not json", b'{"type":"user"', b'{"type":"result"} {}', b"\xff\xfe", b"null"])
def test_non_json_lines(native, data):
    for outbound in (False, True):
        assert native.protocol.parse_claude_stream_line(data, outbound) is None


def test_surface(native):
    p = native.protocol
    cls = p.ClaudeStreamEvent
    assert [n for n in cls.__dict__ if not n.startswith("_")] == FIELDS
    assert cls.__doc__ == "One parsed claude stream-json event (flat; kind discriminates)."
    with pytest.raises(TypeError):
        cls()
    assert p.parse_claude_stream_line.__text_signature__ == "(data, outbound)"
    assert p.parse_claude_stream_line.__doc__ == "Parse one stream-json line. Returns None for unknown/non-semantic lines."
    with pytest.raises(TypeError, match="'data'"):
        p.parse_claude_stream_line(bytearray(b"{}"), False)
    with pytest.raises(TypeError, match="'outbound'"):
        p.parse_claude_stream_line(b"{}", 0)
    e = p.parse_claude_stream_line(json.dumps(ASSISTANT).encode(), False)
    assert e.tool_uses is not e.tool_uses
    e.tool_uses.clear()
    assert len(e.tool_uses) == 2
    with pytest.raises(AttributeError):
        e.kind = "x"
