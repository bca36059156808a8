// HPACK (RFC 7541) header-block decoder for one direction of an HTTP/2
// connection, over libnghttp2's inflater.
//
// A decoder keeps its dynamic table across the blocks it is given, so every
// block of one direction must go through the same decoder, in order. It starts
// with a dynamic table bound of 4096 octets (the HTTP/2 default for
// SETTINGS_HEADER_TABLE_SIZE); a size update above the bound fails the block.
//
// Thread-safety: none; one decoder belongs to one connection. The views handed
// to the visitor are valid only during that call.
//
// Failure is permanent: once a block failed, the table may be out of step with
// the encoder's, and every later block fails too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

struct nghttp2_hd_inflater;

namespace nimbet {

class HpackDecoder {
 public:
  // Throws std::bad_alloc when the inflater cannot be allocated (the one
  // failure libnghttp2 reports for creation).
  HpackDecoder();

  // Decodes one complete header block and calls visit(name, value) for each
  // header field, in block order. Returns true when the whole block decoded.
  // Returns false, after visiting a prefix of the fields, when the block is
  // malformed (bad index, bad Huffman code, truncated field, a size update
  // above the bound, a name or value longer than libnghttp2 accepts), or when
  // the decoded header list outgrows `max_list_bytes`. The list size counts
  // name + value + 32 octets per field, as SETTINGS_MAX_HEADER_LIST_SIZE does
  // (RFC 9113, 6.5.2): an indexed field costs one input byte yet can reproduce
  // a 4 KiB table entry, so without this bound a small block could make the
  // caller visit gigabytes (the "HPACK bomb").
  template <class Visit>
  bool Decode(std::string_view block, std::uint64_t max_list_bytes, Visit&& visit) {
    return DecodeImpl(
        block, max_list_bytes,
        [](void* ctx, std::string_view name, std::string_view value) {
          (*static_cast<std::remove_reference_t<Visit>*>(ctx))(name, value);
        },
        &visit);
  }

  // Sets the bound on dynamic table size updates, as acknowledging a
  // SETTINGS_HEADER_TABLE_SIZE would. Returns false when called on a failed
  // decoder or when libnghttp2 refuses.
  bool SetMaxTableSize(std::size_t octets);

  bool failed() const { return failed_; }

 private:
  using VisitFn = void (*)(void* ctx, std::string_view name, std::string_view value);
  bool DecodeImpl(std::string_view block, std::uint64_t max_list_bytes, VisitFn fn, void* ctx);

  struct Deleter {
    void operator()(nghttp2_hd_inflater* p) const;
  };
  std::unique_ptr<nghttp2_hd_inflater, Deleter> inflater_;
  bool failed_ = false;
};

}  // namespace nimbet
