/*
 * Encodes and parses trace export requests with the generic proto codec, using the Descriptions
 * declared in otlp.h.
 */
#include "codec/otlp.h"

namespace nimbet::otlp {

std::string SerializeTraces(const ExportTraceServiceRequest& request) {
  return proto::Encode(request);
}

Result<ExportTraceServiceRequest> ParseTraces(std::string_view bytes) {
  return proto::Decode<ExportTraceServiceRequest>(bytes);
}

}  // namespace nimbet::otlp
