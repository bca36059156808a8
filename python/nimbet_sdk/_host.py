"""Host-shaped records for the codec functions.

The codec reads the host SDK's envelope objects by attribute; the inspector
and the example have no host SDK behind them, so these records stand in for
the ones the SDK would build: one record per object the codec reads, each
attribute present with its empty value unless the caller sets it.
"""
from __future__ import annotations

import platform
import sys
from dataclasses import dataclass, field
from typing import Any

from nimbet_sdk import _nimbet_native as native

Pairs = list[tuple[str, Any]]


@dataclass(frozen=True)
class Value:
    """An enumeration member or an identifier wrapper: both are read through `.value`."""
    value: Any


@dataclass
class Context:
    trace_id: Value
    span_id: Value


@dataclass
class GenAi:
    operation: str
    provider: str | None = None
    request_model: str | None = None
    response_model: str | None = None
    response_id: str | None = None
    prompt_name: str | None = None
    input_tokens: int | None = None
    output_tokens: int | None = None
    cache_read_input_tokens: int | None = None
    cache_creation_input_tokens: int | None = None
    reasoning_output_tokens: int | None = None
    max_tokens: int | None = None
    seed: int | None = None
    choice_count: int | None = None
    temperature: float | None = None
    top_p: float | None = None
    top_k: float | None = None
    frequency_penalty: float | None = None
    presence_penalty: float | None = None
    time_to_first_chunk_s: float | None = None
    stream: bool | None = None
    stop_sequences: list[str] | None = None
    finish_reasons: list[str] | None = None
    encoding_formats: list[str] | None = None
    output_type: str | None = None


@dataclass
class Agent:
    name: str
    id: str | None = None
    description: str | None = None
    version: str | None = None
    parent_agent: str | None = None
    agent_type: Value | None = None


@dataclass
class Tool:
    name: str
    call_id: str | None = None
    description: str | None = None
    type: str | None = None
    execution_type: Value | None = None


@dataclass
class Timing:
    tcp_connect_ms: float = 0.0
    tls_handshake_ms: float = 0.0
    ttfb_ms: float = 0.0
    transfer_ms: float = 0.0
    ttft_ms: float = 0.0


@dataclass
class Http:
    method: str
    url: str
    status_code: int


@dataclass
class A2a:
    task_id: str
    transport: str


@dataclass
class Transport:
    connection_id: str
    protocol: Value
    direction: Value = Value("outbound")
    timing: Timing = field(default_factory=Timing)
    request_size: int = 0
    response_size: int = 0
    request_modality: Value = Value("text")
    response_modality: Value = Value("text")
    is_streaming: bool = False
    chunk_index: int = 0
    is_final_chunk: bool = False
    connection_reused: bool = False
    http: Http | None = None
    grpc: None = None
    websocket: None = None
    mcp: None = None
    sse: None = None
    a2a: A2a | None = None
    request_blob_ref: str | None = None
    response_blob_ref: str | None = None


@dataclass
class Integrity:
    limitations: list[str] = field(default_factory=list)
    request_headers_captured: bool = True
    request_body_captured: bool = True
    response_headers_captured: bool = True
    response_body_captured: bool = True
    redacted: bool = False
    truncated: bool = False
    dropped_chunk_count: int = 0


@dataclass
class Correlation:
    confidence: float
    operation_id: str | None = None
    request_id: str | None = None
    attempt_id: str | None = None
    strategy: str | Value | None = None
    active_span_id_at_capture: Value | None = None


@dataclass
class Event:
    name: str
    timestamp_ns: int
    attributes: Pairs = field(default_factory=list)


@dataclass
class Link:
    trace_id: Value
    span_id: Value
    reason: str | Value | None = None


@dataclass
class Span:
    context: Context
    name: str
    start_time_ns: int
    end_time_ns: int
    kind: Value = Value("client")
    status: Value = Value("unset")
    status_message: str = ""
    input_data: bytes = b""
    output_data: bytes = b""
    parent_span_id: Value | None = None
    error_type: str | None = None
    server_address: str | None = None
    server_port: int | None = None
    workflow_name: str | None = None
    capture_sources: list[Value] = field(default_factory=list)
    extra: Pairs = field(default_factory=list)
    gen_ai: GenAi | None = None
    agent: Agent | None = None
    tool: Tool | None = None
    transport: Transport | None = None
    capture_integrity: Integrity | None = None
    correlation: Correlation | None = None
    events: list[Event] = field(default_factory=list)
    links: list[Link] = field(default_factory=list)


@dataclass
class InputRef:
    key: str
    content_hash: str
    blob_ref: str | None = None


@dataclass
class ToolDef:
    name: str
    parameters_schema: bytes
    description: str | None = None
    version: str | None = None
    hash: str | None = None
    type: str | None = None


@dataclass
class ToolDefs:
    set_hash: str
    tools: list[ToolDef] = field(default_factory=list)


@dataclass
class Snapshot:
    trace_id: Value
    span_id: Value
    timestamp_ns: int
    snapshot_type: str
    turn_index: int
    conversation_state: bytes = b""
    attributes: Pairs = field(default_factory=list)
    input_refs: list[InputRef] = field(default_factory=list)
    tool_definitions: ToolDefs | None = None


@dataclass
class Sdk:
    name: str = "nimbet-inspect"
    version: str = str(getattr(native, "__version__", ""))
    python_version: str = platform.python_version()
    os: str = sys.platform
    arch: str = platform.machine()
    adapters: list[str] = field(default_factory=list)
    interceptors: list[str] = field(default_factory=list)
    otel_semconv_version: str = ""
    shell: str = ""


@dataclass
class Resource:
    service_name: str
    release: str = ""
    environment: str = ""


@dataclass
class Header:
    sent_at_ns: int = 0
    event_id: str = ""
    api_key: str = ""
    sdk: Sdk = field(default_factory=Sdk)
    resource: Resource | None = None


@dataclass
class Envelope:
    spans: list[Span] = field(default_factory=list)
    state_snapshots: list[Snapshot] = field(default_factory=list)
    header: Header = field(default_factory=Header)


def mask_texts(texts: list[str], disabled: tuple[str, ...] = ()) -> list[str]:
    """`texts` through the module's PII engine, as an envelope encoder masks
    them: each text becomes one span attribute of a throw-away envelope that
    is encoded with masking on and decoded again."""
    if not texts:
        return []
    span = Span(Context(Value(bytes(16)), Value(bytes(8))), "", 0, 0,
                extra=[(str(i), text) for i, text in enumerate(texts)])
    data = native.codec.encode_envelope_py(Envelope([span]), pii_mode="mask",
                                           pii_disabled=list(disabled))
    extra = native.codec.decode_envelope_py(data)["items"][0]["span"]["extra"]
    return [str(entry["value"]) for entry in extra]
