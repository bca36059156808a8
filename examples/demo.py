"""The typical road through the native core, on captured bytes of one agent
connection: an LLM chat call over HTTP/1.1 with a chunked, gzip-compressed
event-stream answer, turned into provider-neutral LLM semantics, then into a
span of a capture envelope, envelope bytes, and the OTLP request bodies an
OpenTelemetry receiver would get."""
import gzip
import json
import os

import nimbet_sdk._nimbet_native as native
from nimbet_sdk._host import (
    Context, Envelope, GenAi, Header, Http, Resource, Sdk, Span, Transport, Value)

REQUEST_BODY = json.dumps({
    "model": "gpt-4o-mini",
    "stream": True,
    "stream_options": {"include_usage": True},
    "temperature": 0.2,
    "messages": [
        {"role": "system", "content": "You are terse."},
        {"role": "user", "content": "Say hello to alice@example.com"},
    ],
}).encode()

CLIENT_TO_SERVER = (
    b"POST /v1/chat/completions HTTP/1.1\r\n"
    b"Host: api.openai.com\r\n"
    b"Content-Type: application/json\r\n"
    b"Content-Length: " + str(len(REQUEST_BODY)).encode() + b"\r\n\r\n" + REQUEST_BODY
)

EVENTS = [
    {"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": "gpt-4o-mini-2024-07-18",
     "choices": [{"index": 0, "delta": {"role": "assistant", "content": "Hello"}, "finish_reason": None}]},
    {"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": "gpt-4o-mini-2024-07-18",
     "choices": [{"index": 0, "delta": {"content": ", Alice!"}, "finish_reason": "stop"}]},
    {"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": "gpt-4o-mini-2024-07-18",
     "choices": [], "usage": {"prompt_tokens": 21, "completion_tokens": 4, "total_tokens": 25}},
]
SSE_BODY = b"".join(b"data: " + json.dumps(e).encode() + b"\n\n" for e in EVENTS) + b"data: [DONE]\n\n"
# The server compresses the stream; the capture keeps the bytes as sent.
GZIP_BODY = gzip.compress(SSE_BODY)


def chunked(body: bytes, size: int) -> bytes:
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


SERVER_TO_CLIENT = (
    b"HTTP/1.1 200 OK\r\n"
    b"Content-Type: text/event-stream; charset=utf-8\r\n"
    b"Content-Encoding: gzip\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n" + chunked(GZIP_BODY, 64)
)


def feed_in_pieces(parser: native.protocol.Http1Parser, data: bytes,
                   piece: int) -> list[native.protocol.RawHttpMessage]:
    messages: list[native.protocol.RawHttpMessage] = []
    for i in range(0, len(data), piece):
        messages += parser.feed(data[i:i + piece])
    return messages


def show(message: native.protocol.RawHttpMessage) -> None:
    start = (f"{message.method} {message.path}" if message.is_request else f"status {message.status}")
    print(f"  {start}  HTTP/1.{message.version}  head {message.header_len} B  body {len(message.body)} B"
          f"{'  truncated' if message.truncated else ''}")
    for name, value in message.headers:
        print(f"    {name}: {value}")


def main() -> None:
    print(f"nimbet native core {native.__version__}")
    limits = native.Limits()
    requests = feed_in_pieces(native.protocol.Http1Parser(True, limits), CLIENT_TO_SERVER, 37)
    responses = feed_in_pieces(native.protocol.Http1Parser(False, limits), SERVER_TO_CLIENT, 29)
    print("client -> server:")
    for m in requests:
        show(m)
    print("server -> client:")
    for m in responses:
        show(m)
        print(f"    body: {len(m.body)} bytes of gzip ({m.body[:4].hex(' ')} ...)")

    # The request and the still-compressed response go to the LLM extractor.
    request = requests[0]
    host = dict((k.lower(), v) for k, v in request.headers)["host"]
    llm = native.protocol.parse_llm_semantics(host, request.path or "", request.body,
                                              responses[0].body, limits)
    if llm is None:
        raise SystemExit("the exchange was not recognised as an LLM call")
    print("LLM semantics:")
    print(f"  {llm.provider} {llm.operation}  request model {llm.request_model}  "
          f"response model {llm.response_model}  id {llm.response_id}")
    print(f"  tokens in {llm.input_tokens} out {llm.output_tokens}  temperature {llm.temperature}  "
          f"stream {llm.stream}  reassembled from stream {llm.reassembled_from_stream}")
    print(f"  finish reasons {llm.finish_reasons}")
    print(f"  system instructions {llm.system_instructions}")
    print(f"  input messages  {llm.input_messages}")
    print(f"  output messages {llm.output_messages}")
    export(request, responses[0], llm)


# --- the host's records: the shape the codec reads, by attribute ----------------
# The package's stand-ins for the records a host SDK builds (an enumeration
# member is anything with the value under `.value`).


def random_context() -> Context:
    return Context(trace_id=Value(os.urandom(16)), span_id=Value(os.urandom(8)))


def envelope_for(span: Span) -> Envelope:
    sdk = Sdk(name="nimbet-python", version="0.1.0", python_version="3.11", os="linux",
              arch="x86_64", interceptors=["ssl"], otel_semconv_version="1.37.0")
    header = Header(sdk=sdk, event_id="evt-1", sent_at_ns=1_765_000_001_000_000_000,
                    resource=Resource(service_name="demo-agent", release="1.0", environment="dev"))
    return Envelope(spans=[span], header=header)


def export(request: native.protocol.RawHttpMessage, response: native.protocol.RawHttpMessage,
           llm: native.protocol.LlmSemantics) -> None:
    span = Span(
        context=random_context(),
        name="chat",
        start_time_ns=1_765_000_000_000_000_000,
        end_time_ns=1_765_000_000_850_000_000,
        status=Value("ok"),
        input_data=request.body,
        output_data=json.dumps({"output": json.loads(llm.output_messages or "[]")}).encode(),
        server_address="api.openai.com",
        server_port=443,
        capture_sources=[Value("ssl")],
        gen_ai=GenAi(operation=llm.operation, provider=llm.provider,
                     request_model=llm.request_model, response_model=llm.response_model,
                     response_id=llm.response_id, input_tokens=llm.input_tokens,
                     output_tokens=llm.output_tokens, temperature=llm.temperature,
                     stream=llm.stream, finish_reasons=llm.finish_reasons),
        transport=Transport(
            connection_id="conn-1", protocol=Value("sse"), is_streaming=True, is_final_chunk=True,
            http=Http(method=request.method or "", url="https://api.openai.com" + (request.path or ""),
                      status_code=response.status or 0)),
    )
    envelope = envelope_for(span)
    codec = native.codec
    data = codec.encode_envelope_py(envelope, pii_mode="mask")
    print(f"envelope bytes: {len(data)} B zstd (PII masked)")
    decoded = codec.decode_envelope_py(data)["items"][0]["span"]
    print(f"  span {decoded['name']!r}  input {decoded['input_data'][:60]!r}...")

    bodies, dropped = codec.encode_otlp_requests(envelope, pii_mode="mask")
    print(f"OTLP export: {len(bodies)} gzip body(ies), {dropped} span(s) dropped (PII masked)")
    for body in bodies:
        received = codec.decode_otlp_traces(gzip.decompress(body))
        for rs in received["resource_spans"]:
            print(f"  resource {rs['resource']['attributes']}")
            for ss in rs["scope_spans"]:
                for s in ss["spans"]:
                    print(f"  span {s['name']!r}  kind {s['kind']}  trace {s['trace_id']}  "
                          f"status {s['status']}")
                    for key, value in s["attributes"].items():
                        text = repr(value)
                        print(f"    {key} = {text[:90]}{'...' if len(text) > 90 else ''}")


if __name__ == "__main__":
    main()
