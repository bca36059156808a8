// Vocabulary: the schema's enumerations and the bridge between their value
// names and the host's lower-case words.
//
// Each enumeration is declared once below (numbers and value names, as in
// proto/nimbet/v1/); every conversion is derived from those tables by the
// host value rule: the host value of PREFIX_X is X in lower case.
//
// Host value to number: PREFIX + "_" + the host value upper-cased with full
// Unicode case mapping, compared byte for byte with the value names.
// Number to host value: 0 gives "", a listed number its name without the
// prefix in lower case, an unlisted one "<prefix>_unrecognized_<n>".
//
// Pure functions over constant tables; callable from any thread, also with
// the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbet::vocabulary {

struct EnumValue {
  std::int32_t number;
  std::string_view name;
};

struct EnumType {
  std::string_view name;    // schema enumeration name, e.g. "SpanKind"
  std::string_view prefix;  // value-name prefix, e.g. "SPAN_KIND"
  std::span<const EnumValue> values;
};

inline constexpr EnumValue kSpanKindValues[] = {
    {0, "SPAN_KIND_UNSPECIFIED"}, {1, "SPAN_KIND_INTERNAL"}, {2, "SPAN_KIND_CLIENT"},
    {3, "SPAN_KIND_SERVER"},      {4, "SPAN_KIND_PRODUCER"}, {5, "SPAN_KIND_CONSUMER"},
};
inline constexpr EnumValue kStatusCodeValues[] = {
    {0, "STATUS_CODE_UNSET"},
    {1, "STATUS_CODE_OK"},
    {2, "STATUS_CODE_ERROR"},
};
inline constexpr EnumValue kProtocolValues[] = {
    {0, "PROTOCOL_UNSPECIFIED"}, {1, "PROTOCOL_HTTP"},      {2, "PROTOCOL_GRPC"},
    {3, "PROTOCOL_WEBSOCKET"},   {4, "PROTOCOL_MCP_STDIO"}, {5, "PROTOCOL_SSE"},
};
inline constexpr EnumValue kDirectionValues[] = {
    {0, "DIRECTION_UNSPECIFIED"},
    {1, "DIRECTION_OUTBOUND"},
    {2, "DIRECTION_INBOUND"},
};
inline constexpr EnumValue kModalityValues[] = {
    {0, "MODALITY_UNSPECIFIED"}, {1, "MODALITY_TEXT"},  {2, "MODALITY_IMAGE"},
    {3, "MODALITY_AUDIO"},       {4, "MODALITY_VIDEO"}, {5, "MODALITY_EMBEDDING"},
};
inline constexpr EnumValue kCaptureSourceValues[] = {
    {0, "CAPTURE_SOURCE_UNSPECIFIED"}, {1, "CAPTURE_SOURCE_ADAPTER"},
    {2, "CAPTURE_SOURCE_SSL"},         {3, "CAPTURE_SOURCE_STDIO"},
    {4, "CAPTURE_SOURCE_GRPC"},        {5, "CAPTURE_SOURCE_WEBSOCKET"},
    {6, "CAPTURE_SOURCE_MANUAL"},      {7, "CAPTURE_SOURCE_SOCKET"},
    {8, "CAPTURE_SOURCE_OTEL_BRIDGE"},
};
inline constexpr EnumValue kParentSourceValues[] = {
    {0, "PARENT_SOURCE_UNSPECIFIED"}, {1, "PARENT_SOURCE_CONTEXTVAR"},
    {2, "PARENT_SOURCE_HEADER"},      {3, "PARENT_SOURCE_UNIT_ACTIVE"},
    {4, "PARENT_SOURCE_UNIT_ALIAS"},  {5, "PARENT_SOURCE_UNIT_SOLE"},
    {6, "PARENT_SOURCE_TRACE_ROOT"},  {7, "PARENT_SOURCE_UNRESOLVED"},
};
inline constexpr EnumValue kLinkReasonValues[] = {
    {0, "LINK_REASON_UNSPECIFIED"},  {1, "LINK_REASON_TRIGGERED_BY"},
    {2, "LINK_REASON_HANDOFF_FROM"}, {3, "LINK_REASON_RESUMED_FROM"},
    {4, "LINK_REASON_RETRIED_FROM"}, {5, "LINK_REASON_CACHE_SOURCE"},
};
inline constexpr EnumValue kSnapshotTypeValues[] = {
    {0, "SNAPSHOT_TYPE_UNSPECIFIED"},
    {1, "SNAPSHOT_TYPE_SPAN_START"},
    {2, "SNAPSHOT_TYPE_SPAN_END"},
    {3, "SNAPSHOT_TYPE_TURN_START"},
};
inline constexpr EnumValue kOperationNameValues[] = {
    {0, "OPERATION_NAME_UNSPECIFIED"},      {1, "OPERATION_NAME_CHAT"},
    {2, "OPERATION_NAME_TEXT_COMPLETION"},  {3, "OPERATION_NAME_EMBEDDINGS"},
    {4, "OPERATION_NAME_EXECUTE_TOOL"},     {5, "OPERATION_NAME_CREATE_AGENT"},
    {6, "OPERATION_NAME_INVOKE_AGENT"},     {7, "OPERATION_NAME_INVOKE_WORKFLOW"},
    {8, "OPERATION_NAME_GENERATE_CONTENT"}, {9, "OPERATION_NAME_RETRIEVAL"},
    {10, "OPERATION_NAME_EXECUTE_STEP"},    {11, "OPERATION_NAME_HANDOFF"},
    {12, "OPERATION_NAME_EVALUATE"},
};
inline constexpr EnumValue kToolExecutionTypeValues[] = {
    {0, "TOOL_EXECUTION_TYPE_UNSPECIFIED"}, {1, "TOOL_EXECUTION_TYPE_NETWORK"},
    {2, "TOOL_EXECUTION_TYPE_IN_PROCESS"},  {3, "TOOL_EXECUTION_TYPE_IPC"},
    {4, "TOOL_EXECUTION_TYPE_UNKNOWN"},
};
inline constexpr EnumValue kLimitationValues[] = {
    {0, "LIMITATION_UNSPECIFIED"},
    {1, "LIMITATION_PARENT_UNRESOLVED"},
    {2, "LIMITATION_UNIT_INFERRED_SOLE"},
    {3, "LIMITATION_CORRELATION_CONFLICT"},
    {4, "LIMITATION_CONTEXT_PROPAGATION_DEGRADED"},
    {5, "LIMITATION_CONTEXT_PROPAGATION_UNAVAILABLE"},
    {6, "LIMITATION_UNIT_EVICTED"},
    {7, "LIMITATION_UNIT_INTERRUPTED"},
    {8, "LIMITATION_CHILD_SPAN_UNCLOSED"},
    {9, "LIMITATION_ADAPTER_UNINSTALLED"},
    {10, "LIMITATION_PATCH_SUPERSEDED"},
    {11, "LIMITATION_NO_WIRE_EVIDENCE"},
    {12, "LIMITATION_POSSIBLE_DUPLICATE_CHAT"},
    {13, "LIMITATION_STREAM_BUFFER_EXCEEDED"},
    {14, "LIMITATION_TOOL_CALL_ID_UNAVAILABLE_IN_PROCESS"},
    {15, "LIMITATION_SNAPSHOT_TYPE_UNKNOWN"},
    {16, "LIMITATION_TOOL_NAME_COLLISION"},
    {17, "LIMITATION_CONNECT_TIMING_UNAVAILABLE"},
    {18, "LIMITATION_TTFT_UNAVAILABLE_H2"},
    {19, "LIMITATION_TTFT_IPC_APPROXIMATION"},
    {20, "LIMITATION_TRANSPORT_TIMING_UNAVAILABLE_SUBPROCESS"},
    {21, "LIMITATION_BODY_CAP_EXCEEDED"},
    {22, "LIMITATION_GRPC_MESSAGE_TRUNCATED"},
    {23, "LIMITATION_WS_PAYLOAD_TRUNCATED"},
    {24, "LIMITATION_CONNECTION_EVICTED"},
    {25, "LIMITATION_FRAME_PARSE_FAILED"},
    {26, "LIMITATION_SEMANTIC_PARSE_FAILED"},
    {27, "LIMITATION_PAYLOAD_COMPRESSED"},
    {28, "LIMITATION_TOOL_ARGS_UNPARSED"},
    {29, "LIMITATION_OUTPUT_MESSAGES_UNMAPPED_PART"},
    {30, "LIMITATION_INPUT_MESSAGES_UNMAPPED_PART"},
    {31, "LIMITATION_REASSEMBLED_FROM_STREAM"},
    {32, "LIMITATION_STREAM_USAGE_UNAVAILABLE"},
    {33, "LIMITATION_SSE_UNKNOWN_PROVIDER"},
    {34, "LIMITATION_GRPC_WEB_UNSUPPORTED"},
    {35, "LIMITATION_GRPC_STATUS_UNAVAILABLE"},
    {36, "LIMITATION_WS_NO_CLOSE"},
    {37, "LIMITATION_SESSION_ABORTED"},
    {38, "LIMITATION_INSTRUMENTATION_DEGRADED"},
    {39, "LIMITATION_OTLP_ATTRIBUTE_TRUNCATED"},
    {40, "LIMITATION_UNIT_TABLE_FULL"},
    {41, "LIMITATION_OTEL_BRIDGE_NO_DATA"},
    {42, "LIMITATION_OTEL_BRIDGE_SCHEMA_UNKNOWN"},
    {9001, "LIMITATION_VOCABULARY_UNMAPPED"},
};

inline constexpr EnumType kSpanKind{"SpanKind", "SPAN_KIND", kSpanKindValues};
inline constexpr EnumType kStatusCode{"StatusCode", "STATUS_CODE", kStatusCodeValues};
inline constexpr EnumType kProtocol{"Protocol", "PROTOCOL", kProtocolValues};
inline constexpr EnumType kDirection{"Direction", "DIRECTION", kDirectionValues};
inline constexpr EnumType kModality{"Modality", "MODALITY", kModalityValues};
inline constexpr EnumType kCaptureSource{"CaptureSource", "CAPTURE_SOURCE", kCaptureSourceValues};
inline constexpr EnumType kParentSource{"ParentSource", "PARENT_SOURCE", kParentSourceValues};
inline constexpr EnumType kLinkReason{"LinkReason", "LINK_REASON", kLinkReasonValues};
inline constexpr EnumType kSnapshotType{"SnapshotType", "SNAPSHOT_TYPE", kSnapshotTypeValues};
inline constexpr EnumType kOperationName{"OperationName", "OPERATION_NAME", kOperationNameValues};
inline constexpr EnumType kToolExecutionType{"ToolExecutionType", "TOOL_EXECUTION_TYPE",
                                             kToolExecutionTypeValues};
inline constexpr EnumType kLimitation{"Limitation", "LIMITATION", kLimitationValues};

// Marks a host limitation value that has no number of its own.
inline constexpr std::int32_t kLimitationVocabularyUnmapped = 9001;

// Every enumeration of the schema, in declaration order.
std::span<const EnumType* const> AllEnumTypes();

// `prefix` + "_" + `host_value` upper-cased. Non-ASCII characters whose
// upper case is ASCII (U+00DF, U+0131, U+017F, U+FB00..U+FB06) are expanded;
// other non-ASCII characters are kept as they are, which cannot change a
// match since every value name is ASCII.
std::string proto_name(std::string_view prefix, std::string_view host_value);

// The number whose value name equals proto_name(type.prefix, host_value), or
// nullopt when none does.
std::optional<std::int32_t> ToProto(const EnumType& type, std::string_view host_value);

// The host value of `number` ("" for 0, "<prefix>_unrecognized_<n>" when
// unlisted).
std::string HostName(const EnumType& type, std::int32_t number);

std::optional<std::int32_t> span_kind_to_proto(std::string_view host_value);
std::optional<std::int32_t> status_code_to_proto(std::string_view host_value);
std::optional<std::int32_t> capture_source_to_proto(std::string_view host_value);
std::optional<std::int32_t> protocol_to_proto(std::string_view host_value);
std::optional<std::int32_t> direction_to_proto(std::string_view host_value);
std::optional<std::int32_t> modality_to_proto(std::string_view host_value);
std::optional<std::int32_t> parent_source_to_proto(std::string_view host_value);
std::optional<std::int32_t> link_reason_to_proto(std::string_view host_value);
std::optional<std::int32_t> snapshot_type_to_proto(std::string_view host_value);
std::optional<std::int32_t> limitation_to_proto(std::string_view host_value);
std::optional<std::int32_t> operation_name_to_proto(std::string_view host_value);
std::optional<std::int32_t> tool_execution_type_to_proto(std::string_view host_value);

std::string protocol_name(std::int32_t number);
std::string limitation_name(std::int32_t number);
std::string link_reason_name(std::int32_t number);
std::string parent_source_name(std::int32_t number);
std::string capture_source_name(std::int32_t number);

}  // namespace nimbet::vocabulary
