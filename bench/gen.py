"""Seeded generators of realistic benchmark inputs.

Every function takes a `random.Random` so a run is reproducible from its seed; none
reads files or the network. The shapes follow what agents actually exchange: the
heads of OpenAI and Anthropic API responses, chat-completion requests, server-sent
event streams of chat chunks.
"""
from __future__ import annotations

import json
import random
import string

MODELS_OPENAI = ["gpt-4o-2024-08-06", "gpt-4o-mini-2024-07-18", "gpt-4.1-2025-04-14", "o3-mini"]
MODELS_ANTHROPIC = ["claude-sonnet-4-20250514", "claude-3-5-haiku-20241022", "claude-opus-4-1-20250805"]

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at "
         "which but have an they you were her she there been one all we their has would when if "
         "so no will can more about said what out up into them some could time two may then do "
         "first any my now such like our over man me even most made after also did many before "
         "must through back years where much your way well down should because each just those "
         "people how too little state good very make world still own see men work long get here "
         "between both life being under never day same another know while last might us great "
         "old year off come since against go came right used take three function return value "
         "error request response model token stream agent tool result file data query search").split()


def words(rng: random.Random, n: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(n))


def hex_id(rng: random.Random, n: int) -> str:
    return "".join(rng.choice("0123456789abcdef") for _ in range(n))


def b62_id(rng: random.Random, n: int) -> str:
    return "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(n))


def _date(rng: random.Random) -> str:
    return (f"{rng.choice(['Mon', 'Tue', 'Wed', 'Thu', 'Fri'])}, {rng.randint(1, 28):02d} "
            f"{rng.choice(['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun'])} 2026 "
            f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d} GMT")


def openai_response_headers(rng: random.Random, streaming: bool) -> list[tuple[str, str]]:
    h = [("Date", _date(rng)),
         ("Content-Type", "text/event-stream; charset=utf-8" if streaming else "application/json"),
         ("Connection", "keep-alive"),
         ("access-control-expose-headers", "X-Request-ID"),
         ("openai-organization", "org-" + b62_id(rng, 24)),
         ("openai-processing-ms", str(rng.randint(80, 4000))),
         ("openai-project", "proj_" + b62_id(rng, 24)),
         ("openai-version", "2020-10-01"),
         ("x-envoy-upstream-service-time", str(rng.randint(80, 4000))),
         ("x-ratelimit-limit-requests", "10000"),
         ("x-ratelimit-limit-tokens", "30000000"),
         ("x-ratelimit-remaining-requests", str(rng.randint(9000, 9999))),
         ("x-ratelimit-remaining-tokens", str(rng.randint(29000000, 29999999))),
         ("x-ratelimit-reset-requests", f"{rng.randint(1, 60)}ms"),
         ("x-ratelimit-reset-tokens", f"{rng.randint(0, 9)}ms"),
         ("x-request-id", "req_" + hex_id(rng, 32)),
         ("strict-transport-security", "max-age=31536000; includeSubDomains; preload"),
         ("cf-cache-status", "DYNAMIC"),
         ("Set-Cookie", f"__cf_bm={b62_id(rng, 43)}-{rng.randint(10**9, 10**10)}-1.0.1.1-"
                        f"{b62_id(rng, 60)}; path=/; expires={_date(rng)}; domain=.api.openai.com; "
                        "HttpOnly; Secure; SameSite=None"),
         ("Set-Cookie", f"_cfuvid={b62_id(rng, 43)}-{rng.randint(10**12, 10**13)}-0.0.1.1-604800000; "
                        "path=/; domain=.api.openai.com; HttpOnly; Secure; SameSite=None"),
         ("X-Content-Type-Options", "nosniff"),
         ("Server", "cloudflare"),
         ("CF-RAY", f"{hex_id(rng, 16)}-{rng.choice(['SJC', 'IAD', 'FRA', 'AMS'])}"),
         ("alt-svc", 'h3=":443"; ma=86400')]
    return h


def anthropic_response_headers(rng: random.Random, streaming: bool) -> list[tuple[str, str]]:
    return [("Date", _date(rng)),
            ("Content-Type", "text/event-stream; charset=utf-8" if streaming else "application/json"),
            ("Connection", "keep-alive"),
            ("Cache-Control", "no-cache"),
            ("anthropic-ratelimit-requests-limit", "4000"),
            ("anthropic-ratelimit-requests-remaining", str(rng.randint(3000, 3999))),
            ("anthropic-ratelimit-requests-reset", "2026-06-01T12:00:00Z"),
            ("anthropic-ratelimit-input-tokens-limit", "400000"),
            ("anthropic-ratelimit-input-tokens-remaining", str(rng.randint(300000, 399999))),
            ("anthropic-ratelimit-input-tokens-reset", "2026-06-01T12:00:01Z"),
            ("anthropic-ratelimit-output-tokens-limit", "80000"),
            ("anthropic-ratelimit-output-tokens-remaining", str(rng.randint(70000, 79999))),
            ("anthropic-ratelimit-output-tokens-reset", "2026-06-01T12:00:01Z"),
            ("request-id", "req_" + b62_id(rng, 24)),
            ("anthropic-organization-id", f"{hex_id(rng, 8)}-{hex_id(rng, 4)}-{hex_id(rng, 4)}-"
                                          f"{hex_id(rng, 4)}-{hex_id(rng, 12)}"),
            ("via", "1.1 google"),
            ("cf-cache-status", "DYNAMIC"),
            ("X-Robots-Tag", "none"),
            ("Server", "cloudflare"),
            ("CF-RAY", f"{hex_id(rng, 16)}-SJC")]


def response_head(status: int, headers: list[tuple[str, str]]) -> bytes:
    reason = {200: "OK", 400: "Bad Request", 429: "Too Many Requests"}.get(status, "OK")
    lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def llm_response(rng: random.Random, provider: str | None = None) -> bytes:
    """A complete non-streamed LLM API response: a ~1 KB head and a short JSON body."""
    provider = provider or rng.choice(["openai", "anthropic"])
    if provider == "openai":
        body = json.dumps(openai_chat_response(rng, rng.randint(5, 40))).encode()
        headers = openai_response_headers(rng, False)
    else:
        body = json.dumps(anthropic_message_response(rng, rng.randint(5, 40))).encode()
        headers = anthropic_response_headers(rng, False)
    return response_head(200, headers + [("Content-Length", str(len(body)))]) + body


def openai_chat_response(rng: random.Random, n_words: int) -> dict:
    return {"id": "chatcmpl-" + b62_id(rng, 29), "object": "chat.completion",
            "created": rng.randint(1_700_000_000, 1_800_000_000), "model": rng.choice(MODELS_OPENAI),
            "choices": [{"index": 0, "message": {"role": "assistant", "content": words(rng, n_words),
                                                 "refusal": None},
                         "logprobs": None, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": rng.randint(10, 5000), "completion_tokens": n_words,
                      "total_tokens": rng.randint(5000, 9000)},
            "system_fingerprint": "fp_" + hex_id(rng, 10)}


def anthropic_message_response(rng: random.Random, n_words: int) -> dict:
    return {"id": "msg_" + b62_id(rng, 24), "type": "message", "role": "assistant",
            "model": rng.choice(MODELS_ANTHROPIC),
            "content": [{"type": "text", "text": words(rng, n_words)}],
            "stop_reason": "end_turn", "stop_sequence": None,
            "usage": {"input_tokens": rng.randint(10, 5000), "output_tokens": n_words}}


def openai_sse_stream(rng: random.Random, target_bytes: int) -> bytes:
    """An OpenAI chat-completion event stream of about `target_bytes`, ending in [DONE]."""
    cid = "chatcmpl-" + b62_id(rng, 29)
    created = rng.randint(1_700_000_000, 1_800_000_000)
    model = rng.choice(MODELS_OPENAI)
    fp = "fp_" + hex_id(rng, 10)
    out = []
    size = 0
    first = True
    while size < target_bytes - 400:
        delta = {"role": "assistant", "content": ""} if first else {"content": " " + words(rng, rng.randint(1, 3))}
        first = False
        chunk = {"id": cid, "object": "chat.completion.chunk", "created": created, "model": model,
                 "system_fingerprint": fp,
                 "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": None}]}
        ev = b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n"
        out.append(ev)
        size += len(ev)
    final = {"id": cid, "object": "chat.completion.chunk", "created": created, "model": model,
             "system_fingerprint": fp,
             "choices": [{"index": 0, "delta": {}, "logprobs": None, "finish_reason": "stop"}],
             "usage": {"prompt_tokens": 812, "completion_tokens": len(out), "total_tokens": 812 + len(out)}}
    out.append(b"data: " + json.dumps(final, separators=(",", ":")).encode() + b"\n\n")
    out.append(b"data: [DONE]\n\n")
    return b"".join(out)


def chunked(body: bytes, pieces: list[bytes] | None = None) -> bytes:
    """`body` in HTTP/1.1 chunked transfer coding, one chunk per piece (or one chunk)."""
    pieces = pieces if pieces is not None else [body]
    out = [b"%x\r\n%s\r\n" % (len(p), p) for p in pieces if p]
    return b"".join(out) + b"0\r\n\r\n"


def sse_events(stream: bytes) -> list[bytes]:
    """Splits an event stream at its blank lines, the way a server flushes it."""
    parts = stream.split(b"\n\n")
    return [p + b"\n\n" for p in parts[:-1]] + ([parts[-1]] if parts[-1] else [])


def streamed_llm_response(rng: random.Random, target_bytes: int) -> bytes:
    """A chunked streaming OpenAI response: head plus one chunk per event."""
    stream = openai_sse_stream(rng, target_bytes)
    head = response_head(200, openai_response_headers(rng, True) + [("Transfer-Encoding", "chunked")])
    return head + chunked(stream, sse_events(stream))


def chat_request_body(rng: random.Random, n_messages: int, words_per_message: int) -> bytes:
    msgs = [{"role": "system", "content": "You are a helpful assistant. " + words(rng, 20)}]
    for i in range(n_messages):
        msgs.append({"role": "user" if i % 2 == 0 else "assistant",
                     "content": words(rng, rng.randint(words_per_message // 2, words_per_message))})
    return json.dumps({"model": rng.choice(MODELS_OPENAI), "messages": msgs, "temperature": 0.7,
                       "stream": True, "stream_options": {"include_usage": True}}).encode()


def chat_request(rng: random.Random) -> bytes:
    """A POST /v1/chat/completions request as the openai client sends it."""
    body = chat_request_body(rng, rng.randint(1, 6), rng.randint(10, 60))
    headers = [("Host", "api.openai.com"),
               ("Accept-Encoding", "gzip, deflate"),
               ("Connection", "keep-alive"),
               ("Accept", "application/json"),
               ("Content-Type", "application/json"),
               ("User-Agent", "OpenAI/Python 1.82.0"),
               ("X-Stainless-Lang", "python"),
               ("X-Stainless-Package-Version", "1.82.0"),
               ("X-Stainless-OS", "Linux"),
               ("X-Stainless-Arch", "x64"),
               ("X-Stainless-Runtime", "CPython"),
               ("X-Stainless-Runtime-Version", "3.11.7"),
               ("Authorization", "Bearer sk-proj-" + b62_id(rng, 48)),
               ("X-Stainless-Async", "false"),
               ("x-stainless-retry-count", "0"),
               ("x-stainless-read-timeout", "600"),
               ("Content-Length", str(len(body)))]
    lines = ["POST /v1/chat/completions HTTP/1.1"] + [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def random_pieces(rng: random.Random, data: bytes, max_piece: int) -> list[bytes]:
    """`data` cut at random points into pieces of 1..max_piece bytes."""
    out = []
    i = 0
    while i < len(data):
        n = rng.randint(1, max_piece)
        out.append(data[i:i + n])
        i += n
    return out


def big_json(rng: random.Random, size: int) -> bytes:
    """A JSON array of records of exactly `size` bytes (padded inside the last string)."""
    parts = []
    total = 2
    n = 0
    while True:
        rec = json.dumps({"id": n, "role": rng.choice(["user", "assistant", "tool"]),
                          "content": words(rng, rng.randint(5, 60)),
                          "score": round(rng.random(), 6)}, separators=(",", ":")).encode()
        if total + len(rec) + 1 + 64 > size:
            break
        parts.append(rec)
        total += len(rec) + 1
        n += 1
    body = b"[" + b",".join(parts) + (b"," if parts else b"")
    pad = size - len(body) - len(b'{"pad":""}]')
    if pad < 0:
        return b'"' + b"x" * max(0, size - 2) + b'"'
    return body + b'{"pad":"' + b"x" * pad + b'"}]'


# ---------------------------------------------------------------------------
# MCP (JSON-RPC 2.0 over newline-delimited stdio)


def _tool_schema(rng: random.Random) -> dict:
    props = {}
    for _ in range(rng.randint(1, 5)):
        props[rng.choice(WORDS) + "_" + rng.choice(WORDS)] = {
            "type": rng.choice(["string", "integer", "boolean", "number"]),
            "description": words(rng, rng.randint(3, 12))}
    return {"name": rng.choice(WORDS) + "_" + rng.choice(WORDS), "description": words(rng, rng.randint(5, 25)),
            "inputSchema": {"type": "object", "properties": props, "required": sorted(props)[:1]}}


def mcp_message(rng: random.Random, msg_id: int) -> dict:
    """One MCP message of roughly 200 B to 2 KB: a request, response or notification."""
    kind = rng.random()
    if kind < 0.35:
        return {"jsonrpc": "2.0", "id": msg_id, "method": "tools/call",
                "params": {"name": rng.choice(WORDS) + "_" + rng.choice(WORDS),
                           "arguments": {"query": words(rng, rng.randint(3, 40)), "limit": rng.randint(1, 50),
                                         "include_hidden": rng.random() < 0.5, "threshold": round(rng.random(), 4)},
                           "_meta": {"progressToken": msg_id}}}
    if kind < 0.7:
        return {"jsonrpc": "2.0", "id": msg_id,
                "result": {"content": [{"type": "text", "text": words(rng, rng.randint(20, 300))}],
                           "isError": False, "structuredContent": {"count": rng.randint(0, 100), "ok": True}}}
    if kind < 0.8:
        return {"jsonrpc": "2.0", "id": str(msg_id),
                "result": {"tools": [_tool_schema(rng) for _ in range(rng.randint(1, 4))]}}
    if kind < 0.9:
        return {"jsonrpc": "2.0", "method": "notifications/progress",
                "params": {"progressToken": msg_id, "progress": rng.randint(0, 100), "total": 100,
                           "message": words(rng, rng.randint(2, 10))}}
    return {"jsonrpc": "2.0", "id": msg_id,
            "error": {"code": rng.choice([-32602, -32603, -32000]), "message": words(rng, rng.randint(3, 12)),
                      "data": {"detail": words(rng, rng.randint(5, 60)), "retryable": rng.random() < 0.3}}}


def mcp_lines(rng: random.Random, n: int) -> bytes:
    """`n` newline-terminated MCP messages as a client or server writes them."""
    return b"".join(json.dumps(mcp_message(rng, i), ensure_ascii=False).encode() + b"\n" for i in range(n))


def mcp_big_line(rng: random.Random, size: int) -> bytes:
    """One tool result line of about `size` bytes (a file read back to the model)."""
    text = []
    total = 0
    while total < size - 200:
        w = words(rng, 12) + "\n"
        text.append(w)
        total += len(w) + 1
    msg = {"jsonrpc": "2.0", "id": 7, "result": {"content": [{"type": "text", "text": "".join(text)}],
                                                 "isError": False}}
    return json.dumps(msg, ensure_ascii=False).encode() + b"\n"


# Text as users send it beyond plain English words: quotes, backslashes, newlines and
# tabs that need escapes, and non-ASCII (accents, CJK, emoji) that must stay UTF-8.
NON_ASCII_WORDS = ("café", "naïve", "Zürich", "façade", "日本語", "東京都", "데이터", "Привет", "مرحبا",
                   "😀", "🚀", "✓", "€100", "–", "“quoted”")
ESCAPED_WORDS = ('say "hi"', "C:\\Users\\me", "line\nbreak", "tab\tstop", "a\\b", '{"k": 1}')


def mixed_text(rng: random.Random, size: int) -> str:
    """About `size` characters of words mixed with escapes and non-ASCII text."""
    out = []
    total = 0
    while total < size:
        r = rng.random()
        w = rng.choice(NON_ASCII_WORDS) if r < 0.15 else rng.choice(ESCAPED_WORDS) if r < 0.25 else rng.choice(WORDS)
        out.append(w)
        total += len(w) + 1
    return " ".join(out)[:size]


def _mcp_line(msg: dict) -> bytes:
    return json.dumps(msg, ensure_ascii=False).encode() + b"\n"


def mcp_string_heavy(rng: random.Random, n: int) -> bytes:
    """`n` tools/call lines whose arguments are strings of 50-800 characters: plain words,
    escapes and non-ASCII text."""
    lines = []
    for i in range(n):
        args = {f"{rng.choice(WORDS)}_{k}": (mixed_text(rng, rng.randint(50, 800)) if k % 2 else
                                            words(rng, rng.randint(10, 130)))
                for k in range(rng.randint(1, 4))}
        lines.append(_mcp_line({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                "params": {"name": "write_file", "arguments": args}}))
    return b"".join(lines)


def mcp_number_heavy(rng: random.Random, n: int) -> bytes:
    """`n` responses carrying arrays of integers and decimals (metrics, embeddings, rows)."""
    lines = []
    for i in range(n):
        values = [rng.randint(-10**12, 10**12) if rng.random() < 0.5 else round(rng.uniform(-1e4, 1e4), rng.randint(1, 8))
                  for _ in range(rng.randint(20, 120))]
        lines.append(_mcp_line({"jsonrpc": "2.0", "id": i, "result": {
            "structuredContent": {"values": values, "count": len(values), "mean": sum(values) / len(values)}}}))
    return b"".join(lines)


def mcp_nested(rng: random.Random, n: int) -> bytes:
    """`n` responses whose results nest 20-60 levels deep (trees, ASTs, nested schemas)."""
    lines = []
    for i in range(n):
        node = {"leaf": words(rng, 3), "n": i}
        for d in range(rng.randint(20, 60)):
            node = {"kind": rng.choice(("block", "list", "item")), "depth": d, "children": [node]} if d % 2 \
                else [node, rng.randint(0, 9)]
        lines.append(_mcp_line({"jsonrpc": "2.0", "id": i, "result": {"tree": node}}))
    return b"".join(lines)


def mcp_many_members(rng: random.Random, n: int) -> bytes:
    """`n` requests whose params are objects of 50-200 small members (forms, flags, maps)."""
    lines = []
    for i in range(n):
        members = {}
        for _ in range(rng.randint(50, 200)):
            k = rng.choice(WORDS) + str(rng.randint(0, 999))
            r = rng.random()
            members[k] = rng.randint(0, 99) if r < 0.4 else rng.random() < 0.5 if r < 0.6 else None if r < 0.7 \
                else rng.choice(WORDS)
        lines.append(_mcp_line({"jsonrpc": "2.0", "id": i, "method": "resources/update", "params": members}))
    return b"".join(lines)


# ---------------------------------------------------------------------------
# LLM request and response bodies


def _conversation(rng: random.Random, size: int) -> list[dict]:
    msgs = []
    total = 0
    i = 0
    while total < size:
        text = words(rng, rng.randint(10, 120))
        msgs.append({"role": "user" if i % 2 == 0 else "assistant", "content": text})
        total += len(text) + 40
        i += 1
    return msgs


def openai_request(rng: random.Random, size: int, stream: bool = False) -> bytes:
    body = {"model": rng.choice(MODELS_OPENAI),
            "messages": [{"role": "system", "content": "You are a careful assistant."}] + _conversation(rng, size - 300),
            "temperature": 0.2, "top_p": 0.9, "max_tokens": 1024, "seed": 7,
            "tools": [{"type": "function", "function": {"name": "search", "description": "Search the web",
                                                         "parameters": {"type": "object",
                                                                        "properties": {"q": {"type": "string"}}}}}]}
    if stream:
        body["stream"] = True
        body["stream_options"] = {"include_usage": True}
    return json.dumps(body).encode()


def anthropic_request(rng: random.Random, size: int, stream: bool = False) -> bytes:
    body = {"model": rng.choice(MODELS_ANTHROPIC), "max_tokens": 1024, "system": "You are a careful assistant.",
            "messages": _conversation(rng, size - 250), "temperature": 0.2, "top_k": 40,
            "stop_sequences": ["\n\nHuman:"]}
    if stream:
        body["stream"] = True
    return json.dumps(body).encode()


# Conversation shapes that cost differently per byte than `_conversation`'s mid-sized
# English turns. Each returns OpenAI chat messages; `as_anthropic` converts them.
LLM_SHAPES = ("short messages", "few huge messages", "tool-heavy", "image parts", "non-ASCII text")


def _tool_call_id(rng: random.Random) -> str:
    return "call_" + b62_id(rng, 24)


def _data_url(rng: random.Random, size: int) -> tuple[str, str]:
    """A PNG-typed base64 payload of about `size` bytes of text, and its media type."""
    raw = rng.randbytes(size * 3 // 4)
    import base64

    return "image/png", base64.b64encode(raw).decode()


def shaped_conversation(rng: random.Random, shape: str) -> list[dict]:
    """OpenAI chat messages of one of LLM_SHAPES."""
    msgs = [{"role": "system", "content": "You are a careful assistant."}]
    if shape == "short messages":
        for i in range(2000):
            msgs.append({"role": "user" if i % 2 == 0 else "assistant", "content": words(rng, rng.randint(1, 8))})
    elif shape == "few huge messages":
        for i in range(3):
            msgs.append({"role": "user" if i % 2 == 0 else "assistant", "content": words(rng, 50_000)})
    elif shape == "tool-heavy":
        for i in range(60):
            msgs.append({"role": "user", "content": words(rng, rng.randint(5, 30))})
            calls = [{"id": _tool_call_id(rng), "type": "function", "function": {
                "name": rng.choice(WORDS) + "_" + rng.choice(WORDS),
                "arguments": json.dumps({"query": words(rng, rng.randint(2, 12)), "limit": rng.randint(1, 50)})}}
                for _ in range(rng.randint(1, 3))]
            msgs.append({"role": "assistant", "content": None, "tool_calls": calls})
            for c in calls:
                msgs.append({"role": "tool", "tool_call_id": c["id"],
                             "content": json.dumps({"results": [words(rng, 12) for _ in range(rng.randint(1, 6))]})})
    elif shape == "image parts":
        for size in (100_000, 300_000, 600_000):
            media, data = _data_url(rng, size)
            msgs.append({"role": "user", "content": [
                {"type": "text", "text": "What is in this picture? " + words(rng, 20)},
                {"type": "image_url", "image_url": {"url": f"data:{media};base64,{data}"}}]})
            msgs.append({"role": "assistant", "content": words(rng, 60)})
    elif shape == "non-ASCII text":
        for i in range(300):
            msgs.append({"role": "user" if i % 2 == 0 else "assistant",
                         "content": mixed_text(rng, rng.randint(60, 600))})
    else:
        raise ValueError(shape)
    return msgs


def shaped_tools(rng: random.Random, shape: str) -> list[dict]:
    n = 40 if shape == "tool-heavy" else 1
    return [{"type": "function", "function": _tool_schema(rng) | {"parameters": _tool_schema(rng)["inputSchema"]}}
            for _ in range(n)]


def shaped_openai_request(rng: random.Random, shape: str) -> bytes:
    tools = shaped_tools(rng, shape)
    for t in tools:
        t["function"].pop("inputSchema", None)
    body = {"model": rng.choice(MODELS_OPENAI), "messages": shaped_conversation(rng, shape),
            "temperature": 0.2, "max_tokens": 1024, "tools": tools}
    return json.dumps(body, ensure_ascii=shape != "non-ASCII text").encode()


def as_anthropic(msgs: list[dict]) -> tuple[str, list[dict]]:
    """The system text and the Anthropic messages of OpenAI chat messages."""
    system, out = "", []
    for m in msgs:
        role, content = m["role"], m.get("content")
        if role == "system":
            system = content
        elif role == "tool":
            out.append({"role": "user", "content": [{"type": "tool_result", "tool_use_id": m["tool_call_id"],
                                                     "content": content}]})
        elif m.get("tool_calls"):
            out.append({"role": "assistant", "content": [
                {"type": "tool_use", "id": c["id"], "name": c["function"]["name"],
                 "input": json.loads(c["function"]["arguments"])} for c in m["tool_calls"]]})
        elif isinstance(content, list):
            parts = []
            for p in content:
                if p["type"] == "text":
                    parts.append({"type": "text", "text": p["text"]})
                else:
                    head, data = p["image_url"]["url"].split(",", 1)
                    parts.append({"type": "image", "source": {"type": "base64", "data": data,
                                                              "media_type": head[5:].split(";")[0]}})
            out.append({"role": role, "content": parts})
        else:
            out.append({"role": role, "content": content})
    return system, out


def shaped_anthropic_request(rng: random.Random, shape: str) -> bytes:
    system, msgs = as_anthropic(shaped_conversation(rng, shape))
    tools = [{"name": t["function"]["name"], "description": t["function"]["description"],
              "input_schema": t["function"]["parameters"]} for t in shaped_tools(rng, shape)]
    body = {"model": rng.choice(MODELS_ANTHROPIC), "max_tokens": 1024, "system": system, "messages": msgs,
            "tools": tools}
    return json.dumps(body, ensure_ascii=shape != "non-ASCII text").encode()


def shaped_openai_response(rng: random.Random, shape: str) -> bytes:
    r = openai_chat_response(rng, 1)
    msg = r["choices"][0]["message"]
    if shape == "tool-heavy":
        msg["content"] = None
        msg["tool_calls"] = [{"id": _tool_call_id(rng), "type": "function", "function": {
            "name": "search_docs", "arguments": json.dumps({"query": words(rng, 8)})}} for _ in range(4)]
        r["choices"][0]["finish_reason"] = "tool_calls"
    else:
        msg["content"] = mixed_text(rng, 2000) if shape == "non-ASCII text" else words(rng, 330)
    return json.dumps(r, ensure_ascii=shape != "non-ASCII text").encode()


def shaped_anthropic_response(rng: random.Random, shape: str) -> bytes:
    r = anthropic_message_response(rng, 1)
    if shape == "tool-heavy":
        r["content"] = [{"type": "tool_use", "id": "toolu_" + b62_id(rng, 24), "name": "search_docs",
                         "input": {"query": words(rng, 8)}} for _ in range(4)]
        r["stop_reason"] = "tool_use"
    else:
        r["content"] = [{"type": "text",
                         "text": mixed_text(rng, 2000) if shape == "non-ASCII text" else words(rng, 330)}]
    return json.dumps(r, ensure_ascii=shape != "non-ASCII text").encode()


def openai_response(rng: random.Random, size: int) -> bytes:
    r = openai_chat_response(rng, 1)
    r["choices"][0]["message"]["content"] = words(rng, max(1, size // 6))
    return json.dumps(r).encode()


def anthropic_response(rng: random.Random, size: int) -> bytes:
    r = anthropic_message_response(rng, 1)
    r["content"] = [{"type": "text", "text": words(rng, max(1, size // 6))}]
    return json.dumps(r).encode()


def openai_stream_events(rng: random.Random, n_events: int) -> bytes:
    """An OpenAI chat-completion event stream of exactly `n_events` data events and [DONE]."""
    cid = "chatcmpl-" + b62_id(rng, 29)
    model = rng.choice(MODELS_OPENAI)
    base = {"id": cid, "object": "chat.completion.chunk", "created": 1_750_000_000, "model": model,
            "system_fingerprint": "fp_" + hex_id(rng, 10)}
    out = []
    for i in range(n_events - 1):
        delta = {"role": "assistant", "content": ""} if i == 0 else {"content": " " + words(rng, rng.randint(1, 3))}
        chunk = dict(base, choices=[{"index": 0, "delta": delta, "logprobs": None,
                                     "finish_reason": "stop" if i == n_events - 2 else None}])
        out.append(b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n")
    usage = dict(base, choices=[], usage={"prompt_tokens": 812, "completion_tokens": n_events, "total_tokens": 812 + n_events})
    out.append(b"data: " + json.dumps(usage, separators=(",", ":")).encode() + b"\n\n")
    out.append(b"data: [DONE]\n\n")
    return b"".join(out)


def anthropic_stream_events(rng: random.Random, n_events: int) -> bytes:
    """An Anthropic messages event stream of exactly `n_events` events."""
    model = rng.choice(MODELS_ANTHROPIC)

    def ev(name, data):
        return b"event: " + name.encode() + b"\ndata: " + json.dumps(data, separators=(",", ":")).encode() + b"\n\n"

    out = [ev("message_start", {"type": "message_start", "message": {
        "id": "msg_" + b62_id(rng, 24), "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 812, "output_tokens": 1}}}),
           ev("content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "text", "text": ""}})]
    for _ in range(max(0, n_events - 5)):
        out.append(ev("content_block_delta", {"type": "content_block_delta", "index": 0,
                                              "delta": {"type": "text_delta", "text": " " + words(rng, rng.randint(1, 3))}}))
    out.append(ev("content_block_stop", {"type": "content_block_stop", "index": 0}))
    out.append(ev("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                    "usage": {"output_tokens": n_events}}))
    out.append(ev("message_stop", {"type": "message_stop"}))
    return b"".join(out)


def _response_input(rng: random.Random, size: int) -> list[dict]:
    """A Responses API input list: the chat conversation as message items, with
    a function call and its output in the middle."""
    items = [{"type": "message", "role": m["role"],
              "content": [{"type": "input_text" if m["role"] == "user" else "output_text", "text": m["content"]}]}
             if isinstance(m.get("content"), str) else m for m in _conversation(rng, size)]
    call_id = "call_" + b62_id(rng, 24)
    middle = len(items) // 2
    items[middle:middle] = [
        {"type": "function_call", "call_id": call_id, "name": "search", "arguments": json.dumps({"q": words(rng, 3)})},
        {"type": "function_call_output", "call_id": call_id, "output": words(rng, 20)},
    ]
    return items


def responses_request(rng: random.Random, size: int, stream: bool = False) -> bytes:
    body = {"model": rng.choice(MODELS_OPENAI), "instructions": "You are a careful assistant.",
            "input": _response_input(rng, size - 400), "temperature": 0.2, "top_p": 0.9,
            "max_output_tokens": 1024, "reasoning": {"effort": "low", "summary": "auto"},
            "tools": [{"type": "function", "name": "search", "description": "Search the web",
                       "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}]}
    if stream:
        body["stream"] = True
    return json.dumps(body).encode()


def _responses_object(rng: random.Random, model: str, rid: str, status: str, output: list[dict]) -> dict:
    return {"id": rid, "object": "response", "created_at": 1_750_000_000, "status": status, "error": None,
            "incomplete_details": None, "instructions": "You are a careful assistant.", "max_output_tokens": 1024,
            "model": model, "output": output, "parallel_tool_calls": True, "previous_response_id": None,
            "reasoning": {"effort": "low", "summary": "auto"}, "store": True, "temperature": 0.2,
            "text": {"format": {"type": "text"}}, "tool_choice": "auto", "tools": [], "top_p": 0.9,
            "truncation": "disabled", "metadata": {},
            "usage": {"input_tokens": 812, "input_tokens_details": {"cached_tokens": 256}, "output_tokens": 300,
                      "output_tokens_details": {"reasoning_tokens": 64}, "total_tokens": 1112}
            if status == "completed" else None}


def _responses_output(rng: random.Random, text: str) -> list[dict]:
    return [{"id": "rs_" + hex_id(rng, 40), "type": "reasoning",
             "summary": [{"type": "summary_text", "text": words(rng, 30)}]},
            {"id": "msg_" + hex_id(rng, 40), "type": "message", "role": "assistant", "status": "completed",
             "content": [{"type": "output_text", "text": text, "annotations": []}]}]


def responses_response(rng: random.Random, size: int) -> bytes:
    """A completed Responses API answer of about `size` bytes."""
    r = _responses_object(rng, rng.choice(MODELS_OPENAI), "resp_" + hex_id(rng, 48), "completed",
                          _responses_output(rng, words(rng, max(1, (size - 1200) // 6))))
    return json.dumps(r).encode()


def responses_stream_events(rng: random.Random, n_events: int) -> bytes:
    """A Responses API event stream of exactly `n_events` named events: the
    response opened, text deltas, and the completed response carrying the
    whole answer again, as the provider sends it."""
    model = rng.choice(MODELS_OPENAI)
    rid = "resp_" + hex_id(rng, 48)
    seq = iter(range(n_events))

    def ev(kind, **data):
        payload = dict(type=kind, sequence_number=next(seq), **data)
        return b"event: " + kind.encode() + b"\ndata: " + json.dumps(payload, separators=(",", ":")).encode() + b"\n\n"

    opened = _responses_object(rng, model, rid, "in_progress", [])
    msg_id = "msg_" + hex_id(rng, 40)
    out = [ev("response.created", response=opened), ev("response.in_progress", response=opened),
           ev("response.output_item.added", output_index=0,
              item={"id": msg_id, "type": "message", "role": "assistant", "status": "in_progress", "content": []}),
           ev("response.content_part.added", item_id=msg_id, output_index=0, content_index=0,
              part={"type": "output_text", "text": "", "annotations": []})]
    pieces = []
    for _ in range(max(0, n_events - 8)):
        piece = " " + words(rng, rng.randint(1, 3))
        pieces.append(piece)
        out.append(ev("response.output_text.delta", item_id=msg_id, output_index=0, content_index=0,
                      delta=piece, logprobs=[]))
    text = "".join(pieces)
    part = {"type": "output_text", "text": text, "annotations": []}
    item = {"id": msg_id, "type": "message", "role": "assistant", "status": "completed", "content": [part]}
    out += [ev("response.output_text.done", item_id=msg_id, output_index=0, content_index=0, text=text, logprobs=[]),
            ev("response.content_part.done", item_id=msg_id, output_index=0, content_index=0, part=part),
            ev("response.output_item.done", output_index=0, item=item),
            ev("response.completed", response=_responses_object(rng, model, rid, "completed", [item]))]
    return b"".join(out)


MODELS_GEMINI = ["gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash-001"]


def gemini_request(rng: random.Random, size: int, stream: bool = False) -> bytes:
    """A generateContent request as the google-genai client sends it (the model and
    the stream are in the path, not the body)."""
    contents = [{"role": "user" if m["role"] == "user" else "model", "parts": [{"text": m["content"]}]}
                for m in _conversation(rng, size - 400)]
    body = {"contents": contents,
            "systemInstruction": {"role": "user", "parts": [{"text": "You are a careful assistant."}]},
            "tools": [{"functionDeclarations": [{"name": "search", "description": "Search the web",
                                                 "parameters": {"type": "OBJECT",
                                                                "properties": {"q": {"type": "STRING"}}}}]}],
            "generationConfig": {"temperature": 0.2, "topP": 0.9, "topK": 40.0, "maxOutputTokens": 1024,
                                 "thinkingConfig": {"include_thoughts": True}}}
    return json.dumps(body).encode()


def _gemini_usage(prompt: int, out: int) -> dict:
    return {"promptTokenCount": prompt, "candidatesTokenCount": out, "thoughtsTokenCount": 64,
            "totalTokenCount": prompt + out + 64,
            "promptTokensDetails": [{"modality": "TEXT", "tokenCount": prompt}]}


def gemini_response(rng: random.Random, size: int) -> bytes:
    text = words(rng, max(1, size // 6))
    r = {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]}, "finishReason": "STOP",
                         "index": 0, "avgLogprobs": -0.21}],
         "usageMetadata": _gemini_usage(812, len(text) // 4),
         "modelVersion": rng.choice(MODELS_GEMINI), "responseId": b62_id(rng, 22)}
    return json.dumps(r).encode()


def gemini_stream_chunks(rng: random.Random, n_events: int) -> list[dict]:
    """The partial responses of a streamed generateContent call: thought summary
    fragments, answer fragments, the finish reason and usage in the last one."""
    model, rid = rng.choice(MODELS_GEMINI), b62_id(rng, 22)
    out = []
    for i in range(n_events):
        part = {"text": " " + words(rng, rng.randint(1, 3))}
        if i < n_events // 10:
            part["thought"] = True
        chunk = {"candidates": [{"content": {"role": "model", "parts": [part]}, "index": 0}],
                 "usageMetadata": {"promptTokenCount": 812, "totalTokenCount": 812},
                 "modelVersion": model, "responseId": rid}
        if i == n_events - 1:
            chunk["candidates"][0]["finishReason"] = "STOP"
            chunk["usageMetadata"] = _gemini_usage(812, n_events)
        out.append(chunk)
    return out


def gemini_stream_events(rng: random.Random, n_events: int) -> bytes:
    """A streamed generateContent answer with alt=sse: `n_events` data events."""
    return b"".join(b"data: " + json.dumps(c, separators=(",", ":")).encode() + b"\r\n\r\n"
                    for c in gemini_stream_chunks(rng, n_events))


def gemini_stream_array(rng: random.Random, n_events: int) -> bytes:
    """The same answer without alt=sse: one JSON array of `n_events` partial responses."""
    return ("[" + ",\r\n".join(json.dumps(c) for c in gemini_stream_chunks(rng, n_events)) + "]").encode()


# ---------------------------------------------------------------------------
# WebSocket


def ws_frame(rng: random.Random, payload: bytes, opcode: int = 2, fin: bool = True, masked: bool = True) -> bytes:
    """One RFC 6455 frame; masked frames get a key from `rng`."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 1 << 16:
        head += bytes([mask_bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([mask_bit | 127]) + n.to_bytes(8, "big")
    if not masked:
        return head + payload
    key = rng.randbytes(4)
    mask = (key * (n // 4 + 1))[:n]
    masked_payload = (int.from_bytes(payload, "little") ^ int.from_bytes(mask, "little")).to_bytes(n, "little")
    return head + key + masked_payload


def ws_payload(rng: random.Random, size: int) -> bytes:
    """A JSON-ish message payload of exactly `size` bytes (agents stream JSON events)."""
    text = json.dumps({"type": "response.output_text.delta", "delta": words(rng, size // 5 + 1)}).encode()
    while len(text) < size:
        text += text
    return text[:size]


# ---------------------------------------------------------------------------
# Transcripts with personal data


def _luhn_complete(rng: random.Random, prefix: str, length: int) -> str:
    body = prefix + "".join(rng.choice(string.digits) for _ in range(length - len(prefix) - 1))
    total = 0
    for i, c in enumerate(reversed(body)):
        d = int(c)
        if i % 2 == 0:  # doubled once the check digit is appended
            d = d * 2 - 9 if d * 2 > 9 else d * 2
        total += d
    return body + str((10 - total % 10) % 10)


def _aba(rng: random.Random) -> str:
    while True:
        d = [rng.randint(0, 9) for _ in range(8)]
        for last in range(10):
            x = d + [last]
            if any(x) and (3 * (x[0] + x[3] + x[6]) + 7 * (x[1] + x[4] + x[7]) + x[2] + x[5] + x[8]) % 10 == 0:
                return "".join(map(str, x))


def _iban(rng: random.Random) -> str:
    bban = "".join(rng.choice(string.digits) for _ in range(18))
    num = int("".join(str(int(c, 36)) for c in bban + "DE00"))
    return f"DE{98 - num % 97:02d}{bban}"


def pii_item(rng: random.Random) -> str:
    """One piece of personal data or one credential, as people paste them into chats."""
    kind = rng.randrange(12)
    if kind == 0:
        return f"{rng.choice(WORDS)}.{rng.choice(WORDS)}{rng.randint(1, 99)}@{rng.choice(['example.com', 'mail.example.org', 'corp.example.net'])}"
    if kind == 1:
        return rng.choice(["+1 ", "", "("]) + f"{rng.randint(200, 989)}" + rng.choice([") ", "-", " ", "."]) \
            + f"{rng.randint(200, 999)}-{rng.randint(0, 9999):04d}"
    if kind == 2:
        card = _luhn_complete(rng, rng.choice(["4", "51", "37", "6011"]), 16)
        return " ".join(card[i:i + 4] for i in range(0, 16, 4)) if rng.random() < 0.5 else card
    if kind == 3:
        return f"{rng.randint(1, 665):03d}-{rng.randint(1, 99):02d}-{rng.randint(1, 9999):04d}"
    if kind == 4:
        return ".".join(str(rng.randint(1, 254)) for _ in range(4))
    if kind == 5:
        return "2001:db8:" + ":".join(f"{rng.randint(1, 0xffff):x}" for _ in range(6))
    if kind == 6:
        return _aba(rng)
    if kind == 7:
        return _iban(rng)
    if kind == 8:
        return "sk-proj-" + b62_id(rng, 40)
    if kind == 9:
        return "AKIA" + "".join(rng.choice(string.ascii_uppercase + string.digits) for _ in range(16))
    if kind == 10:
        return "ghp_" + b62_id(rng, 36)
    return "Bearer " + b62_id(rng, 32)


# Text that looks like personal data to a careless eye and must stay as it is.
def _near_miss(rng: random.Random) -> str:
    return rng.choice([
        f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}",
        f"v{rng.randint(1, 9)}.{rng.randint(0, 20)}.{rng.randint(0, 99)}.{rng.randint(0, 999)}",
        f"order {rng.randint(10**8, 10**9 - 1)}",
        f"{rng.randint(1000, 9999)} {rng.randint(1000, 9999)} {rng.randint(1000, 9999)} {rng.randint(1000, 9999)}",
        f"build {hex_id(rng, 12)}",
        f"{rng.randint(1, 12)}/{rng.randint(1, 28)}/2026",
    ])


def pii_transcript(rng: random.Random, size: int, pii_share: float = 0.01) -> str:
    """An agent transcript of about `size` bytes (UTF-8) whose personal data and
    credentials make up about `pii_share` of the bytes."""
    out: list[str] = []
    total = 0
    pii = 0
    roles = ["User", "Assistant", "Tool"]
    while total < size:
        role = rng.choice(roles)
        parts = [f"{role}:"]
        for _ in range(rng.randint(8, 40)):
            r = rng.random()
            if pii < pii_share * (total + 1) and r < 0.2:
                item = pii_item(rng)
                pii += len(item)
                parts.append(item)
            elif r < 0.03:
                parts.append(_near_miss(rng))
            elif r < 0.05:
                parts.append(rng.choice(["café", "naïve", "Zürich", "São Paulo", "→", "✓"]))
            else:
                parts.append(rng.choice(WORDS))
        line = " ".join(parts) + ("." if rng.random() < 0.8 else "?") + "\n"
        out.append(line)
        total += len(line.encode())
    text = "".join(out)
    while len(text.encode()) > size and "\n" in text[:-1]:
        text = text[: text.rstrip("\n").rfind("\n") + 1]
    return text
