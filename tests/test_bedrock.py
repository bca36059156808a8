"""AWS Bedrock Runtime: the Converse API, its binary event stream, and the
model families' InvokeModel bodies, recorded from boto3's bedrock-runtime
client against a local endpoint (tests/bedrock_peer.py)."""
import base64
import binascii
import json
import random
import struct

import pytest

from bedrock_peer import EVENT_STREAM, BedrockServer, chunk, client, event, exception, frame, header
from llm_peer import canonical

botocore = pytest.importorskip("botocore")
from botocore.eventstream import EventStreamBuffer  # noqa: E402
from botocore.exceptions import ClientError, EventStreamError  # noqa: E402

HOST = "bedrock-runtime.us-east-1.amazonaws.com"
SONNET = "anthropic.claude-3-5-sonnet-20240620-v1:0"


@pytest.fixture(scope="module")
def server():
    s = BedrockServer()
    yield s
    s.close()


@pytest.fixture(scope="module")
def rt(server):
    return client(server.url)


def parse(native, path, request, response, limits=None):
    return native.protocol.parse_llm_semantics(HOST, path, request, response, limits)


def body_of(response_wire: bytes) -> bytes:
    return response_wire.partition(b"\r\n\r\n")[2]


# --- recognition --------------------------------------------------------------

@pytest.mark.parametrize("host, path, model", [
    (HOST, "/model/amazon.nova-lite-v1%3A0/converse", "amazon.nova-lite-v1:0"),
    ("bedrock-runtime-fips.us-gov-west-1.amazonaws.com:443", "/model/m/converse-stream", "m"),
    # any host: a proxy or a VPC endpoint
    ("gateway.internal", "/bedrock/model/us.anthropic.claude-sonnet-4-20250514-v1%3A0/invoke",
     "us.anthropic.claude-sonnet-4-20250514-v1:0"),
    ("vpce-1.bedrock-runtime.vpce.amazonaws.com", "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3A"
     "application-inference-profile%2Fabc/invoke-with-response-stream?x=1",
     "arn:aws:bedrock:us-east-1:1:application-inference-profile/abc"),
    # an ARN sent with its '/' unencoded stays whole
    (HOST, "/model/arn:aws:bedrock:us-east-1:1:inference-profile/us.meta.llama3/invoke",
     "arn:aws:bedrock:us-east-1:1:inference-profile/us.meta.llama3"),
    ("gateway.internal", "/model/bad%FF/converse", "bad%FF"),  # not UTF-8 once decoded: as written
    # not model operations
    (HOST, "/guardrail/g1/version/1/apply", None),
    (HOST, "/model/m/invoke/extra", None),
    (HOST, "/model//converse", None),
    ("gateway.internal", "/models/m/converse", None),
    ("bedrock-runtime.us-east-1.amazonaws.com.evil", "/v1/x", None),
])
def test_bedrock_calls_are_told_by_path(native, host, path, model):
    r = native.protocol.parse_llm_semantics(host, path, b"{}", b"{}")
    if model is None:
        assert r is None
        return
    assert (r.provider, r.operation, r.request_model) == ("aws.bedrock", "chat", model)
    assert r.stream == ("stream" in path)


# --- Converse -----------------------------------------------------------------

PNG = b"\x89PNG\r\n\x1a\n"

CONVERSE_MESSAGES = [
    {"role": "user", "content": [
        {"text": "What is in these?"},
        {"image": {"format": "png", "source": {"bytes": PNG}}},
        {"document": {"format": "pdf", "name": "report", "source": {"bytes": b"%PDF-1.7"}}},
        {"image": {"format": "jpeg", "source": {"s3Location": {"uri": "s3://b/cat.jpg"}}}},
    ]},
    {"role": "assistant", "content": [
        {"reasoningContent": {"reasoningText": {"text": "Look it up.", "signature": "sig"}}},
        {"toolUse": {"toolUseId": "tu1", "name": "lookup", "input": {"q": "cat", "n": 2}}},
    ]},
    {"role": "user", "content": [
        {"toolResult": {"toolUseId": "tu1", "content": [{"json": {"hits": 3}}], "status": "success"}},
        {"cachePoint": {"type": "default"}},
        {"guardContent": {"text": {"text": "checked"}}},
    ]},
]

CONVERSE_ANSWER = {
    "output": {"message": {"role": "assistant", "content": [
        {"reasoningContent": {"reasoningText": {"text": "Three hits.", "signature": "s2"}}},
        {"text": "A cat and a report."},
        {"toolUse": {"toolUseId": "tu2", "name": "save", "input": {"ok": True}}},
    ]}},
    "stopReason": "tool_use",
    "usage": {"inputTokens": 120, "outputTokens": 30, "totalTokens": 150,
              "cacheReadInputTokens": 100, "cacheWriteInputTokens": 7},
    "metrics": {"latencyMs": 812},
}


def test_converse_request_and_response(native, server, rt):
    server.answer(json.dumps(CONVERSE_ANSWER).encode())
    answer = rt.converse(modelId=SONNET, messages=CONVERSE_MESSAGES,
                         system=[{"text": "Be brief."}, {"cachePoint": {"type": "default"}}],
                         inferenceConfig={"maxTokens": 256, "temperature": 0.5, "topP": 0.9,
                                          "stopSequences": ["END"]})
    assert answer["stopReason"] == "tool_use"
    path, request, _, response = server.last()
    assert path == "/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/converse"

    r = parse(native, path, request, body_of(response))
    assert (r.provider, r.operation, r.request_model, r.response_model) == ("aws.bedrock", "chat", SONNET, None)
    assert (r.max_tokens, r.temperature, r.top_p, r.stop_sequences, r.stream) == (256, 0.5, 0.9, ["END"], False)
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.cache_creation_input_tokens) == (120, 30, 100, 7)
    assert r.finish_reasons == ["tool_use"] and not r.reassembled_from_stream
    assert r.system_instructions == '[{"content":"Be brief.","type":"text"}]'
    png, pdf = base64.b64encode(PNG).decode(), base64.b64encode(b"%PDF-1.7").decode()
    assert json.loads(r.input_messages) == [
        {"role": "user", "parts": [
            {"type": "text", "content": "What is in these?"},
            {"type": "blob", "modality": "image", "mime_type": "image/png", "content": png},
            {"type": "blob", "modality": "document", "mime_type": "application/pdf", "content": pdf},
            {"type": "uri", "modality": "image", "uri": "s3://b/cat.jpg"}]},
        {"role": "assistant", "parts": [
            {"type": "reasoning", "content": "Look it up."},
            {"type": "tool_call", "id": "tu1", "name": "lookup", "arguments": {"n": 2, "q": "cat"}}]},
        {"role": "user", "parts": [
            {"type": "tool_call_response", "id": "tu1", "response": [{"json": {"hits": 3}}]},
            {"type": "guardContent"}]},
    ]
    # The guard block has no mapping; the cache marker is no content at all.
    assert r.input_messages_has_unmapped
    assert json.loads(r.output_messages) == [{"role": "assistant", "finish_reason": "tool_call", "parts": [
        {"type": "reasoning", "content": "Three hits."},
        {"type": "text", "content": "A cat and a report."},
        {"type": "tool_call", "id": "tu2", "name": "save", "arguments": {"ok": True}}]}]
    assert not r.output_messages_has_unmapped


def test_converse_error_body_leaves_no_response_fields(native, server, rt):
    body = json.dumps({"message": "Too many requests, please wait before trying again."}).encode()
    server.answer(body, status=429, headers={"x-amzn-ErrorType": "ThrottlingException:http://internal.amazon.com/coral/com.amazon.bedrock/"})
    with pytest.raises(ClientError) as caught:
        rt.converse(modelId=SONNET, messages=[{"role": "user", "content": [{"text": "Hi"}]}])
    assert caught.value.response["Error"]["Code"] == "ThrottlingException"
    path, request, _, response = server.last()
    r = parse(native, path, request, body_of(response))
    assert (r.provider, r.request_model) == ("aws.bedrock", SONNET)
    assert r.input_messages == '[{"parts":[{"content":"Hi","type":"text"}],"role":"user"}]'
    assert (r.finish_reasons, r.output_messages, r.input_tokens, r.output_tokens, r.response_id) == (
        None, None, None, None, None)


# --- ConverseStream -----------------------------------------------------------

def converse_stream_events():
    return [
        event("messageStart", {"role": "assistant"}),
        event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"text": "Think"}}}),
        event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"text": "ing."}}}),
        event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"signature": "sg"}}}),
        event("contentBlockStop", {"contentBlockIndex": 0}),
        event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"text": "Hel"}}),
        event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"text": "lo"}}),
        event("contentBlockStop", {"contentBlockIndex": 1}),
        event("contentBlockStart", {"contentBlockIndex": 2, "start": {"toolUse": {"toolUseId": "tu9", "name": "calc"}}}),
        event("contentBlockDelta", {"contentBlockIndex": 2, "delta": {"toolUse": {"input": '{"a":'}}}),
        event("contentBlockDelta", {"contentBlockIndex": 2, "delta": {"toolUse": {"input": "1}"}}}),
        event("contentBlockStop", {"contentBlockIndex": 2}),
        event("messageStop", {"stopReason": "tool_use"}),
        event("metadata", {"usage": {"inputTokens": 11, "outputTokens": 7, "totalTokens": 18},
                           "metrics": {"latencyMs": 300}}),
    ]


STREAM_RESPONSE = {
    "output": {"message": {"role": "assistant", "content": [
        {"reasoningContent": {"reasoningText": {"signature": "sg", "text": "Thinking."}}},
        {"text": "Hello"},
        {"toolUse": {"input": {"a": 1}, "name": "calc", "toolUseId": "tu9"}}]}},
    "stopReason": "tool_use",
    "usage": {"inputTokens": 11, "outputTokens": 7, "totalTokens": 18},
    "metrics": {"latencyMs": 300},
}


def test_converse_stream_is_reassembled_into_one_response(native, server, rt):
    body = b"".join(converse_stream_events())
    server.answer(body, content_type=EVENT_STREAM)
    answer = rt.converse_stream(modelId="amazon.nova-pro-v1:0",
                                messages=[{"role": "user", "content": [{"text": "Hi"}]}],
                                inferenceConfig={"maxTokens": 64})
    kinds = [next(iter(e)) for e in answer["stream"]]
    assert kinds[0] == "messageStart" and kinds[-1] == "metadata"
    path, request, _, response = server.last()
    assert body_of(response) == body

    r = parse(native, path, request, body)
    assert (r.provider, r.operation, r.request_model, r.max_tokens) == ("aws.bedrock", "chat", "amazon.nova-pro-v1:0", 64)
    assert (r.stream, r.reassembled_from_stream) == (True, True)
    assert r.decoded_response.decode() == canonical(STREAM_RESPONSE)
    assert (r.input_tokens, r.output_tokens, r.finish_reasons) == (11, 7, ["tool_use"])
    assert json.loads(r.output_messages) == [{"role": "assistant", "finish_reason": "tool_call", "parts": [
        {"type": "reasoning", "content": "Thinking."},
        {"type": "text", "content": "Hello"},
        {"type": "tool_call", "id": "tu9", "name": "calc", "arguments": {"a": 1}}]}]


def test_stream_exception_ends_the_call_with_its_type(native, server, rt):
    frames = converse_stream_events()[:6] + [exception("throttlingException", "Slow down")] + converse_stream_events()[6:]
    body = b"".join(frames)
    server.answer(body, content_type=EVENT_STREAM)
    answer = rt.converse_stream(modelId=SONNET, messages=[{"role": "user", "content": [{"text": "Hi"}]}])
    with pytest.raises(EventStreamError) as caught:
        for _ in answer["stream"]:
            pass
    assert caught.value.response["Error"]["Code"] == "throttlingException"
    path, request, _, _ = server.last()

    r = parse(native, path, request, body)
    assert r.finish_reasons == ["throttlingException"]
    response = json.loads(r.decoded_response)
    assert response["error"] == {"message": "Slow down", "type": "throttlingException"}
    # What arrived before is kept; the exception is no normal finish.
    assert json.loads(r.output_messages) == [{"role": "assistant", "parts": [
        {"type": "reasoning", "content": "Thinking."}, {"type": "text", "content": "Hel"}]}]
    assert r.input_tokens is None


def stream_text(native, body, limits=None):
    r = parse(native, "/model/m/converse-stream", b"{}", body, limits)
    return r, [p.get("content") for m in json.loads(r.output_messages or "[]") for p in m["parts"]]


def with_bad_crc(frame_bytes, at):
    b = bytearray(frame_bytes)
    b[at] ^= 0x01
    return bytes(b)


TEXT = [event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": t}}) for t in ("a", "b", "c")]
STOP = event("messageStop", {"stopReason": "end_turn"})


def prelude(total, headers_length):
    """A prelude whose CRC holds, whatever lengths it declares."""
    head = struct.pack(">II", total, headers_length)
    return head + struct.pack(">I", binascii.crc32(head))


@pytest.mark.parametrize("name, frames, text, finish", [
    ("whole", TEXT + [STOP], "abc", ["end_turn"]),
    ("payload bit flipped (message CRC)", TEXT[:2] + [with_bad_crc(TEXT[2], -8), STOP], "ab", None),
    ("message CRC itself wrong", TEXT[:1] + [with_bad_crc(TEXT[1], -1)] + TEXT[2:] + [STOP], "a", None),
    ("prelude CRC wrong", TEXT[:2] + [with_bad_crc(TEXT[2], 9), STOP], "ab", None),
    ("length over the bound", TEXT[:1] + [frame({":event-type": "x"}, b"y" * 5000)] + TEXT[1:], "a", None),
    ("truncated last frame", TEXT + [STOP[:-3]], "abc", None),
    ("headers longer than the frame", TEXT[:1] + [prelude(16, 1) + b"\x00" * 4] + TEXT[1:], "a", None),
    ("exception mid-stream", TEXT[:2] + [exception("modelStreamErrorException", "boom")] + TEXT[2:] + [STOP], "ab",
     ["modelStreamErrorException"]),
    ("error message mid-stream", TEXT[:1] + [frame({":message-type": "error", ":error-code": "InternalFailure",
                                                     ":error-message": "oops"})] + TEXT[1:], "a", ["InternalFailure"]),
])
def test_bad_frames_stop_the_stream_keeping_what_came_before(native, name, frames, text, finish):
    limits = native.Limits(max_stream_buffer_bytes=4096)
    body = b"".join(frames)
    r, parts = stream_text(native, body, limits)
    assert "".join(parts) == text
    assert r.finish_reasons == finish
    if finish and finish != ["end_turn"]:
        assert json.loads(r.decoded_response)["error"]["type"] == finish[0]


def decode_with_botocore(body: bytes):
    buffer = EventStreamBuffer()
    buffer.add_data(body)
    return [(dict(m.headers), m.payload) for m in buffer]


def test_random_streams_read_as_botocore_reads_them(native):
    rng = random.Random(7)
    for _ in range(60):
        pieces = ["".join(rng.choice("xyz é\n\"\\") for _ in range(rng.randrange(0, 9))) for _ in range(rng.randrange(0, 12))]
        frames = []
        for p in pieces:
            # Headers of every value type around the ones that route the event.
            extra = rng.sample([(":date", 1700000000000, 8), ("flag", True, 0), ("n", -5, 4), ("b", b"\x00\xff", 6),
                                ("id", bytes(range(16)), 9), ("s", 300, 3), ("o", 1, 2), ("l", 2**40, 5)], rng.randrange(0, 4))
            block = b"".join(header(k, v, t if not (t == 0 and v is False) else 1) for k, v, t in extra)
            block += header(":event-type", "contentBlockDelta") + header(":message-type", "event")
            frames.append(frame(block, json.dumps({"contentBlockIndex": 0, "delta": {"text": p}}).encode()))
        body = b"".join(frames)
        decoded = decode_with_botocore(body)
        expected = "".join(json.loads(payload)["delta"]["text"] for _, payload in decoded)
        r, parts = stream_text(native, body)
        assert "".join(parts) == expected


# --- InvokeModel, per model family ---------------------------------------------

INVOKE_CASES = [
    # (family, model, request, response, (finish reason, text, input tokens, output tokens), headers)
    ("anthropic", SONNET,
     {"anthropic_version": "bedrock-2023-05-31", "max_tokens": 50, "messages": [{"role": "user", "content": "Hi"}]},
     {"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-3-5-sonnet-20240620",
      "content": [{"type": "text", "text": "Hello"}], "stop_reason": "end_turn", "stop_sequence": None,
      "usage": {"input_tokens": 8, "output_tokens": 2}},
     ("end_turn", "Hello", 8, 2), {}),
    ("nova", "us.amazon.nova-micro-v1:0",
     {"schemaVersion": "messages-v1", "system": [{"text": "Terse."}],
      "messages": [{"role": "user", "content": [{"text": "Hi"}]}],
      "inferenceConfig": {"max_new_tokens": 40, "temperature": 0.2, "top_p": 0.8, "top_k": 20}},
     {"output": {"message": {"role": "assistant", "content": [{"text": "Hello"}]}}, "stopReason": "end_turn",
      "usage": {"inputTokens": 9, "outputTokens": 3, "totalTokens": 12, "cacheReadInputTokenCount": 4,
                "cacheWriteInputTokenCount": 0}},
     ("end_turn", "Hello", 9, 3), {}),
    ("titan", "amazon.titan-text-express-v1",
     {"inputText": "Hi", "textGenerationConfig": {"maxTokenCount": 30, "temperature": 0.1, "topP": 0.7, "stopSequences": ["|"]}},
     {"inputTextTokenCount": 3, "results": [{"tokenCount": 4, "outputText": "Hello", "completionReason": "FINISH"}]},
     ("FINISH", "Hello", 3, 4), {}),
    ("llama", "meta.llama3-8b-instruct-v1:0",
     {"prompt": "Hi", "max_gen_len": 32, "temperature": 0.3, "top_p": 0.9},
     {"generation": "Hello", "prompt_token_count": 5, "generation_token_count": 2, "stop_reason": "stop"},
     ("stop", "Hello", 5, 2), {}),
    ("mistral", "mistral.mistral-7b-instruct-v0:2",
     {"prompt": "<s>[INST] Hi [/INST]", "max_tokens": 20, "temperature": 0.5, "top_p": 0.9, "top_k": 50, "stop": ["</s>"]},
     {"outputs": [{"text": "Hello", "stop_reason": "length"}]},
     ("length", "Hello", 6, 1),  # Mistral's body has no counts: the headers do
     {"X-Amzn-Bedrock-Input-Token-Count": "6", "X-Amzn-Bedrock-Output-Token-Count": "1"}),
    ("mistral chat", "mistral.mistral-large-2407-v1:0",
     {"messages": [{"role": "system", "content": "Terse."}, {"role": "user", "content": "Hi"}], "max_tokens": 20},
     {"id": "cmpl-1", "object": "chat.completion", "choices": [
         {"index": 0, "message": {"role": "assistant", "content": "Hello"}, "finish_reason": "stop"}],
      "usage": {"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9}},
     ("stop", "Hello", 7, 2), {}),
    ("cohere", "cohere.command-text-v14",
     {"prompt": "Hi", "max_tokens": 20, "temperature": 0.4, "p": 0.75, "k": 5, "stop_sequences": ["--"]},
     {"id": "g1", "generations": [{"id": "x", "text": "Hello", "finish_reason": "COMPLETE"}], "prompt": "Hi"},
     ("COMPLETE", "Hello", 2, 1),
     {"X-Amzn-Bedrock-Input-Token-Count": "2", "X-Amzn-Bedrock-Output-Token-Count": "1"}),
    ("cohere chat", "cohere.command-r-v1:0",
     {"message": "Hi", "preamble": "Terse.", "chat_history": [{"role": "USER", "message": "Yo"},
                                                                {"role": "CHATBOT", "message": "Hey"}]},
     {"response_id": "r1", "text": "Hello", "generation_id": "g", "finish_reason": "COMPLETE",
      "chat_history": [], "meta": {"billed_units": {"input_tokens": 12, "output_tokens": 1}}},
     ("COMPLETE", "Hello", 12, 1), {}),
]


@pytest.mark.parametrize("family, model, request_body, response, expected, headers", INVOKE_CASES,
                         ids=[c[0] for c in INVOKE_CASES])
def test_invoke_model_of_each_family(native, server, rt, family, model, request_body, response, expected, headers):
    server.answer(json.dumps(response).encode(), headers=headers)
    out = rt.invoke_model(modelId=model, body=json.dumps(request_body))
    assert json.loads(out["body"].read()) == response
    path, request, _, wire = server.last()
    r = parse(native, path, request, body_of(wire))
    finish, text, input_tokens, output_tokens = expected
    assert (r.provider, r.operation, r.request_model, r.stream) == ("aws.bedrock", "chat", model, False)
    assert r.finish_reasons == [finish]
    [message] = json.loads(r.output_messages)
    assert message["parts"] == [{"type": "text", "content": text}]
    assert json.loads(r.input_messages)[-1]["parts"][-1]["content"] in ("Hi", "<s>[INST] Hi [/INST]")
    if headers:
        # Counts only the headers carry: the router's to add.
        assert (r.input_tokens, r.output_tokens) == (None, None)
    else:
        assert (r.input_tokens, r.output_tokens) == (input_tokens, output_tokens)
    if family in ("nova", "mistral chat", "cohere chat"):
        assert r.system_instructions in ('[{"content":"Terse.","type":"text"}]',)
    if family == "cohere chat":
        assert [m["role"] for m in json.loads(r.input_messages)] == ["user", "assistant", "user"]


def metrics(i, o):
    return {"amazon-bedrock-invocationMetrics": {"inputTokenCount": i, "outputTokenCount": o,
                                                 "invocationLatency": 500, "firstByteLatency": 100}}


STREAM_CASES = [
    ("anthropic", SONNET, [
        {"type": "message_start", "message": {"id": "msg_s", "type": "message", "role": "assistant", "model": "claude-x",
                                              "content": [], "stop_reason": None, "usage": {"input_tokens": 8, "output_tokens": 1}}},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hel"}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "lo"}},
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}},
        {"type": "message_stop", **metrics(8, 2)}], ("end_turn", 8, 2)),
    ("nova", "amazon.nova-lite-v1:0", [
        {"messageStart": {"role": "assistant"}},
        {"contentBlockDelta": {"delta": {"text": "Hel"}, "contentBlockIndex": 0}},
        {"contentBlockDelta": {"delta": {"text": "lo"}, "contentBlockIndex": 0}},
        {"contentBlockStop": {"contentBlockIndex": 0}},
        {"messageStop": {"stopReason": "end_turn"}},
        {"metadata": {"usage": {"inputTokens": 4, "outputTokens": 2}}, **metrics(4, 2)}], ("end_turn", 4, 2)),
    ("titan", "amazon.titan-text-lite-v1", [
        {"outputText": "Hel", "index": 0, "totalOutputTextTokenCount": 1, "completionReason": None, "inputTextTokenCount": 3},
        {"outputText": "lo", "index": 0, "totalOutputTextTokenCount": 2, "completionReason": "FINISH", **metrics(3, 2)}],
     ("FINISH", 3, 2)),
    ("llama", "meta.llama3-70b-instruct-v1:0", [
        {"generation": "Hel", "prompt_token_count": 5, "generation_token_count": 1, "stop_reason": None},
        {"generation": "lo", "prompt_token_count": None, "generation_token_count": 2, "stop_reason": "stop", **metrics(5, 2)}],
     ("stop", 5, 2)),
    ("mistral", "mistral.mixtral-8x7b-instruct-v0:1", [
        {"outputs": [{"text": "Hel", "stop_reason": None}]},
        {"outputs": [{"text": "lo", "stop_reason": "stop"}], **metrics(6, 2)}], ("stop", 6, 2)),
    ("cohere", "cohere.command-r-plus-v1:0", [
        {"event_type": "stream-start", "is_finished": False, "generation_id": "g"},
        {"event_type": "text-generation", "is_finished": False, "text": "Hel"},
        {"event_type": "text-generation", "is_finished": False, "text": "lo"},
        {"event_type": "stream-end", "is_finished": True, "finish_reason": "COMPLETE",
         "response": {"text": "Hello", "response_id": "r9"}, **metrics(9, 2)}], ("COMPLETE", 9, 2)),
]


@pytest.mark.parametrize("family, model, chunks, expected", STREAM_CASES, ids=[c[0] for c in STREAM_CASES])
def test_invoke_model_stream_of_each_family(native, server, rt, family, model, chunks, expected):
    body = b"".join(chunk(c) for c in chunks)
    server.answer(body, content_type=EVENT_STREAM)
    out = rt.invoke_model_with_response_stream(modelId=model, body=json.dumps({"prompt": "Hi"}))
    got = [json.loads(e["chunk"]["bytes"]) for e in out["body"]]
    assert got == chunks
    path, request, _, _ = server.last()
    r = parse(native, path, request, body)
    finish, input_tokens, output_tokens = expected
    assert (r.provider, r.request_model, r.stream, r.reassembled_from_stream) == ("aws.bedrock", model, True, True)
    assert (r.finish_reasons, r.input_tokens, r.output_tokens) == ([finish], input_tokens, output_tokens)
    [message] = json.loads(r.output_messages)
    assert message["parts"] == [{"type": "text", "content": "Hello"}]
    assert message["finish_reason"] == "stop"


def test_invocation_metrics_give_the_usage_the_family_does_not_carry(native):
    chunks = [{"outputs": [{"text": "x", "stop_reason": "stop"}], **metrics(41, 17)}]
    body = b"".join(chunk(c) for c in chunks)
    r = parse(native, "/model/mistral.mistral-7b-instruct-v0%3A2/invoke-with-response-stream", b"{}", body)
    assert (r.input_tokens, r.output_tokens) == (41, 17)


@pytest.mark.parametrize("model", ["cohere.embed-english-v3", "amazon.titan-embed-text-v2%3A0",
                                   "twelvelabs.marengo-embed-2-7-v1%3A0"])
def test_embedding_models_of_every_maker_are_embeddings_not_chat(native, model):
    # Cohere's embedding body is read by no family, yet the call is still no chat.
    r = parse(native, f"/model/{model}/invoke", b'{"texts":["hi"],"input_type":"search_query"}',
              b'{"id":"e1","embeddings":[[0.1,0.2]],"texts":["hi"],"response_type":"embeddings_floats"}')
    assert (r.provider, r.operation) == ("aws.bedrock", "embeddings")


@pytest.mark.parametrize("model, before", [
    ("meta.llama3-8b-instruct-v1%3A0", [{"generation": "Hel", "stop_reason": None}]),
    ("amazon.nova-micro-v1%3A0", [{"messageStart": {"role": "assistant"}},
                                  {"contentBlockDelta": {"delta": {"text": "Hel"}, "contentBlockIndex": 0}}]),
    (SONNET, [STREAM_CASES[0][2][0], STREAM_CASES[0][2][2]]),
], ids=["llama", "nova", "anthropic"])
def test_invoke_stream_exception_keeps_the_text_before(native, model, before):
    body = b"".join(chunk(c) for c in before) + exception("modelStreamErrorException", "model failed")
    body += chunk(STREAM_CASES[0][2][-1])
    r = parse(native, f"/model/{model}/invoke-with-response-stream", b"{}", body)
    assert r.finish_reasons == ["modelStreamErrorException"]
    assert json.loads(r.output_messages) == [{"role": "assistant", "parts": [{"type": "text", "content": "Hel"}]}]
    assert json.loads(r.decoded_response)["error"]["type"] == "modelStreamErrorException"


def test_family_of_an_application_profile_is_told_by_the_body(native):
    arn = "arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Aapplication-inference-profile%2Fp1"
    r = parse(native, f"/model/{arn}/invoke", b'{"prompt":"Hi","max_gen_len":9}',
              b'{"generation":"Yo","stop_reason":"length","prompt_token_count":1,"generation_token_count":9}')
    assert (r.finish_reasons, r.output_tokens, r.max_tokens) == (["length"], 9, 9)


# --- the replay router and its spans -------------------------------------------

def replay_capture(tmp_path, exchanges, name="bedrock.pcap"):
    from test_inspect import conversation, write_pcap

    frames = []
    for i, (request_wire, response_wire) in enumerate(exchanges):
        frames += conversation(request_wire, response_wire, mss=1400, client=("10.0.0.1", 40000 + i))
    path = tmp_path / name
    path.write_bytes(write_pcap(frames))
    return path


def exported(tmp_path, capture):
    from test_inspect import exported_spans, run

    code, out = run("replay", str(capture), "--otlp", "http://127.0.0.1:9/", "--dry-run", str(tmp_path / "otlp"))
    assert code == 0, out
    return {s["name"]: s["attributes"] for s in exported_spans(tmp_path / "otlp") if s["parent_span_id"]}


def test_replay_prints_and_exports_a_converse_stream_call(native, server, rt, tmp_path):
    from test_inspect import run

    server.answer(b"".join(converse_stream_events()), content_type=EVENT_STREAM)
    for _ in rt.converse_stream(modelId="amazon.nova-pro-v1:0", system=[{"text": "Be brief."}],
                                messages=[{"role": "user", "content": [{"text": "Hi"}]}],
                                inferenceConfig={"maxTokens": 64, "temperature": 0.2})["stream"]:
        pass
    _, _, request_wire, response_wire = server.last()
    capture = replay_capture(tmp_path, [(request_wire, response_wire)])
    code, out = run("replay", str(capture))
    assert code == 0
    assert ("llm aws.bedrock chat  model amazon.nova-pro-v1:0 → None  tokens 11 in / 7 out  "
            "finish tool_use  (stream)") in out
    assert 'output_messages: [{"finish_reason":"tool_call","parts":[{"content":"Thinking.","type":"reasoning"}' in out

    span = exported(tmp_path, capture)["chat amazon.nova-pro-v1:0"]
    assert (span["gen_ai.provider.name"], span["gen_ai.operation.name"]) == ("aws.bedrock", "chat")
    assert (span["gen_ai.request.model"], span["gen_ai.request.max_tokens"], span["gen_ai.request.temperature"]) == (
        "amazon.nova-pro-v1:0", 64, 0.2)
    assert (span["gen_ai.usage.input_tokens"], span["gen_ai.usage.output_tokens"]) == (11, 7)
    assert span["gen_ai.response.finish_reasons"] == ["tool_use"]
    # Binary event-stream framing, not server-sent events.
    assert span["network.protocol.name"] == "http" and "nimbet.transport.protocol" not in span
    assert "error.type" not in span
    # The payload is the reassembled response, not the binary frames.
    assert json.loads(span["nimbet.output_data"]) == STREAM_RESPONSE


def test_router_adds_header_counts_and_error_types(native, server, rt, tmp_path):
    from test_inspect import json_lines, run

    exchanges = []
    # Mistral: the counts are only in the response headers.
    server.answer(json.dumps({"outputs": [{"text": "Hello", "stop_reason": "stop"}]}).encode(),
                  headers={"X-Amzn-Bedrock-Input-Token-Count": "6", "X-Amzn-Bedrock-Output-Token-Count": "1"})
    rt.invoke_model(modelId="mistral.mistral-7b-instruct-v0:2", body=json.dumps({"prompt": "Hi"}))
    exchanges.append(server.last()[2:])
    # A refused call: the type is in x-amzn-ErrorType.
    server.answer(json.dumps({"message": "Rate exceeded"}).encode(), status=429,
                  headers={"x-amzn-ErrorType": "ThrottlingException:http://internal.amazon.com/coral/com.amazon.bedrock/"})
    with pytest.raises(ClientError):
        rt.converse(modelId="meta.llama3-8b-instruct-v1:0", messages=[{"role": "user", "content": [{"text": "Hi"}]}])
    exchanges.append(server.last()[2:])
    # A stream cut by an exception after a 200: the type is in the frame.
    server.answer(b"".join(TEXT[:2] + [exception("throttlingException", "Slow down")]), content_type=EVENT_STREAM)
    with pytest.raises(EventStreamError):
        for _ in rt.converse_stream(modelId=SONNET, messages=[{"role": "user", "content": [{"text": "Hi"}]}])["stream"]:
            pass
    exchanges.append(server.last()[2:])

    capture = replay_capture(tmp_path, exchanges)
    code, out = run("replay", "--json", str(capture))
    llm = [r for r in json_lines(out) if r["type"] == "llm"]
    assert [(r["input_tokens"], r["output_tokens"], r.get("error_type")) for r in llm] == [
        (6, 1, None), (None, None, "ThrottlingException"), (None, None, "throttlingException")]

    spans = exported(tmp_path, capture)
    mistral = spans["chat mistral.mistral-7b-instruct-v0:2"]
    assert (mistral["gen_ai.usage.input_tokens"], mistral["gen_ai.usage.output_tokens"]) == (6, 1)
    assert spans["chat meta.llama3-8b-instruct-v1:0"]["error.type"] == "ThrottlingException"
    cut = spans[f"chat {SONNET}"]
    assert cut["error.type"] == "throttlingException"
    assert cut["gen_ai.response.finish_reasons"] == ["throttlingException"]


def test_golden_event_streams_are_what_botocore_reads():
    import pathlib
    import sys

    golden = pathlib.Path(__file__).parent / "native" / "golden"
    sys.path.insert(0, str(golden))
    try:
        import make_event_stream_golden as make
    finally:
        sys.path.remove(str(golden))
    assert (golden / "event_stream_golden.inc").read_text() == make.render()
