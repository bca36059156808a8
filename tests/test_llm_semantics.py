"""parse_llm_semantics: dispatch, decoding, the record class and the extractors' edge cases."""

import gzip
import json
import zlib

import pytest

from llm_peer import canonical, check_dispatch, j, sse

OA = "api.openai.com"
AN = "api.anthropic.com"
CHAT = "/v1/chat/completions"
MSGS = "/v1/messages"
EMB = "/v1/embeddings"


OPENAI_RESPONSE = {"id": "r1", "model": "m", "choices": [{"finish_reason": "stop", "message": {"content": "hi"}}]}
OPENAI_STREAM = sse([(None, json.dumps({"id": "c", "model": "m", "choices": [{"delta": {"content": "x"}}]})), (None, "[DONE]")])
ANTHROPIC_STREAM = sse(
    [
        ("message_start", json.dumps({"type": "message_start", "message": {"id": "a1", "model": "cl"}})),
        ("content_block_delta", json.dumps({"type": "content_block_delta", "index": 0, "delta": {"text": "yo"}})),
    ]
)

# --- dispatch: provider and operation ---------------------------------------

# (host, path, response, expected provider or None, expected operation)
DISPATCH_CASES = [
    (OA, CHAT, j(OPENAI_RESPONSE), "openai", "chat"),
    ("proxy", MSGS, j({"stop_reason": None}), "anthropic", "chat"),
    ("proxy", CHAT, j({"stop_reason": "x", "choices": []}), "anthropic", "chat"),
    ("proxy", CHAT, j({"usage": {"input_tokens": 1}}), "anthropic", "chat"),
    ("proxy", CHAT, j({"choices": None}), "openai", "chat"),
    ("proxy", EMB, j({"usage": {"prompt_tokens": 1}}), "openai", "embeddings"),
    ("proxy", CHAT, j({"usage": {"completion_tokens": 1}}), None, None),
    ("proxy", CHAT, j({"usage": 5, "model": "m"}), None, None),
    ("proxy", CHAT, b"{}", None, None),
    ("proxy", CHAT, b"[1]", None, None),
    ("proxy", CHAT, b"not json", None, None),
    ("proxy", CHAT, b"", None, None),
    (OA, "/v1/models", j(OPENAI_RESPONSE), None, None),
    (OA, "/V1/CHAT/COMPLETIONS", j(OPENAI_RESPONSE), None, None),
    ("my-openai-anthropic-proxy", MSGS, j({"stop_reason": "end_turn"}), "openai", "chat"),
    ("ANTHROPIC.com", MSGS, j({"stop_reason": "end_turn"}), "anthropic", "chat"),
    (AN, "/v1/messages/count_tokens?beta=true", b"{}", "anthropic", "chat"),
    (AN, "/v1/embeddings", j({"model": "m"}), "anthropic", "embeddings"),
    (OA, "/x/chat/completions/messages/embeddings", b"", "openai", "chat"),
    (OA, "/v1/messages", b"", "openai", "chat"),
    # Event streams: the path only names the operation, "chat" by default.
    (OA, "/v1/models", OPENAI_STREAM, "openai", "chat"),
    (OA, EMB, OPENAI_STREAM, "openai", "embeddings"),
    ("proxy", "/", OPENAI_STREAM, "openai", "chat"),
    ("proxy", "/", ANTHROPIC_STREAM, "anthropic", "chat"),
    (AN, EMB, ANTHROPIC_STREAM, "anthropic", "embeddings"),
    ("proxy", "/", sse([(None, "[DONE]"), (None, '{"type":"message_start"}')]), "anthropic", "chat"),
    ("proxy", "/", sse([("message_start", "not json")]), "anthropic", "chat"),
    ("proxy", "/", sse([(None, '{"type":"ping"}'), (None, '{"choices":null}')]), "openai", "chat"),
    ("proxy", "/", sse([(None, '["choices"]'), (None, "{bad")]), "", "chat"),
]


@pytest.mark.parametrize("host,path,resp,provider,operation", DISPATCH_CASES)
def test_provider_and_operation(parse, host, path, resp, provider, operation):
    check_dispatch(parse, host, path, resp, provider, operation)


def test_plain_record_carries_the_body(parse):
    body = j(OPENAI_RESPONSE)
    r = parse(OA, CHAT, b"", body)
    assert r.decoded_response == body and r.reassembled_from_stream is False
    empty = parse(OA, CHAT, b"", b"")
    assert empty.decoded_response == b"" and empty.response_id is None


def test_anthropic_embeddings_extracts_nothing(parse):
    r = parse(AN, EMB, j({"model": "claude", "messages": []}), j({"model": "m", "stop_reason": "x", "usage": {"input_tokens": 3}}))
    assert (r.provider, r.operation, r.decoded_response) == ("anthropic", "embeddings", j({"model": "m", "stop_reason": "x", "usage": {"input_tokens": 3}}))
    for name in ("request_model", "response_model", "input_tokens", "finish_reasons", "output_messages", "input_messages"):
        assert getattr(r, name) is None


def test_generic_stream(parse):
    body = b": comment\n\ndata: one\n\nevent: ping\n\ndata: two\ndata: lines\n\ndata: [DONE]\n\n"
    r = parse("proxy", "/v1/whatever", b'{"model":"m"}', body)
    assert (r.provider, r.operation, r.reassembled_from_stream) == ("", "chat", True)
    assert r.decoded_response == b"one\ntwo\nlines\n[DONE]"
    set_fields = {
        name
        for name in type(r).__dict__
        if not name.startswith("_") and getattr(r, name) not in (None, False)
    }
    assert set_fields == {"provider", "operation", "output_type", "decoded_response", "reassembled_from_stream"}
    # A stream with no events at all: still a record, with an empty body.
    none = parse("proxy", "/", b"", b"event: ping\n\n")
    assert (none.provider, none.decoded_response, none.reassembled_from_stream) == ("", b"", True)


def test_openai_embeddings_path_with_stream_runs_chat_extractor(parse):
    r = parse(OA, EMB, j({"model": "gpt", "messages": [{"role": "user", "content": "q"}]}), OPENAI_STREAM)
    assert (r.operation, r.provider, r.reassembled_from_stream) == ("embeddings", "openai", True)
    assert (r.response_id, r.request_model) == ("c", "gpt")
    assert r.input_messages == '[{"parts":[{"content":"q","type":"text"}],"role":"user"}]'


# --- response decoding ------------------------------------------------------

@pytest.mark.parametrize("compress", [gzip.compress, zlib.compress], ids=["gzip", "zlib"])
def test_decode_cap_boundary(native, parse, compress):
    text = j(OPENAI_RESPONSE)
    packed = compress(text)
    at_cap = parse("proxy", CHAT, b"", packed, native.Limits(max_decoded_bytes=len(text)))
    assert at_cap.decoded_response == text and at_cap.response_id == "r1"
    # One byte over: the raw bytes stay, and being no JSON they reveal no provider...
    assert parse("proxy", CHAT, b"", packed, native.Limits(max_decoded_bytes=len(text) - 1)) is None
    # ...while a host that names the provider still gets a record with the raw bytes.
    over = parse(OA, CHAT, j({"model": "q"}), packed, native.Limits(max_decoded_bytes=len(text) - 1))
    assert over.decoded_response == packed and over.response_id is None and over.request_model == "q"


def test_decode_falls_back_to_raw_bytes(parse):
    cases = [
        b"\x78not zlib at all",  # first byte says zlib, the stream says otherwise
        b"\x78",  # one byte is never decoded
        b"\x1f\x8b",
        gzip.compress(j(OPENAI_RESPONSE))[:-3],  # truncated
    ]
    for body in cases:
        r = parse(OA, CHAT, b"", body)
        assert r.decoded_response == body and r.response_id is None


def test_gzip_bomb_is_rejected_at_the_cap(native, parse):
    bomb = gzip.compress(b" " * (64 << 20))
    r = parse(OA, CHAT, b"", bomb, native.Limits(max_decoded_bytes=1 << 20))
    assert r.decoded_response == bomb


def test_limits_none_and_omitted_agree(native):
    packed = gzip.compress(j(OPENAI_RESPONSE))
    a = native.protocol.parse_llm_semantics(OA, CHAT, b"", packed)
    b = native.protocol.parse_llm_semantics(OA, CHAT, b"", packed, None)
    c = native.protocol.parse_llm_semantics(OA, CHAT, b"", packed, limits=native.Limits())
    assert a.decoded_response == b.decoded_response == c.decoded_response == j(OPENAI_RESPONSE)


def test_gzip_members_decode_in_turn(parse):
    # A server that compresses each flushed piece of a stream on its own sends
    # a series of gzip members; Python's gzip reads them all, and so do we.
    pieces = [event + b"\n\n" for event in OPENAI_STREAM.split(b"\n\n")[:-1]]
    body = b"".join(gzip.compress(piece) for piece in pieces)
    assert gzip.decompress(body) == OPENAI_STREAM
    r = parse(OA, CHAT, b"", body)
    assert r.reassembled_from_stream and r.response_id == "c"


def test_gzip_event_stream(parse):
    r = parse(OA, CHAT, b"", gzip.compress(OPENAI_STREAM))
    assert r.reassembled_from_stream and r.response_id == "c"


# --- the Python surface -------------------------------------------------------

ATTRS = [
    "provider", "operation", "request_model", "response_model", "response_id", "input_tokens",
    "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens",
    "reasoning_output_tokens", "temperature", "top_p", "top_k", "frequency_penalty",
    "presence_penalty", "max_tokens", "seed", "choice_count", "stop_sequences", "stream",
    "finish_reasons", "output_type", "decoded_response", "reassembled_from_stream",
    "output_messages", "tool_args_unparsed", "output_messages_has_unmapped", "input_messages",
    "system_instructions", "input_messages_has_unmapped",
]  # fmt: skip


def test_record_class(native, parse):
    cls = native.protocol.LlmSemantics
    assert [n for n in cls.__dict__ if not n.startswith("_")] == ATTRS
    assert cls.__doc__ == "LLM body semantic extraction result (wrapper around core LlmSemantics)."
    assert cls.__name__ == "LlmSemantics"
    with pytest.raises(TypeError):
        cls()
    fn = native.protocol.parse_llm_semantics
    assert fn.__text_signature__ == "(host, path, req, resp, limits=None)"
    assert fn.__doc__ is None

    r = parse(OA, CHAT, j({"stop": ["a"]}), j(OPENAI_RESPONSE))
    assert r.finish_reasons is not r.finish_reasons
    r.finish_reasons.append("x")
    r.stop_sequences.clear()
    assert r.finish_reasons == ["stop"] and r.stop_sequences == ["a"]
    with pytest.raises(AttributeError):
        r.provider = "x"


@pytest.mark.parametrize(
    "args,name",
    [
        ((b"h", CHAT, b"", b""), "host"),
        ((OA, None, b"", b""), "path"),
        ((OA, CHAT, bytearray(b"{}"), b""), "req"),
        ((OA, CHAT, b"", memoryview(b"")), "resp"),
        ((OA, CHAT, b"", b"", 5), "limits"),
    ],
)
def test_argument_errors_name_the_parameter(native, args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        native.protocol.parse_llm_semantics(*args)


# --- OpenAI chat ---------------------------------------------------------------

def chat(parse, request=None, response=None):
    return parse(OA, CHAT, j(request or {}), j(response if response is not None else {}))


def choice(reason=None, **message):
    c = {"message": message} if message else {}
    if reason is not None:
        c["finish_reason"] = reason
    return c


@pytest.mark.parametrize(
    "response,finish_reasons,output",
    [
        (
            {"choices": [choice("stop", content="a"), choice("length", content="b")]},
            ["stop", "length"],
            [
                {"finish_reason": "stop", "parts": [{"content": "a", "type": "text"}], "role": "assistant"},
                {"finish_reason": "length", "parts": [{"content": "b", "type": "text"}], "role": "assistant"},
            ],
        ),
        (
            {"choices": [choice("weird", content="a")]},
            ["weird"],
            [{"parts": [{"content": "a", "type": "text"}], "role": "assistant"}],
        ),
        ({"choices": [choice("stop", content="")]}, ["stop"], [{"finish_reason": "stop", "parts": [], "role": "assistant"}]),
        ({"choices": [choice("end_turn")]}, ["end_turn"], None),
        ({"choices": [{}]}, None, None),
        (
            {"choices": [choice("content_filter", content="x", refusal="no")]},
            ["content_filter"],
            [
                {
                    "finish_reason": "content_filter",
                    "parts": [{"content": "x", "type": "text"}, {"content": "no", "type": "text"}],
                    "role": "assistant",
                }
            ],
        ),
        (
            {"choices": [choice("function_call", tool_calls=[{"id": "c", "type": "function"}, {"function": {"name": "f", "arguments": "{}"}}])]},
            ["function_call"],
            [{"finish_reason": "tool_call", "parts": [{"arguments": {}, "name": "f", "type": "tool_call"}], "role": "assistant"}],
        ),
        (
            {"choices": [choice(audio={"data": 5}), choice(audio="AAA"), choice(audio={"data": "QQ"})]},
            None,
            [{"parts": [{"content": "QQ", "modality": "audio", "type": "blob"}], "role": "assistant"}],
        ),
    ],
)
def test_openai_choices(parse, response, finish_reasons, output):
    r = chat(parse, response=response)
    assert r.finish_reasons == finish_reasons
    assert r.output_messages == (None if output is None else canonical(output))


@pytest.mark.parametrize(
    "arguments,expected,unparsed",
    [
        ('{"b":1,"a":2}', {"a": 2, "b": 1}, False),
        ("{bad", "{bad", True),
        (None, "", True),
        ("", "", True),
        ("[1, 2.50, 1e2, -0]", [1, 2.5, 100.0, 0], False),
    ],
)
def test_openai_response_tool_arguments(parse, arguments, expected, unparsed):
    function = {"name": "f"}
    if arguments is not None:
        function["arguments"] = arguments
    r = chat(parse, response={"choices": [choice(tool_calls=[{"function": function}])]})
    part = json.loads(r.output_messages)[0]["parts"][0]
    assert part == {"arguments": expected, "name": "f", "type": "tool_call"}
    assert r.tool_args_unparsed is unparsed


def test_openai_float_text_is_shortest_round_trip(parse):
    r = chat(parse, response={"choices": [choice(tool_calls=[{"function": {"name": "f", "arguments": "[1e2,0.1,1.5e-7,-0.0,12345678901234567890]"}}])]})
    assert '"arguments":[100.0,0.1,1.5e-7,-0.0,12345678901234567890]' in r.output_messages


def test_integers_beyond_64_bits_are_copied_exactly(parse):
    # Into message JSON as written; a typed token count refuses them as before.
    arguments = "[18446744073709551617,-18446744073709551617,18446744073709551617.0]"
    r = chat(parse, response={"choices": [choice(tool_calls=[{"function": {"name": "f", "arguments": arguments}}])]})
    assert '"arguments":[18446744073709551617,-18446744073709551617,1.8446744073709552e19]' \
        in r.output_messages
    r = chat(parse, response={"usage": {"prompt_tokens": 18446744073709551616, "completion_tokens": 2}})
    assert (r.input_tokens, r.output_tokens) == (None, None)


@pytest.mark.parametrize(
    "response",
    [
        b"not json",
        j({"id": 5, "choices": []}),
        b'{"model":"a","model":"b","choices":[]}',
        j({"choices": None}),
        j({"choices": [{"finish_reason": 1}]}),
        j({"choices": [], "usage": {"prompt_tokens": 1.5}}),
        j({"choices": [], "usage": {"prompt_tokens": 2**63}}),
        j({"choices": [{"message": {"tool_calls": [{"function": {"arguments": {}}}]}}]}),
    ],
)
def test_openai_unreadable_response_keeps_request_half(parse, response):
    r = parse(OA, CHAT, j({"model": "m", "messages": [{"role": "user", "content": "q"}]}), response)
    for name in ("response_id", "response_model", "finish_reasons", "output_messages", "input_tokens"):
        assert getattr(r, name) is None
    assert r.request_model == "m" and r.input_messages is not None


@pytest.mark.parametrize(
    "request_body",
    [
        j({"model": "m", "stop": 5}),
        j({"model": "m", "seed": 1.5}),
        j({"model": "m", "n": 2**63}),
        j({"model": "m", "messages": {}}),
        j({"model": "m", "stream": "yes"}),
        b'{"model":"m","model":"m"}',
        b"[]",
    ],
)
def test_openai_unreadable_request_keeps_response_half(parse, request_body):
    r = parse(OA, CHAT, request_body, j(OPENAI_RESPONSE))
    assert r.request_model is None and r.input_messages is None and r.system_instructions is None
    assert r.response_id == "r1"


@pytest.mark.parametrize(
    "request_body,expected",
    [
        ({"temperature": 1}, {"temperature": 1.0}),
        ({"max_completion_tokens": 50}, {"max_tokens": 50}),
        ({"max_completion_tokens": 50, "max_tokens": 10}, {"max_tokens": 10}),
        ({"stop": "END"}, {"stop_sequences": ["END"]}),
        ({"stop": []}, {"stop_sequences": []}),
        ({"stop": None, "seed": None}, {"stop_sequences": None, "seed": None}),
        ({"stream": False, "n": 3, "seed": -1}, {"stream": False, "choice_count": 3, "seed": -1}),
        ({"unknown": {"deep": [1]}, "top_p": 0}, {"top_p": 0.0}),
    ],
)
def test_openai_request_parameters(parse, request_body, expected):
    r = chat(parse, request=request_body)
    for name, value in expected.items():
        got = getattr(r, name)
        assert got == value and type(got) is type(value)


MSG = [{"role": "user", "content": "q"}]


@pytest.mark.parametrize(
    "messages,system,input_messages,unmapped",
    [
        ([{"role": "system", "content": [{"type": "text", "text": "x"}]}] + MSG, None, MSG, False),
        ([{"role": "developer", "content": ""}], [{"content": "", "type": "text"}], None, False),
        ([{"role": "user", "content": ""}, {"role": "user"}, {"role": "user", "content": []}], None, None, False),
        ([{"role": "critic", "content": "x"}, {"content": "x"}, "str", 7], None, None, False),
        ([{"role": "user", "content": [{"type": "refusal"}]}], None, [{"role": "user", "parts": [{"type": "refusal"}]}], True),
        ([{"role": "user", "content": [{"type": 5}, "x"]}], None, [{"role": "user", "parts": [{"type": ""}, {"type": ""}]}], True),
        (
            [{"role": "user", "content": [{"type": "text"}, {"type": "image_url", "image_url": {"url": ""}}, {"type": "image_url"}]}],
            None,
            [{"role": "user", "parts": [{"content": "", "type": "text"}]}],
            False,
        ),
        (
            [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png,AAAA"}}]}],
            None,
            [{"role": "user", "parts": [{"modality": "image", "type": "uri", "uri": "data:image/png,AAAA"}]}],
            False,
        ),
        (
            [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:application/pdf;base64,JVB,E"}}]}],
            None,
            [{"role": "user", "parts": [{"content": "JVB,E", "mime_type": "application/pdf", "modality": "document", "type": "blob"}]}],
            False,
        ),
        (
            [{"role": "user", "content": [{"type": "input_audio", "input_audio": {}}, {"type": "file", "file": {"filename": "a"}}]}],
            None,
            [
                {
                    "role": "user",
                    "parts": [
                        {"content": "", "mime_type": "audio/", "modality": "audio", "type": "blob"},
                        {"file_id": "", "modality": "document", "type": "file"},
                    ],
                }
            ],
            False,
        ),
        (
            [{"role": "tool", "content": [{"type": "text", "text": "r"}]}, {"role": "tool", "tool_call_id": "t"}],
            None,
            [
                {"role": "tool", "parts": [{"response": [{"text": "r", "type": "text"}], "type": "tool_call_response"}]},
                {"role": "tool", "parts": [{"id": "t", "response": None, "type": "tool_call_response"}]},
            ],
            False,
        ),
        (
            [{"role": "assistant", "tool_calls": [{"function": {"name": "f", "arguments": "{bad"}}, {"id": 5}]}],
            None,
            [
                {
                    "role": "assistant",
                    "parts": [
                        {"arguments": "{bad", "name": "f", "type": "tool_call"},
                        {"arguments": "", "name": "", "type": "tool_call"},
                    ],
                }
            ],
            False,
        ),
    ],
)
def test_openai_request_messages(parse, messages, system, input_messages, unmapped):
    r = chat(parse, request={"messages": messages})
    assert r.system_instructions == (None if system is None else canonical(system))
    if input_messages is not None and input_messages is not MSG:
        input_messages = [{"parts": m["parts"], "role": m["role"]} for m in input_messages]
    expected = (
        '[{"parts":[{"content":"q","type":"text"}],"role":"user"}]' if input_messages is MSG else
        None if input_messages is None else canonical(input_messages)
    )
    assert r.input_messages == expected
    assert r.input_messages_has_unmapped is unmapped
    assert r.tool_args_unparsed is False  # never raised by the request side


def test_openai_usage_and_embeddings(parse):
    r = chat(parse, response={"choices": [], "usage": {"prompt_tokens": 5, "prompt_tokens_details": None}})
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens) == (5, None, None)
    e = parse(OA, EMB, b"not read", j({"model": "e", "usage": {"prompt_tokens": 2, "completion_tokens": 9}}))
    assert (e.response_model, e.input_tokens, e.output_tokens, e.request_model) == ("e", 2, None, None)
    bad = parse(OA, EMB, b"", j({"model": 1}))
    assert bad.response_model is None and bad.decoded_response == j({"model": 1})


# --- OpenAI chunk merge ----------------------------------------------------------

def merged(parse, chunks, host=OA):
    return json.loads(parse(host, CHAT, b"", sse([(None, c if isinstance(c, str) else json.dumps(c)) for c in chunks])).decoded_response)


def test_chunk_merge_empty_text(parse):
    r = parse(OA, CHAT, b"", b"data: [DONE]\n\ndata: {oops\n\n")
    assert r.decoded_response == b'{"choices":[{"finish_reason":null,"message":{"content":"","role":"assistant"}}],"id":null,"model":null}'
    assert r.output_messages is None and r.finish_reasons is None


def test_chunk_merge_rules(parse):
    out = merged(
        parse,
        [
            {"id": "first", "choices": []},
            {"id": "second", "model": "m1", "choices": [{"delta": {"tool_calls": [{"index": 1, "id": "b", "function": {"name": "nb", "arguments": "[1"}}]}}]},
            {"model": "m2", "choices": [{"delta": {"tool_calls": [{"id": "a", "function": {"name": "na"}}]}}, {"delta": {"content": "no index: "}}]},
            {"choices": [{"delta": {"tool_calls": [{"index": 1, "id": "late", "function": {"name": "late", "arguments": "]"}}]}, "finish_reason": "length"}]},
            {"choices": [{"delta": {"content": "tail"}, "finish_reason": None}], "usage": {"prompt_tokens": 1}},
            {"choices": [{"finish_reason": "stop"}], "usage": None},
            " [DONE] ",
        ],
    )
    assert out == {
        "choices": [
            {
                "finish_reason": "stop",
                "message": {
                    "content": "no index: tail",
                    "role": "assistant",
                    "tool_calls": [
                        {"function": {"arguments": "", "name": "na"}, "id": "a", "type": "function"},
                        {"function": {"arguments": "[1]", "name": "nb"}, "id": "b", "type": "function"},
                    ],
                },
            }
        ],
        "id": "first",
        "model": "m1",
        "usage": {"prompt_tokens": 1},
    }


def delta(index, finish_reason=None, **fields):
    return {"id": "c", "model": "m", "choices": [{"index": index, "delta": fields, "finish_reason": finish_reason}]}


def text_message(text, reason=None):
    m = {"parts": [{"content": text, "type": "text"}], "role": "assistant"}
    if reason is not None:
        m["finish_reason"] = reason
    return m


# Faults of a merge that looked only at the first choice of every chunk, took
# "" for an id, dropped refusals and legacy function calls, and let a bad usage
# spoil the whole completion: (chunks, finish_reasons, output messages, id/model)
CHUNK_MERGE_FAULTS = [
    pytest.param(
        # n = 2: each choice arrives in chunks of its own, alternating.
        [delta(0, content="I'm"), delta(1, content="I'm"), delta(0, content=" unable"), delta(1, content=" sorry"),
         delta(1, "stop"), delta(0, "length")],
        ["length", "stop"],
        [text_message("I'm unable", "length"), text_message("I'm sorry", "stop")],
        ("c", "m"),
        id="two-choices",
    ),
    pytest.param(
        # Choices listed by index, whatever order they first appear in; a
        # chunk may also carry several of them at once.
        [{"choices": [{"index": 2, "delta": {"content": "b"}}, {"index": 0, "delta": {"content": "a"}}]},
         {"choices": [{"index": 2, "finish_reason": "stop"}, "junk", {"index": 0, "finish_reason": "stop"}]}],
        ["stop", "stop"],
        [text_message("a", "stop"), text_message("b", "stop")],
        (None, None),
        id="choices-by-index",
    ),
    pytest.param(
        [delta(0, refusal="I can't"), delta(0, refusal=" help."), delta(0, "stop")],
        ["stop"],
        [text_message("I can't help.", "stop")],
        ("c", "m"),
        id="refusal",
    ),
    pytest.param(
        # Azure: a prompt-filter chunk with empty id, model and choices first.
        [{"id": "", "model": "", "object": "", "created": 0, "choices": [], "prompt_filter_results": [{"prompt_index": 0}]},
         delta(0, content="ok"), {"id": "later", "model": "other", "choices": [{"index": 0, "finish_reason": "stop"}]}],
        ["stop"],
        [text_message("ok", "stop")],
        ("c", "m"),
        id="azure-empty-first-chunk",
    ),
    pytest.param(
        [{"id": "", "model": "", "choices": [{"delta": {"content": "x"}}]}],
        None,
        [text_message("x")],
        (None, None),
        id="only-empty-ids",
    ),
    pytest.param(
        [delta(0, function_call={"name": "weather", "arguments": ""}), delta(0, function_call={"arguments": '{"city":'}),
         delta(0, function_call={"name": "late", "arguments": '"Oslo"}'}), delta(0, "function_call")],
        ["function_call"],
        [{"finish_reason": "tool_call", "parts": [{"arguments": {"city": "Oslo"}, "name": "weather", "type": "tool_call"}], "role": "assistant"}],
        ("c", "m"),
        id="legacy-function-call",
    ),
]


@pytest.mark.parametrize("chunks,finish_reasons,output,names", CHUNK_MERGE_FAULTS)
def test_chunk_merge_faults(parse, chunks, finish_reasons, output, names):
    r = parse(OA, CHAT, b"", sse([(None, json.dumps(c)) for c in chunks] + [(None, "[DONE]")]))
    assert r.finish_reasons == finish_reasons
    assert r.output_messages == canonical(output)
    assert (r.response_id, r.response_model) == names


def test_chunk_merge_keeps_the_last_object_usage(parse):
    usage = {"prompt_tokens": 3, "completion_tokens": 1}
    chunks = [delta(0, content="x"), {"choices": [], "usage": usage}, {"choices": [], "usage": 5}, {"choices": [], "usage": [1]}]
    r = parse(OA, CHAT, b"", sse([(None, json.dumps(c)) for c in chunks]))
    assert json.loads(r.decoded_response)["usage"] == usage
    assert (r.input_tokens, r.output_tokens, r.response_id) == (3, 1, "c")
    assert r.output_messages == canonical([text_message("x")])


def test_chunk_merge_refusal_and_function_call_in_merged_text(parse):
    chunks = [delta(0, content="a", refusal="r"), delta(0, function_call={"name": "f"})]
    r = parse(OA, CHAT, b"", sse([(None, json.dumps(c)) for c in chunks]))
    assert r.decoded_response == (
        b'{"choices":[{"finish_reason":null,"message":{"content":"a","function_call":{"arguments":"","name":"f"},'
        b'"refusal":"r","role":"assistant"}}],"id":"c","model":"m"}'
    )
    # The legacy call's empty arguments are no JSON, as for tool calls.
    assert r.tool_args_unparsed is True


@pytest.mark.parametrize(
    "function_call,parts,unparsed",
    [
        ({"name": "f", "arguments": '{"a":1}'}, [{"arguments": {"a": 1}, "name": "f", "type": "tool_call"}], False),
        ({"arguments": "{bad"}, [{"arguments": "{bad", "name": "", "type": "tool_call"}], True),
        ("not an object", [], False),
        (None, [], False),
    ],
)
def test_openai_legacy_function_call_response(parse, function_call, parts, unparsed):
    r = chat(parse, response={"choices": [choice("function_call", content="", function_call=function_call)]})
    assert r.output_messages == canonical([{"finish_reason": "tool_call", "parts": parts, "role": "assistant"}])
    assert r.tool_args_unparsed is unparsed


# --- Anthropic --------------------------------------------------------------------

def anth(parse, request=None, response=None):
    return parse(AN, MSGS, j(request or {}), j(response if response is not None else {}))


def test_anthropic_stream_word_halves(parse):
    body = sse(
        [
            ("message_start", json.dumps({"type": "message_start", "message": {"id": "m", "model": "c", "usage": {"input_tokens": 10, "output_tokens": 1}}})),
            ("content_block_delta", json.dumps({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hel"}})),
            ("content_block_delta", json.dumps({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "lo"}})),
            ("message_delta", json.dumps({"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 5}})),
        ]
    )
    r = parse(AN, MSGS, b"", body)
    assert (r.response_id, r.response_model, r.input_tokens, r.output_tokens) == ("m", "c", 10, 5)
    assert r.finish_reasons == ["end_turn"] and r.reassembled_from_stream
    assert r.output_messages == '[{"finish_reason":"stop","parts":[{"content":"Hello","type":"text"}],"role":"assistant"}]'


def reassembled(parse, events):
    body = sse([(None, e if isinstance(e, str) else json.dumps(e)) for e in events])
    return parse(AN, MSGS, b"", body).decoded_response.decode()


def test_anthropic_reassembly_edges(parse):
    # No usable event at all.
    assert reassembled(parse, ["not json", {"no": "type"}]) == (
        '{"content":[],"id":null,"model":null,"stop_reason":null,"usage":{"input_tokens":null,"output_tokens":null}}'
    )
    r = parse(AN, MSGS, b"", b"data: x\n\n")
    assert r.output_messages is None and r.finish_reasons is None

    start = {"type": "message_start", "message": {"id": "a", "usage": {"input_tokens": 1, "output_tokens": 2, "cache_read_input_tokens": 3, "cache_creation_input_tokens": 4}}}
    out = json.loads(reassembled(parse, [start, {"type": "message_start", "message": {"id": "b"}}]))
    assert out["id"] == "b" and out["model"] is None
    assert out["usage"] == {"cache_creation_input_tokens": 4, "cache_read_input_tokens": 3, "input_tokens": 1, "output_tokens": 2}
    out = json.loads(reassembled(parse, [start, {"type": "message_start", "message": {"usage": {"input_tokens": 9, "output_tokens": 1.0}}}]))
    assert out["usage"] == {"input_tokens": 9, "output_tokens": None}

    out = json.loads(
        reassembled(
            parse,
            [
                {"type": "content_block_delta", "index": 0, "delta": {"text": "a"}},
                {"type": "content_block_start", "index": 1, "content_block": {"type": "tool_use", "id": "t", "name": "n", "input": {"ignored": 1}}},
                {"type": "content_block_delta", "index": 1, "delta": {"partial_json": '{"a":'}},
                {"type": "content_block_delta", "index": 1, "delta": {"partial_json": "1}"}},
                {"type": "content_block_delta", "index": 9, "delta": {"partial_json": "dropped"}},
                {"type": "content_block_delta", "index": 2, "delta": {"text": "b"}},
                {"type": "content_block_start", "content_block": {"type": "tool_use"}},
                {"type": "content_block_start", "index": 3, "content_block": {"type": "server_tool_use", "id": "s"}},
                {"type": "content_block_delta", "index": 3, "delta": {"partial_json": "{broken"}},
                {"type": "content_block_start", "index": 5, "content_block": {"type": "web_search_tool_result", "content": {"k": [2, 1]}}},
                {"type": "content_block_start", "index": 4, "content_block": {"type": "web_search_tool_result", "tool_use_id": "s", "content": "first"}},
                {"type": "content_block_start", "index": 4, "content_block": {"type": "web_search_tool_result", "tool_use_id": "s2"}},
                {"type": "message_delta", "delta": {"stop_reason": 5}, "usage": {"output_tokens": 7, "input_tokens": 99}},
            ],
        )
    )
    assert out["content"] == [
        {"text": "ab", "type": "text"},
        {"id": None, "input": {}, "name": None, "type": "tool_use"},
        {"id": "t", "input": {"a": 1}, "name": "n", "type": "tool_use"},
        {"id": "s", "input": {}, "name": None, "type": "server_tool_use"},
        {"content": None, "tool_use_id": "s2", "type": "web_search_tool_result"},
        {"content": {"k": [2, 1]}, "tool_use_id": None, "type": "web_search_tool_result"},
    ]
    # message_delta counts replace the opening ones (here there were none).
    assert out["stop_reason"] is None and out["usage"] == {"input_tokens": 99, "output_tokens": 7}


def test_anthropic_message_delta_counts_override_the_opening_ones(parse):
    # After server tool use the provider reports final input and cache counts
    # in message_delta; a count given as null or a non-integer keeps the old one.
    start = {"type": "message_start", "message": {"id": "a", "usage": {"input_tokens": 10, "output_tokens": 1, "cache_read_input_tokens": 4, "cache_creation_input_tokens": 2}}}
    final = {
        "type": "message_delta",
        "delta": {"stop_reason": "end_turn"},
        "usage": {"output_tokens": 5, "input_tokens": 12, "cache_read_input_tokens": None, "cache_creation_input_tokens": 3, "server_tool_use": {"web_search_requests": 1}},
    }
    r = parse(AN, MSGS, b"", sse([(None, json.dumps(start)), (None, json.dumps(final))]))
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.cache_creation_input_tokens) == (12, 5, 4, 3)
    only_output = dict(final, usage={"output_tokens": 6, "input_tokens": 1.5})
    r = parse(AN, MSGS, b"", sse([(None, json.dumps(start)), (None, json.dumps(only_output))]))
    assert (r.input_tokens, r.output_tokens, r.cache_read_input_tokens, r.cache_creation_input_tokens) == (10, 6, 4, 2)


def test_anthropic_event_name_wins_over_data_type(parse):
    body = sse([("message_delta", json.dumps({"type": "message_start", "message": {"id": "x"}, "delta": {"stop_reason": "end_turn"}}))])
    out = json.loads(parse(AN, MSGS, b"", body).decoded_response)
    assert out["id"] is None and out["stop_reason"] == "end_turn"


@pytest.mark.parametrize(
    "response,finish_reasons,output,unmapped",
    [
        ({"stop_reason": "pause_turn", "content": [{"type": "text", "text": "a"}]}, ["pause_turn"], [{"parts": [{"content": "a", "type": "text"}], "role": "assistant"}], False),
        ({"content": [{"type": "text", "text": ""}]}, None, None, False),
        ({"stop_reason": "refusal"}, ["refusal"], [{"finish_reason": "content_filter", "parts": [], "role": "assistant"}], False),
        ({"stop_reason": "max_tokens", "content": [{"type": "text"}]}, ["max_tokens"], [{"finish_reason": "length", "parts": [], "role": "assistant"}], False),
        (
            {"content": [{"type": "container_upload", "file_id": "f"}, {"text": "no type"}, {"type": "thinking"}, {"type": "tool_use"}]},
            None,
            [
                {
                    "parts": [
                        {"type": "container_upload"},
                        {"type": ""},
                        {"content": "", "type": "reasoning"},
                        {"arguments": None, "name": "", "type": "tool_call"},
                    ],
                    "role": "assistant",
                }
            ],
            True,
        ),
        (
            {"content": [{"type": "server_tool_use"}, {"type": "web_search_tool_result", "tool_use_id": 5}]},
            None,
            [
                {
                    "parts": [
                        {"name": "", "server_tool_call": None, "type": "server_tool_call"},
                        {"server_tool_call_response": None, "type": "server_tool_call_response"},
                    ],
                    "role": "assistant",
                }
            ],
            False,
        ),
    ],
)
def test_anthropic_response_blocks(parse, response, finish_reasons, output, unmapped):
    r = anth(parse, response=response)
    assert r.finish_reasons == finish_reasons
    assert r.output_messages == (None if output is None else canonical(output))
    assert r.output_messages_has_unmapped is unmapped


@pytest.mark.parametrize(
    "response",
    [b"nope", j({"content": None, "id": 1}), j({"content": {}}), j({"usage": {"input_tokens": "1"}}), b'{"id":"a","id":"b"}', j({"stop_reason": 0})],
)
def test_anthropic_unreadable_response(parse, response):
    r = parse(AN, MSGS, j({"model": "c", "messages": [{"role": "user", "content": "q"}]}), response)
    assert r.response_id is None and r.output_messages is None and r.finish_reasons is None
    assert r.request_model == "c" and r.input_messages is not None


def test_anthropic_request(parse):
    r = anth(parse, request={"model": "c", "top_k": 40, "max_tokens": 5, "stop_sequences": ["a"], "temperature": 0, "stream": True})
    assert (r.top_k, r.max_tokens, r.stop_sequences, r.temperature, r.stream) == (40.0, 5, ["a"], 0.0, True)
    assert type(r.top_k) is float and type(r.temperature) is float
    assert r.input_messages is None and r.system_instructions is None
    for bad in ({"max_tokens": 1.5}, {"stop_sequences": "a"}, {"stop_sequences": [1]}, {"messages": {}}, {"frequency_penalty": 0, "model": 3}):
        r = anth(parse, request=dict(bad, top_p=0.5))
        assert r.top_p is None
    ok = anth(parse, request={"frequency_penalty": 1, "seed": 1.5, "n": "x", "top_p": 0.5})
    assert (ok.top_p, ok.frequency_penalty, ok.seed) == (0.5, None, None)


@pytest.mark.parametrize(
    "system,messages,system_parts,input_messages,unmapped",
    [
        ([{"type": "text", "text": "a"}, {"type": "other", "text": "b"}, {"text": 5}, "c"], None, [{"content": "a", "type": "text"}, {"content": "b", "type": "text"}], None, False),
        ("", [], [{"content": "", "type": "text"}], None, False),
        (5, [{"content": "q"}], None, [{"parts": [{"content": "q", "type": "text"}], "role": ""}], False),
        (
            None,
            [{"role": "user", "content": [{"type": "image", "source": {"type": "file", "file_id": "f"}}, {"type": "document"}, {"type": "search_result"}, {}]}],
            None,
            [{"parts": [{"type": "image"}, {"type": "document"}, {"type": "search_result"}, {"type": ""}], "role": "user"}],
            True,
        ),
        (
            None,
            [
                {
                    "role": "user",
                    "content": [
                        {"type": "image", "source": {"type": "url"}},
                        {"type": "document", "source": {"type": "base64", "data": "x"}},
                        {"type": "image", "source": {"type": "base64", "media_type": "video/mp4"}},
                        {"type": "text"},
                        {"type": "tool_result"},
                        {"type": "tool_use", "id": "t", "input": {"z": {"b": 1, "a": None}}},
                    ],
                },
                {"role": "system", "content": "weird role kept"},
            ],
            None,
            [
                {
                    "parts": [
                        {"modality": "image", "type": "uri", "uri": ""},
                        {"content": "x", "mime_type": "", "modality": "document", "type": "blob"},
                        {"content": "", "mime_type": "video/mp4", "modality": "video", "type": "blob"},
                        {"content": "", "type": "text"},
                        {"response": None, "type": "tool_call_response"},
                        {"arguments": {"z": {"a": None, "b": 1}}, "id": "t", "name": "", "type": "tool_call"},
                    ],
                    "role": "user",
                },
                {"parts": [{"content": "weird role kept", "type": "text"}], "role": "system"},
            ],
            False,
        ),
    ],
)
def test_anthropic_input(parse, system, messages, system_parts, input_messages, unmapped):
    request = {}
    if system is not None:
        request["system"] = system
    if messages is not None:
        request["messages"] = messages
    r = anth(parse, request=request)
    assert r.system_instructions == (None if system_parts is None else canonical(system_parts))
    assert r.input_messages == (None if input_messages is None else canonical(input_messages))
    assert r.input_messages_has_unmapped is unmapped


def test_duplicate_keys_in_copied_values_keep_the_last(parse):
    request = b'{"messages":[{"role":"user","content":[{"type":"tool_use","name":"n","input":{"a":1,"a":2}}]}]}'
    r = parse(AN, MSGS, request, b"{}")
    assert r.input_messages == '[{"parts":[{"arguments":{"a":2},"name":"n","type":"tool_call"}],"role":"user"}]'
