"""What the taps must never change, checked inside one captured process
(run by test_live_capture.py in a subprocess, since capture patches
process-wide classes): the bytes and exceptions the application sees, a
reused receive buffer, MSG_PEEK, sendmsg with a one-shot iterable, an
exchange cut short by the peer, the connection bound, traffic inside
`untapped()`, and a JSON-RPC tool server on asyncio subprocess pipes.

    python tests/live_tap_checks.py OUT_DIR    prints one JSON line of results
"""
from __future__ import annotations

import asyncio
import json
import socket
import sys
import threading

from nimbet_sdk import _nimbet_native as native
from nimbet_sdk import capture
from nimbet_sdk._untapped import untapped

REQUEST_BODY = json.dumps({"model": "gpt-4o-mini",
                           "messages": [{"role": "user", "content": "ping"}]}).encode()
RESPONSE_BODY = json.dumps({
    "id": "chatcmpl-9", "object": "chat.completion", "model": "gpt-4o-mini",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "pong"},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}}).encode()
REQUEST = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
           b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(REQUEST_BODY)
           + REQUEST_BODY)
# Chunked, so that the body arrives in pieces the reader's buffer cuts again.
RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            + b"".join(b"%x\r\n%s\r\n" % (len(RESPONSE_BODY[i:i + 37]), RESPONSE_BODY[i:i + 37])
                       for i in range(0, len(RESPONSE_BODY), 37))
            + b"0\r\n\r\n")
# A stream the server drops after its first event: no terminating chunk.
EVENT = (b'data: {"id":"c","object":"chat.completion.chunk","model":"gpt-4o-mini",'
         b'"choices":[{"index":0,"delta":{"role":"assistant","content":"po"}}]}\n\n')
CUT_STREAM = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n%s\r\n" % (len(EVENT), EVENT))


def server(response: bytes) -> tuple[int, threading.Event]:
    """One-shot plain TCP server: reads a request, answers `response`, and
    closes when told."""
    listener = socket.create_server(("127.0.0.1", 0))
    done = threading.Event()

    def serve() -> None:
        conn, _ = listener.accept()
        with conn:
            received = b""
            while not received.endswith(REQUEST_BODY):
                received += conn.recv(65536)
            conn.sendall(response)
            done.wait(10)
        listener.close()
    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1], done


def exchange(port: int, reuse: bool = True) -> bytes:
    """Sends REQUEST with sendmsg (a generator of pieces) and reads the whole
    answer through one small reused buffer, peeking once on the way."""
    sock = socket.create_connection(("127.0.0.1", port))
    pieces = (REQUEST[i:i + 50] for i in range(0, len(REQUEST), 50))
    sent = sock.sendmsg(pieces)
    if sent < len(REQUEST):
        sock.sendall(REQUEST[sent:])
    sock.recv(8, socket.MSG_PEEK)
    buffer = bytearray(11)
    out = b""
    while not out.endswith(b"0\r\n\r\n"):
        n = sock.recv_into(buffer) if reuse else 0
        if n == 0:
            break
        out += bytes(buffer[:n])
        buffer[:] = b"\xff" * len(buffer)  # the application reuses its buffer at once
    sock.close()
    return out


def truncated(port: int, done: threading.Event) -> bytes:
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(REQUEST)
    out = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        out += chunk
        if len(out) >= len(CUT_STREAM):
            done.set()  # the server closes now, mid-stream
    sock.close()
    return out


def exception_unchanged() -> str:
    a, b = socket.socketpair()
    with a, b:
        a.setblocking(False)
        try:
            a.recv(10)
        except BlockingIOError as e:
            return type(e).__name__
    return "none"


TOOL_SERVER = r"""
import json, sys
for line in sys.stdin:
    request = json.loads(line)
    result = {"content": [{"type": "text", "text": "sunny"}], "isError": False}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}) + "\n")
    sys.stdout.flush()
"""


async def tool_call() -> bytes:
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", TOOL_SERVER, stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.PIPE)
    assert proc.stdin is not None and proc.stdout is not None
    request = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                          "params": {"name": "weather", "arguments": {"city": "Paris"}}})
    proc.stdin.writelines(iter([request.encode(), b"\n"]))
    await proc.stdin.drain()
    line = await proc.stdout.readline()
    proc.stdin.close()
    await proc.wait()
    return line


def main() -> None:
    cap = capture.start(out_dir=sys.argv[1], limits=native.Limits(max_connections=3))
    results: dict[str, object] = {"same_capture": capture.start() is cap}
    port, done = server(RESPONSE)
    results["exchange"] = exchange(port) == RESPONSE
    done.set()
    port, done = server(CUT_STREAM)
    results["truncated"] = truncated(port, done) == CUT_STREAM
    results["exception"] = exception_unchanged()
    with untapped():
        port, done = server(RESPONSE)
        results["untapped"] = exchange(port) == RESPONSE
        done.set()
    results["tool"] = asyncio.run(tool_call()).decode()
    # Three connections held open at once, plus the bound's worth: the ones
    # past max_connections are counted, not followed.
    held = []
    for _ in range(4):
        listener = socket.create_server(("127.0.0.1", 0))
        sock = socket.create_connection(listener.getsockname())
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        held.append((listener, sock))
    results["stats_open"] = cap.stats()
    for listener, sock in held:
        sock.close()
        listener.close()
    results["flushed"] = cap.flush(10)
    cap.stop()
    results["stats"] = cap.stats()
    print(json.dumps(results))


if __name__ == "__main__":
    main()
