"""No body content makes parse_llm_semantics or parse_claude_stream_line raise."""

import gzip
import json
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from bedrock_peer import chunk, event, exception
from llm_peer import sse

SEEDS = [
    json.dumps(
        {
            "id": "r",
            "model": "m",
            "choices": [{"finish_reason": "stop", "message": {"content": "hi", "tool_calls": [{"id": "c", "function": {"name": "f", "arguments": "{}"}}]}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 2, "prompt_tokens_details": {"cached_tokens": 0}},
        }
    ).encode(),
    json.dumps(
        {
            "model": "gpt",
            "stop": ["x"],
            "messages": [
                {"role": "system", "content": "s"},
                {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AA"}}]},
                {"role": "tool", "tool_call_id": "c", "content": "r"},
            ],
        }
    ).encode(),
    json.dumps(
        {
            "id": "m",
            "content": [{"type": "text", "text": "t"}, {"type": "tool_use", "id": "t", "name": "n", "input": {}}],
            "stop_reason": "end_turn",
            "usage": {"input_tokens": 1},
        }
    ).encode(),
    json.dumps({"system": [{"type": "text", "text": "s"}], "messages": [{"role": "user", "content": [{"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "A"}}]}]}).encode(),
    sse([(None, '{"id":"c","choices":[{"delta":{"content":"x","tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]}'), (None, "[DONE]")]),
    sse(
        [
            ("message_start", '{"type":"message_start","message":{"id":"a","usage":{"input_tokens":1}}}'),
            ("content_block_start", '{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t"}}'),
            ("content_block_delta", '{"type":"content_block_delta","index":1,"delta":{"partial_json":"{\\"a\\":1}"}}'),
            ("message_delta", '{"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}}'),
        ]
    ),
    json.dumps(
        {
            "object": "response",
            "status": "incomplete",
            "incomplete_details": {"reason": "max_output_tokens"},
            "output": [
                {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "t"}, {"type": "refusal", "refusal": "r"}]},
                {"type": "function_call", "call_id": "c", "name": "f", "arguments": "{}"},
                {"type": "reasoning", "summary": [{"type": "summary_text", "text": "s"}]},
                {"type": "mcp_call", "id": "m", "name": "n", "arguments": "{}", "output": "o"},
            ],
            "usage": {"input_tokens": 1, "input_tokens_details": {"cached_tokens": 0}},
        }
    ).encode(),
    json.dumps(
        {
            "model": "gpt",
            "instructions": "s",
            "input": [
                {"role": "developer", "content": [{"type": "input_text", "text": "d"}]},
                {"role": "user", "content": [{"type": "input_file", "file_data": "data:application/pdf;base64,AA"}]},
                {"type": "function_call_output", "call_id": "c", "output": "r"},
            ],
        }
    ).encode(),
    sse(
        [
            ("response.created", '{"type":"response.created","response":{"id":"r","output":[]}}'),
            (None, '{"type":"response.output_text.delta","output_index":0,"content_index":1,"delta":"x"}'),
            (None, '{"type":"response.reasoning_summary_text.delta","output_index":2,"summary_index":0,"delta":"y"}'),
            ("response.completed", '{"type":"response.completed","response":{"id":"r","status":"completed"}}'),
        ]
    ),
    b'{"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"t","name":"n","input":{"a":1}}],"usage":{"input_tokens":1}}}',
    b'{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true}]}}',
    b'{"type":"result","subtype":"success","total_cost_usd":0.1,"num_turns":1}',
    # Bedrock: Converse stream events and InvokeModel chunks in AWS's binary framing.
    event("contentBlockStart", {"contentBlockIndex": 1, "start": {"toolUse": {"toolUseId": "t", "name": "f"}}})
    + event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": "{"}}})
    + event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"text": "r"}}})
    + event("messageStop", {"stopReason": "tool_use"}) + exception("throttlingException", "x"),
    chunk({"generation": "g", "stop_reason": "stop", "amazon-bedrock-invocationMetrics": {"inputTokenCount": 1}}),
    json.dumps({"messages": [{"role": "user", "content": [{"text": "t"}, {"image": {"format": "png", "source": {"bytes": "AA=="}}},
                                                         {"toolResult": {"toolUseId": "t", "content": [{"json": {}}]}}]}],
                "system": [{"text": "s"}], "inferenceConfig": {"maxTokens": 1}}).encode(),
]


@st.composite
def mutated(draw):
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(0, 6))):
        op = draw(st.integers(0, 3))
        pos = draw(st.integers(0, len(data)))
        if op == 0 and data:
            del data[min(pos, len(data) - 1)]
        elif op == 1:
            data[pos:pos] = draw(st.binary(min_size=1, max_size=4))
        elif op == 2:
            data[pos:pos] = draw(st.sampled_from([b"{", b"}", b"[", b"]", b'"', b",", b":", b"null", b"\n\n", b"data: ", b"\\u00", b"1e999", b"-0"]))
        else:
            data = data[:pos]
    body = bytes(data)
    wrap = draw(st.integers(0, 5))
    if wrap == 0:
        body = gzip.compress(body)
    elif wrap == 1:
        body = zlib.compress(body)
    return body


bodies = st.one_of(st.binary(max_size=300), mutated())
hosts = st.sampled_from(["api.openai.com", "api.anthropic.com", "proxy", ""])
paths = st.sampled_from(
    [
        "/v1/chat/completions",
        "/v1/messages",
        "/v1/embeddings",
        "/",
        "/v1/responses",
        "/v1/projects/p/locations/l/publishers/anthropic/models/m:rawPredict",
        "/model/anthropic.claude%3A1/invoke",
        "/model/amazon.nova-lite-v1%3A0/converse-stream",
        "/model/meta.llama3%3A0/invoke-with-response-stream",
    ]
)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(host=hosts, path=paths, req=bodies, resp=bodies, cap=st.sampled_from([None, 0, 1, 64, 1 << 20]))
def test_parse_llm_semantics_never_raises(native, host, path, req, resp, cap):
    limits = None if cap is None else native.Limits(max_decoded_bytes=cap)
    r = native.protocol.parse_llm_semantics(host, path, req, resp, limits)
    if r is not None:
        for name in type(r).__dict__:
            if not name.startswith("_"):
                getattr(r, name)
        for text in (r.output_messages, r.input_messages, r.system_instructions):
            if text is not None:
                json.loads(text)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=bodies, outbound=st.booleans())
def test_parse_claude_stream_line_never_raises(native, data, outbound):
    e = native.protocol.parse_claude_stream_line(data, outbound)
    if e is not None:
        for name in type(e).__dict__:
            if not name.startswith("_"):
                getattr(e, name)
        if e.content_json is not None:
            json.loads(e.content_json)


def test_json_corpus_bodies_never_raise(native, corpora):
    """Every JSONTestSuite document, valid or not, as request, response and stream-json line."""
    files = sorted((corpora / "json").rglob("*.json"))
    assert files
    p = native.protocol
    for f in files:
        data = f.read_bytes()
        for host in ("api.openai.com", "api.anthropic.com", "proxy"):
            p.parse_llm_semantics(host, "/v1/chat/completions", data, data)
        p.parse_llm_semantics("proxy", "/", b"", b"data: " + data + b"\n\n")
        p.parse_claude_stream_line(data, False)
        p.parse_claude_stream_line(data, True)
