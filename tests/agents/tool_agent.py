"""An agent that calls a stdio MCP tool server (the official `mcp` client) and
the Claude agent through the Agent SDK, both over a child's pipes: run under
live capture by tests/test_mcp.py.

    python tool_agent.py CLAUDE_EXECUTABLE
"""
import asyncio
import os
import sys

import claude_agent_sdk
from mcp import Client, StdioServerParameters

AGENTS = os.path.dirname(os.path.abspath(__file__))


async def main(claude: str) -> None:
    server = StdioServerParameters(command=sys.executable,
                                   args=[os.path.join(AGENTS, "mcp_stdio_server.py")])
    async with Client(server, mode="legacy") as client:
        answer = await client.call_tool("weather", {"city": "Paris"})
        print("weather:", answer.content[0].text.splitlines()[0])
        broken = await client.call_tool("broken", {"x": 1})
        print("broken:", broken.is_error)
    options = claude_agent_sdk.ClaudeAgentOptions(cli_path=claude)
    async for message in claude_agent_sdk.query(prompt="What is the weather in Paris?",
                                                options=options):
        if type(message).__name__ == "ResultMessage":
            print("claude:", message.result)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
