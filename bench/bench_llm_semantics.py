"""Throughput of parse_llm_semantics and parse_claude_stream_line on typical bodies.

Run: PYTHONPATH=build/dev/python python3 bench/bench_llm_semantics.py
"""
import gzip
import json
import time

import nimbet_sdk._nimbet_native as native

P = native.protocol

REQUEST = json.dumps({
    "model": "gpt-4o", "temperature": 0.2, "stream": True,
    "messages": [{"role": "system", "content": "You are terse."}]
    + [{"role": "user" if i % 2 == 0 else "assistant", "content": "word " * 40} for i in range(20)],
}).encode()

RESPONSE = json.dumps({
    "id": "chatcmpl-1", "model": "gpt-4o-2024-08-06",
    "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "word " * 300}}],
    "usage": {"prompt_tokens": 900, "completion_tokens": 300, "total_tokens": 1200},
}).encode()

OPENAI_STREAM = b"".join(
    b"data: " + json.dumps({"id": "c", "model": "m", "choices": [{"index": 0, "delta": {"content": "tok "}}]}).encode() + b"\n\n"
    for _ in range(500)
) + b"data: [DONE]\n\n"

ANTHROPIC_STREAM = (
    b'event: message_start\ndata: {"type":"message_start","message":{"id":"m","model":"c","usage":{"input_tokens":9,"output_tokens":1}}}\n\n'
    + b"".join(
        b'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"tok "}}\n\n'
        for _ in range(500)
    )
    + b'event: message_delta\ndata: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":500}}\n\n'
)

CLAUDE_LINE = json.dumps({
    "type": "assistant", "session_id": "s",
    "message": {"id": "m", "model": "c", "content": [{"type": "text", "text": "word " * 50},
                {"type": "tool_use", "id": "t", "name": "Bash", "input": {"command": "ls"}}],
                "usage": {"input_tokens": 4, "output_tokens": 9}},
}).encode()


def bench(name, fn, nbytes):
    n = 0
    start = time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed > 1.0:
            break
    per = elapsed / n
    print(f"{name:44s} {per * 1e6:9.1f} us/call  {nbytes / per / 1e6:8.1f} MB/s")


def main():
    host, path = "api.openai.com", "/v1/chat/completions"
    bench("openai plain chat (req+resp)", lambda: P.parse_llm_semantics(host, path, REQUEST, RESPONSE), len(REQUEST) + len(RESPONSE))
    gz = gzip.compress(RESPONSE)
    bench("openai gzip chat", lambda: P.parse_llm_semantics(host, path, REQUEST, gz), len(REQUEST) + len(RESPONSE))
    bench("openai stream, 500 chunks", lambda: P.parse_llm_semantics(host, path, REQUEST, OPENAI_STREAM), len(OPENAI_STREAM))
    bench("anthropic stream, 500 deltas", lambda: P.parse_llm_semantics("api.anthropic.com", "/v1/messages", b"{}", ANTHROPIC_STREAM), len(ANTHROPIC_STREAM))
    bomb = gzip.compress(b"\0" * (256 << 20))
    bench(f"gzip bomb {len(bomb) >> 10} KiB -> 256 MiB, 8 MiB cap", lambda: P.parse_llm_semantics(host, path, b"", bomb), 8 << 20)
    bench("claude stream-json assistant line", lambda: P.parse_claude_stream_line(CLAUDE_LINE, False), len(CLAUDE_LINE))


if __name__ == "__main__":
    main()
