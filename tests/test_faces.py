"""One quick pass through every face of the module: the parsers, LLM
semantics, the envelope round trip, OTLP and masking. Needs nothing but
pytest, so the test command also runs it against the installed wheel on
every CPython it supports (scripts/interpreters.sh); the thorough tests of
each face live in their own files."""
import gzip
import json

from envelope_host import HostSpan, rich_envelope
from wire import PREFACE, h2_frame


def test_parsers(native):
    p = native.protocol
    [request] = p.Http1Parser(True).feed(
        b"POST /v1/x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}")
    [response] = p.Http1Parser(False).feed(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           b"2\r\nok\r\n0\r\n\r\n")
    assert (request.method, request.body, response.status, response.body) == ("POST", b"{}", 200, b"ok")

    # HTTP/2: POST / (HPACK static entries) answered by 200, both ending their stream.
    h2 = p.Http2Parser()
    client = (PREFACE + h2_frame(4, 0, 0, b"")
              + h2_frame(1, 0x5, 1, b"\x83\x86\x84\x41\x01h"))
    ended, done = h2.feed(True, client)
    assert ended == [1] and done == []
    _, [tx] = h2.feed(False, h2_frame(4, 0, 0, b"") + h2_frame(1, 0x5, 1, b"\x88"))
    assert (tx.method, tx.path, tx.status) == ("POST", "/", 200)

    ws = p.WsParser().feed(b"\x81\x82abcd" + bytes(a ^ b for a, b in zip(b"hi", b"ab")))
    assert ws.messages == [b"hi"] and ws.frames[0].masked
    [call] = p.JsonRpcParser().feed(b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"b":1,"a":2}}\n')
    assert (call.kind, call.method, call.params) == ("request", "tools/call", b'{"a":2,"b":1}')
    grpc = p.parse_grpc_frames(b"\x00\x00\x00\x00\x02hi")
    assert [m.length for m in grpc.messages] == [2] and p.grpc_status_name(5) == "NOT_FOUND"


def test_llm_semantics(native):
    p = native.protocol
    openai = p.parse_llm_semantics(
        "api.openai.com", "/v1/chat/completions",
        b'{"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]}',
        gzip.compress(b'{"model":"gpt-4o-mini","usage":{"prompt_tokens":3,"completion_tokens":1},'
                      b'"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",'
                      b'"content":"Hello"}}]}'))
    assert (openai.provider, openai.input_tokens, openai.finish_reasons) == ("openai", 3, ["stop"])
    assert json.loads(openai.output_messages)[0]["parts"][0]["content"] == "Hello"
    stream = b"".join(b"event: %s\ndata: %s\n\n" % (kind.encode(), json.dumps(data).encode()) for kind, data in [
        ("message_start", {"type": "message_start", "message": {
            "id": "m1", "model": "claude-sonnet-4", "role": "assistant", "content": [],
            "usage": {"input_tokens": 7, "output_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": "Bonjour"}}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                           "usage": {"output_tokens": 2}}),
        ("message_stop", {"type": "message_stop"})])
    anthropic = p.parse_llm_semantics("api.anthropic.com", "/v1/messages",
                                      b'{"model":"claude-sonnet-4","stream":true,"messages":[]}', stream)
    assert anthropic.provider == "anthropic" and anthropic.reassembled_from_stream
    assert (anthropic.input_tokens, anthropic.output_tokens) == (7, 2)
    assert "Bonjour" in anthropic.output_messages
    event = p.parse_claude_stream_line(b'{"type":"system","subtype":"init","session_id":"s"}', False)
    assert (event.kind, event.session_id) == ("session_init", "s")


def test_envelope_round_trip(native):
    envelope = rich_envelope()
    decoded = native.codec.decode_envelope_py(native.codec.encode_envelope_py(envelope))
    span = decoded["items"][0]["span"]
    assert span["name"] == envelope.spans[0].name and span["trace_id"] == bytes(range(16))
    assert native.codec.vocabulary_tables()["Limitation"]["body_cap_exceeded"] == 21


def test_otlp(native):
    bodies, dropped = native.codec.encode_otlp_requests(rich_envelope())
    assert dropped == 0 and bodies and all(b[:2] == b"\x1f\x8b" for b in bodies)
    spans = [s for body in bodies
             for s in native.codec.decode_otlp_traces(gzip.decompress(body))["resource_spans"][0]
             ["scope_spans"][0]["spans"]]
    assert [s["name"] for s in spans] == ["chat gpt-4o", "chat gpt-4o"]
    plain = native.codec.decode_otlp_traces(native.codec.encode_otlp_traces(rich_envelope()))
    assert plain["resource_spans"][0]["resource"]["attributes"]["service.name"] == "checkout-agent"


def test_masking(native):
    envelope = rich_envelope()
    envelope.spans = [HostSpan(name="mail bob@example.com", input_data=b"card 4111 1111 1111 1111")]
    span = native.codec.decode_envelope_py(
        native.codec.encode_envelope_py(envelope, pii_mode="mask"))["items"][0]["span"]
    assert span["name"] == "mail [EMAIL]" and span["input_data"] == b"card ****-****-****-1111"
    assert span["capture_integrity"]["redacted"]
    otlp = native.codec.decode_otlp_traces(native.codec.encode_otlp_traces(envelope, pii_mode="mask"))
    [masked] = otlp["resource_spans"][0]["scope_spans"][0]["spans"]
    assert masked["name"] == "mail [EMAIL]" and masked["attributes"]["nimbet.redacted"] is True
