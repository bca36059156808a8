"""A host-shaped envelope object tree (dataclasses and Enums shaped like the
SDK's own records) for the envelope codec tests."""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Any


class SpanKind(enum.Enum):
    INTERNAL = "internal"
    CLIENT = "client"
    SERVER = "server"


class StatusCode(enum.Enum):
    UNSET = "unset"
    OK = "ok"
    ERROR = "error"


class CaptureSource(enum.Enum):
    ADAPTER = "adapter"
    SSL = "ssl"
    OTEL_BRIDGE = "otel_bridge"


class Protocol(enum.Enum):
    HTTP = "http"
    SSE = "sse"


class Direction(enum.Enum):
    OUTBOUND = "outbound"
    INBOUND = "inbound"


class Modality(enum.Enum):
    TEXT = "text"
    IMAGE = "image"


class Operation(str, enum.Enum):
    CHAT = "chat"
    EXECUTE_TOOL = "execute_tool"


class Limitation(enum.Enum):
    BODY_CAP_EXCEEDED = "body_cap_exceeded"
    REASSEMBLED_FROM_STREAM = "reassembled_from_stream"


class ToolExecutionType(enum.Enum):
    IN_PROCESS = "in_process"


@dataclass
class Id:
    value: Any


@dataclass
class Context:
    trace_id: Id
    span_id: Id


@dataclass
class GenAi:
    operation: Any = Operation.CHAT
    provider: Any = None
    request_model: Any = None
    response_model: Any = None
    response_id: Any = None
    prompt_name: Any = None
    input_tokens: Any = None
    output_tokens: Any = None
    cache_read_input_tokens: Any = None
    cache_creation_input_tokens: Any = None
    reasoning_output_tokens: Any = None
    max_tokens: Any = None
    seed: Any = None
    choice_count: Any = None
    temperature: Any = None
    top_p: Any = None
    top_k: Any = None
    frequency_penalty: Any = None
    presence_penalty: Any = None
    time_to_first_chunk_s: Any = None
    stream: Any = None
    stop_sequences: Any = None
    finish_reasons: Any = None
    encoding_formats: Any = None
    output_type: Any = None


@dataclass
class Agent:
    name: Any = "planner"
    id: Any = None
    description: Any = None
    version: Any = None
    parent_agent: Any = None
    agent_type: Any = None


@dataclass
class Tool:
    name: Any = "search"
    call_id: Any = None
    description: Any = None
    type: Any = None
    execution_type: Any = None


@dataclass
class Timing:
    tcp_connect_ms: Any = 0.0
    tls_handshake_ms: Any = 0.0
    ttfb_ms: Any = 0.0
    transfer_ms: Any = 0.0
    ttft_ms: Any = 0.0


@dataclass
class Http:
    method: Any = "POST"
    url: Any = "https://api.example.com/v1/chat/completions?x=1"
    status_code: Any = 200


@dataclass
class A2a:
    task_id: Any = "task-1"
    transport: Any = "jsonrpc"


@dataclass
class Transport:
    timing: Any = field(default_factory=Timing)
    connection_id: Any = "conn-1"
    protocol: Any = Protocol.HTTP
    direction: Any = Direction.OUTBOUND
    request_size: Any = 0
    response_size: Any = 0
    request_modality: Any = Modality.TEXT
    response_modality: Any = Modality.TEXT
    is_streaming: Any = False
    chunk_index: Any = 0
    is_final_chunk: Any = False
    connection_reused: Any = False
    http: Any = None
    grpc: Any = None
    websocket: Any = None
    mcp: Any = None
    sse: Any = None
    a2a: Any = None
    request_blob_ref: Any = None
    response_blob_ref: Any = None


@dataclass
class Integrity:
    limitations: Any = field(default_factory=list)
    request_headers_captured: Any = True
    request_body_captured: Any = True
    response_headers_captured: Any = True
    response_body_captured: Any = True
    redacted: Any = False
    truncated: Any = False
    dropped_chunk_count: Any = 0


@dataclass
class Correlation:
    confidence: Any = 0.9
    operation_id: Any = None
    request_id: Any = None
    attempt_id: Any = None
    strategy: Any = None
    active_span_id_at_capture: Any = None


@dataclass
class Event:
    name: Any = "first_token"
    timestamp_ns: Any = 1_700_000_000_000_000_500
    attributes: Any = field(default_factory=list)


@dataclass
class Link:
    trace_id: Any = field(default_factory=lambda: Id(b"\x01" * 16))
    span_id: Any = field(default_factory=lambda: Id(b"\x02" * 8))
    reason: Any = None


@dataclass
class HostSpan:
    context: Any = field(default_factory=lambda: Context(Id(bytes(range(16))), Id(bytes(range(8)))))
    name: Any = "chat gpt-4o"
    kind: Any = SpanKind.CLIENT
    start_time_ns: Any = 1_700_000_000_000_000_000
    end_time_ns: Any = 1_700_000_001_000_000_000
    status: Any = StatusCode.OK
    status_message: Any = ""
    input_data: Any = b'{"messages":[]}'
    output_data: Any = b'{"choices":[]}'
    parent_span_id: Any = None
    error_type: Any = None
    server_address: Any = None
    server_port: Any = None
    workflow_name: Any = None
    capture_sources: Any = field(default_factory=list)
    extra: Any = field(default_factory=list)
    gen_ai: Any = None
    agent: Any = None
    tool: Any = None
    transport: Any = None
    capture_integrity: Any = None
    correlation: Any = None
    events: Any = field(default_factory=list)
    links: Any = field(default_factory=list)


@dataclass
class InputRef:
    key: Any = "prompt"
    content_hash: Any = "sha256:ab"
    blob_ref: Any = None


@dataclass
class ToolDef:
    name: Any = "search"
    parameters_schema: Any = b'{"type":"object"}'
    description: Any = None
    version: Any = None
    hash: Any = None
    type: Any = None


@dataclass
class ToolDefs:
    set_hash: Any = "set-1"
    tools: Any = field(default_factory=lambda: [ToolDef()])


@dataclass
class Snapshot:
    trace_id: Any = field(default_factory=lambda: Id(bytes(range(16))))
    span_id: Any = field(default_factory=lambda: Id(bytes(range(8))))
    timestamp_ns: Any = 1_700_000_000_500_000_000
    snapshot_type: Any = "turn_start"
    turn_index: Any = 3
    conversation_state: Any = b"state"
    attributes: Any = field(default_factory=list)
    input_refs: Any = field(default_factory=list)
    tool_definitions: Any = None


@dataclass
class Sdk:
    name: Any = "nimbet-python"
    version: Any = "0.9.1"
    python_version: Any = "3.11.7"
    os: Any = "linux"
    arch: Any = "x86_64"
    adapters: Any = field(default_factory=lambda: ["openai"])
    interceptors: Any = field(default_factory=lambda: ["ssl"])
    otel_semconv_version: Any = "1.37.0"
    shell: Any = "bash"


@dataclass
class Resource:
    service_name: Any = "checkout-agent"
    release: Any = "2026.12.1"
    environment: Any = "prod"


@dataclass
class Header:
    sdk: Any = field(default_factory=Sdk)
    event_id: Any = "evt-1"
    api_key: Any = "nb_live_key"
    sent_at_ns: Any = 1_700_000_002_000_000_000
    resource: Any = None


@dataclass
class HostEnvelope:
    spans: Any = field(default_factory=list)
    state_snapshots: Any = field(default_factory=list)
    header: Any = field(default_factory=Header)


def rich_envelope() -> HostEnvelope:
    """One fully populated span, one plain span and one snapshot."""
    span = HostSpan(
        parent_span_id=Id(b"\x09" * 8),
        error_type="RateLimitError",
        server_address="api.example.com",
        server_port=443,
        workflow_name="checkout",
        capture_sources=[CaptureSource.SSL, CaptureSource.ADAPTER, CaptureSource.SSL],
        extra=[("a", True), ("b", 1), ("c", 1.5), ("d", "x"), ("big", 2**64)],
        gen_ai=GenAi(
            operation=Operation.CHAT,
            provider="openai",
            request_model="gpt-4o",
            input_tokens=12,
            temperature=0.2,
            stream=True,
            finish_reasons=["stop"],
        ),
        agent=Agent(agent_type=ToolExecutionType.IN_PROCESS),
        tool=Tool(execution_type=ToolExecutionType.IN_PROCESS, type="function"),
        transport=Transport(
            timing=Timing(1.5, 2.0, 30.25, 4.0, 0.1),
            request_size=1200,
            response_size=5000,
            is_streaming=True,
            connection_reused=True,
            http=Http(),
            a2a=A2a(),
            request_blob_ref="blob://req",
        ),
        capture_integrity=Integrity(
            limitations=[Limitation.BODY_CAP_EXCEEDED, "made_up_marker", "reassembled_from_stream"],
            truncated=True,
        ),
        correlation=Correlation(confidence=0.1, request_id="req-1", strategy="header"),
        events=[Event(attributes=[("tokens", 3)])],
        links=[Link(reason="handoff_from"), Link(reason=None)],
    )
    snapshot = Snapshot(
        attributes=[("k", "v")],
        input_refs=[InputRef(), InputRef(key="sys", blob_ref="blob://1")],
        tool_definitions=ToolDefs(),
    )
    return HostEnvelope(
        spans=[span, HostSpan()], state_snapshots=[snapshot], header=Header(resource=Resource())
    )
