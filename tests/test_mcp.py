"""JSON-RPC (MCP) and the Claude agent's stream-json through the router and
the span builder, whichever transport carries them: streamable HTTP recorded
from the official `mcp` client and server on a real socket, the `mcp` stdio
transport and `claude-agent-sdk` recorded on real pipes, and small fixtures
for the edges."""
import base64
import gzip
import json
import os
import random
import stat
import sys
from pathlib import Path

import pytest

import nimbet_sdk._nimbet_native as native
from nimbet_sdk import _otlp_export
from nimbet_sdk._router import Flow, jsonrpc_http_messages

AGENTS = Path(__file__).resolve().parent / "agents"


# ---- helpers ----------------------------------------------------------------

def route(connections, transport="tcp", pieces_of=None):
    """Records of `connections` (each a list of (from_client, bytes, time)),
    fed through one Flow each in global time order, as replay feeds them.
    `pieces_of(data)` may cut each piece further."""
    records = []
    flows = {}
    now = [0.0]
    events = sorted(((t, i, n, from_client, data)
                     for i, pieces in enumerate(connections)
                     for n, (from_client, data, t) in enumerate(pieces)))
    for t, i, _, from_client, data in events:
        now[0] = t
        if i not in flows:
            def report(r, i=i):
                records.append({"connection": i + 1, "time": now[0], **r})
            flows[i] = Flow(("127.0.0.1", 50000 + i), ("127.0.0.1", 8000), report,
                            transport=transport)
        for piece in (pieces_of(data) if pieces_of else [data]):
            flows[i].feed(from_client, piece)
    for flow in flows.values():
        flow.finish()
    return records


def spans_of(records):
    """The spans of `records` as an OTLP receiver decodes them."""
    builder = _otlp_export.SpanBuilder()
    for r in records:
        builder.add(r)
    bodies, dropped = _otlp_export.encode(builder.spans(), mask=False)
    assert dropped == 0
    spans = []
    for body in bodies:
        for resource in native.codec.decode_otlp_traces(gzip.decompress(body))["resource_spans"]:
            spans += [s for scope in resource["scope_spans"] for s in scope["spans"]]
    return spans


def children(spans):
    return [s for s in spans if s["parent_span_id"] and not s["name"].startswith("connection ")]


def by_name(spans):
    out = {}
    for s in children(spans):
        assert s["name"] not in out, s["name"]
        out[s["name"]] = s
    return out


def pipe_log(path):
    return [[(p["from_client"], base64.b64decode(p["data"]), p["time"])
             for p in map(json.loads, Path(path).read_text().splitlines())]]


def executable(tmp_path, name, *command):
    path = tmp_path / name
    path.write_text("#!/bin/sh\nexec " + " ".join(f"'{c}'" for c in command) + ' "$@"\n')
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return path


# ---- MCP over streamable HTTP, recorded from the official client and server --

@pytest.fixture(scope="module")
def legacy_session():
    pytest.importorskip("mcp")
    import mcp_peer
    return mcp_peer.record_http_session("legacy", mail=True)


def test_streamable_http_session_gives_one_span_per_call(legacy_session):
    """The session-era transport: initialize answered by an event stream that
    names the session, 202 for notifications, a GET stream, progress before a
    result in one answer, and a server request (elicitation) answered by the
    client in a POST of its own."""
    connections, results = legacy_session
    assert results[1].content[0].text.startswith("22 degrees") and results[2].is_error
    records = route(connections)
    assert [r for r in records if r["type"] == "llm"] == []
    session = {r["session"] for r in records if r["type"] == "jsonrpc"} - {None}
    assert len(session) == 1
    [session_id] = session
    rpc = [(r["from_client"], r["kind"], r["method"]) for r in records if r["type"] == "jsonrpc"]
    assert (False, "notification", "notifications/progress") in rpc
    assert (False, "request", "elicitation/create") in rpc

    spans = by_name(spans_of(records))
    assert set(spans) == {"initialize", "tools/list", "tools/call weather", "tools/call broken",
                          "tools/call send_mail", "elicitation/create"}
    weather = spans["tools/call weather"]["attributes"]
    assert {k: weather[k] for k in (
        "mcp.method.name", "mcp.session.id", "mcp.protocol.version", "jsonrpc.request.id",
        "network.transport", "network.protocol.name", "gen_ai.operation.name",
        "gen_ai.tool.name")} == {
        "mcp.method.name": "tools/call", "mcp.session.id": session_id,
        "mcp.protocol.version": "2025-11-25", "jsonrpc.request.id": "3",
        "network.transport": "tcp", "network.protocol.name": "http",
        "gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": "weather"}
    assert json.loads(weather["gen_ai.tool.call.arguments"]) == {"city": "Paris"}
    # The result, not the progress notification sent before it in the same answer.
    assert json.loads(weather["gen_ai.tool.call.result"])["content"][0]["text"] == \
        "22 degrees in Paris\nsunny"
    assert "error.type" not in weather and spans["tools/call weather"]["status"]["code"] == 0
    assert (weather["server.address"], weather["server.port"]) == ("127.0.0.1", 8000)
    broken = spans["tools/call broken"]
    assert broken["attributes"]["error.type"] == "tool_error" and broken["status"]["code"] == 2
    # initialize learns the session from its answer's header.
    assert spans["initialize"]["attributes"]["mcp.session.id"] == session_id
    # The server's request travelled on the tool call's event stream, the
    # client's answer in another POST: paired within the session.
    elicit = spans["elicitation/create"]
    assert elicit["attributes"]["mcp.session.id"] == session_id
    assert json.loads(elicit["attributes"]["nimbet.output_data"])["action"] == "accept"
    assert "gen_ai.operation.name" not in spans["tools/list"]["attributes"]


def test_stateless_json_answers_are_read_too():
    """The stateless revision: no session, JSON answers, the protocol version
    in a header on every request."""
    pytest.importorskip("mcp")
    import mcp_peer
    connections, _ = mcp_peer.record_http_session("auto", stateless=True, json_response=True)
    records = route(connections)
    assert [r for r in records if r["type"] == "llm"] == []
    spans = by_name(spans_of(records))
    assert {"tools/list", "tools/call weather", "tools/call broken"} <= set(spans)
    weather = spans["tools/call weather"]["attributes"]
    assert "mcp.session.id" not in weather
    assert weather["mcp.protocol.version"] == "2026-07-28"
    assert weather["jsonrpc.request.id"] == \
        next(r["id"] for r in records if r["type"] == "jsonrpc" and r["method"] == "tools/call"
             and "weather" in r["params"])


@pytest.mark.parametrize("cut", ["whole", "bytes", "random"])
def test_records_do_not_depend_on_how_the_bytes_arrive(legacy_session, cut):
    connections, _ = legacy_session
    rng = random.Random(7)

    def pieces(data):
        if cut == "bytes":
            return [data[i:i + 1] for i in range(len(data))]
        points = sorted(rng.sample(range(1, len(data)), min(3, len(data) - 1))) if len(data) > 1 else []
        return [data[a:b] for a, b in zip([0] + points, points + [len(data)])]

    def strip(records):
        return [{k: v for k, v in r.items() if k != "time"} for r in records]

    whole = strip(route(connections))
    assert strip(route(connections, pieces_of=None if cut == "whole" else pieces)) == whole


# ---- HTTP bodies: what is JSON-RPC and what is not ---------------------------

def http_exchange(request_body, response_body, content_type, path="/mcp", status=200,
                  request_type="application/json"):
    client = (f"POST {path} HTTP/1.1\r\nHost: tools.example\r\nContent-Type: {request_type}\r\n"
              f"Content-Length: {len(request_body)}\r\n\r\n").encode() + request_body
    server = (f"HTTP/1.1 {status} OK\r\nContent-Type: {content_type}\r\n"
              f"Content-Length: {len(response_body)}\r\n\r\n").encode() + response_body
    return [(True, client, 1.0), (False, server, 2.0)]


CALL = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
        "params": {"name": "weather", "arguments": {"city": "Oslo"}}}
# An event whose JSON spans two data lines (a line feed is JSON whitespace),
# after a primer event with an id and no data, as resumable servers send.
SPLIT_EVENT = (b'id: 0\ndata: \n\n'
               b'event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress",'
               b'"params":{"progress":1}}\n\n'
               b'event: message\ndata: {"jsonrpc":"2.0","id":1,\ndata:  "result":{"content":'
               b'[{"type":"text","text":"cold"}]}}\n\n')
OPENAI_STREAM = (b'data: {"id":"c1","object":"chat.completion.chunk","model":"gpt-4o","choices":'
                 b'[{"index":0,"delta":{"content":"hi"},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n')


@pytest.mark.parametrize("body,content_type,expected", [
    (json.dumps(CALL).encode(), "application/json", [("request", "1", "tools/call")]),
    (json.dumps([CALL, {"jsonrpc": "2.0", "method": "notifications/initialized"}]).encode(),
     "application/json", [("request", "1", "tools/call"),
                          ("notification", None, "notifications/initialized")]),
    (SPLIT_EVENT, "text/event-stream; charset=utf-8",
     [("notification", None, "notifications/progress"), ("response", "1", None)]),
    # A large result: the member is found at either end.
    (json.dumps({"jsonrpc": "2.0", "id": 2, "result": {"text": "x" * 300_000}}).encode(),
     "application/json", [("response", "2", None)]),
    (json.dumps({"id": 2, "result": {"text": "x" * 300_000}, "jsonrpc": "2.0"}).encode(),
     "application/json", [("response", "2", None)]),
    (json.dumps({"model": "gpt-4o", "messages": []}).encode(), "application/json", None),
    (json.dumps({"id": 1, "method": "tools/call"}).encode(), "application/json", None),
    (json.dumps([CALL, {"model": "gpt-4o"}]).encode(), "application/json", None),
    (OPENAI_STREAM, "text/event-stream", None),
    (b"", "application/json", None),
])
def test_an_http_body_is_json_rpc_only_when_it_says_so(body, content_type, expected):
    got = jsonrpc_http_messages(body, content_type)
    assert (None if got is None else [(m["kind"], m["id"], m["method"]) for m in got]) == expected


def test_a_compressed_answer_is_read_once_inflated():
    body = gzip.compress(json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"ok": True}}).encode())
    exchange = http_exchange(json.dumps(CALL).encode(), body, "application/json")
    head, rest = exchange[1][1].split(b"\r\n", 1)
    exchange[1] = (False, head + b"\r\nContent-Encoding: gzip\r\n" + rest, 2.0)
    [span] = children(spans_of(route([exchange])))
    assert json.loads(span["attributes"]["gen_ai.tool.call.result"]) == {"ok": True}


def test_an_exchange_is_a_tool_call_or_an_llm_call_never_both():
    """Event-stream answers used to be read as LLM streams whatever they
    carried: every MCP answer became a "chat" span too."""
    request = json.dumps({"model": "gpt-4o", "stream": True,
                          "messages": [{"role": "user", "content": "x"}]}).encode()
    mcp = http_exchange(json.dumps(CALL).encode(), SPLIT_EVENT, "text/event-stream")
    llm = http_exchange(request, OPENAI_STREAM, "text/event-stream", path="/v1/chat/completions")
    records = route([mcp, llm])
    assert [r["connection"] for r in records if r["type"] == "llm"] == [2]
    assert {r["connection"] for r in records if r["type"] == "jsonrpc"} == {1}
    names = sorted(s["name"] for s in children(spans_of(records)))
    assert names == ["chat gpt-4o", "tools/call weather"]


@pytest.mark.parametrize("session", ["f00d", None])
def test_a_get_stream_request_pairs_with_its_answer_within_the_session(session):
    """A server's request on the GET stream, answered by the client in a POST
    on another connection. The stream never ends: it is read when its
    connection closes, after the answer."""
    header = f"Mcp-Session-Id: {session}\r\n" if session else ""
    event = b'data: {"jsonrpc":"2.0","id":7,"method":"roots/list"}\n\n'
    stream = [(True, f"GET /mcp HTTP/1.1\r\nHost: h\r\n{header}Accept: text/event-stream\r\n\r\n"
               .encode(), 1.0),
              (False, f"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n{header}"
               "Transfer-Encoding: chunked\r\n\r\n".encode()
               + b"%x\r\n" % len(event) + event + b"\r\n", 1.5)]
    answer = b'{"jsonrpc":"2.0","id":7,"result":{"roots":[]}}'
    post = [(True, f"POST /mcp HTTP/1.1\r\nHost: h\r\n{header}Content-Type: application/json\r\n"
             f"Content-Length: {len(answer)}\r\n\r\n".encode() + answer, 2.0),
            (False, f"HTTP/1.1 202 Accepted\r\n{header}Content-Length: 0\r\n\r\n".encode(), 2.1)]
    [span] = children(spans_of(route([stream, post])))
    assert span["name"] == "roots/list"
    if session:
        assert span["attributes"]["mcp.session.id"] == session
        assert json.loads(span["attributes"]["nimbet.output_data"]) == {"roots": []}
    else:  # no session to tie two connections together
        assert span["attributes"]["nimbet.capture.response_body"] is False


def test_mcp_over_http2_is_read_by_transaction():
    import h2.config
    import h2.connection

    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    client.initiate_connection()
    client.send_headers(1, [(":method", "POST"), (":path", "/mcp"), (":scheme", "https"),
                            (":authority", "tools.example"), ("content-type", "application/json")])
    client.send_data(1, json.dumps(CALL).encode(), end_stream=True)
    c2s = client.data_to_send()
    server.initiate_connection()
    server.receive_data(c2s)
    server.send_headers(1, [(":status", "200"), ("content-type", "text/event-stream")])
    server.send_data(1, SPLIT_EVENT, end_stream=True)
    records = route([[(True, c2s, 1.0), (False, server.data_to_send(), 2.0)]])
    assert [r for r in records if r["type"] == "llm"] == []
    [span] = children(spans_of(records))
    assert span["name"] == "tools/call weather"
    assert json.loads(span["attributes"]["gen_ai.tool.call.result"])["content"][0]["text"] == "cold"


def test_a_call_without_an_answer_and_a_json_rpc_error():
    error = {"jsonrpc": "2.0", "id": 2, "error": {"code": -32602, "message": "Unknown tool"}}
    ask = {"jsonrpc": "2.0", "id": 2, "method": "prompts/get", "params": {"name": "summary"}}
    read = {"jsonrpc": "2.0", "id": 3, "method": "resources/read", "params": {"uri": "file:///a.txt"}}
    bad = {"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "x"}}
    no_id = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
    connections = [http_exchange(json.dumps(ask).encode(), json.dumps(error).encode(),
                                 "application/json"),
                   http_exchange(json.dumps(bad).encode(), json.dumps(no_id).encode(),
                                 "application/json", status=400),
                   http_exchange(json.dumps(read).encode(), b"", "application/json", status=500)]
    spans = by_name(spans_of(route(connections)))
    failed = spans["prompts/get summary"]
    assert failed["status"] == {"code": 2, "message": "Unknown tool"}
    assert failed["attributes"]["error.type"] == "-32602"
    assert failed["attributes"]["rpc.response.status_code"] == "-32602"
    assert failed["attributes"]["gen_ai.prompt.name"] == "summary"
    assert failed["attributes"]["server.address"] == "tools.example"
    # An error without an id answers the request of its own exchange.
    assert spans["tools/call x"]["attributes"]["error.type"] == "-32700"
    unanswered = spans["resources/read"]["attributes"]
    assert unanswered["mcp.resource.uri"] == "file:///a.txt"
    assert unanswered["nimbet.capture.response_body"] is False


# ---- line protocols on pipes and plain sockets --------------------------------

INIT_LINE = b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{}}\n'
CONTROL_LINE = b'{"type":"control_request","request_id":"r1","request":{"subtype":"initialize"}}\n'
SYSTEM_LINE = b'{"type":"system","subtype":"init","session_id":"s","model":"m"}\n'


@pytest.mark.parametrize("client,server,protocol", [
    (INIT_LINE, b"", "json-rpc"),
    (b"", b'{"jsonrpc":"2.0","method":"notifications/message","params":{}}\n', "json-rpc"),
    (CONTROL_LINE, b"", "stream-json"),
    (b"", SYSTEM_LINE, "stream-json"),
    (b'{"a":1}\n' + INIT_LINE, b"", "json-rpc"),          # the first line that tells decides
    (b'{"model":"gpt-4o","messages":[]}\n', b"", "opaque"),
    (b'{"jsonrpc":"2.0","id":0,' + b" " * 9000, b"", "opaque"),  # no line within the sniff bound
    (b"SSH-2.0-OpenSSH_9.6\r\n", b"", "opaque"),
])
def test_line_protocol_sniffing(client, server, protocol):
    for cut in (len(client) + len(server) + 1, 1):
        records = route([[(True, client[i:i + cut], 1.0) for i in range(0, len(client), cut)]
                         + [(False, server[i:i + cut], 2.0) for i in range(0, len(server), cut)]],
                        transport="pipe")
        [connection] = [r for r in records if r["type"] == "connection"]
        assert (connection["protocol"], connection["transport"]) == (protocol, "pipe")


def test_the_limits_bound_sniffing_and_stream_json_lines():
    records = []
    limits = native.Limits(mcp_sniff_bytes=32, max_stream_buffer_bytes=64)
    flow = Flow(("p", 1), ("c", 2), records.append, transport="pipe", limits=limits)
    flow.feed(True, INIT_LINE)  # a line that arrives whole is read whatever its length
    assert flow.protocol == "json-rpc"
    late = Flow(("p", 1), ("c", 2), records.append, transport="pipe", limits=limits)
    for i in range(0, len(INIT_LINE), 8):
        late.feed(True, INIT_LINE[i:i + 8])
    assert late.protocol == "opaque"  # no whole line within 32 bytes
    stream = Flow(("p", 1), ("c", 2), records.append, transport="pipe", limits=limits)
    stream.feed(False, SYSTEM_LINE)
    stream.feed(False, b'{"type":"assistant","message":{"content":"' + b"x" * 100)
    assert stream.protocol == "opaque"
    assert records[-1]["text"] == "parser stopped: stream_buffer_exceeded"
    assert [r["kind"] for r in records if r["type"] == "stream-json"] == ["session_init"]


def test_replay_text_names_stream_json_events():
    from nimbet_sdk.inspect import format_record
    lines = (AGENTS / "claude_session.jsonl").read_bytes()
    text = [format_record(r) for r in route([[(False, lines, 1.0)]], transport="pipe")]
    assert any("stream-json session 5b0c7d2e-1f3a-4e8b-9c6d-2a7e9f1b3c4d model claude-sonnet" in t
               for t in text)
    assert any("stream-json assistant claude-sonnet-4-5-20250929 message msg_01  tool use Bash"
               "  stop tool_use" in t for t in text)
    assert any("stream-json tool result toolu_01" in t for t in text)
    assert any("stream-json result success  turns 4  cost 0.0421 USD" in t for t in text)


def test_mcp_stdio_calls_look_as_over_http(tmp_path):
    """The official stdio client drives the real tool server through a pipe
    recorder; its calls get the same span names and attributes as over HTTP,
    with network.transport "pipe"."""
    pytest.importorskip("mcp")
    import asyncio

    from mcp import Client, StdioServerParameters

    log = tmp_path / "pipes.jsonl"
    params = StdioServerParameters(command=sys.executable, args=[
        str(AGENTS / "pipe_recorder.py"), str(log), "--", sys.executable,
        str(AGENTS / "mcp_stdio_server.py")])

    async def session():
        async with Client(params, mode="legacy") as client:
            await client.call_tool("weather", {"city": "Paris"})
            await client.call_tool("broken", {"x": 1})

    asyncio.run(session())
    records = route(pipe_log(log), transport="pipe")
    [connection] = [r for r in records if r["type"] == "connection"]
    assert connection["protocol"] == "json-rpc"
    spans = spans_of(records)
    named = by_name(spans)
    assert {"initialize", "tools/call weather", "tools/call broken"} <= set(named)
    weather = named["tools/call weather"]["attributes"]
    assert (weather["mcp.method.name"], weather["gen_ai.tool.name"], weather["network.transport"],
            weather["mcp.protocol.version"]) == ("tools/call", "weather", "pipe", "2025-11-25")
    assert not {"network.protocol.name", "mcp.session.id", "server.address"} & set(weather)
    assert named["tools/call broken"]["attributes"]["error.type"] == "tool_error"
    [root] = [s for s in spans if not s["parent_span_id"]]
    assert root["attributes"]["network.transport"] == "pipe"


# ---- the Claude agent's stream-json -------------------------------------------

@pytest.fixture(scope="module")
def claude_session(tmp_path_factory):
    sdk = pytest.importorskip("claude_agent_sdk")
    import asyncio

    tmp_path = tmp_path_factory.mktemp("claude")
    log = tmp_path / "pipes.jsonl"
    claude = executable(tmp_path, "claude", sys.executable, str(AGENTS / "pipe_recorder.py"),
                        str(log), "--", sys.executable, str(AGENTS / "claude_standin.py"))

    async def session():
        options = sdk.ClaudeAgentOptions(cli_path=str(claude))
        return [m async for m in sdk.query(prompt="What is the weather in Paris?", options=options)]

    messages = asyncio.run(session())
    return messages, pipe_log(log)


def test_claude_agent_session_spans(claude_session):
    messages, connections = claude_session
    assert type(messages[-1]).__name__ == "ResultMessage"
    records = route(connections, transport="pipe")
    assert records[0]["protocol"] == "stream-json"
    spans = spans_of(records)
    agent = [s for s in spans if s["name"] == "invoke_agent claude-code"]
    assert len(agent) == 1
    a = agent[0]["attributes"]
    assert a["gen_ai.conversation.id"] == "5b0c7d2e-1f3a-4e8b-9c6d-2a7e9f1b3c4d"
    assert (a["gen_ai.agent.name"], a["gen_ai.operation.name"], a["gen_ai.request.model"]) == (
        "claude-code", "invoke_agent", "claude-sonnet-4-5-20250929")
    assert (a["nimbet.agent.turns"], a["nimbet.agent.total_cost_usd"]) == (4, 0.0421)
    assert (a["gen_ai.usage.input_tokens"], a["gen_ai.usage.output_tokens"]) == (962, 152)
    assert "What is the weather in Paris?" in a["gen_ai.input.messages"]
    assert "tomorrow 19" in a["gen_ai.output.messages"]

    chats = [s for s in spans if s["name"].startswith("chat ")]
    # Three lines of msg_01 make one turn; the subagent's turn is one more.
    ids = [s["attributes"]["gen_ai.response.id"] for s in chats]
    assert sorted(ids) == ["msg_01", "msg_02", "msg_03", "msg_04"]
    first = next(s for s in chats if s["attributes"]["gen_ai.response.id"] == "msg_01")
    parts = json.loads(first["attributes"]["gen_ai.output.messages"])[0]["parts"]
    assert [p["type"] for p in parts] == ["reasoning", "text", "tool_call"]
    assert first["attributes"]["gen_ai.usage.output_tokens"] == 85
    assert first["attributes"]["gen_ai.response.finish_reasons"] == ["tool_use"]

    tools = {s["attributes"]["gen_ai.tool.name"]: s for s in spans if s["name"].startswith("execute_tool")}
    bash, task = tools["Bash"], tools["Task"]
    assert bash["attributes"]["gen_ai.tool.call.id"] == "toolu_01"
    assert json.loads(bash["attributes"]["gen_ai.tool.call.arguments"])["command"] == \
        "curl -s wttr.in/Paris"
    assert bash["attributes"]["gen_ai.tool.call.result"] == "Paris: 22 degrees, sunny"
    # From its tool_use to its tool_result, inside the session.
    assert first["end_time_unix_nano"] <= bash["start_time_unix_nano"] < bash["end_time_unix_nano"]
    assert agent[0]["start_time_unix_nano"] <= bash["start_time_unix_nano"]
    assert bash["end_time_unix_nano"] <= agent[0]["end_time_unix_nano"]
    # Turns and tools hang under the session; the subagent's turn under its Task.
    session_id = agent[0]["span_id"]
    assert {s["parent_span_id"] for s in (bash, task, first)} == {session_id}
    sub = next(s for s in chats if s["attributes"]["gen_ai.response.id"] == "msg_03")
    assert sub["parent_span_id"] == task["span_id"]


def test_each_prompt_to_a_running_agent_is_one_invocation_of_the_conversation():
    """The SDK's interactive client keeps the agent running: the second
    prompt's answer comes without a new init line."""
    lines = (AGENTS / "claude_session.jsonl").read_bytes().splitlines(keepends=True)
    prompt = b'{"type":"user","message":{"role":"user","content":"%s"},"session_id":""}\n'
    follow_up = [line.replace(b"msg_0", b"msg_1").replace(b"toolu_0", b"toolu_1")
                 for line in lines[1:]]
    pieces = [(True, prompt % b"First?", 1.0), (False, b"".join(lines), 2.0),
              (True, prompt % b"And then?", 3.0), (False, b"".join(follow_up), 4.0)]
    spans = spans_of(route([pieces], transport="pipe"))
    agents = [s for s in spans if s["name"] == "invoke_agent claude-code"]
    assert len(agents) == 2
    for agent, question in zip(sorted(agents, key=lambda s: s["start_time_unix_nano"]),
                               ("First?", "And then?")):
        a = agent["attributes"]
        assert a["gen_ai.conversation.id"] == "5b0c7d2e-1f3a-4e8b-9c6d-2a7e9f1b3c4d"
        assert a["gen_ai.request.model"] == "claude-sonnet-4-5-20250929"
        assert json.loads(a["gen_ai.input.messages"])[0]["parts"][0]["content"] == question
    assert len([s for s in spans if s["name"].startswith("chat ")]) == 8


def test_a_session_cut_short_keeps_what_it_saw():
    lines = (AGENTS / "claude_session.jsonl").read_bytes().splitlines(keepends=True)
    cut = b"".join(lines[:4])  # up to the Bash tool use, no result
    records = route([[(False, cut, 1.0)]], transport="pipe")
    spans = spans_of(records)
    [agent] = [s for s in spans if s["name"] == "invoke_agent claude-code"]
    assert agent["attributes"]["nimbet.capture.truncated"] is True
    [bash] = [s for s in spans if s["name"] == "execute_tool Bash"]
    assert bash["attributes"]["nimbet.capture.response_body"] is False


# ---- inspect replay of a captured MCP session ---------------------------------

def mcp_capture(connections) -> bytes:
    """A pcap of the recorded connections, one TCP connection each."""
    from test_inspect import conversation, write_pcap
    frames = []
    for i, pieces in enumerate(connections):
        client = b"".join(d for from_client, d, _ in pieces if from_client)
        server = b"".join(d for from_client, d, _ in pieces if not from_client)
        frames += conversation(client, server, mss=1400, client=("10.0.0.1", 41000 + i))
    return write_pcap(frames)


def test_inspect_replay_prints_and_exports_each_tool_call(legacy_session, tmp_path):
    from test_inspect import Receiver, run
    path = tmp_path / "mcp.pcap"
    path.write_bytes(mcp_capture(legacy_session[0]))
    code, out = run("replay", str(path))
    assert code == 0
    for call in ('json-rpc request tools/call id=3  {"_meta":{"progressToken"',
                 'json-rpc request tools/call id=4  {"arguments":{"x":1},"name":"broken"}',
                 "← json-rpc request elicitation/create id=",
                 '→ json-rpc response id=1  {"action":"accept"'):
        assert call in out
    assert " llm " not in out

    receiver = Receiver()
    try:
        code, out = run("replay", str(path), "--otlp", receiver.url)
    finally:
        receiver.close()
    assert code == 0 and out.startswith("sent ")
    spans = [s for _, _, body in receiver.received
             for r in native.codec.decode_otlp_traces(gzip.decompress(body))["resource_spans"]
             for scope in r["scope_spans"] for s in scope["spans"]]
    named = by_name(spans)
    assert {"tools/call weather", "tools/call broken", "tools/call send_mail",
            "elicitation/create"} <= set(named)
    assert named["tools/call send_mail"]["attributes"]["gen_ai.tool.name"] == "send_mail"


def test_live_builder_emits_calls_and_sessions_when_their_connection_ends(claude_session):
    """Live, spans leave as they complete: a whole agent session at its
    result, as one trace of its own, and a stdio call left unanswered when its
    pipes close."""
    emitted = []
    builder = _otlp_export.SpanBuilder(emit=emitted.append)
    stdio = [(True, INIT_LINE + b'{"jsonrpc":"2.0","id":1,"method":"tools/call",'
              b'"params":{"name":"weather","arguments":{}}}\n', 1.0),
             (False, b'{"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18"}}\n', 2.0)]
    for r in route([stdio, claude_session[1][0]], transport="pipe"):
        builder.add(r)
    # The session ended with its result line; the call waits for its answer.
    assert "invoke_agent claude-code" in [s.name for s in emitted]
    assert "tools/call weather" not in [s.name for s in emitted]
    builder.end(1)
    builder.end(2)
    names = [s.name for s in emitted]
    assert "tools/call weather" in names and "invoke_agent claude-code" in names
    unanswered = next(s for s in emitted if s.name == "tools/call weather")
    assert unanswered.capture_integrity.response_body_captured is False
    assert ("mcp.protocol.version", "2025-06-18") in unanswered.extra
    agent = [s for s in emitted if not s.name.startswith(("initialize", "tools/"))]
    assert len({s.context.trace_id.value for s in agent}) == 1
    [session] = [s for s in agent if s.name == "invoke_agent claude-code"]
    assert session.parent_span_id is None
    assert all(s.parent_span_id is not None for s in agent if s is not session)


# ---- live capture of a child's pipes ------------------------------------------

def test_live_capture_of_a_stdio_tool_server_and_the_claude_agent(tmp_path):
    """Under `nimbet run`, the agent's pipes to a stdio tool server (started
    with a scrubbed environment, so seen only from the agent's side) and to
    the Claude agent become the same spans as in a replay; the agent's output
    is the same with and without capture."""
    pytest.importorskip("mcp")
    pytest.importorskip("claude_agent_sdk")
    pytest.importorskip("opentelemetry.proto")
    import subprocess

    from otlp_receiver import Receiver

    claude = executable(tmp_path, "claude", sys.executable, str(AGENTS / "claude_standin.py"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "NIMBET_"))}
    if env.get("PYTHONPATH"):  # the agents run in another working directory
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))
    agent = [sys.executable, str(AGENTS / "tool_agent.py"), str(claude)]
    receiver = Receiver()
    try:
        captured = subprocess.run(
            [sys.executable, "-m", "nimbet_sdk", "run", "--otlp", receiver.url, "--", *agent],
            env=env, capture_output=True, text=True, timeout=240, cwd=tmp_path)
        plain = subprocess.run(agent, env=env, capture_output=True, text=True, timeout=240,
                               cwd=tmp_path)
        assert captured.returncode == 0, captured.stderr
        assert captured.stdout == plain.stdout
        assert "claude: It is 22 degrees in Paris" in captured.stdout
        spans = receiver.wait_spans(12, timeout=20)
    finally:
        receiver.close()
    named = {}
    for s in spans:
        named.setdefault(s["name"], []).append(s)
    [weather] = named["tools/call weather"]
    a = weather["attributes"]
    assert (a["mcp.method.name"], a["gen_ai.tool.name"], a["network.transport"],
            a["mcp.protocol.version"]) == ("tools/call", "weather", "pipe", "2025-11-25")
    assert named["tools/call broken"][0]["attributes"]["error.type"] == "tool_error"
    [session] = named["invoke_agent claude-code"]
    assert session["attributes"]["gen_ai.conversation.id"] == "5b0c7d2e-1f3a-4e8b-9c6d-2a7e9f1b3c4d"
    agent_spans = [s for s in spans if s["trace_id"] == session["trace_id"]]
    assert sorted(s["name"] for s in agent_spans) == sorted(
        ["invoke_agent claude-code", "execute_tool Bash", "execute_tool Task"]
        + ["chat claude-sonnet-4-5-20250929"] * 4)
