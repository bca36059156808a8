"""A host-shaped envelope object tree for the envelope codec tests: the
package's host records with test values by default, and Enums shaped like the
SDK's own."""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Any

from nimbet_sdk import _host as host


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


# The records are the package's own host model; these subclasses only give
# every attribute a test value by default, enumerations as Enum members.
Id = host.Value
Context = host.Context
Timing = host.Timing


@dataclass
class GenAi(host.GenAi):
    operation: Any = Operation.CHAT


@dataclass
class Agent(host.Agent):
    name: Any = "planner"


@dataclass
class Tool(host.Tool):
    name: Any = "search"


@dataclass
class Http(host.Http):
    method: Any = "POST"
    url: Any = "https://api.example.com/v1/chat/completions?x=1"
    status_code: Any = 200


@dataclass
class A2a(host.A2a):
    task_id: Any = "task-1"
    transport: Any = "jsonrpc"


@dataclass
class Transport(host.Transport):
    connection_id: Any = "conn-1"
    protocol: Any = Protocol.HTTP
    direction: Any = Direction.OUTBOUND
    request_modality: Any = Modality.TEXT
    response_modality: Any = Modality.TEXT


Integrity = host.Integrity


@dataclass
class Correlation(host.Correlation):
    confidence: Any = 0.9


@dataclass
class Event(host.Event):
    name: Any = "first_token"
    timestamp_ns: Any = 1_700_000_000_000_000_500


@dataclass
class Link(host.Link):
    trace_id: Any = field(default_factory=lambda: Id(b"\x01" * 16))
    span_id: Any = field(default_factory=lambda: Id(b"\x02" * 8))


@dataclass
class HostSpan(host.Span):
    context: Any = field(default_factory=lambda: Context(Id(bytes(range(16))), Id(bytes(range(8)))))
    name: Any = "chat gpt-4o"
    start_time_ns: Any = 1_700_000_000_000_000_000
    end_time_ns: Any = 1_700_000_001_000_000_000
    kind: Any = SpanKind.CLIENT
    status: Any = StatusCode.OK
    input_data: Any = b'{"messages":[]}'
    output_data: Any = b'{"choices":[]}'


@dataclass
class InputRef(host.InputRef):
    key: Any = "prompt"
    content_hash: Any = "sha256:ab"


@dataclass
class ToolDef(host.ToolDef):
    name: Any = "search"
    parameters_schema: Any = b'{"type":"object"}'


@dataclass
class ToolDefs(host.ToolDefs):
    set_hash: Any = "set-1"
    tools: Any = field(default_factory=lambda: [ToolDef()])


@dataclass
class Snapshot(host.Snapshot):
    trace_id: Any = field(default_factory=lambda: Id(bytes(range(16))))
    span_id: Any = field(default_factory=lambda: Id(bytes(range(8))))
    timestamp_ns: Any = 1_700_000_000_500_000_000
    snapshot_type: Any = "turn_start"
    turn_index: Any = 3
    conversation_state: Any = b"state"


@dataclass
class Sdk(host.Sdk):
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
class Resource(host.Resource):
    service_name: Any = "checkout-agent"
    release: Any = "2026.12.1"
    environment: Any = "prod"


@dataclass
class Header(host.Header):
    sdk: Any = field(default_factory=Sdk)
    event_id: Any = "evt-1"
    api_key: Any = "nb_live_key"
    sent_at_ns: Any = 1_700_000_002_000_000_000


@dataclass
class HostEnvelope(host.Envelope):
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
