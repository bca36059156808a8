"""LLM semantics on bodies exchanged with the official OpenAI and Anthropic clients.

Requests are the exact bytes each client sent to a local server; responses are
built from the clients' own pydantic types and accepted by the clients before
they are parsed.
"""

import json

import anthropic
import pytest
from anthropic.types import Message
from openai.types import CreateEmbeddingResponse
from openai.types.chat import ChatCompletion, ChatCompletionChunk

from llm_peer import canonical, encode, sse

OPENAI_HOST = "api.openai.com"
ANTHROPIC_HOST = "api.anthropic.com"


@pytest.fixture(scope="module")
def an(server):
    return anthropic.Anthropic(base_url=server.base_url, api_key="test", max_retries=0)


def parse(native, host, server, response_bytes, limits=None):
    path, request = server.last_request()
    return native.protocol.parse_llm_semantics(host, path, request, response_bytes, limits)


# --- OpenAI chat -----------------------------------------------------------

CHAT_MESSAGES = [
    {"role": "system", "content": "Be brief"},
    {"role": "developer", "content": [{"type": "text", "text": "array content is ignored"}]},
    {
        "role": "user",
        "content": [
            {"type": "text", "text": "What is in these?"},
            {"type": "image_url", "image_url": {"url": "https://example.com/cat.png", "detail": "low"}},
            {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0"}},
            {"type": "input_audio", "input_audio": {"data": "UklGRg==", "format": "wav"}},
            {"type": "file", "file": {"file_id": "file-abc"}},
        ],
    },
    {
        "role": "assistant",
        "content": None,
        "tool_calls": [
            {
                "id": "call_1",
                "type": "function",
                "function": {"name": "weather", "arguments": '{"unit":"c","city":"Oslo"}'},
            }
        ],
    },
    {"role": "tool", "tool_call_id": "call_1", "content": "12 degrees"},
    {"role": "user", "content": [{"type": "refusal", "refusal": "x"}]},
]

CHAT_INPUT = [
    {
        "parts": [
            {"content": "What is in these?", "type": "text"},
            {"modality": "image", "type": "uri", "uri": "https://example.com/cat.png"},
            {"content": "iVBORw0", "mime_type": "image/png", "modality": "image", "type": "blob"},
            {"content": "UklGRg==", "mime_type": "audio/wav", "modality": "audio", "type": "blob"},
            {"file_id": "file-abc", "modality": "document", "type": "file"},
        ],
        "role": "user",
    },
    {
        "parts": [
            {
                "arguments": {"city": "Oslo", "unit": "c"},
                "id": "call_1",
                "name": "weather",
                "type": "tool_call",
            }
        ],
        "role": "assistant",
    },
    {"parts": [{"id": "call_1", "response": "12 degrees", "type": "tool_call_response"}], "role": "tool"},
    {"parts": [{"type": "refusal"}], "role": "user"},
]

CHAT_RESPONSE = ChatCompletion.model_validate(
    {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 1700000000,
        "model": "gpt-4o-2024-08-06",
        "choices": [
            {
                "index": 0,
                "finish_reason": "tool_calls",
                "message": {
                    "role": "assistant",
                    "content": "",
                    "tool_calls": [
                        {
                            "id": "call_9",
                            "type": "function",
                            "function": {"name": "search", "arguments": '{"q": "Oslo", "n": 1}'},
                        }
                    ],
                },
            },
            {
                "index": 1,
                "finish_reason": "stop",
                "message": {
                    "role": "assistant",
                    "content": "Hi",
                    "refusal": "no",
                    "audio": {"id": "audio_1", "data": "AAA=", "expires_at": 1, "transcript": "Hi"},
                },
            },
        ],
        "usage": {
            "prompt_tokens": 30,
            "completion_tokens": 12,
            "total_tokens": 42,
            "prompt_tokens_details": {"cached_tokens": 8, "audio_tokens": 0},
            "completion_tokens_details": {"reasoning_tokens": 5, "audio_tokens": 0},
        },
    }
)

CHAT_OUTPUT = [
    {
        "finish_reason": "tool_call",
        "parts": [{"arguments": {"n": 1, "q": "Oslo"}, "id": "call_9", "name": "search", "type": "tool_call"}],
        "role": "assistant",
    },
    {
        "finish_reason": "stop",
        "parts": [
            {"content": "Hi", "type": "text"},
            {"content": "no", "type": "text"},
            {"content": "AAA=", "modality": "audio", "type": "blob"},
        ],
        "role": "assistant",
    },
]


@pytest.mark.parametrize("encoding", [None, "gzip", "deflate"])
@pytest.mark.parametrize("host", [OPENAI_HOST, "127.0.0.1:8080"])
def test_openai_chat_with_every_message_kind(native, server, oa, encoding, host):
    body = encode(CHAT_RESPONSE.model_dump_json().encode(), encoding)
    server.answer(body, encoding=encoding)
    reply = oa.chat.completions.create(
        model="gpt-4o",
        messages=CHAT_MESSAGES,
        temperature=0.5,
        top_p=0.9,
        max_completion_tokens=50,
        frequency_penalty=0.1,
        presence_penalty=0.2,
        seed=7,
        n=2,
        stop=["END"],
    )
    assert reply.choices[1].message.content == "Hi"

    r = parse(native, host, server, body)
    assert (r.provider, r.operation, r.output_type) == ("openai", "chat", "text")
    assert r.decoded_response == CHAT_RESPONSE.model_dump_json().encode()
    assert r.reassembled_from_stream is False
    assert (r.request_model, r.response_model, r.response_id) == (
        "gpt-4o",
        "gpt-4o-2024-08-06",
        "chatcmpl-1",
    )
    assert (r.input_tokens, r.output_tokens) == (30, 12)
    assert (r.cache_read_input_tokens, r.reasoning_output_tokens) == (8, 5)
    assert r.cache_creation_input_tokens is None
    assert (r.temperature, r.top_p, r.frequency_penalty, r.presence_penalty) == (0.5, 0.9, 0.1, 0.2)
    assert (r.max_tokens, r.seed, r.choice_count, r.stream, r.top_k) == (50, 7, 2, None, None)
    assert r.stop_sequences == ["END"]
    assert r.finish_reasons == ["tool_calls", "stop"]
    assert r.output_messages == canonical(CHAT_OUTPUT)
    assert r.input_messages == canonical(CHAT_INPUT)
    assert r.system_instructions == '[{"content":"Be brief","type":"text"}]'
    assert r.input_messages_has_unmapped is True  # the "refusal" item
    assert r.tool_args_unparsed is False
    assert r.output_messages_has_unmapped is False


def chunk(delta=None, finish_reason=None, usage=None, choices=True):
    raw = {
        "id": "chatcmpl-s",
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "model": "gpt-4o-s",
        "choices": [{"index": 0, "delta": delta or {}, "finish_reason": finish_reason}] if choices else [],
    }
    if usage is not None:
        raw["usage"] = usage
    return ChatCompletionChunk.model_validate(raw).model_dump_json()


STREAM_USAGE = {
    "prompt_tokens": 9,
    "completion_tokens": 4,
    "total_tokens": 13,
    "prompt_tokens_details": {"cached_tokens": 0},
    "completion_tokens_details": {"reasoning_tokens": 2},
}

CHAT_STREAM = [
    chunk({"role": "assistant", "content": ""}),
    chunk({"content": "Hel"}),
    chunk({"content": "lo"}),
    # Fragments of two tool calls arrive interleaved, index 1 first.
    chunk({"tool_calls": [{"index": 1, "id": "call_b", "type": "function", "function": {"name": "b", "arguments": ""}}]}),
    chunk({"tool_calls": [{"index": 0, "id": "call_a", "type": "function", "function": {"name": "a", "arguments": '{"x":'}}]}),
    chunk({"tool_calls": [{"index": 0, "function": {"arguments": " 1}"}}, {"index": 1, "function": {"arguments": "{bad"}}]}),
    chunk({"refusal": "I can't"}),
    chunk({}, finish_reason="tool_calls"),
    chunk(choices=False, usage=STREAM_USAGE),
]


@pytest.mark.parametrize("encoding", [None, "gzip"])
@pytest.mark.parametrize("host", [OPENAI_HOST, "localhost"])
def test_openai_streamed_chat(native, server, oa, encoding, host):
    text = sse([(None, c) for c in CHAT_STREAM] + [(None, "[DONE]")])
    body = encode(text, encoding)
    server.answer(body, content_type="text/event-stream", encoding=encoding)
    seen = list(
        oa.chat.completions.create(
            model="gpt-4o",
            messages=[{"role": "user", "content": "Hi"}],
            stream=True,
            stream_options={"include_usage": True},
        )
    )
    assert seen[-1].usage.prompt_tokens == 9

    r = parse(native, host, server, body)
    assert (r.provider, r.operation, r.reassembled_from_stream) == ("openai", "chat", True)
    usage = json.loads(ChatCompletionChunk.model_validate_json(CHAT_STREAM[-1]).usage.model_dump_json())
    assert r.decoded_response.decode() == canonical(
        {
            "choices": [
                {
                    "finish_reason": "tool_calls",
                    "message": {
                        "content": "Hello",
                        "refusal": "I can't",
                        "role": "assistant",
                        "tool_calls": [
                            {"function": {"arguments": '{"x": 1}', "name": "a"}, "id": "call_a", "type": "function"},
                            {"function": {"arguments": "{bad", "name": "b"}, "id": "call_b", "type": "function"},
                        ],
                    },
                }
            ],
            "id": "chatcmpl-s",
            "model": "gpt-4o-s",
            "usage": usage,
        }
    )
    assert (r.response_id, r.response_model, r.request_model, r.stream) == (
        "chatcmpl-s",
        "gpt-4o-s",
        "gpt-4o",
        True,
    )
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.reasoning_output_tokens) == (9, 4, 0, 2)
    assert r.finish_reasons == ["tool_calls"]
    assert r.tool_args_unparsed is True
    assert r.output_messages == canonical(
        [
            {
                "finish_reason": "tool_call",
                "parts": [
                    {"content": "Hello", "type": "text"},
                    {"content": "I can't", "type": "text"},
                    {"arguments": {"x": 1}, "id": "call_a", "name": "a", "type": "tool_call"},
                    {"arguments": "{bad", "id": "call_b", "name": "b", "type": "tool_call"},
                ],
                "role": "assistant",
            }
        ]
    )
    assert r.input_messages == '[{"parts":[{"content":"Hi","type":"text"}],"role":"user"}]'


def multi_chunk(index, delta=None, finish_reason=None, **top):
    raw = {
        "id": top.get("id", "chatcmpl-n"),
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "model": top.get("model", "gpt-4o-n"),
        "choices": [{"index": index, "delta": delta or {}, "finish_reason": finish_reason}],
    }
    return ChatCompletionChunk.model_validate(raw).model_dump_json()


# n = 2 as the provider streams it: every chunk carries one choice, and the
# two choices alternate.
TWO_CHOICE_STREAM = [
    multi_chunk(0, {"role": "assistant", "content": ""}),
    multi_chunk(1, {"role": "assistant", "content": ""}),
    multi_chunk(0, {"content": "I'm"}),
    multi_chunk(1, {"content": "I'm"}),
    multi_chunk(0, {"content": " unable"}),
    multi_chunk(1, {"content": " sorry"}),
    multi_chunk(1, {"refusal": "No."}),
    multi_chunk(0, {}, "length"),
    multi_chunk(1, {}, "content_filter"),
]


def test_openai_streamed_two_choices(native, server, oa):
    server.answer(sse([(None, c) for c in TWO_CHOICE_STREAM] + [(None, "[DONE]")]), content_type="text/event-stream")
    seen = list(oa.chat.completions.create(model="gpt-4o", messages=[{"role": "user", "content": "Hi"}], n=2, stream=True))
    texts = {0: "", 1: ""}
    for c in seen:
        texts[c.choices[0].index] += c.choices[0].delta.content or ""
    assert texts == {0: "I'm unable", 1: "I'm sorry"}

    _, request = server.last_request()
    r = native.protocol.parse_llm_semantics(OPENAI_HOST, "/v1/chat/completions", request, server._answer[0])
    assert (r.choice_count, r.finish_reasons, r.response_id) == (2, ["length", "content_filter"], "chatcmpl-n")
    assert r.output_messages == canonical(
        [
            {"finish_reason": "length", "parts": [{"content": "I'm unable", "type": "text"}], "role": "assistant"},
            {
                "finish_reason": "content_filter",
                "parts": [{"content": "I'm sorry", "type": "text"}, {"content": "No.", "type": "text"}],
                "role": "assistant",
            },
        ]
    )


# An Azure OpenAI stream as recorded: the first chunk carries only the prompt
# filter results, with "" for id and model and no choices; later chunks carry
# content filter results beside the deltas.
AZURE_FILTERS = {"hate": {"filtered": False, "severity": "safe"}, "violence": {"filtered": False, "severity": "safe"}}
AZURE_STREAM = [
    json.dumps({"choices": [], "created": 0, "id": "", "model": "", "object": "",
                "prompt_filter_results": [{"prompt_index": 0, "content_filter_results": AZURE_FILTERS}]}),
    json.dumps({"choices": [{"content_filter_results": {}, "delta": {"content": "", "refusal": None, "role": "assistant"},
                             "finish_reason": None, "index": 0, "logprobs": None}],
                "created": 1733000000, "id": "chatcmpl-az", "model": "gpt-4o-2024-11-20", "object": "chat.completion.chunk",
                "system_fingerprint": "fp_az"}),
    json.dumps({"choices": [{"content_filter_results": AZURE_FILTERS, "delta": {"content": "Hello"}, "finish_reason": None,
                             "index": 0, "logprobs": None}],
                "created": 1733000000, "id": "chatcmpl-az", "model": "gpt-4o-2024-11-20", "object": "chat.completion.chunk"}),
    json.dumps({"choices": [{"content_filter_results": {}, "delta": {}, "finish_reason": "stop", "index": 0, "logprobs": None}],
                "created": 1733000000, "id": "chatcmpl-az", "model": "gpt-4o-2024-11-20", "object": "chat.completion.chunk",
                "usage": None}),
]


def test_azure_stream_keeps_id_and_model(native, server, oa):
    body = sse([(None, c) for c in AZURE_STREAM] + [(None, "[DONE]")])
    server.answer(body, content_type="text/event-stream")
    seen = list(oa.chat.completions.create(model="gpt-4o", messages=[{"role": "user", "content": "Hi"}], stream=True))
    assert seen[0].id == "" and seen[1].id == "chatcmpl-az"

    _, request = server.last_request()
    host = "my-resource.openai.azure.com"
    r = native.protocol.parse_llm_semantics(host, "/openai/deployments/gpt-4o/chat/completions?api-version=2024-10-21", request, body)
    assert (r.response_id, r.response_model, r.request_model) == ("chatcmpl-az", "gpt-4o-2024-11-20", "gpt-4o")
    assert r.output_messages == '[{"finish_reason":"stop","parts":[{"content":"Hello","type":"text"}],"role":"assistant"}]'


@pytest.mark.parametrize("encoding", [None, "gzip"])
def test_openai_embeddings(native, server, oa, encoding):
    response = CreateEmbeddingResponse.model_validate(
        {
            "object": "list",
            "data": [{"object": "embedding", "index": 0, "embedding": [0.5, 0.25]}],
            "model": "text-embedding-3-small",
            "usage": {"prompt_tokens": 2, "total_tokens": 2},
        }
    )
    body = encode(response.model_dump_json().encode(), encoding)
    server.answer(body, encoding=encoding)
    assert oa.embeddings.create(model="text-embedding-3-small", input="hi").data[0].embedding == [0.5, 0.25]

    r = parse(native, OPENAI_HOST, server, body)
    assert (r.provider, r.operation, r.reassembled_from_stream) == ("openai", "embeddings", False)
    assert (r.response_model, r.input_tokens, r.output_tokens, r.request_model) == (
        "text-embedding-3-small",
        2,
        None,
        "text-embedding-3-small",
    )
    assert r.output_messages is None and r.input_messages is None


# --- Anthropic messages ----------------------------------------------------

ANTHROPIC_MESSAGES = [
    {
        "role": "user",
        "content": [
            {"type": "text", "text": "Look"},
            {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0"}},
            {"type": "image", "source": {"type": "url", "url": "https://example.com/a.jpg"}},
            {"type": "document", "source": {"type": "base64", "media_type": "application/pdf", "data": "JVBERi0"}},
            {"type": "document", "source": {"type": "url", "url": "https://example.com/d.pdf"}},
        ],
    },
    {
        "role": "assistant",
        "content": [
            {"type": "text", "text": "Checking."},
            {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"units": "c", "city": "Oslo"}},
        ],
    },
    {
        "role": "user",
        "content": [
            {"type": "tool_result", "tool_use_id": "toolu_1", "content": [{"type": "text", "text": "12C"}]},
            {"type": "text", "text": "Thanks"},
        ],
    },
]

ANTHROPIC_INPUT = [
    {
        "parts": [
            {"content": "Look", "type": "text"},
            {"content": "iVBORw0", "mime_type": "image/png", "modality": "image", "type": "blob"},
            {"modality": "image", "type": "uri", "uri": "https://example.com/a.jpg"},
            {"content": "JVBERi0", "mime_type": "application/pdf", "modality": "document", "type": "blob"},
            {"modality": "document", "type": "uri", "uri": "https://example.com/d.pdf"},
        ],
        "role": "user",
    },
    {
        "parts": [
            {"content": "Checking.", "type": "text"},
            {"arguments": {"city": "Oslo", "units": "c"}, "id": "toolu_1", "name": "get_weather", "type": "tool_call"},
        ],
        "role": "assistant",
    },
    {
        "parts": [
            {"id": "toolu_1", "response": [{"text": "12C", "type": "text"}], "type": "tool_call_response"},
            {"content": "Thanks", "type": "text"},
        ],
        "role": "user",
    },
]

SEARCH_RESULTS = [
    {
        "type": "web_search_result",
        "url": "https://example.com/oslo",
        "title": "Oslo",
        "encrypted_content": "EqQ",
        "page_age": None,
    }
]

ANTHROPIC_RESPONSE = Message.model_validate(
    {
        "id": "msg_1",
        "type": "message",
        "role": "assistant",
        "model": "claude-sonnet-4-5",
        "content": [
            {"type": "thinking", "thinking": "The user wants weather.", "signature": "sig"},
            {"type": "redacted_thinking", "data": "opaque"},
            {"type": "text", "text": "Let me search."},
            {"type": "server_tool_use", "id": "srvtoolu_1", "name": "web_search", "input": {"query": "oslo weather"}},
            {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_1", "content": SEARCH_RESULTS},
            {"type": "tool_use", "id": "toolu_2", "name": "get_weather", "input": {"city": "Oslo"}},
        ],
        "stop_reason": "tool_use",
        "stop_sequence": None,
        "usage": {
            "input_tokens": 100,
            "output_tokens": 50,
            "cache_read_input_tokens": 20,
            "cache_creation_input_tokens": 10,
        },
    }
)


def dumped(model):
    return json.loads(model.model_dump_json())


@pytest.mark.parametrize("encoding", [None, "gzip"])
@pytest.mark.parametrize("host", [ANTHROPIC_HOST, "10.0.0.1"])
def test_anthropic_messages(native, server, an, encoding, host):
    body = encode(ANTHROPIC_RESPONSE.model_dump_json().encode(), encoding)
    server.answer(body, encoding=encoding)
    reply = an.messages.create(
        model="claude-sonnet-4-5",
        max_tokens=1024,
        system=[
            {"type": "text", "text": "You are terse."},
            {"type": "text", "text": "Cite sources.", "cache_control": {"type": "ephemeral"}},
        ],
        messages=ANTHROPIC_MESSAGES,
        # This client release no longer takes sampling parameters as
        # arguments; older agents still send them, so they go in the body.
        extra_body={"temperature": 0.3, "top_k": 40, "top_p": 0.8},
        stop_sequences=["###"],
        tools=[{"type": "web_search_20250305", "name": "web_search", "max_uses": 1}],
    )
    assert reply.stop_reason == "tool_use"

    r = parse(native, host, server, body)
    assert (r.provider, r.operation, r.reassembled_from_stream) == ("anthropic", "chat", False)
    assert (r.request_model, r.response_model, r.response_id) == ("claude-sonnet-4-5", "claude-sonnet-4-5", "msg_1")
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.cache_creation_input_tokens) == (
        100,
        50,
        20,
        10,
    )
    assert (r.temperature, r.top_k, r.top_p, r.max_tokens, r.stop_sequences) == (0.3, 40.0, 0.8, 1024, ["###"])
    assert type(r.top_k) is float
    assert (r.frequency_penalty, r.seed, r.choice_count, r.stream) == (None, None, None, None)
    assert r.finish_reasons == ["tool_use"]
    assert r.system_instructions == canonical(
        [{"content": "You are terse.", "type": "text"}, {"content": "Cite sources.", "type": "text"}]
    )
    assert r.input_messages == canonical(ANTHROPIC_INPUT)
    assert r.input_messages_has_unmapped is False
    search_results = dumped(ANTHROPIC_RESPONSE.content[4])["content"]
    assert r.output_messages == canonical(
        [
            {
                "finish_reason": "tool_call",
                "parts": [
                    {"content": "The user wants weather.", "type": "reasoning"},
                    {"type": "reasoning"},
                    {"content": "Let me search.", "type": "text"},
                    {"id": "srvtoolu_1", "name": "web_search", "server_tool_call": {"query": "oslo weather"}, "type": "server_tool_call"},
                    {"id": "srvtoolu_1", "server_tool_call_response": search_results, "type": "server_tool_call_response"},
                    {"arguments": {"city": "Oslo"}, "id": "toolu_2", "name": "get_weather", "type": "tool_call"},
                ],
                "role": "assistant",
            }
        ]
    )
    assert r.output_messages_has_unmapped is False


def anthropic_stream_events():
    import anthropic.types as t

    start = t.RawMessageStartEvent.model_validate(
        {
            "type": "message_start",
            "message": {
                "id": "msg_s",
                "type": "message",
                "role": "assistant",
                "model": "claude-s",
                "content": [],
                "stop_reason": None,
                "stop_sequence": None,
                "usage": {"input_tokens": 10, "output_tokens": 1, "cache_read_input_tokens": 4},
            },
        }
    )
    raw = [
        start,
        {"type": "content_block_start", "index": 0, "content_block": {"type": "thinking", "thinking": "", "signature": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": "Let me"}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": " think"}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "signature_delta", "signature": "sig"}},
        {"type": "content_block_stop", "index": 0},
        {"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": "Hel"}},
        {"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": "lo"}},
        {"type": "content_block_stop", "index": 1},
        {"type": "content_block_start", "index": 2, "content_block": {"type": "server_tool_use", "id": "srvtoolu_s", "name": "web_search", "input": {}}},
        {"type": "content_block_delta", "index": 2, "delta": {"type": "input_json_delta", "partial_json": '{"query":'}},
        {"type": "content_block_delta", "index": 2, "delta": {"type": "input_json_delta", "partial_json": ' "oslo"}'}},
        {"type": "content_block_stop", "index": 2},
        {"type": "content_block_start", "index": 3, "content_block": {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_s", "content": SEARCH_RESULTS}},
        {"type": "content_block_stop", "index": 3},
        {"type": "content_block_start", "index": 4, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 4, "delta": {"type": "text_delta", "text": " world"}},
        {"type": "content_block_stop", "index": 4},
        {"type": "content_block_start", "index": 5, "content_block": {"type": "tool_use", "id": "toolu_s", "name": "calc", "input": {}}},
        {"type": "content_block_delta", "index": 5, "delta": {"type": "input_json_delta", "partial_json": '{"a":'}},
        {"type": "content_block_delta", "index": 5, "delta": {"type": "input_json_delta", "partial_json": "1}"}},
        {"type": "content_block_stop", "index": 5},
        {"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None}, "usage": {"output_tokens": 5}},
        {"type": "message_stop"},
    ]
    models = [e if not isinstance(e, dict) else _stream_event_model(e) for e in raw]
    return [(m.type, m.model_dump_json()) for m in models]


def _stream_event_model(raw):
    import anthropic.types as t

    by_type = {
        "content_block_start": t.RawContentBlockStartEvent,
        "content_block_delta": t.RawContentBlockDeltaEvent,
        "content_block_stop": t.RawContentBlockStopEvent,
        "message_delta": t.RawMessageDeltaEvent,
        "message_stop": t.RawMessageStopEvent,
    }
    return by_type[raw["type"]].model_validate(raw)


@pytest.mark.parametrize("with_names", [True, False])
@pytest.mark.parametrize("host", [ANTHROPIC_HOST, "gateway.internal"])
def test_anthropic_streamed_messages(native, server, an, with_names, host):
    events = anthropic_stream_events()
    server.answer(sse(events), content_type="text/event-stream")
    with an.messages.stream(
        model="claude-s", max_tokens=100, messages=[{"role": "user", "content": "Hi"}]
    ) as stream:
        final = stream.get_final_message()
    assert final.stop_reason == "tool_use"
    # Without event names (as some proxies relay it) the data's "type" decides.
    body = sse([(name if with_names else None, data) for name, data in events])

    r = parse(native, host, server, body)
    assert (r.provider, r.operation, r.reassembled_from_stream) == ("anthropic", "chat", True)
    web_result = dict(dumped(_stream_event_model(json.loads(events[14][1])).content_block))
    assert r.decoded_response.decode() == canonical(
        {
            "content": [
                {"thinking": "Let me think", "type": "thinking"},
                {"text": "Hello world", "type": "text"},
                {"id": "toolu_s", "input": {"a": 1}, "name": "calc", "type": "tool_use"},
                {"id": "srvtoolu_s", "input": {"query": "oslo"}, "name": "web_search", "type": "server_tool_use"},
                {"content": web_result["content"], "tool_use_id": "srvtoolu_s", "type": "web_search_tool_result"},
            ],
            "id": "msg_s",
            "model": "claude-s",
            "stop_reason": "tool_use",
            "usage": {"cache_read_input_tokens": 4, "input_tokens": 10, "output_tokens": 5},
        }
    )
    assert (r.response_id, r.response_model, r.request_model, r.stream) == ("msg_s", "claude-s", "claude-s", True)
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.cache_creation_input_tokens) == (
        10,
        5,
        4,
        None,
    )
    assert r.finish_reasons == ["tool_use"]
    assert json.loads(r.output_messages)[0]["finish_reason"] == "tool_call"
    assert [p["type"] for p in json.loads(r.output_messages)[0]["parts"]] == [
        "reasoning",
        "text",
        "tool_call",
        "server_tool_call",
        "server_tool_call_response",
    ]


# --- Anthropic behind Vertex AI and Bedrock ---------------------------------

VERTEX_MODEL = "claude-sonnet-4@20250514"


def cloud_answer():
    return Message.model_validate(
        {
            "id": "msg_c",
            "type": "message",
            "role": "assistant",
            "model": "claude-sonnet-4-20250514",
            "content": [{"type": "text", "text": "Hi"}],
            "stop_reason": "end_turn",
            "stop_sequence": None,
            "usage": {"input_tokens": 7, "output_tokens": 2},
        }
    ).model_dump_json().encode()


@pytest.mark.parametrize("stream", [False, True])
def test_anthropic_on_vertex(native, server, stream):
    client = anthropic.AnthropicVertex(region="us-east5", project_id="proj", access_token="token",
                                       base_url=server.base_url + "/v1", max_retries=0)
    if stream:
        events = anthropic_stream_events()
        server.answer(sse(events), content_type="text/event-stream")
        with client.messages.stream(model=VERTEX_MODEL, max_tokens=64, messages=[{"role": "user", "content": "Hi"}]) as s:
            assert s.get_final_message().stop_reason == "tool_use"
        body = sse(events)
    else:
        body = cloud_answer()
        server.answer(body)
        assert client.messages.create(model=VERTEX_MODEL, max_tokens=64, messages=[{"role": "user", "content": "Hi"}]).id == "msg_c"
    path, request = server.last_request()
    assert "/publishers/anthropic/models/" in path and b'"model"' not in request
    r = native.protocol.parse_llm_semantics("us-east5-aiplatform.googleapis.com", path, request, body)
    # The platform is the provider of record; the body is read as Anthropic's.
    assert (r.provider, r.operation, r.reassembled_from_stream) == ("gcp.vertex_ai", "chat", stream)
    # Vertex names the model in the path only.
    assert (r.request_model, r.max_tokens) == (VERTEX_MODEL, 64)
    assert r.response_id == ("msg_s" if stream else "msg_c")
    assert r.input_messages == '[{"parts":[{"content":"Hi","type":"text"}],"role":"user"}]'


def test_anthropic_on_bedrock(native, server):
    pytest.importorskip("botocore")
    client = anthropic.AnthropicBedrock(aws_access_key="AKIDEXAMPLE", aws_secret_key="secret", aws_region="us-east-1",
                                        base_url=server.base_url, max_retries=0)
    model = "anthropic.claude-3-5-haiku-20241022-v1:0"
    body = cloud_answer()
    server.answer(body)
    assert client.messages.create(model=model, max_tokens=32, messages=[{"role": "user", "content": "Hi"}]).id == "msg_c"
    path, request = server.last_request()
    r = native.protocol.parse_llm_semantics("bedrock-runtime.us-east-1.amazonaws.com", path, request, body)
    assert (r.provider, r.operation, r.request_model) == ("aws.bedrock", "chat", model)
    assert (r.response_id, r.input_tokens, r.output_tokens, r.finish_reasons) == ("msg_c", 7, 2, ["end_turn"])
    # Other makers' models share the path and are read by their own bodies;
    # a stream whose framing does not hold leaves the response unread.
    host = "bedrock-runtime.us-east-1.amazonaws.com"
    llama = native.protocol.parse_llm_semantics(host, "/model/meta.llama3-8b-instruct-v1%3A0/invoke", b"{}", b'{"generation":"x","stop_reason":"stop"}')
    assert (llama.provider, llama.request_model, llama.finish_reasons) == ("aws.bedrock", "meta.llama3-8b-instruct-v1:0", ["stop"])
    broken = native.protocol.parse_llm_semantics(host, path + "-with-response-stream", request, b"\x00\x00\x01\x0b" + body)
    assert (broken.stream, broken.reassembled_from_stream, broken.finish_reasons, broken.output_messages) == (True, False, None, None)
