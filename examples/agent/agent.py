"""A small agent, as people write them: the official openai client (a plain
call and a streamed one) and a tool on a stdio MCP server. Nothing in it
knows about tracing; run it under `nimbet run` to see its calls as spans:

    OPENAI_BASE_URL=https://localhost:PORT/v1 SSL_CERT_FILE=cert.pem \\
        python -m nimbet_sdk run -- python examples/agent/agent.py
"""
import asyncio
import os
import ssl
import sys

import httpx2
import openai
from mcp import Client, StdioServerParameters

HERE = os.path.dirname(os.path.abspath(__file__))


def model_client() -> openai.OpenAI:
    # A private CA (the demo's local provider) is trusted through SSL_CERT_FILE.
    cafile = os.environ.get("SSL_CERT_FILE")
    verify = ssl.create_default_context(cafile=cafile) if cafile else True
    return openai.OpenAI(http_client=httpx2.Client(verify=verify), max_retries=0)


async def weather(city: str) -> str:
    params = StdioServerParameters(command=sys.executable,
                                   args=[os.path.join(HERE, "weather_server.py")])
    async with Client(params, mode="legacy") as tools:
        result = await tools.call_tool("weather", {"city": city})
    return " ".join(getattr(part, "text", "") for part in result.content)


def main() -> None:
    client = model_client()
    question = "I am alice@example.com. What should I wear in Paris today?"
    plan = client.chat.completions.create(
        model="gpt-4o-mini", temperature=0.2,
        messages=[{"role": "system", "content": "You are a terse travel assistant."},
                  {"role": "user", "content": question}])
    print("plan:", plan.choices[0].message.content)
    report = asyncio.run(weather("Paris"))
    print("tool:", report)
    stream = client.chat.completions.create(
        model="gpt-4o-mini", stream=True, stream_options={"include_usage": True},
        messages=[{"role": "user", "content": question},
                  {"role": "assistant", "content": plan.choices[0].message.content or ""},
                  {"role": "user", "content": f"The forecast says: {report}. Advise me."}])
    words = [chunk.choices[0].delta.content or "" for chunk in stream if chunk.choices]
    print("answer:", "".join(words).strip())


if __name__ == "__main__":
    main()
