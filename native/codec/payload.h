// The value of a captured-body field (a span's input and output data, a
// snapshot's conversation state): bytes that are either owned or viewed.
//
// Bodies run to megabytes. Copying each into the message only to copy it
// again into the serialization cost a third of everything an encode does
// besides compressing, so a caller that can keep the bytes alive and
// unchanged lends them instead (the Python binding views the caller's
// immutable `bytes` objects and holds a reference to each until it is done
// with the message). Every other way of setting a Payload copies: assigning
// a string, decoding, masking's rewrite.
//
// A viewed Payload is valid only while the viewed bytes are; a copy of it
// views the same bytes. Plain value otherwise; no thread-safety of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace nimbet::envelope {

class Payload {
 public:
  Payload() = default;
  // Owns `bytes`. Implicit, so a field is set from text as a string field is.
  Payload(std::string bytes) : owned_(std::move(bytes)) {}
  Payload(const char* text) : owned_(text) {}

  // Views `bytes`, which must stay alive and unchanged while this Payload or
  // any copy of it is used.
  static Payload Viewing(std::string_view bytes) {
    Payload p;
    p.viewed_ = bytes;
    p.viewing_ = true;
    return p;
  }

  std::string_view view() const { return viewing_ ? viewed_ : std::string_view(owned_); }
  operator std::string_view() const { return view(); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  // Whether the bytes are someone else's.
  bool viewing() const { return viewing_; }

  // Replaces the bytes with an owned copy of `bytes`.
  void assign(std::string_view bytes) {
    owned_.assign(bytes);
    viewed_ = {};
    viewing_ = false;
  }

  friend bool operator==(const Payload& a, std::string_view b) { return a.view() == b; }

 private:
  std::string owned_;
  std::string_view viewed_;
  bool viewing_ = false;
};

}  // namespace nimbet::envelope
