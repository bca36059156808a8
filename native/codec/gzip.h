// gzip compression of whole buffers: one RFC 1952 member with a fixed
// header (1F 8B 08, no flags, modification time 0, extra flags 0, operating
// system 255 "unknown"), a DEFLATE stream at level 6 and the CRC-32 and
// length trailer. The fixed header makes the output depend on the input
// alone, never on the clock or the machine.
//
// DEFLATE comes from libdeflate rather than zlib: on OTLP bodies of 16 KiB
// to 570 KiB it compressed 1.1 to 2.3 times faster at level 6 (about 2x from
// 256 KiB up), for output 0 to 6 percent larger. The splitter compresses every candidate body,
// and we never stream, so zlib's incremental interface buys nothing here.
//
// A Gzip object owns one compressor (a few hundred kilobytes of tables) and
// is meant to live for one export call; it is not thread-safe, use one per
// thread. The free function `gzip` builds one for a single buffer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

struct libdeflate_compressor;

namespace nimbet::codec {

class Gzip {
 public:
  Gzip();
  ~Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // The gzip member for `bytes`. Fails only when the compressor could not be
  // allocated or produced no output: "gzip compress failed: " and the cause.
  Result<std::string> Compress(std::string_view bytes);

 private:
  struct Free {
    void operator()(libdeflate_compressor* c) const;
  };
  std::unique_ptr<libdeflate_compressor, Free> compressor_;
};

// One-shot form of Gzip::Compress.
Result<std::string> gzip(std::string_view bytes);

}  // namespace nimbet::codec
