"""LLM semantics on bodies exchanged with the official Google Gen AI client (google-genai),
on the Gemini API and on Vertex AI.

Requests are the exact bytes the client sent to a local server (no credentials leave
the machine); responses are built from the client's own typed models, dumped under
the API's member names, and accepted by the client before they are parsed.
"""

import gzip
import json

import pytest

from llm_peer import canonical, encode, sse

genai = pytest.importorskip("google.genai")

from google.genai import types  # noqa: E402
from google.oauth2.credentials import Credentials  # noqa: E402

GEMINI_HOST = "generativelanguage.googleapis.com"
VERTEX_HOST = "us-central1-aiplatform.googleapis.com"


@pytest.fixture(scope="module", params=["gemini", "vertex"])
def client(request, server):
    options = types.HttpOptions(base_url=server.base_url)
    if request.param == "gemini":
        return request.param, genai.Client(api_key="test", http_options=options)
    # A token that needs no refresh: nothing is asked of Google's auth servers.
    return request.param, genai.Client(
        vertexai=True, project="proj", location="us-central1", credentials=Credentials(token="test"), http_options=options
    )


def provider_host(kind):
    return ("gcp.gemini", GEMINI_HOST) if kind == "gemini" else ("gcp.vertex_ai", VERTEX_HOST)


def wire(model) -> bytes:
    """A response body as the API sends it: the model under its JSON member names."""
    return model.model_dump_json(by_alias=True, exclude_none=True).encode()


def parse(native, host, server, response_bytes):
    path, request = server.last_request()
    return native.protocol.parse_llm_semantics(host, path, request, response_bytes)


NO_AFC = types.AutomaticFunctionCallingConfig(disable=True)

CONTENTS = [
    types.Content(
        role="user",
        parts=[
            types.Part.from_text(text="What is in these?"),
            types.Part.from_bytes(data=b"\x89PNG\r\n", mime_type="image/png"),
            types.Part.from_uri(file_uri="gs://bucket/report.pdf", mime_type="application/pdf"),
        ],
    ),
    types.Content(role="model", parts=[types.Part.from_function_call(name="weather", args={"unit": "c", "city": "Oslo"})]),
    types.Content(role="user", parts=[types.Part.from_function_response(name="weather", response={"temp": 12})]),
]

INPUT = [
    {
        "parts": [
            {"content": "What is in these?", "type": "text"},
            {"content": "iVBORw0K", "mime_type": "image/png", "modality": "image", "type": "blob"},
            {"modality": "document", "type": "uri", "uri": "gs://bucket/report.pdf"},
        ],
        "role": "user",
    },
    {"parts": [{"arguments": {"city": "Oslo", "unit": "c"}, "name": "weather", "type": "tool_call"}], "role": "assistant"},
    {"parts": [{"response": {"temp": 12}, "type": "tool_call_response"}], "role": "user"},
]

RESPONSE = types.GenerateContentResponse(
    candidates=[
        types.Candidate(
            index=0,
            content=types.Content(
                role="model",
                parts=[
                    types.Part(text="The user wants the weather.", thought=True),
                    types.Part(text="Checking Oslo."),
                    types.Part(function_call=types.FunctionCall(name="weather", args={"city": "Oslo"}), thought_signature=b"sig"),
                ],
            ),
            finish_reason=types.FinishReason.STOP,
            safety_ratings=[types.SafetyRating(category="HARM_CATEGORY_HARASSMENT", probability="NEGLIGIBLE")],
        ),
        types.Candidate(
            index=1,
            content=types.Content(role="model", parts=[types.Part(text="It is 12 degr")]),
            finish_reason=types.FinishReason.MAX_TOKENS,
        ),
    ],
    usage_metadata=types.GenerateContentResponseUsageMetadata(
        prompt_token_count=30,
        candidates_token_count=12,
        cached_content_token_count=8,
        thoughts_token_count=5,
        total_token_count=55,
    ),
    model_version="gemini-2.5-flash-001",
    response_id="resp-1",
)

OUTPUT = [
    {
        "finish_reason": "tool_call",
        "parts": [
            {"content": "The user wants the weather.", "type": "reasoning"},
            {"content": "Checking Oslo.", "type": "text"},
            {"arguments": {"city": "Oslo"}, "name": "weather", "type": "tool_call"},
        ],
        "role": "assistant",
    },
    {"finish_reason": "length", "parts": [{"content": "It is 12 degr", "type": "text"}], "role": "assistant"},
]

CONFIG = types.GenerateContentConfig(
    system_instruction="Be brief",
    temperature=0.5,
    top_p=0.9,
    top_k=40,
    max_output_tokens=100,
    candidate_count=2,
    stop_sequences=["END"],
    seed=7,
    presence_penalty=0.1,
    frequency_penalty=0.2,
    thinking_config=types.ThinkingConfig(include_thoughts=True),
    automatic_function_calling=NO_AFC,
)


@pytest.mark.parametrize("encoding", [None, "gzip"])
@pytest.mark.parametrize("gateway", [False, True], ids=["provider_host", "gateway"])
def test_generate_content(native, server, client, encoding, gateway):
    kind, c = client
    body = encode(wire(RESPONSE), encoding)
    server.answer(body, encoding=encoding)
    reply = c.models.generate_content(model="gemini-2.5-flash", contents=CONTENTS, config=CONFIG)
    assert reply.candidates[0].content.parts[2].function_call.name == "weather"

    provider, host = provider_host(kind)
    r = parse(native, "llm-gateway.internal:8443" if gateway else host, server, body)
    assert (r.provider, r.operation, r.output_type, r.reassembled_from_stream) == (provider, "generate_content", "text", False)
    assert r.decoded_response == wire(RESPONSE)
    assert (r.request_model, r.response_model, r.response_id, r.stream) == ("gemini-2.5-flash", "gemini-2.5-flash-001", "resp-1", None)
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.reasoning_output_tokens) == (30, 12, 8, 5)
    assert (r.temperature, r.top_p, r.top_k, r.max_tokens, r.choice_count) == (0.5, 0.9, 40.0, 100, 2)
    assert (r.stop_sequences, r.seed, r.presence_penalty, r.frequency_penalty) == (["END"], 7, 0.1, 0.2)
    assert r.finish_reasons == ["STOP", "MAX_TOKENS"]
    assert r.output_messages == canonical(OUTPUT)
    assert r.input_messages == canonical(INPUT)
    assert r.system_instructions == '[{"content":"Be brief","type":"text"}]'
    assert (r.input_messages_has_unmapped, r.output_messages_has_unmapped, r.tool_args_unparsed) == (False, False, False)


def stream_chunks():
    def chunk(parts, index=0, finish=None, **extra):
        return types.GenerateContentResponse(
            candidates=[types.Candidate(index=index, content=types.Content(role="model", parts=parts), finish_reason=finish)],
            model_version="gemini-2.5-flash-001",
            response_id="resp-s",
            **extra,
        )

    usage = types.GenerateContentResponseUsageMetadata(
        prompt_token_count=9, candidates_token_count=4, thoughts_token_count=6, total_token_count=19
    )
    return [
        chunk([types.Part(text="**Weighing** the", thought=True)]),
        chunk([types.Part(text=" request.", thought=True)]),
        chunk([types.Part(text="Hel")]),
        chunk([types.Part(text="lo")]),
        chunk([types.Part(function_call=types.FunctionCall(name="weather", args={"city": "Oslo"}))]),
        chunk([types.Part(text="", thought_signature=b"sig")], finish=types.FinishReason.STOP, usage_metadata=usage),
    ]


@pytest.mark.parametrize("gateway", [False, True], ids=["provider_host", "gateway"])
def test_streamed_generate_content(native, server, client, gateway):
    kind, c = client
    chunks = stream_chunks()
    body = sse([(None, wire(ch).decode()) for ch in chunks])
    server.answer(body, content_type="text/event-stream")
    seen = list(
        c.models.generate_content_stream(
            model="gemini-2.5-flash",
            contents="Weather in Oslo?",
            config=types.GenerateContentConfig(thinking_config=types.ThinkingConfig(include_thoughts=True), automatic_function_calling=NO_AFC),
        )
    )
    assert len(seen) == len(chunks)
    assert server.last_request()[0].endswith(":streamGenerateContent?alt=sse")

    provider, host = provider_host(kind)
    r = parse(native, "127.0.0.1:9000" if gateway else host, server, body)
    merged = {
        "candidates": [
            {
                "content": {
                    "parts": [
                        {"text": "**Weighing** the request.", "thought": True},
                        {"text": "Hello"},
                        {"functionCall": {"args": {"city": "Oslo"}, "name": "weather"}},
                    ],
                    "role": "model",
                },
                "finishReason": "STOP",
                "index": 0,
            }
        ],
        "modelVersion": "gemini-2.5-flash-001",
        "responseId": "resp-s",
        "usageMetadata": json.loads(wire(chunks[-1]))["usageMetadata"],
    }
    assert (r.provider, r.operation, r.reassembled_from_stream, r.stream) == (provider, "generate_content", True, True)
    assert r.decoded_response.decode() == canonical(merged)
    assert (r.request_model, r.response_model, r.response_id) == ("gemini-2.5-flash", "gemini-2.5-flash-001", "resp-s")
    assert (r.input_tokens, r.output_tokens, r.reasoning_output_tokens) == (9, 4, 6)
    assert r.finish_reasons == ["STOP"]
    assert r.output_messages == canonical(
        [
            {
                "finish_reason": "tool_call",
                "parts": [
                    {"content": "**Weighing** the request.", "type": "reasoning"},
                    {"content": "Hello", "type": "text"},
                    {"arguments": {"city": "Oslo"}, "name": "weather", "type": "tool_call"},
                ],
                "role": "assistant",
            }
        ]
    )
    assert r.input_messages == '[{"parts":[{"content":"Weather in Oslo?","type":"text"}],"role":"user"}]'

    # The same partial responses as one JSON array (the API's answer without alt=sse)
    # merge to the same response.
    array = ("[" + ",\r\n".join(wire(ch).decode() for ch in chunks) + "]").encode()
    path, request = server.last_request()
    a = native.protocol.parse_llm_semantics(host, path.split("?")[0], request, array)
    assert (a.provider, a.reassembled_from_stream, a.stream) == (provider, True, True)
    assert (a.decoded_response, a.output_messages, a.input_messages) == (r.decoded_response, r.output_messages, r.input_messages)


def test_blocked_prompt(native, server, client):
    kind, c = client
    response = types.GenerateContentResponse(
        prompt_feedback=types.GenerateContentResponsePromptFeedback(
            block_reason=types.BlockedReason.PROHIBITED_CONTENT,
            safety_ratings=[types.SafetyRating(category="HARM_CATEGORY_DANGEROUS_CONTENT", probability="HIGH", blocked=True)],
        ),
        usage_metadata=types.GenerateContentResponseUsageMetadata(prompt_token_count=11, total_token_count=11),
        model_version="gemini-2.5-flash-001",
    )
    server.answer(wire(response))
    reply = c.models.generate_content(model="gemini-2.5-flash", contents="something forbidden")
    assert reply.prompt_feedback.block_reason == types.BlockedReason.PROHIBITED_CONTENT and not reply.candidates

    r = parse(native, provider_host(kind)[1], server, wire(response))
    assert (r.finish_reasons, r.output_messages, r.input_tokens, r.output_tokens) == (["PROHIBITED_CONTENT"], None, 11, None)
    assert r.input_messages == '[{"parts":[{"content":"something forbidden","type":"text"}],"role":"user"}]'


def test_embed_content(native, server, client):
    kind, c = client
    # Vertex AI embeds one content with :embedContent, the Gemini API always batches.
    if kind == "vertex":
        response, contents, values = {"embedding": {"values": [0.5, 0.25]}, "usageMetadata": {"promptTokenCount": 4}}, "hi", [0.5, 0.25]
    else:
        response = {"embeddings": [{"values": [0.5]}, {"values": [0.125, 1.0]}], "usageMetadata": {"promptTokenCount": 4}}
        contents, values = ["hi", "there"], [0.125, 1.0]
    server.answer(json.dumps(response).encode())
    reply = c.models.embed_content(model="gemini-embedding-001", contents=contents)
    assert reply.embeddings[-1].values == values

    path, _ = server.last_request()
    assert path.endswith(":embedContent" if kind == "vertex" else ":batchEmbedContents")
    provider, host = provider_host(kind)
    for h in (host, "gateway.local"):
        r = parse(native, h, server, json.dumps(response).encode())
        assert (r.provider, r.operation, r.request_model, r.input_tokens) == (provider, "embeddings", "gemini-embedding-001", 4)
        assert (r.output_messages, r.input_messages, r.output_tokens, r.reassembled_from_stream) == (None, None, None, False)


def http1_exchange(native, request_wire, response_wire, step):
    """The request and response as Http1Parser returns them, fed `step` bytes at a time."""
    messages = []
    for is_request, data in ((True, request_wire), (False, response_wire)):
        parser = native.protocol.Http1Parser(is_request)
        out = []
        for i in range(0, len(data), step):
            out += parser.feed(data[i : i + step])
        assert len(out) == 1 and not out[0].truncated
        messages.append(out[0])
    return messages


@pytest.mark.parametrize("encoding", [None, "gzip"])
def test_through_http1_parser(native, server, client, encoding):
    kind, c = client
    chunks = stream_chunks()
    text = sse([(None, wire(ch).decode()) for ch in chunks])
    server.answer(encode(text, encoding), content_type="text/event-stream", encoding=encoding, chunk=97)
    assert len(list(c.models.generate_content_stream(model="gemini-2.5-flash", contents="Weather in Oslo?"))) == len(chunks)
    request_wire, response_wire = server.wire[-1]
    assert b"Transfer-Encoding: chunked" in response_wire

    direct = parse(native, provider_host(kind)[1], server, encode(text, encoding))
    for step in (len(response_wire), 1, 61):
        request, response = http1_exchange(native, request_wire, response_wire, step)
        if encoding == "gzip":
            assert gzip.decompress(response.body) == text
        r = native.protocol.parse_llm_semantics(provider_host(kind)[1], request.path, request.body, response.body)
        assert (r.provider, r.request_model, r.stream, r.finish_reasons) == (provider_host(kind)[0], "gemini-2.5-flash", True, ["STOP"])
        assert (r.decoded_response, r.output_messages, r.input_messages) == (direct.decoded_response, direct.output_messages, direct.input_messages)
