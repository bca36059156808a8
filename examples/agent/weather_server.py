"""The sample agent's tool: an MCP server on stdio with one tool."""
from mcp.server.mcpserver import MCPServer

server = MCPServer("weather")


@server.tool()
def weather(city: str) -> str:
    """Today's weather in a city."""
    return f"22 degrees and sunny in {city}"


if __name__ == "__main__":
    server.run("stdio")
