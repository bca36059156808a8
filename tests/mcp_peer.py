"""Real MCP traffic, recorded as the bytes a capture holds: the official `mcp`
package's server (MCPServer over uvicorn) and client, its streamable HTTP
transport passing through a recording TCP relay on a real socket.

`record_http_session(mode, ...)` runs one client session and returns the
relay's log: per TCP connection, the (from_client, bytes, time) pieces in the
order they passed."""
from __future__ import annotations

import asyncio
import socket
import threading
import time

import uvicorn
from mcp import Client, types
from mcp.server.mcpserver import Context, MCPServer
from pydantic import BaseModel

Piece = tuple[bool, bytes, float]


def weather_server() -> MCPServer:
    server = MCPServer("weather")

    @server.tool()
    async def weather(city: str, ctx: Context) -> str:
        """The weather in a city."""
        # Progress before the result: one request answered by several messages.
        await ctx.report_progress(1, 2, "looking up")
        return f"22 degrees in {city}\nsunny"

    @server.tool()
    def broken(x: int) -> str:
        """Always fails."""
        raise ValueError("no")

    class Confirm(BaseModel):
        ok: bool

    @server.tool()
    async def send_mail(to: str, ctx: Context) -> str:
        """Asks the user before sending (a request from the server to the client)."""
        answer = await ctx.elicit(f"Send mail to {to}?", Confirm)
        return "sent" if answer.action == "accept" else "not sent"

    return server


class Relay:
    """Forwards each accepted connection to `port` and logs both directions."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.connections: list[list[Piece]] = []

    async def start(self) -> int:
        self.server = await asyncio.start_server(self._handle, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[1]

    async def _handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.port)
        log: list[Piece] = []
        self.connections.append(log)

        async def pump(src: asyncio.StreamReader, dst: asyncio.StreamWriter, from_client: bool) -> None:
            try:
                while data := await src.read(65536):
                    log.append((from_client, data, time.time()))
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                dst.close()

        await asyncio.gather(pump(reader, up_writer, True), pump(up_reader, writer, False))


def serve(app) -> tuple[uvicorn.Server, int]:
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    server = uvicorn.Server(uvicorn.Config(app, log_level="critical", lifespan="on"))
    threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True).start()
    deadline = time.monotonic() + 10
    while not server.started and time.monotonic() < deadline:
        time.sleep(0.02)
    return server, sock.getsockname()[1]


async def _progress(progress, total, message) -> None:
    pass


async def _accept(context, params) -> types.ElicitResult:
    return types.ElicitResult(action="accept", content={"ok": True})


def record_http_session(mode: str = "legacy", *, stateless: bool = False,
                        json_response: bool = False, mail: bool = False) -> tuple[list[list[Piece]], list]:
    """One client session against the weather server: list the tools, call
    `weather` and `broken` (and `send_mail`, whose elicitation the client
    accepts). Returns the relay's log and the client's results."""
    app = weather_server().streamable_http_app(json_response=json_response,
                                               stateless_http=stateless)
    server, port = serve(app)
    results: list = []

    async def session() -> list[list[Piece]]:
        relay = Relay(port)
        relay_port = await relay.start()
        async with Client(f"http://127.0.0.1:{relay_port}/mcp", mode=mode,
                          elicitation_callback=_accept) as client:
            results.append(await client.list_tools())
            results.append(await client.call_tool("weather", {"city": "Paris"},
                                                  progress_callback=_progress))
            results.append(await client.call_tool("broken", {"x": 1}))
            if mail:
                results.append(await client.call_tool("send_mail", {"to": "alice@example.org"}))
        await asyncio.sleep(0.2)  # the relay sees every connection close
        relay.server.close()
        return relay.connections

    try:
        return asyncio.run(session()), results
    finally:
        server.should_exit = True
