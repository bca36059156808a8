# Envelope and OTLP codec functions. The decoders return plain dicts; their
# shapes are spelled out below as TypedDicts (names with a leading underscore
# exist only for the type checker).
from collections.abc import Sequence
from typing import TypedDict, type_check_only

from typing_extensions import NotRequired, TypeAlias

from . import Limits

# A decoded attribute value: scalars, bytes, lists of values; a key-value list
# or an empty value decodes to None.
_Value: TypeAlias = str | bool | int | float | bytes | list[_Value] | None

@type_check_only
class _Attribute(TypedDict):
    key: str
    value: _Value

@type_check_only
class _Sdk(TypedDict, total=False):
    name: str
    version: str

@type_check_only
class _Resource(TypedDict):
    service_name: str
    release: str
    environment: str

@type_check_only
class _Header(TypedDict, total=False):
    event_id: str
    api_key: str
    sent_at_unix_nano: int
    sdk: _Sdk
    resource: _Resource

@type_check_only
class _Status(TypedDict, total=False):
    code: int
    message: str

@type_check_only
class _Timing(TypedDict):
    tcp_connect_ms: float
    tls_handshake_ms: float
    ttfb_ms: float
    transfer_ms: float
    ttft_ms: float

@type_check_only
class _Http(TypedDict):
    method: str
    url: str
    status_code: int

@type_check_only
class _A2a(TypedDict):
    task_id: str
    transport: str

@type_check_only
class _Transport(TypedDict):
    protocol: int
    direction: int
    request_size: int
    response_size: int
    is_streaming: bool
    connection_reused: bool
    timing: NotRequired[_Timing]
    http: NotRequired[_Http]
    a2a: NotRequired[_A2a]
    request_blob_ref: str
    response_blob_ref: str

@type_check_only
class _CaptureIntegrity(TypedDict):
    request_body_captured: bool
    response_body_captured: bool
    truncated: bool
    redacted: bool
    limitations: list[str]

@type_check_only
class _Correlation(TypedDict):
    strategy: str
    confidence: float

@type_check_only
class _Event(TypedDict):
    name: str
    timestamp_ns: int
    attributes: list[_Attribute]

@type_check_only
class _Link(TypedDict):
    trace_id: bytes
    span_id: bytes
    reason: str
    attributes: list[_Attribute]

@type_check_only
class _Span(TypedDict):
    trace_id: bytes
    span_id: bytes
    parent_span_id: bytes
    name: str
    kind: int
    start_time_unix_nano: int
    end_time_unix_nano: int
    status: _Status
    error_type: str
    server_address: str
    server_port: int
    workflow_name: str
    input_data: bytes
    output_data: bytes
    capture_sources: list[int]
    extra: list[_Attribute]
    transport: NotRequired[_Transport]
    capture_integrity: NotRequired[_CaptureIntegrity]
    correlation: NotRequired[_Correlation]
    events: list[_Event]
    links: list[_Link]

@type_check_only
class _InputRef(TypedDict):
    key: str
    content_hash: str

@type_check_only
class _ToolDefinitions(TypedDict):
    set_hash: str
    tool_names: list[str]

@type_check_only
class _Snapshot(TypedDict):
    trace_id: bytes
    turn_index: int
    conversation_state: bytes
    input_refs: list[_InputRef]
    tool_definitions: NotRequired[_ToolDefinitions]

@type_check_only
class _Item(TypedDict, total=False):
    span: _Span
    state_snapshot: _Snapshot

@type_check_only
class _DecodedEnvelope(TypedDict):
    header: _Header
    items: list[_Item]

# OTLP: attributes are a dict (a repeated key keeps the later value).
@type_check_only
class _OtlpResource(TypedDict, total=False):
    attributes: dict[str, _Value]
    dropped_attributes_count: int

@type_check_only
class _OtlpScope(TypedDict, total=False):
    name: str
    version: str
    attributes: dict[str, _Value]
    dropped_attributes_count: int

@type_check_only
class _OtlpEvent(TypedDict):
    name: str
    time_unix_nano: int
    attributes: dict[str, _Value]

@type_check_only
class _OtlpLink(TypedDict):
    trace_id: str
    span_id: str
    attributes: dict[str, _Value]

@type_check_only
class _OtlpSpan(TypedDict):
    name: str
    trace_id: str
    span_id: str
    parent_span_id: str
    trace_state: str
    kind: int
    start_time_unix_nano: int
    end_time_unix_nano: int
    dropped_attributes_count: int
    dropped_events_count: int
    dropped_links_count: int
    status: _Status
    attributes: dict[str, _Value]
    events: list[_OtlpEvent]
    links: list[_OtlpLink]

@type_check_only
class _OtlpScopeSpans(TypedDict):
    scope: _OtlpScope
    spans: list[_OtlpSpan]

@type_check_only
class _OtlpResourceSpans(TypedDict):
    resource: _OtlpResource
    scope_spans: list[_OtlpScopeSpans]

@type_check_only
class _DecodedOtlp(TypedDict):
    resource_spans: list[_OtlpResourceSpans]

def encode_envelope_py(
    envelope: object,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] = ...,
    limits: Limits | None = None,
) -> bytes: ...
def decode_envelope_py(data: bytes) -> _DecodedEnvelope: ...
def encode_otlp_traces(
    envelope: object,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] = ...,
    limits: Limits | None = None,
) -> bytes: ...
def encode_otlp_requests(
    envelope: object,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] = ...,
    limits: Limits | None = None,
    compress: bool = True,
) -> tuple[list[bytes], int]:
    """Envelope → `(request bodies, spans dropped)` — the export path's encoder.

    Several bodies rather than one because an OTLP request is rejected WHOLE: a
    batch over the receiver's limit loses every span in it, including the small
    ones. `max_otlp_request_bytes` decides where the boundary is and the core
    measures the FINAL body against it, compression included, because that is
    the number the receiver measures.

    The second half of the return value is a count of spans that could not be
    made to fit even alone, after their payload was dropped. It exists because
    the core has no channel to a user: a loss reported nowhere is the silent
    kind, and the caller is the only one who can say it out loud.
    """

def decode_otlp_traces(data: bytes) -> _DecodedOtlp: ...
def vocabulary_tables() -> dict[str, dict[str, int]]:
    """The declared span vocabulary, as `{enum name: {nimbet value: proto number}}`.

    This is what makes "proto is the single source of truth" (§6.6) checkable
    rather than aspirational. `OperationName` and `ToolExecutionType` are
    declared in `common.proto` and referenced by no message field in this schema
    version — deliberately, because both already travel as `Span.extra` keys and
    a typed field would double-carry them. Without an export like this the two
    registry enums would be unreachable from any test, `map_operation_name` and
    `map_tool_execution_type` would be dead code, and the Python enums could
    drift from the proto ones with nothing to notice.

    The tables are keyed by the NIMBET value (`"execute_tool"`), not the proto
    value name, because the nimbet value is what actually reaches the wire today
    in `extra` — so a mismatch here is a mismatch a consumer would see.
    """

encode_envelope = encode_envelope_py
decode_envelope = decode_envelope_py
