"""The typical road through the native core, on captured bytes of one agent
connection: an LLM chat call over HTTP/1.1 with a chunked, gzip-compressed
event-stream answer, turned into provider-neutral LLM semantics."""
import gzip
import json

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


def feed_in_pieces(parser, data: bytes, piece: int):
    messages = []
    for i in range(0, len(data), piece):
        messages += parser.feed(data[i:i + piece])
    return messages


def show(message) -> None:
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
    llm = native.protocol.parse_llm_semantics(host, request.path, request.body, responses[0].body, limits)
    print("LLM semantics:")
    print(f"  {llm.provider} {llm.operation}  request model {llm.request_model}  "
          f"response model {llm.response_model}  id {llm.response_id}")
    print(f"  tokens in {llm.input_tokens} out {llm.output_tokens}  temperature {llm.temperature}  "
          f"stream {llm.stream}  reassembled from stream {llm.reassembled_from_stream}")
    print(f"  finish reasons {llm.finish_reasons}")
    print(f"  system instructions {llm.system_instructions}")
    print(f"  input messages  {llm.input_messages}")
    print(f"  output messages {llm.output_messages}")


if __name__ == "__main__":
    main()
