from typing import Literal

def jsonrpc_body(
    body: bytes,
) -> list[tuple[Literal["request", "response", "notification"], str | None, str | None,
                bytes | None, bytes | None, bytes | None]] | None: ...
def sse_events(body: bytes) -> list[tuple[str, str | None, str | None]]: ...
