"""The weather tool server of tests/mcp_peer.py on the stdio transport."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from mcp_peer import weather_server  # noqa: E402

if __name__ == "__main__":
    weather_server().run("stdio")
