# Type stubs for the native core. The module is a single C extension; this
# directory holds only stubs (the interpreter imports the extension file beside
# it, a directory without __init__.py never shadows it).
from typing import final

from typing_extensions import Self

from . import codec as codec
from . import protocol as protocol

__version__: str

@final
class Limits:
    """Python-visible resource limits. Unspecified fields keep the core default."""

    def __new__(
        cls,
        max_headers: int | None = None,
        max_body_bytes: int | None = None,
        max_opaque_body_bytes: int | None = None,
        max_stream_buffer_bytes: int | None = None,
        max_decoded_bytes: int | None = None,
        max_streams: int | None = None,
        max_ws_frame_bytes: int | None = None,
        ws_sample_bytes: int | None = None,
        max_connections: int | None = None,
        max_sessions: int | None = None,
        max_session_entries: int | None = None,
        max_units: int | None = None,
        max_entries_per_unit: int | None = None,
        mcp_sniff_bytes: int | None = None,
        max_buffer_spans: int | None = None,
        max_buffer_bytes: int | None = None,
        replay_buffer_size: int | None = None,
        max_otel_bridge_body_bytes: int | None = None,
        max_otel_bridge_spans_per_session: int | None = None,
        zstd_level: int | None = None,
        max_otlp_attribute_bytes: int | None = None,
        max_otlp_request_bytes: int | None = None,
        max_link_targets: int | None = None,
    ) -> Self: ...
    @property
    def max_headers(self) -> int: ...
    @property
    def max_body_bytes(self) -> int: ...
    @property
    def max_opaque_body_bytes(self) -> int: ...
    @property
    def max_stream_buffer_bytes(self) -> int: ...
    @property
    def max_decoded_bytes(self) -> int: ...
    @property
    def max_streams(self) -> int: ...
    @property
    def max_ws_frame_bytes(self) -> int: ...
    @property
    def ws_sample_bytes(self) -> int: ...
    @property
    def max_connections(self) -> int: ...
    @property
    def max_sessions(self) -> int: ...
    @property
    def max_session_entries(self) -> int: ...
    @property
    def max_units(self) -> int: ...
    @property
    def max_entries_per_unit(self) -> int: ...
    @property
    def mcp_sniff_bytes(self) -> int: ...
    @property
    def max_buffer_spans(self) -> int: ...
    @property
    def max_buffer_bytes(self) -> int: ...
    @property
    def replay_buffer_size(self) -> int: ...
    @property
    def max_otel_bridge_body_bytes(self) -> int: ...
    @property
    def max_otel_bridge_spans_per_session(self) -> int: ...
    @property
    def zstd_level(self) -> int: ...
    @property
    def max_otlp_attribute_bytes(self) -> int: ...
    @property
    def max_otlp_request_bytes(self) -> int: ...
    @property
    def max_link_targets(self) -> int: ...

def limits_defaults() -> dict[str, int]:
    """The core's default limits as a plain dict. The Python mirror asserts key
    parity against this so a new limit cannot be added without mirroring it."""
