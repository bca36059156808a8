"""parse_llm_semantics on Google Gemini traffic (Gemini API and Vertex AI): recognition,
both member spellings, numeric enums, the part mapping, both stream forms, embeddings."""

import json

import pytest

from llm_peer import canonical, check_dispatch, j, sse

GL = "generativelanguage.googleapis.com"
VX = "us-central1-aiplatform.googleapis.com"
GEN = "/v1beta/models/gemini-2.5-flash:generateContent"
STREAM = "/v1beta/models/gemini-2.5-flash:streamGenerateContent"
VERTEX = "/v1/projects/p/locations/us-central1/publishers/google/models/gemini-2.5-pro:generateContent"
EMBED = "/v1beta/models/gemini-embedding-001:embedContent"


def answer(*parts, reason="STOP", **extra):
    return {"candidates": [{"content": {"role": "model", "parts": list(parts)}, "finishReason": reason, "index": 0}], **extra}


ANSWER = answer({"text": "Hi"}, usageMetadata={"promptTokenCount": 3})
OPENAI_STREAM = sse([(None, json.dumps({"id": "c", "model": "m", "choices": [{"delta": {"content": "x"}}]})), (None, "[DONE]")])

# --- recognition ------------------------------------------------------------

# (host, path, response, expected provider or None, expected operation)
RECOGNITION = [
    (GL, GEN, b"{}", "gcp.gemini", "generate_content"),
    (GL, GEN, b"not json", "gcp.gemini", "generate_content"),
    (VX, VERTEX, j(ANSWER), "gcp.vertex_ai", "generate_content"),
    ("aiplatform.googleapis.com", "/v1/publishers/google/models/g:streamGenerateContent?alt=sse", b"", "gcp.vertex_ai", "generate_content"),
    # Gateways: the response shape tells, the path tells which of the two.
    ("gateway.local", GEN, j({"candidates": []}), "gcp.gemini", "generate_content"),
    ("gateway.local", GEN, j({"usage_metadata": {}}), "gcp.gemini", "generate_content"),
    ("gateway.local", VERTEX, j({"usageMetadata": {}}), "gcp.vertex_ai", "generate_content"),
    ("gateway.local", STREAM, j([ANSWER, ANSWER]), "gcp.gemini", "generate_content"),
    ("gateway.local", STREAM + "?alt=sse", sse([(None, "[DONE]"), (None, json.dumps(ANSWER))]), "gcp.gemini", "generate_content"),
    ("gateway.local", EMBED, j({"embedding": {"values": [0.5]}}), "gcp.gemini", "embeddings"),
    ("gateway.local", "/v1beta/models/e:batchEmbedContents", j({"embeddings": []}), "gcp.gemini", "embeddings"),
    # A host naming another provider is a gateway too.
    ("api.openai.com", GEN, j(ANSWER), "gcp.gemini", "generate_content"),
    # Nothing Gemini-shaped: the exchange goes the common way, as before.
    ("gateway.local", GEN, b"{}", None, None),
    ("gateway.local", GEN, j({"choices": []}), None, None),
    ("gateway.local", GEN, j([1, 2]), None, None),
    ("gateway.local", EMBED, j({"candidates_x": 1}), None, None),
    ("api.openai.com", STREAM, OPENAI_STREAM, "openai", "chat"),
    ("gateway.local", STREAM, sse([(None, json.dumps({"choices": []}))]), "openai", "chat"),
    # Gemini's OpenAI-compatible endpoint stays OpenAI chat, told by the body.
    (GL, "/v1beta/openai/chat/completions", j({"choices": [], "model": "gemini-2.5-flash"}), "openai", "chat"),
    (GL, "/v1beta/openai/chat/completions", b"{}", None, None),
    # The method suffixes are case-sensitive and need their colon.
    (GL, "/v1beta/models/gemini:generatecontent", j(ANSWER), None, None),
    (GL, "/v1beta/models/gemini/generateContent", j(ANSWER), None, None),
]


@pytest.mark.parametrize("host,path,resp,provider,operation", RECOGNITION)
def test_recognition(parse, host, path, resp, provider, operation):
    check_dispatch(parse, host, path, resp, provider, operation)


@pytest.mark.parametrize(
    "path,model",
    [
        (GEN, "gemini-2.5-flash"),
        ("/v1/projects/p/locations/l/publishers/google/models/gemini-2.0-flash-001:streamGenerateContent?alt=sse", "gemini-2.0-flash-001"),
        ("/v1beta/tunedModels/my-tuned-7:generateContent", "my-tuned-7"),
        ("/v1/projects/p/locations/l/endpoints/1234:generateContent", "1234"),
        ("/v1beta/models/:generateContent", None),
        (":generateContent", None),
    ],
)
def test_request_model_from_path(parse, path, model):
    r = parse(GL, path, b"not json", b"")
    assert r.request_model == model
    assert r.stream is (True if "stream" in path else None)


# --- request ------------------------------------------------------------------

CAMEL_REQUEST = {
    "contents": [
        {"role": "user", "parts": [{"text": "Look"}, {"inlineData": {"mimeType": "image/png", "data": "iVBORw0"}}]},
        {"role": "model", "parts": [{"functionCall": {"id": "c1", "name": "weather", "args": {"unit": "c", "city": "Oslo"}}}]},
        {"parts": [{"functionResponse": {"id": "c1", "name": "weather", "response": {"temp": 12}}}]},
    ],
    "systemInstruction": {"role": "user", "parts": [{"text": "Be brief"}, {"inlineData": {"mimeType": "text/plain", "data": "eA=="}}, {"text": ""}]},
    "generationConfig": {
        "temperature": 0.5, "topP": 0.9, "topK": 40, "maxOutputTokens": 100, "candidateCount": 2,
        "stopSequences": ["END"], "seed": 7, "frequencyPenalty": 0.1, "presencePenalty": 0.2,
        "thinkingConfig": {"includeThoughts": True},
    },
}  # fmt: skip

SNAKE_REQUEST = {
    "contents": [
        {"role": "user", "parts": [{"text": "Look"}, {"inline_data": {"mime_type": "image/png", "data": "iVBORw0"}}]},
        {"role": "model", "parts": [{"function_call": {"id": "c1", "name": "weather", "args": {"unit": "c", "city": "Oslo"}}}]},
        {"parts": [{"function_response": {"id": "c1", "name": "weather", "response": {"temp": 12}}}]},
    ],
    "system_instruction": {"parts": [{"text": "Be brief"}, {"text": ""}]},
    "generation_config": {
        "temperature": 0.5, "top_p": 0.9, "top_k": 40, "max_output_tokens": 100, "candidate_count": 2,
        "stop_sequences": ["END"], "seed": 7, "frequency_penalty": 0.1, "presence_penalty": 0.2,
    },
}  # fmt: skip

REQUEST_INPUT = [
    {"parts": [{"content": "Look", "type": "text"}, {"content": "iVBORw0", "mime_type": "image/png", "modality": "image", "type": "blob"}], "role": "user"},
    {"parts": [{"arguments": {"city": "Oslo", "unit": "c"}, "id": "c1", "name": "weather", "type": "tool_call"}], "role": "assistant"},
    {"parts": [{"id": "c1", "response": {"temp": 12}, "type": "tool_call_response"}], "role": "user"},
]  # fmt: skip


@pytest.mark.parametrize("request_body", [CAMEL_REQUEST, SNAKE_REQUEST], ids=["camel", "snake"])
def test_request_under_either_spelling(parse, request_body):
    r = parse(GL, GEN, j(request_body), b"")
    assert (r.temperature, r.top_p, r.top_k, r.max_tokens, r.choice_count) == (0.5, 0.9, 40.0, 100, 2)
    assert type(r.top_k) is float
    assert (r.stop_sequences, r.seed, r.frequency_penalty, r.presence_penalty) == (["END"], 7, 0.1, 0.2)
    assert r.input_messages == canonical(REQUEST_INPUT)
    # Only the text parts of the system instruction count, an empty one too.
    assert r.system_instructions == canonical([{"content": "Be brief", "type": "text"}, {"content": "", "type": "text"}])
    assert r.input_messages_has_unmapped is False


def test_camel_case_wins_over_snake_case(parse):
    body = {
        "generation_config": {"temperature": 0.1, "top_k": "not a number"},
        "generationConfig": {"temperature": 0.7, "topK": 3, "top_k": 9},
        "contents": [{"parts": [{"inline_data": {"data": "bad"}, "inlineData": {"mime_type": "x/y", "mimeType": "audio/wav", "data": "UklG"}}]}],
    }
    r = parse(GL, GEN, j(body), b"")
    assert (r.temperature, r.top_k) == (0.7, 3.0)
    assert json.loads(r.input_messages)[0]["parts"] == [{"content": "UklG", "mime_type": "audio/wav", "modality": "audio", "type": "blob"}]


# (part, expected part or None for no part, sets the unmapped flag)
REQUEST_PARTS = [
    ({"text": ""}, {"content": "", "type": "text"}, False),
    ({"text": "why", "thought": True, "thoughtSignature": "c2ln"}, {"content": "why", "type": "reasoning"}, False),
    ({"text": "plain", "thought": False}, {"content": "plain", "type": "text"}, False),
    ({"inlineData": {"data": "JVBER"}}, {"content": "JVBER", "modality": "document", "type": "blob"}, False),
    ({"fileData": {"mimeType": "video/mp4", "fileUri": "gs://b/v.mp4"}, "videoMetadata": {"fps": 1}}, {"modality": "video", "type": "uri", "uri": "gs://b/v.mp4"}, False),
    ({"file_data": {"file_uri": "https://example.com/d.pdf"}}, {"modality": "document", "type": "uri", "uri": "https://example.com/d.pdf"}, False),
    ({"functionCall": {"name": "now"}}, {"arguments": None, "name": "now", "type": "tool_call"}, False),
    ({"functionResponse": {"name": "now"}}, {"response": None, "type": "tool_call_response"}, False),
    (
        {"executableCode": {"language": "PYTHON", "code": "print(1)"}},
        {"name": "code_execution", "server_tool_call": {"code": "print(1)", "language": "PYTHON"}, "type": "server_tool_call"},
        False,
    ),
    (
        {"code_execution_result": {"outcome": "OUTCOME_OK", "output": "1\n"}},
        {"server_tool_call_response": {"outcome": "OUTCOME_OK", "output": "1\n"}, "type": "server_tool_call_response"},
        False,
    ),
    ({"thoughtSignature": "c2ln"}, None, False),
    ({"toolCall": {"id": "t"}, "thoughtSignature": "c2ln"}, {"type": "toolCall"}, True),
    ({"text": 5}, {"type": "text"}, True),
    ({"inlineData": "not an object"}, {"type": "inlineData"}, True),
    ("just a string", {"type": ""}, True),
]


@pytest.mark.parametrize("part,expected,unmapped", REQUEST_PARTS)
def test_request_parts(parse, part, expected, unmapped):
    body = {"contents": [{"role": "user", "parts": [{"text": "a"}, part]}]}
    r = parse(GL, GEN, j(body), b"")
    parts = json.loads(r.input_messages)[0]["parts"]
    assert parts[1:] == ([] if expected is None else [expected])
    assert r.input_messages_has_unmapped is unmapped


def test_request_roles_and_absent_members(parse):
    body = {"contents": [{"role": "model", "parts": [{"text": "a"}]}, {"parts": [{"text": "b"}]}, {"role": "function", "parts": []}, 7, {"role": "user"}]}
    r = parse(GL, GEN, j(body), b"")
    assert [m["role"] for m in json.loads(r.input_messages)] == ["assistant", "user"]
    assert r.system_instructions is None
    # A string system instruction is one text part.
    r = parse(GL, GEN, j({"systemInstruction": "Be kind"}), b"")
    assert (r.system_instructions, r.input_messages) == ('[{"content":"Be kind","type":"text"}]', None)
    # Neither contents nor system instruction: sampling fields only.
    r = parse(GL, GEN, j({"generationConfig": {"seed": 1}}), b"")
    assert (r.seed, r.input_messages, r.system_instructions, r.temperature) == (1, None, None, None)


@pytest.mark.parametrize(
    "request_body",
    [b"not json", b"[]", j({"generationConfig": {"maxOutputTokens": 1.5}}), j({"contents": {"role": "user"}}), j({"generationConfig": {"stopSequences": "END"}})],
)
def test_unreadable_request_leaves_request_fields_alone(parse, request_body):
    r = parse(GL, STREAM, request_body, j(answer({"text": "Hi"}, modelVersion="g-1")))
    assert (r.response_model, r.finish_reasons) == ("g-1", ["STOP"])
    assert (r.max_tokens, r.stop_sequences, r.input_messages) == (None, None, None)
    # The path still names the model and the stream.
    assert (r.request_model, r.stream) == ("gemini-2.5-flash", True)


# --- response -------------------------------------------------------------------

FULL_RESPONSE = {
    "candidates": [
        {"index": 1, "content": {"role": "model", "parts": [{"text": "cut sh"}]}, "finishReason": "MAX_TOKENS"},
        {
            "index": 0,
            "content": {
                "role": "model",
                "parts": [
                    {"text": "Planning", "thought": True},
                    {"text": ""},
                    {"text": "Let me check."},
                    {"functionCall": {"name": "weather", "args": {"city": "Oslo"}}, "thoughtSignature": "c2ln"},
                ],
            },
            "finishReason": "STOP",
            "safetyRatings": [{"category": "HARM_CATEGORY_HARASSMENT", "probability": "NEGLIGIBLE"}],
        },
    ],
    "usageMetadata": {
        "promptTokenCount": 30, "candidatesTokenCount": 12, "cachedContentTokenCount": 8,
        "thoughtsTokenCount": 5, "totalTokenCount": 55,
    },
    "modelVersion": "gemini-2.5-flash-001",
    "responseId": "resp-1",
}  # fmt: skip


def test_response_candidates_in_index_order(parse):
    r = parse(GL, GEN, b"", j(FULL_RESPONSE))
    assert (r.response_id, r.response_model) == ("resp-1", "gemini-2.5-flash-001")
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.reasoning_output_tokens) == (30, 12, 8, 5)
    assert r.cache_creation_input_tokens is None
    assert r.finish_reasons == ["STOP", "MAX_TOKENS"]
    assert r.output_messages == canonical(
        [
            {
                # STOP after a function call is a tool call.
                "finish_reason": "tool_call",
                "parts": [
                    {"content": "Planning", "type": "reasoning"},
                    {"content": "Let me check.", "type": "text"},
                    {"arguments": {"city": "Oslo"}, "name": "weather", "type": "tool_call"},
                ],
                "role": "assistant",
            },
            {"finish_reason": "length", "parts": [{"content": "cut sh", "type": "text"}], "role": "assistant"},
        ]
    )
    assert r.output_messages_has_unmapped is False


def test_response_under_snake_case(parse):
    body = {
        "candidates": [{"content": {"parts": [{"text": "x"}]}, "finish_reason": 2}],
        "usage_metadata": {"prompt_token_count": 1, "candidates_token_count": 2, "cached_content_token_count": 3, "thoughts_token_count": 4},
        "model_version": "m", "response_id": "i",
    }  # fmt: skip
    r = parse(GL, GEN, b"", j(body))
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.reasoning_output_tokens) == (1, 2, 3, 4)
    assert (r.response_model, r.response_id, r.finish_reasons) == ("m", "i", ["MAX_TOKENS"])


# (finishReason as sent, raw reason, OpenTelemetry reason)
FINISH_REASONS = [
    (1, "STOP", "stop"), (2, "MAX_TOKENS", "length"), (3, "SAFETY", "content_filter"),
    (4, "RECITATION", "content_filter"), (5, "OTHER", "error"), (6, "BLOCKLIST", "content_filter"),
    (7, "PROHIBITED_CONTENT", "content_filter"), (8, "SPII", "content_filter"),
    (9, "MALFORMED_FUNCTION_CALL", "error"), (10, "IMAGE_SAFETY", "content_filter"),
    (0, "0", "error"), (11, "11", "error"), (-1, "-1", "error"),
    ("LANGUAGE", "LANGUAGE", "error"), ("FINISH_REASON_UNSPECIFIED", "FINISH_REASON_UNSPECIFIED", "error"),
    ("stop", "stop", "error"),
]  # fmt: skip


@pytest.mark.parametrize("sent,raw,otel", FINISH_REASONS)
@pytest.mark.parametrize("host,path", [(GL, GEN), (VX, VERTEX)])
def test_finish_reasons(parse, host, path, sent, raw, otel):
    r = parse(host, path, b"", j(answer({"text": "x"}, reason=sent)))
    assert r.finish_reasons == [raw]
    assert json.loads(r.output_messages)[0]["finish_reason"] == otel


def test_finish_reason_of_another_type_is_no_reason(parse):
    r = parse(GL, GEN, b"", j(answer({"text": "x"}, reason=1.5)))
    assert r.finish_reasons is None
    assert r.output_messages == '[{"parts":[{"content":"x","type":"text"}],"role":"assistant"}]'


@pytest.mark.parametrize("block,raw", [("SAFETY", "SAFETY"), ("PROHIBITED_CONTENT", "PROHIBITED_CONTENT"), (2, "OTHER"), (3, "BLOCKLIST"), (9, "9")])
def test_blocked_prompt(parse, block, raw):
    body = {"promptFeedback": {"blockReason": block, "safetyRatings": []}, "usageMetadata": {"promptTokenCount": 7, "totalTokenCount": 7}}
    r = parse(GL, GEN, j({"contents": [{"parts": [{"text": "bad"}]}]}), j(body))
    assert (r.finish_reasons, r.output_messages, r.input_tokens) == ([raw], None, 7)
    assert r.input_messages is not None


def test_response_part_mapping(parse):
    parts = [
        {"text": ""},
        {"thoughtSignature": "c2ln"},
        {"inlineData": {"mimeType": "image/png", "data": "iVBO"}},
        {"executableCode": {"language": "PYTHON", "code": "1+1"}},
        {"codeExecutionResult": {"outcome": "OUTCOME_OK", "output": "2"}},
        {"unknownKind": {}},
    ]
    r = parse(GL, GEN, b"", j(answer(*parts)))
    assert [p["type"] for p in json.loads(r.output_messages)[0]["parts"]] == [
        "blob", "server_tool_call", "server_tool_call_response", "unknownKind",
    ]  # fmt: skip
    assert r.output_messages_has_unmapped is True
    assert r.input_messages_has_unmapped is False


@pytest.mark.parametrize(
    "response",
    [b"not json", j({"candidates": None}), j({"candidates": [{"index": "0"}]}), j({"responseId": 5}), j({"candidates": [], "candidates": []})],
)
def test_unreadable_response_leaves_response_fields_alone(parse, response):
    r = parse(GL, GEN, j({"contents": [{"parts": [{"text": "q"}]}]}), response)
    assert (r.response_id, r.finish_reasons, r.output_messages, r.input_tokens) == (None, None, None, None)
    assert r.input_messages == '[{"parts":[{"content":"q","type":"text"}],"role":"user"}]'
    assert r.decoded_response == response


def test_unreadable_usage_leaves_tokens_alone(parse):
    r = parse(GL, GEN, b"", j(answer({"text": "x"}, usageMetadata={"promptTokenCount": "7"})))
    assert (r.input_tokens, r.finish_reasons) == (None, ["STOP"])


# --- streams --------------------------------------------------------------------

STREAM_CHUNKS = [
    {"candidates": [{"content": {"role": "model", "parts": [{"text": "Thinking about ", "thought": True}]}, "index": 0}], "modelVersion": "g-1", "responseId": "r-1"},
    {"candidates": [{"content": {"role": "model", "parts": [{"text": "Oslo.", "thought": True}]}, "index": 0}], "modelVersion": "g-1", "responseId": "r-1"},
    {"candidates": [{"content": {"role": "model", "parts": [{"text": 'It is "cold", [12] degrees {C}\\'}]}, "index": 0}], "usageMetadata": {"promptTokenCount": 4}},
    {"candidates": [{"content": {"role": "model", "parts": [{"functionCall": {"name": "a", "args": {"x": [1, "]"]}}}]}, "index": 0},
                    {"content": {"role": "model", "parts": [{"text": "Second"}]}, "index": 1}]},
    {"candidates": [{"content": {"role": "model", "parts": [{"text": " and more"}, {"functionCall": {"name": "b"}}]}, "index": 0}]},
    {"candidates": [{"content": {"role": "model", "parts": [{"text": " answer", "thoughtSignature": "c2ln"}]}, "finishReason": 2, "index": 1}]},
    {"candidates": [{"content": {"role": "model", "parts": [{"text": ""}]}, "finishReason": "STOP", "index": 0}],
     "usageMetadata": {"promptTokenCount": 4, "candidatesTokenCount": 9, "thoughtsTokenCount": 3, "totalTokenCount": 16},
     "modelVersion": "g-2", "responseId": "r-1"},
]  # fmt: skip

MERGED = {
    "candidates": [
        {
            "content": {
                "parts": [
                    {"text": "Thinking about Oslo.", "thought": True},
                    {"text": 'It is "cold", [12] degrees {C}\\ and more'},
                    {"functionCall": {"args": {"x": [1, "]"]}, "name": "a"}},
                    {"functionCall": {"name": "b"}},
                ],
                "role": "model",
            },
            "finishReason": "STOP",
            "index": 0,
        },
        {"content": {"parts": [{"text": "Second answer"}], "role": "model"}, "finishReason": "MAX_TOKENS", "index": 1},
    ],
    "modelVersion": "g-2",
    "responseId": "r-1",
    "usageMetadata": {"candidatesTokenCount": 9, "promptTokenCount": 4, "thoughtsTokenCount": 3, "totalTokenCount": 16},
}


def sse_form(chunks):
    return sse([(None, json.dumps(c)) for c in chunks])


def array_form(chunks):
    # As the API sends it without alt=sse: one array, an element per line.
    return ("[" + "\r\n,".join(json.dumps(c, indent=1) for c in chunks) + "]").encode()


@pytest.mark.parametrize("form", [sse_form, array_form], ids=["sse", "array"])
@pytest.mark.parametrize("host", [GL, "gateway.local"])
def test_stream_forms_merge_alike(parse, form, host):
    r = parse(host, STREAM, j({"contents": [{"parts": [{"text": "Weather?"}]}]}), form(STREAM_CHUNKS))
    assert (r.provider, r.operation, r.reassembled_from_stream, r.stream) == ("gcp.gemini", "generate_content", True, True)
    assert r.decoded_response.decode() == canonical(MERGED)
    assert (r.response_id, r.response_model, r.input_tokens, r.output_tokens, r.reasoning_output_tokens) == ("r-1", "g-2", 4, 9, 3)
    assert r.finish_reasons == ["STOP", "MAX_TOKENS"]
    out = json.loads(r.output_messages)
    assert [m["finish_reason"] for m in out] == ["tool_call", "length"]
    assert [p["type"] for p in out[0]["parts"]] == ["reasoning", "text", "tool_call", "tool_call"]


def test_stream_skips_what_is_not_a_partial_response(parse):
    body = sse([(None, "[DONE]"), (None, json.dumps(STREAM_CHUNKS[2])), (None, '{"responseId": 5}'), (None, "{cut")])
    r = parse(GL, STREAM, b"", body)
    assert json.loads(r.output_messages)[0]["parts"] == [{"content": 'It is "cold", [12] degrees {C}\\', "type": "text"}]
    assert (r.input_tokens, r.finish_reasons, r.response_id) == (4, None, None)


@pytest.mark.parametrize("body", [b"[]", b"  [ ", b"data: [DONE]\n\n"])
def test_stream_with_no_partial_response(parse, body):
    r = parse(GL, STREAM, b"", body)
    assert r.decoded_response == b'{"candidates":[]}'
    assert (r.reassembled_from_stream, r.output_messages, r.finish_reasons) == (True, None, None)


def test_array_stream_cut_at_every_byte_keeps_complete_elements(parse):
    body = array_form(STREAM_CHUNKS)
    # Where each element ends: the result of a cut is that of the elements before it.
    ends, at = [], 0
    for chunk in STREAM_CHUNKS:
        at = body.index(json.dumps(chunk, indent=1).encode(), at) + len(json.dumps(chunk, indent=1))
        ends.append(at)
    expected = [parse(GL, STREAM, b"", array_form(STREAM_CHUNKS[:k])).decoded_response for k in range(len(STREAM_CHUNKS) + 1)]
    for cut in range(len(body) + 1):
        complete = sum(1 for end in ends if end <= cut)
        r = parse(GL, STREAM, b"", body[:cut])
        if r.reassembled_from_stream:
            assert r.decoded_response == expected[complete], cut
        else:
            assert cut == 0  # an empty body is no stream at all


def test_sse_stream_cut_mid_event_keeps_earlier_events(parse):
    body = sse_form(STREAM_CHUNKS)
    last = body.rindex(b"data: ")
    r = parse(GL, STREAM, b"", body[: last + 20])
    assert r.finish_reasons == ["MAX_TOKENS"]  # candidate 0's STOP was in the cut event
    assert r.response_model == "g-1"


# --- embeddings -------------------------------------------------------------------


@pytest.mark.parametrize("path", [EMBED, "/v1beta/models/gemini-embedding-001:batchEmbedContents"])
def test_embeddings(parse, path):
    request = j({"content": {"parts": [{"text": "hi"}]}, "generationConfig": {"temperature": 1}})
    body = j({"embeddings": [{"values": [0.5]}], "usageMetadata": {"promptTokenCount": 2, "candidatesTokenCount": 9}})
    r = parse(GL, path, request, body)
    assert (r.provider, r.operation, r.request_model, r.input_tokens) == ("gcp.gemini", "embeddings", "gemini-embedding-001", 2)
    for name in ("output_tokens", "response_id", "temperature", "input_messages", "output_messages", "finish_reasons", "stream"):
        assert getattr(r, name) is None, name
    bare = parse(VX, "/v1/projects/p/locations/l/publishers/google/models/text-embedding-005:embedContent", b"", j({"embedding": {"values": []}}))
    assert (bare.provider, bare.request_model, bare.input_tokens) == ("gcp.vertex_ai", "text-embedding-005", None)
