"""LLM semantics of the OpenAI Responses API: exchanges with the official client
(plain, streamed, cut short, and through the HTTP/1 parser), dispatch rules and
edge tables."""

import gzip
import json
import random

import pytest
from openai.types.responses import Response, ResponseOutputItem, ResponseStreamEvent
from pydantic import TypeAdapter

from llm_peer import canonical, sse

OPENAI_HOST = "api.openai.com"
PATH = "/v1/responses"


def parse(native, host, path, request, response, limits=None):
    return native.protocol.parse_llm_semantics(host, path, request, response, limits)


# --- a request with every kind of input item ---------------------------------

TOOLS = [
    {"type": "function", "name": "weather", "description": "Forecast", "strict": True,
     "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"],
                    "additionalProperties": False}},
    {"type": "web_search"},
]

INPUT_ITEMS = [
    {"role": "developer", "content": "Use metric units."},
    {
        "role": "user",
        "content": [
            {"type": "input_text", "text": "Weather in Oslo?"},
            {"type": "input_image", "image_url": "https://example.com/oslo.png", "detail": "low"},
            {"type": "input_image", "image_url": "data:image/png;base64,iVBORw0", "detail": "auto"},
            {"type": "input_file", "file_id": "file-1"},
            {"type": "input_file", "filename": "a.pdf", "file_data": "data:application/pdf;base64,JVBERi0"},
            {"type": "input_file", "file_url": "https://example.com/b.pdf"},
        ],
    },
    {"type": "reasoning", "id": "rs_0", "summary": [{"type": "summary_text", "text": "Need the forecast."}]},
    {"type": "function_call", "id": "fc_0", "call_id": "call_1", "name": "weather", "arguments": '{"city":"Oslo"}'},
    {"type": "function_call_output", "call_id": "call_1", "output": "12C"},
    {"type": "function_call_output", "call_id": "call_0", "output": [{"type": "input_text", "text": "ok"}]},
    {"type": "message", "id": "msg_0", "role": "assistant", "status": "completed",
     "content": [{"type": "output_text", "text": "It is 12C.", "annotations": []}]},
    {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "And tomorrow?"}]},
    {"type": "item_reference", "id": "msg_x"},
]

INPUT_MESSAGES = [
    {
        "role": "user",
        "parts": [
            {"content": "Weather in Oslo?", "type": "text"},
            {"modality": "image", "type": "uri", "uri": "https://example.com/oslo.png"},
            {"content": "iVBORw0", "mime_type": "image/png", "modality": "image", "type": "blob"},
            {"file_id": "file-1", "modality": "document", "type": "file"},
            {"content": "JVBERi0", "mime_type": "application/pdf", "modality": "document", "type": "blob"},
            {"modality": "document", "type": "uri", "uri": "https://example.com/b.pdf"},
        ],
    },
    # Reasoning and the function call it led to form one assistant message.
    {
        "role": "assistant",
        "parts": [
            {"content": "Need the forecast.", "type": "reasoning"},
            {"arguments": {"city": "Oslo"}, "id": "call_1", "name": "weather", "type": "tool_call"},
        ],
    },
    {
        "role": "tool",
        "parts": [
            {"id": "call_1", "response": "12C", "type": "tool_call_response"},
            {"id": "call_0", "response": [{"text": "ok", "type": "input_text"}], "type": "tool_call_response"},
        ],
    },
    {"role": "assistant", "parts": [{"content": "It is 12C.", "type": "text"}]},
    {"role": "user", "parts": [{"content": "And tomorrow?", "type": "text"}]},
    {"role": "", "parts": [{"type": "item_reference"}]},
]


def message_list(messages):
    return canonical([{"parts": m["parts"], "role": m["role"]} for m in messages])


# --- responses shaped as the API reference shows them --------------------------

def response(output, status="completed", incomplete=None, usage=True, **extra):
    raw = {
        "id": "resp_1",
        "object": "response",
        "created_at": 1741476542,
        "status": status,
        "error": None,
        "incomplete_details": incomplete,
        "instructions": "Be brief",
        "max_output_tokens": 300,
        "model": "gpt-4.1-2025-04-14",
        "output": output,
        "parallel_tool_calls": True,
        "previous_response_id": None,
        "reasoning": {"effort": "low", "summary": "auto"},
        "store": True,
        "temperature": 0.2,
        "text": {"format": {"type": "text"}},
        "tool_choice": "auto",
        "tools": [],
        "top_p": 0.9,
        "truncation": "disabled",
        "usage": {
            "input_tokens": 120,
            "input_tokens_details": {"cached_tokens": 20, "cache_write_tokens": 0},
            "output_tokens": 40,
            "output_tokens_details": {"reasoning_tokens": 16},
            "total_tokens": 160,
        } if usage else None,
        "user": None,
        "metadata": {},
    }
    raw.update(extra)
    return Response.model_validate(raw)


REASONING = {"id": "rs_1", "type": "reasoning", "summary": [{"type": "summary_text", "text": "Checking"},
                                                             {"type": "summary_text", "text": " the forecast."}]}
WEB_SEARCH = {"id": "ws_1", "type": "web_search_call", "status": "completed",
              "action": {"type": "search", "query": "oslo forecast"}}
MESSAGE = {"id": "msg_1", "type": "message", "role": "assistant", "status": "completed",
           "content": [{"type": "output_text", "text": "Rain tomorrow.", "annotations": []},
                       {"type": "refusal", "refusal": "No more."}]}
CALL = {"id": "fc_1", "type": "function_call", "call_id": "call_2", "name": "weather",
        "arguments": '{"day":1,"city":"Oslo"}', "status": "completed"}

ITEMS = TypeAdapter(ResponseOutputItem)


def as_sent(item):
    """An output item as the client's own model writes it (optional members null)."""
    return json.loads(ITEMS.validate_python(item).model_dump_json())


OUTPUT_PARTS = [
    {"content": "Checking", "type": "reasoning"},
    {"content": " the forecast.", "type": "reasoning"},
    {"id": "ws_1", "name": "web_search", "server_tool_call": as_sent(WEB_SEARCH)["action"], "type": "server_tool_call"},
    {"content": "Rain tomorrow.", "type": "text"},
    {"content": "No more.", "type": "text"},
    {"arguments": {"city": "Oslo", "day": 1}, "id": "call_2", "name": "weather", "type": "tool_call"},
]


def call_client(oa, **overrides):
    args = dict(
        model="gpt-4.1",
        instructions="Be brief",
        input=INPUT_ITEMS,
        tools=TOOLS,
        temperature=0.2,
        top_p=0.9,
        max_output_tokens=300,
        reasoning={"effort": "low", "summary": "auto"},
    )
    args.update(overrides)
    return oa.responses.create(**args)


def check_request_side(r, stream):
    assert (r.request_model, r.temperature, r.top_p, r.max_tokens, r.stream) == ("gpt-4.1", 0.2, 0.9, 300, stream)
    assert r.system_instructions == canonical([{"content": "Be brief", "type": "text"}, {"content": "Use metric units.", "type": "text"}])
    assert r.input_messages == message_list(INPUT_MESSAGES)
    assert r.input_messages_has_unmapped is True  # the item reference
    for name in ("frequency_penalty", "presence_penalty", "seed", "choice_count", "stop_sequences", "top_k"):
        assert getattr(r, name) is None


@pytest.mark.parametrize("encoding", [None, "gzip"])
@pytest.mark.parametrize("host", [OPENAI_HOST, "my-resource.openai.azure.com", "127.0.0.1:8000"])
def test_responses_plain_with_tools_and_reasoning(native, server, oa, encoding, host):
    answer = response([REASONING, WEB_SEARCH, MESSAGE, CALL])
    text = answer.model_dump_json().encode()
    body = gzip.compress(text) if encoding else text
    server.answer(body, encoding=encoding)
    reply = call_client(oa)
    assert reply.output_text == "Rain tomorrow."

    path, request = server.last_request()
    assert path == PATH
    r = parse(native, host, path, request, body)
    assert (r.provider, r.operation, r.output_type, r.reassembled_from_stream) == ("openai", "chat", "text", False)
    assert r.decoded_response == text
    assert (r.response_id, r.response_model) == ("resp_1", "gpt-4.1-2025-04-14")
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.reasoning_output_tokens) == (120, 40, 20, 16)
    assert r.cache_creation_input_tokens is None
    # Completed, but waiting for the function's result.
    assert r.finish_reasons == ["completed"]
    assert r.output_messages == canonical([{"finish_reason": "tool_call", "parts": OUTPUT_PARTS, "role": "assistant"}])
    assert (r.tool_args_unparsed, r.output_messages_has_unmapped) == (False, False)
    check_request_side(r, None)


@pytest.mark.parametrize(
    "status,incomplete,output,reasons,finish",
    [
        ("completed", None, [MESSAGE], ["completed"], "stop"),
        ("incomplete", {"reason": "max_output_tokens"}, [REASONING], ["max_output_tokens"], "length"),
        ("incomplete", {"reason": "content_filter"}, [MESSAGE], ["content_filter"], "content_filter"),
        ("failed", None, [], ["failed"], None),
        ("cancelled", None, [], ["cancelled"], None),
        ("in_progress", None, [MESSAGE], None, None),
    ],
)
def test_responses_finish_reasons(native, server, oa, status, incomplete, output, reasons, finish):
    answer = response(output, status=status, incomplete=incomplete)
    body = answer.model_dump_json().encode()
    server.answer(body)
    call_client(oa, input="Hi")
    path, request = server.last_request()
    r = parse(native, OPENAI_HOST, path, request, body)
    assert r.finish_reasons == reasons
    messages = json.loads(r.output_messages) if r.output_messages else []
    assert [m.get("finish_reason") for m in messages] == ([finish] if messages else [])
    assert r.input_messages == '[{"parts":[{"content":"Hi","type":"text"}],"role":"user"}]'


# --- streams -------------------------------------------------------------------

EVENTS = TypeAdapter(ResponseStreamEvent)


def stream_events(final_kind="response.completed", final=None):
    """The events the API sends for REASONING, MESSAGE and CALL, validated by the
    client's own event types: (event name, data JSON)."""
    final = final or response([REASONING, MESSAGE, CALL])
    created = response([], status="in_progress", usage=False)
    empty_message = dict(MESSAGE, status="in_progress", content=[])
    raw = [
        {"type": "response.created", "response": created},
        {"type": "response.in_progress", "response": created},
        {"type": "response.output_item.added", "output_index": 0, "item": dict(REASONING, summary=[])},
        {"type": "response.reasoning_summary_part.added", "item_id": "rs_1", "output_index": 0, "summary_index": 0,
         "part": {"type": "summary_text", "text": ""}},
        {"type": "response.reasoning_summary_text.delta", "item_id": "rs_1", "output_index": 0, "summary_index": 0, "delta": "Check"},
        {"type": "response.reasoning_summary_text.delta", "item_id": "rs_1", "output_index": 0, "summary_index": 0, "delta": "ing"},
        {"type": "response.reasoning_summary_text.delta", "item_id": "rs_1", "output_index": 0, "summary_index": 1, "delta": " the forecast."},
        {"type": "response.output_item.done", "output_index": 0, "item": REASONING},
        {"type": "response.output_item.added", "output_index": 1, "item": empty_message},
        {"type": "response.content_part.added", "item_id": "msg_1", "output_index": 1, "content_index": 0,
         "part": {"type": "output_text", "text": "", "annotations": []}},
        {"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 1, "content_index": 0, "delta": "Rain ", "logprobs": []},
        {"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 1, "content_index": 0, "delta": "tomorrow.", "logprobs": []},
        {"type": "response.refusal.delta", "item_id": "msg_1", "output_index": 1, "content_index": 1, "delta": "No more."},
        {"type": "response.output_text.done", "item_id": "msg_1", "output_index": 1, "content_index": 0, "text": "Rain tomorrow.", "logprobs": []},
        {"type": "response.output_item.done", "output_index": 1, "item": MESSAGE},
        {"type": "response.output_item.added", "output_index": 2, "item": dict(CALL, arguments="", status="in_progress")},
        {"type": "response.function_call_arguments.delta", "item_id": "fc_1", "output_index": 2, "delta": '{"day":1,'},
        {"type": "response.function_call_arguments.delta", "item_id": "fc_1", "output_index": 2, "delta": '"city":"Oslo"}'},
        {"type": final_kind, "response": final},
    ]
    out = []
    for seq, e in enumerate(raw):
        e = dict(e, sequence_number=seq)
        if "response" in e:
            e["response"] = json.loads(e["response"].model_dump_json())
        event = EVENTS.validate_python(e)
        out.append((event.type, event.model_dump_json()))
    return out


def test_responses_stream(native, server, oa):
    events = stream_events()
    body = sse(events)
    server.answer(body, content_type="text/event-stream")
    with call_client(oa, stream=True) as stream:
        seen = [e.type for e in stream]
    assert seen[0] == "response.created" and seen[-1] == "response.completed"

    path, request = server.last_request()
    final = json.loads(events[-1][1])["response"]
    # Named as the provider sends them, or unnamed as some relays pass them on.
    for relayed in (body, sse([(None, data) for _, data in events])):
        for host in (OPENAI_HOST, "localhost:4000"):
            r = parse(native, host, path, request, relayed)
            assert (r.provider, r.operation, r.reassembled_from_stream) == ("openai", "chat", True)
            assert r.decoded_response.decode() == canonical(final)
            assert (r.response_id, r.input_tokens, r.reasoning_output_tokens) == ("resp_1", 120, 16)
            assert r.finish_reasons == ["completed"]
            assert r.output_messages == canonical(
                [{"finish_reason": "tool_call", "parts": OUTPUT_PARTS[:2] + OUTPUT_PARTS[3:], "role": "assistant"}]
            )
            check_request_side(r, True)


def test_responses_stream_incomplete(native, server, oa):
    final = response([dict(MESSAGE, content=MESSAGE["content"][:1], status="incomplete")], status="incomplete",
                     incomplete={"reason": "max_output_tokens"})
    events = stream_events("response.incomplete", final)
    server.answer(sse(events), content_type="text/event-stream")
    with call_client(oa, stream=True, max_output_tokens=16) as stream:
        assert [e.type for e in stream][-1] == "response.incomplete"
    path, request = server.last_request()
    r = parse(native, OPENAI_HOST, path, request, sse(events))
    assert (r.finish_reasons, r.max_tokens) == (["max_output_tokens"], 16)
    assert r.output_messages == '[{"finish_reason":"length","parts":[{"content":"Rain tomorrow.","type":"text"}],"role":"assistant"}]'


def test_responses_stream_cut_keeps_what_arrived(native):
    events = stream_events()[:-1]  # no final event
    created = json.loads(events[0][1])["response"]
    for body in (sse(events), sse([(None, data) for _, data in events])):
        r = parse(native, OPENAI_HOST, PATH, b"", body)
        rebuilt = json.loads(r.decoded_response)
        assert rebuilt == dict(
            created,
            output=[as_sent(REASONING), as_sent(MESSAGE), as_sent(dict(CALL, status="in_progress"))],
        )
        assert r.reassembled_from_stream and r.response_id == "resp_1"
        assert r.finish_reasons is None and r.input_tokens is None
        assert r.output_messages == canonical([{"parts": OUTPUT_PARTS[:2] + OUTPUT_PARTS[3:], "role": "assistant"}])

    # Cut in the middle of the message: its text so far, and the refusal that
    # arrived for a content part never announced.
    r = parse(native, OPENAI_HOST, PATH, b"", sse(events[:13]))
    assert r.output_messages == canonical(
        [{"parts": OUTPUT_PARTS[:2] + [{"content": "Rain tomorrow.", "type": "text"}, {"content": "No more.", "type": "text"}],
          "role": "assistant"}]
    )
    # Every prefix reads without fault, and each keeps the text seen so far.
    for cut in range(1, len(events) + 1):
        r = parse(native, OPENAI_HOST, PATH, b"", sse(events[:cut]))
        assert r is not None and r.reassembled_from_stream
        seen = "".join(json.loads(d).get("delta", "") for n, d in events[:cut] if n == "response.output_text.delta")
        if seen:
            assert json.dumps(seen)[1:-1] in r.output_messages


def test_responses_through_http1_parser(native):
    """Request and gzip'd, chunked event-stream response as they cross the wire,
    fed at random splits to the HTTP/1 parsers, then to parse_llm_semantics."""
    events = stream_events()
    request_body = json.dumps({"model": "gpt-4.1", "input": "Hi", "stream": True}).encode()
    request = (b"POST /v1/responses HTTP/1.1\r\nHost: api.openai.com\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n" % len(request_body)) + request_body
    packed = gzip.compress(sse(events))
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(packed[i:i + 500]), packed[i:i + 500]) for i in range(0, len(packed), 500))
    response_bytes = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nContent-Encoding: gzip\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n") + chunks + b"0\r\n\r\n"
    rng = random.Random(14)

    def feed(is_request, data):
        parser = native.protocol.Http1Parser(is_request)
        out, at = [], 0
        while at < len(data):
            step = rng.randint(1, 700)
            out += parser.feed(data[at:at + step])
            at += step
        assert len(out) == 1
        return out[0]

    req, resp = feed(True, request), feed(False, response_bytes)
    r = parse(native, dict(req.headers)["Host"], req.path, req.body, resp.body)
    assert (r.provider, r.reassembled_from_stream, r.response_id, r.request_model) == ("openai", True, "resp_1", "gpt-4.1")
    assert r.finish_reasons == ["completed"] and "Rain tomorrow." in r.output_messages


# --- dispatch ----------------------------------------------------------------------

PLAIN = response([MESSAGE]).model_dump_json().encode()
STREAM = sse(stream_events())


@pytest.mark.parametrize(
    "host,path,body,provider",
    [
        ("gateway", "/v1/responses", PLAIN, "openai"),  # "object": "response" tells
        ("gateway", "/v1/responses?api-version=2025-04-01", PLAIN, "openai"),
        ("gateway", "/openai/v1/responses", STREAM, "openai"),
        ("gateway", "/", STREAM, "openai"),  # streams are told by their events
        ("gateway", "/v1/responses", b'{"id":"x","usage":{"input_tokens":1}}', "anthropic"),  # no "object"
        ("gateway", "/v1/responses", b"{}", None),
        (OPENAI_HOST, "/v1/responses/resp_1/input_items", PLAIN, None),  # not a create call
        (OPENAI_HOST, "/v1/responses/resp_1", PLAIN, None),
        (OPENAI_HOST, "/v1/responses/", PLAIN, None),
        ("gateway", "/v1/chat/completions", PLAIN, "openai"),  # the body tells
    ],
)
def test_responses_dispatch(native, host, path, body, provider):
    r = parse(native, host, path, b"", body)
    if provider is None:
        assert r is None
        return
    assert (r.provider, r.operation) == (provider, "chat")
    if provider == "openai":
        assert r.response_id == "resp_1"


def test_responses_sniffing_keeps_other_streams(native):
    # The first decisive event decides: a chat chunk before a "response." event.
    chat_first = sse([(None, '{"id":"c","choices":[{"delta":{"content":"x"}}]}'), ("response.created", '{"response":{"id":"r"}}')])
    r = parse(native, "gateway", "/", b"", chat_first)
    assert (r.provider, r.response_id) == ("openai", "c")
    typed_only = sse([(None, '{"type":"response.created","response":{"id":"r","object":"response"}}')])
    assert parse(native, "gateway", "/", b"", typed_only).response_id == "r"
    # A host that names OpenAI keeps the chat merge off the create path.
    assert parse(native, OPENAI_HOST, "/v1/responses/resp_1", b"", STREAM).response_id is None


# --- edge tables ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "request_body,system,input_messages,unmapped",
    [
        ({"input": "Hi", "instructions": ""}, [{"content": "", "type": "text"}], [{"role": "user", "parts": [{"content": "Hi", "type": "text"}]}], False),
        ({"input": ""}, None, None, False),
        ({"instructions": 5, "input": 5}, None, None, False),
        (
            {"input": [{"role": "system", "content": [{"type": "input_text", "text": "a"}, {"type": "input_image", "image_url": "x"}]},
                       {"role": "user", "content": [{"type": "input_image", "file_id": "f"}, {"type": "input_audio"}, {"type": 3}]}]},
            [{"content": "a", "type": "text"}],
            [{"role": "user", "parts": [{"type": "input_audio"}, {"type": ""}]}],
            True,
        ),
        (
            # Runs of assistant-side items share a message; a user message ends the run.
            {"input": [{"type": "function_call", "call_id": "a", "name": "f", "arguments": "{bad"},
                       {"type": "reasoning", "summary": [], "encrypted_content": "gAAA"},
                       {"role": "user", "content": "q"},
                       {"type": "function_call", "name": "g"},
                       {"type": "web_search_call", "id": "ws", "action": {"type": "search"}}]},
            None,
            [
                {"role": "assistant", "parts": [{"arguments": "{bad", "id": "a", "name": "f", "type": "tool_call"}, {"type": "reasoning"}]},
                {"role": "user", "parts": [{"content": "q", "type": "text"}]},
                {"role": "assistant", "parts": [{"arguments": "", "name": "g", "type": "tool_call"},
                                                {"id": "ws", "name": "web_search", "server_tool_call": {"type": "search"}, "type": "server_tool_call"}]},
            ],
            False,
        ),
        (
            {"input": [{"type": "input_file", "file_data": "JVBERi0"}, {"role": "user", "content": [{"type": "input_file", "file_data": "JVBERi0"}, {"type": "input_file"}]}]},
            None,
            [
                {"role": "", "parts": [{"type": "input_file"}]},
                {"role": "user", "parts": [{"content": "JVBERi0", "modality": "document", "type": "blob"},
                                           {"file_id": "", "modality": "document", "type": "file"}]},
            ],
            True,
        ),
    ],
)
def test_responses_request_items(native, request_body, system, input_messages, unmapped):
    r = parse(native, OPENAI_HOST, PATH, json.dumps(request_body).encode(), PLAIN)
    assert r.system_instructions == (None if system is None else canonical(system))
    assert r.input_messages == (None if input_messages is None else message_list(input_messages))
    assert r.input_messages_has_unmapped is unmapped
    assert r.tool_args_unparsed is False


@pytest.mark.parametrize("request_body", [b'{"model":1}', b'{"max_output_tokens":1.5,"input":"x"}', b'{"stream":"yes"}', b"[]"])
def test_responses_unreadable_request_keeps_response_half(native, request_body):
    r = parse(native, OPENAI_HOST, PATH, request_body, PLAIN)
    assert (r.request_model, r.input_messages, r.max_tokens) == (None, None, None)
    assert r.response_id == "resp_1"


@pytest.mark.parametrize(
    "output,parts,unmapped,unparsed",
    [
        (
            [{"type": "file_search_call", "id": "fs", "queries": ["q"], "status": "completed", "results": None},
             {"type": "file_search_call", "id": "fs2", "queries": [], "results": [{"file_id": "f", "text": "t"}]}],
            [{"id": "fs", "name": "file_search", "server_tool_call": ["q"], "type": "server_tool_call"},
             {"id": "fs2", "name": "file_search", "server_tool_call": [], "type": "server_tool_call"},
             {"id": "fs2", "server_tool_call_response": [{"file_id": "f", "text": "t"}], "type": "server_tool_call_response"}],
            False, False,
        ),
        (
            [{"type": "code_interpreter_call", "id": "ci", "code": "print(1)", "container_id": "c", "outputs": [{"type": "logs", "logs": "1"}]},
             {"type": "mcp_call", "id": "mcp", "name": "lookup", "server_label": "s", "arguments": '{"k":2}', "output": "v"}],
            [{"id": "ci", "name": "code_interpreter", "server_tool_call": "print(1)", "type": "server_tool_call"},
             {"id": "ci", "server_tool_call_response": [{"logs": "1", "type": "logs"}], "type": "server_tool_call_response"},
             {"id": "mcp", "name": "lookup", "server_tool_call": {"k": 2}, "type": "server_tool_call"},
             {"id": "mcp", "server_tool_call_response": "v", "type": "server_tool_call_response"}],
            False, False,
        ),
        (
            [{"type": "image_generation_call", "id": "ig", "result": "iVBOR"}, {"no": "type"},
             {"type": "function_call", "call_id": "c", "name": "f", "arguments": "{bad"},
             {"type": "reasoning", "summary": [], "content": [{"type": "reasoning_text", "text": "think"}]}],
            [{"type": "image_generation_call"}, {"type": ""},
             {"arguments": "{bad", "id": "c", "name": "f", "type": "tool_call"},
             {"content": "think", "type": "reasoning"}],
            True, True,
        ),
    ],
)
def test_responses_output_items(native, output, parts, unmapped, unparsed):
    body = json.dumps({"object": "response", "status": "in_progress", "output": output}).encode()
    r = parse(native, "gateway", PATH, b"", body)
    assert r.output_messages == canonical([{"parts": parts, "role": "assistant"}])
    assert (r.output_messages_has_unmapped, r.tool_args_unparsed) == (unmapped, unparsed)


@pytest.mark.parametrize(
    "body",
    [b'{"object":"response","output":null,"id":"resp_1"}', b'{"object":"response","usage":5}', b'{"object":"response","id":"a","id":"b"}'],
)
def test_responses_unreadable_or_empty_response(native, body):
    r = parse(native, "gateway", PATH, b'{"model":"m","input":"q"}', body)
    assert r.output_messages is None and r.finish_reasons is None and r.input_tokens is None
    assert r.request_model == "m"
