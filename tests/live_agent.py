"""A small agent for the live capture tests: calls the local providers of
live_peers.py through the official clients and the plain HTTP libraries and
prints what each call answered, one line per call, so that a run under
capture can be compared with a run without it.

    python tests/live_agent.py '{"tls": PORT, "h2": PORT, "plain": PORT}' CALL...

The certificate is trusted through SSL_CERT_FILE / REQUESTS_CA_BUNDLE. The
API key and the e-mail address below must never reach a trace receiver.
"""
from __future__ import annotations

import asyncio
import json
import os
import ssl
import sys
import threading
import urllib.request

API_KEY = "sk-live-test-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c"
EMAIL = "jane.doe@example.com"
ports: dict[str, int] = {}
current = threading.local()


def question() -> str:
    """The prompt, marked with the call that sends it so that a test can
    find each call's span."""
    return f"What is the capital of France? [{current.name}] Write to {EMAIL}."


def messages() -> list[dict[str, str]]:
    return [{"role": "user", "content": question()}]


def tls(path: str = "") -> str:
    return f"https://localhost:{ports['tls']}{path}"


def openai_client(http2: bool = False, asynchronous: bool = False):  # type: ignore[no-untyped-def]
    import openai

    base = f"https://localhost:{ports['h2' if http2 else 'tls']}/v1"
    if asynchronous:
        http = openai.DefaultAsyncHttpxClient(http2=True) if http2 else None
        return openai.AsyncOpenAI(api_key=API_KEY, base_url=base, http_client=http, max_retries=0)
    http = openai.DefaultHttpxClient(http2=True) if http2 else None
    return openai.OpenAI(api_key=API_KEY, base_url=base, http_client=http, max_retries=0)


def openai_sync(stream: bool, http2: bool = False) -> str:
    client = openai_client(http2)
    if not stream:
        r = client.chat.completions.create(model="gpt-4o-mini", messages=messages())
        return r.choices[0].message.content or ""
    chunks = client.chat.completions.create(model="gpt-4o-mini", messages=messages(), stream=True,
                                            stream_options={"include_usage": True})
    return "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)


async def openai_async(stream: bool, http2: bool = False) -> str:
    client = openai_client(http2, asynchronous=True)
    async with client:
        if not stream:
            r = await client.chat.completions.create(model="gpt-4o-mini", messages=messages())
            return r.choices[0].message.content or ""
        chunks = await client.chat.completions.create(
            model="gpt-4o-mini", messages=messages(), stream=True,
            stream_options={"include_usage": True})
        return "".join([c.choices[0].delta.content or "" async for c in chunks if c.choices])


def anthropic_sync(stream: bool) -> str:
    import anthropic

    client = anthropic.Anthropic(api_key=API_KEY, base_url=tls(), max_retries=0)
    if not stream:
        r = client.messages.create(model="claude-sonnet-4-5", max_tokens=64, messages=messages(),
                                   system="Answer briefly.")
        return r.content[0].text
    with client.messages.stream(model="claude-sonnet-4-5", max_tokens=64, messages=messages(),
                                system="Answer briefly.") as s:
        return "".join(s.text_stream)


async def anthropic_async(stream: bool) -> str:
    import anthropic

    async with anthropic.AsyncAnthropic(api_key=API_KEY, base_url=tls(), max_retries=0) as client:
        if not stream:
            r = await client.messages.create(model="claude-sonnet-4-5", max_tokens=64,
                                             messages=messages())
            return r.content[0].text
        async with client.messages.stream(model="claude-sonnet-4-5", max_tokens=64,
                                          messages=messages()) as s:
            return "".join([t async for t in s.text_stream])


def genai_client():  # type: ignore[no-untyped-def]
    from google import genai
    from google.genai import types

    return genai.Client(api_key=API_KEY, http_options=types.HttpOptions(base_url=tls()))


def genai_sync(stream: bool) -> str:
    client = genai_client()
    if not stream:
        return client.models.generate_content(model="gemini-2.0-flash", contents=question()).text
    return "".join(c.text or "" for c in client.models.generate_content_stream(
        model="gemini-2.0-flash", contents=question()))


async def genai_async(stream: bool) -> str:
    client = genai_client()
    if not stream:
        r = await client.aio.models.generate_content(model="gemini-2.0-flash", contents=question())
        return r.text or ""
    out = []
    async for c in await client.aio.models.generate_content_stream(model="gemini-2.0-flash",
                                                                  contents=question()):
        out.append(c.text or "")
    return "".join(out)


def chat_body() -> bytes:
    return json.dumps({"model": "gpt-4o-mini", "messages": messages()}).encode()


def answer_of(body: bytes) -> str:
    return json.loads(body)["choices"][0]["message"]["content"]


def with_urllib() -> str:
    request = urllib.request.Request(tls("/v1/chat/completions"), data=chat_body(), headers={
        "Content-Type": "application/json", "Authorization": f"Bearer {API_KEY}"})
    with urllib.request.urlopen(request, context=ssl.create_default_context()) as response:
        return answer_of(response.read())


def with_requests(base: str | None = None) -> str:
    import requests

    r = requests.post((base or tls()) + "/v1/chat/completions", data=chat_body(), headers={
        "Content-Type": "application/json", "Authorization": f"Bearer {API_KEY}"}, timeout=30)
    return answer_of(r.content)


async def with_aiohttp(base: str | None = None) -> str:
    import aiohttp

    async with aiohttp.ClientSession() as session:
        async with session.post((base or tls()) + "/v1/chat/completions", data=chat_body(), headers={
                "Content-Type": "application/json",
                "Authorization": f"Bearer {API_KEY}"}) as r:
            return answer_of(await r.read())


def threads(count: int = 8) -> str:
    results: list[str] = [""] * count

    def call(i: int) -> None:
        current.name = "threads"
        results[i] = openai_sync(stream=i % 2 == 1)

    workers = [threading.Thread(target=call, args=(i,)) for i in range(count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return " | ".join(results)


def forked() -> str:
    """A forked child makes its own call (and exports it itself)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The child ends as a normal exit would (its exit handlers run), not
        # through os._exit, so that what it captured is flushed.
        os.close(read)
        os.write(write, openai_sync(stream=False).encode())
        raise SystemExit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        text = f.read().decode()
    os.waitpid(pid, 0)
    return "child: " + text


def under_otel_span() -> str:
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider

    tracer = TracerProvider().get_tracer("live-agent")
    with tracer.start_as_current_span("agent-step") as span:
        text = openai_sync(stream=False)
        context = span.get_span_context()
    return f"{text} trace={context.trace_id:032x} span={context.span_id:016x}"


def with_uvloop(plain: bool) -> str:
    import uvloop

    if plain:  # uvloop's own TCP: invisible to the taps, counted as unseen
        return uvloop.run(with_aiohttp(f"http://127.0.0.1:{ports['plain']}"))
    return uvloop.run(openai_async(False))


CALLS = {
    "openai": lambda: openai_sync(False),
    "openai_stream": lambda: openai_sync(True),
    "openai_async": lambda: asyncio.run(openai_async(False)),
    "openai_async_stream": lambda: asyncio.run(openai_async(True)),
    "openai_h2": lambda: openai_sync(False, http2=True),
    "openai_h2_stream": lambda: openai_sync(True, http2=True),
    "openai_h2_async": lambda: asyncio.run(openai_async(False, http2=True)),
    "anthropic": lambda: anthropic_sync(False),
    "anthropic_stream": lambda: anthropic_sync(True),
    "anthropic_async": lambda: asyncio.run(anthropic_async(False)),
    "anthropic_async_stream": lambda: asyncio.run(anthropic_async(True)),
    "genai": lambda: genai_sync(False),
    "genai_stream": lambda: genai_sync(True),
    "genai_async": lambda: asyncio.run(genai_async(False)),
    "genai_async_stream": lambda: asyncio.run(genai_async(True)),
    "urllib": with_urllib,
    "requests": with_requests,
    "aiohttp": lambda: asyncio.run(with_aiohttp()),
    "plain_http": lambda: with_requests(f"http://127.0.0.1:{ports['plain']}"),
    "uvloop": lambda: with_uvloop(False),
    "uvloop_plain": lambda: with_uvloop(True),
    "threads": threads,
    "fork": forked,
    "otel_parent": under_otel_span,
}


def main() -> None:
    ports.update(json.loads(sys.argv[1]))
    import time
    for name in sys.argv[2:]:
        t = time.monotonic()
        current.name = name
        print(f"{name}: {CALLS[name]()}", flush=True)
        if os.environ.get("LIVE_AGENT_TIMES"):
            print(f"{name} {time.monotonic() - t:.3f}s", file=sys.stderr)
    if os.environ.get("LIVE_AGENT_STATS"):
        from nimbet_sdk import capture

        running = capture.current()
        if running is not None:
            running.flush()
            print("stats " + json.dumps(running.stats()), file=sys.stderr)


if __name__ == "__main__":
    main()
