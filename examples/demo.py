"""The typical road through the native core, on captured bytes of one agent
connection: an LLM chat call over HTTP/1.1 with a chunked, gzip-compressed
event-stream answer, turned into provider-neutral LLM semantics, then into a
span of a capture envelope, envelope bytes, and the OTLP request bodies an
OpenTelemetry receiver would get."""
import gzip
import json
import os
import types
from dataclasses import dataclass, field
from typing import Any

import nimbet_sdk._nimbet_native as native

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


def member(value: str) -> Any:
    """An enumeration member as the host has them: the value under `.value`."""
    return types.SimpleNamespace(value=value)


@dataclass
class GenAi:
    operation: str = "chat"
    provider: Any = None
    request_model: Any = None
    response_model: Any = None
    response_id: Any = None
    prompt_name: Any = None
    input_tokens: Any = None
    output_tokens: Any = None
    cache_read_input_tokens: Any = None
    cache_creation_input_tokens: Any = None
    reasoning_output_tokens: Any = None
    max_tokens: Any = None
    seed: Any = None
    choice_count: Any = None
    temperature: Any = None
    top_p: Any = None
    top_k: Any = None
    frequency_penalty: Any = None
    presence_penalty: Any = None
    time_to_first_chunk_s: Any = None
    stream: Any = None
    stop_sequences: Any = None
    finish_reasons: Any = None
    encoding_formats: Any = None
    output_type: Any = None


@dataclass
class Transport:
    http: Any
    protocol: Any = field(default_factory=lambda: member("sse"))
    timing: Any = field(default_factory=lambda: types.SimpleNamespace(
        tcp_connect_ms=0.0, tls_handshake_ms=0.0, ttfb_ms=0.0, transfer_ms=0.0, ttft_ms=0.0))
    connection_id: str = "conn-1"
    direction: Any = field(default_factory=lambda: member("outbound"))
    request_size: int = 0
    response_size: int = 0
    request_modality: Any = field(default_factory=lambda: member("text"))
    response_modality: Any = field(default_factory=lambda: member("text"))
    is_streaming: bool = True
    chunk_index: int = 0
    is_final_chunk: bool = True
    connection_reused: bool = False
    grpc: Any = None
    websocket: Any = None
    mcp: Any = None
    sse: Any = None
    a2a: Any = None
    request_blob_ref: Any = None
    response_blob_ref: Any = None


@dataclass
class Span:
    name: str
    input_data: bytes
    output_data: bytes
    gen_ai: GenAi
    transport: Transport
    server_address: str
    context: Any = field(default_factory=lambda: types.SimpleNamespace(
        trace_id=types.SimpleNamespace(value=os.urandom(16)),
        span_id=types.SimpleNamespace(value=os.urandom(8))))
    kind: Any = field(default_factory=lambda: member("client"))
    start_time_ns: int = 1_765_000_000_000_000_000
    end_time_ns: int = 1_765_000_000_850_000_000
    status: Any = field(default_factory=lambda: member("ok"))
    status_message: str = ""
    parent_span_id: Any = None
    error_type: Any = None
    server_port: int = 443
    workflow_name: Any = None
    capture_sources: list[Any] = field(default_factory=lambda: [member("ssl")])
    extra: list[Any] = field(default_factory=list)
    agent: Any = None
    tool: Any = None
    capture_integrity: Any = None
    correlation: Any = None
    events: list[Any] = field(default_factory=list)
    links: list[Any] = field(default_factory=list)


def envelope_for(span: Span) -> Any:
    sdk = types.SimpleNamespace(name="nimbet-python", version="0.1.0", python_version="3.11",
                                os="linux", arch="x86_64", adapters=[], interceptors=["ssl"],
                                otel_semconv_version="1.37.0", shell="")
    header = types.SimpleNamespace(
        sdk=sdk, event_id="evt-1", api_key="", sent_at_ns=1_765_000_001_000_000_000,
        resource=types.SimpleNamespace(service_name="demo-agent", release="1.0", environment="dev"))
    return types.SimpleNamespace(spans=[span], state_snapshots=[], header=header)


def export(request: native.protocol.RawHttpMessage, response: native.protocol.RawHttpMessage,
           llm: native.protocol.LlmSemantics) -> None:
    span = Span(
        name="chat",
        input_data=request.body,
        output_data=json.dumps({"output": json.loads(llm.output_messages or "[]")}).encode(),
        gen_ai=GenAi(operation=llm.operation, provider=llm.provider,
                     request_model=llm.request_model, response_model=llm.response_model,
                     response_id=llm.response_id, input_tokens=llm.input_tokens,
                     output_tokens=llm.output_tokens, temperature=llm.temperature,
                     stream=llm.stream, finish_reasons=llm.finish_reasons),
        transport=Transport(http=types.SimpleNamespace(
            method=request.method, url="https://api.openai.com" + (request.path or ""),
            status_code=response.status)),
        server_address="api.openai.com",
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
