#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz corpora from the traffic the tests use.

Run from anywhere: `python3 fuzz/seeds.py`. Seeds are named seed-<target>-<n>
and rewritten in place; inputs a campaign added (named by their hash) are left
alone. Targets with a configuration prefix get the all-zero prefix (defaults)
and, for a few seeds, tight limits so the caps are reached from the start.
"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
ZERO = bytes(16)


def http1_prefix(response=False, max_headers=0, body=0, opaque=0, buffer=0, seed=0):
    """Configuration prefix of http1_fuzz.cc: 0 keeps a default, v means v - 1."""
    b = bytearray(16)
    b[0] = 1 if response else 0
    b[1] = max_headers
    b[2:4] = body.to_bytes(2, "little")
    b[4:6] = opaque.to_bytes(2, "little")
    b[6:8] = buffer.to_bytes(2, "little")
    b[8:12] = seed.to_bytes(4, "little")
    return bytes(b)


REQUESTS = [
    b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    b"POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.0\r\n\r\n",
    b"POST /x HTTP/1.1\r\nContent-Length: abc\r\nContent-Length: 3\r\n\r\nxyz",
    b"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 100\r\n\r\n"
    b"2\r\nhi\r\n0\r\nTrailer: x\r\n\r\n",
    b"\r\n\r\nGET /caf\xc3\xa9/\xff HTTP/1.1\nX: \xff\xfe\nY: caf\xc3\xa9\n\n",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n"
    b"Content-Type: application/json\r\nContent-Length: 49\r\n\r\n"
    b'{"model":"gpt-4o","messages":[],"stream":true}\r\n',
]
RESPONSES = [
    b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n",
    b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\n" + b"z" * 26
    + b"\r\n+A\r\n" + b"z" * 10 + b"\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 40\r\n\r\n"
    + bytes(range(40)),
    b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"e\r\ndata: {\"a\":1}\n\n\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000001\r\n",
]

SSE = [
    b"data: a\n\ndata: b\n\n",
    b"event: message_start\ndata: {}\n\n",
    b"data: a\r\ndata: b\r\n\r\n",
    b"data:  x\n\n: comment\nevent: ping\n\ndata: y",
    b"id: 1\nevent: a\nevent: b\nid: 2\ndata: d\n\ndata: e\n\n",
    b'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,'
    b'"delta":{"type":"text_delta","text":"Hi"}}\n\n',
    b'data: {"choices":[{"delta":{"content":"Hi"}}]}\n\ndata: [DONE]\n\n',
]

JSON = [
    b'{"a":1,"b":{"c":[10,{"d":"x"}]},"a":2,"n":null}',
    b'["\\u00e9\\ud83d\\ude00\\/\\"\\\\\\b\\f\\n\\r\\t\\u0001"]',
    b"[1e16, 1.5e-7, -0.0, 0.1, 9223372036854775808, -9223372036854775808, 123456789012345678901234]",
    b'{"a":"x","b":5,"c":1.5,"d":true,"e":["p","q"],"f":{"z":[null]},"g":"s",'
    b'"h":{"s":"t","n":-1},"i":[{"n":2}]}',
    b'{"g":["a","b"],"e":[],"f":null,"h":null}',
    b'{"model": "a", "model": "b"}',
    b"[" * 130 + b"]" * 130,
    b'"\xed\xa0\x80"',
]


JSON_RPC = [
    b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":{"q":"x"}}}\n'
    b'{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}}\r\n',
    b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n\n[1,2]\nnot json\n',
    b'{"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}}\n'
    b'{"id":1.5e3,"method":"m","params":null}\n{"id":true,"method":"m"}\n',
    b'{"jsonrpc":"2.0","id":7,"method":"initialize","params":{"capabilities":{}}}',
]


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob(f"seed-{target}-*"):
        old.unlink()
    for n, data in enumerate(seeds):
        (folder / f"seed-{target}-{n:02d}").write_bytes(data)


def main():
    http1 = [http1_prefix() + r for r in REQUESTS] + [http1_prefix(True) + r for r in RESPONSES]
    # Tight limits: two header slots, 4-byte bodies, 24-byte buffer, random splits.
    http1 += [http1_prefix(False, 3, 5, 5, 25, 7) + r for r in REQUESTS[:4]]
    http1 += [http1_prefix(True, 3, 5, 5, 25, 9) + r for r in RESPONSES[2:6]]
    write("http1", http1)
    write("sse", SSE)
    write("json", JSON)
    # Prefix: stream buffer bound (0 = default, v = v - 1), then the split seed.
    write("json_rpc", [ZERO + j for j in JSON_RPC]
          + [bytes([40, 0, 3, 0]) + bytes(12) + j for j in JSON_RPC])


if __name__ == "__main__":
    main()
