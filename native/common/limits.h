// Limits: every bound the module obeys, in one immutable value record.
//
// The record is plain data; consumers take it by value and keep their own
// copy for their whole life, so it is safe to share between threads. The
// field table below is the single source of the record, the Python
// constructor and getters, and the defaults dictionary: adding a limit is one
// line in NIMBET_LIMITS_TABLE.
#pragma once

#include <cstdint>

namespace nimbet {

// X(name, type, default). Order is part of the interface (constructor
// parameter order, attribute order and the key order of limits_defaults()).
#define NIMBET_LIMITS_TABLE(X)                              \
  X(max_headers, std::uint64_t, 96)                         \
  X(max_body_bytes, std::uint64_t, 33554432)                \
  X(max_opaque_body_bytes, std::uint64_t, 262144)           \
  X(max_stream_buffer_bytes, std::uint64_t, 16777216)       \
  X(max_decoded_bytes, std::uint64_t, 8388608)              \
  X(max_streams, std::uint64_t, 1024)                       \
  X(max_ws_frame_bytes, std::uint64_t, 1048576)             \
  X(ws_sample_bytes, std::uint64_t, 65536)                  \
  X(max_connections, std::uint64_t, 4096)                   \
  X(max_sessions, std::uint64_t, 512)                       \
  X(max_session_entries, std::uint64_t, 256)                \
  X(max_units, std::uint64_t, 512)                          \
  X(max_entries_per_unit, std::uint64_t, 256)               \
  X(mcp_sniff_bytes, std::uint64_t, 8192)                   \
  X(max_buffer_spans, std::uint64_t, 2048)                  \
  X(max_buffer_bytes, std::uint64_t, 67108864)              \
  X(replay_buffer_size, std::uint64_t, 100)                 \
  X(max_otel_bridge_body_bytes, std::uint64_t, 4194304)     \
  X(max_otel_bridge_spans_per_session, std::uint64_t, 2048) \
  X(zstd_level, std::int32_t, 3)                            \
  X(max_otlp_attribute_bytes, std::uint64_t, 1048576)       \
  X(max_otlp_request_bytes, std::uint64_t, 4194304)         \
  X(max_link_targets, std::uint64_t, 256)

// Fields default to the table's values; no field is validated beyond its
// integer width (0 simply makes a bound as tight as it can be).
struct Limits {
#define NIMBET_LIMITS_FIELD(name, type, def) type name = def;
  NIMBET_LIMITS_TABLE(NIMBET_LIMITS_FIELD)
#undef NIMBET_LIMITS_FIELD
};

}  // namespace nimbet
