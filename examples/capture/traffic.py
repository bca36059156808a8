"""Traffic for the sample capture: the official openai client talking to a
local fake OpenAI-compatible server over plain HTTP/1.1 on loopback, and an
MCP-style tool server speaking newline-delimited JSON-RPC over TCP.

Run by scripts/make_sample_capture.sh while tcpdump records loopback; prints
the two ports it used so the script can filter on them.
"""
from __future__ import annotations

import gzip
import http.server
import json
import socket
import socketserver
import sys
import threading
from typing import Any

import openai

CHAT_ANSWER: dict[str, Any] = {
    "id": "chatcmpl-sample-1", "object": "chat.completion", "created": 1700000000,
    "model": "gpt-4o-mini-2024-07-18",
    "choices": [{"index": 0, "finish_reason": "stop",
                 "message": {"role": "assistant", "content": "The capital of France is Paris."}}],
    "usage": {"prompt_tokens": 21, "completion_tokens": 8, "total_tokens": 29},
}
STREAM_CHUNKS: list[dict[str, Any]] = [
    {"id": "chatcmpl-sample-2", "object": "chat.completion.chunk", "created": 1700000001,
     "model": "gpt-4o-mini-2024-07-18",
     "choices": [{"index": 0, "delta": {"role": "assistant", "content": "Bonjour"}, "finish_reason": None}]},
    {"id": "chatcmpl-sample-2", "object": "chat.completion.chunk", "created": 1700000001,
     "model": "gpt-4o-mini-2024-07-18",
     "choices": [{"index": 0, "delta": {"content": ", Alice!"}, "finish_reason": None}]},
    {"id": "chatcmpl-sample-2", "object": "chat.completion.chunk", "created": 1700000001,
     "model": "gpt-4o-mini-2024-07-18",
     "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
     "usage": {"prompt_tokens": 17, "completion_tokens": 4, "total_tokens": 21}},
]
EMBEDDING_ANSWER: dict[str, Any] = {
    "object": "list", "model": "text-embedding-3-small",
    "data": [{"object": "embedding", "index": 0, "embedding": [0.25, -0.5, 0.125]}],
    "usage": {"prompt_tokens": 3, "total_tokens": 3},
}


class FakeOpenAI(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self) -> None:
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        if self.path.endswith("/embeddings"):
            self._send_json(EMBEDDING_ANSWER, compress=False)
        elif request.get("stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream; charset=utf-8")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for event in [*STREAM_CHUNKS, "[DONE]"]:
                data = event if isinstance(event, str) else json.dumps(event)
                piece = f"data: {data}\n\n".encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        else:
            # Compressed like many real deployments: the core inflates by magic bytes.
            self._send_json(CHAT_ANSWER, compress=True)

    def _send_json(self, answer: dict[str, Any], compress: bool) -> None:
        body = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if compress:
            body = gzip.compress(body, mtime=0)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        pass


class ToolServer(socketserver.StreamRequestHandler):
    """Answers JSON-RPC requests line by line, like an MCP server over a socket."""

    def handle(self) -> None:
        for line in self.rfile:
            message = json.loads(line)
            if "id" not in message:
                continue
            if message["method"] == "tools/call":
                result: Any = {"content": [{"type": "text", "text": "22 degrees, sunny"}]}
            else:
                result = {"tools": [{"name": "weather", "description": "Current weather"}]}
            reply = {"jsonrpc": "2.0", "id": message["id"], "result": result}
            self.wfile.write(json.dumps(reply).encode() + b"\n")


def call_tools(port: int) -> None:
    with socket.create_connection(("127.0.0.1", port)) as conn:
        reader = conn.makefile("rb")
        messages: list[dict[str, Any]] = [
            {"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
            {"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": "weather", "arguments": {"city": "Paris"}}},
        ]
        for message in messages:
            conn.sendall(json.dumps(message).encode() + b"\n")
            if "id" in message:
                reader.readline()


def main() -> None:
    http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeOpenAI)
    tool_server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), ToolServer)
    for server in (http_server, tool_server):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    http_port, tool_port = http_server.server_address[1], tool_server.server_address[1]
    print(http_port, tool_port, flush=True)
    sys.stdin.readline()  # the recorder is listening

    client = openai.OpenAI(base_url=f"http://127.0.0.1:{http_port}/v1", api_key="sk-sample")
    client.chat.completions.create(
        model="gpt-4o-mini", temperature=0.2, max_tokens=64,
        messages=[{"role": "system", "content": "Answer in one sentence."},
                  {"role": "user", "content": "What is the capital of France?"}])
    stream = client.chat.completions.create(
        model="gpt-4o-mini", stream=True, stream_options={"include_usage": True},
        messages=[{"role": "user", "content": "Greet Alice in French."}])
    for _ in stream:
        pass
    client.embeddings.create(model="text-embedding-3-small", input="hello world")
    client.close()
    call_tools(tool_port)
    http_server.shutdown()
    tool_server.shutdown()


if __name__ == "__main__":
    main()
