// The key of an attribute (`KeyValue.key` in the envelope and in OTLP): text
// that either lives in static storage and is only pointed at, or is owned.
//
// Most keys on a span are the core's own fixed names ("gen_ai.request.model",
// "http.response.status_code", ...), longer than std::string keeps inline.
// Pointing at them costs no allocation and no copy; before, each such key
// was allocated once while the host's objects were read and again while the
// span was mapped to OTLP. Keys read from the host or from the wire are owned
// as a std::string is.
//
// A plain value: copies and moves of a static key point at the same text,
// copies and moves of an owned key copy or move the text. A view returned by
// view() stays valid while the key lives unchanged; the view of a static key
// stays valid for ever. Thread-safety: that of std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace nimbet::codec {

class AttributeKey {
 public:
  AttributeKey() = default;
  // Owned keys.
  AttributeKey(std::string text) : owned_(std::move(text)) {}
  AttributeKey(const char* text) : owned_(text) {}
  explicit AttributeKey(std::string_view text) : owned_(text) {}

  // A key that points at `text`, which must have static storage duration (a
  // string literal, or a constant viewing one); nothing is copied.
  static AttributeKey Static(std::string_view text) {
    AttributeKey key;
    key.static_data_ = text.data();
    key.static_size_ = text.size();
    return key;
  }

  // Replaces the key by an owned copy of `text`.
  void assign(std::string_view text) {
    static_data_ = nullptr;
    static_size_ = 0;
    owned_.assign(text);
  }

  std::string_view view() const {
    return static_data_ != nullptr ? std::string_view(static_data_, static_size_)
                                   : std::string_view(owned_);
  }
  operator std::string_view() const { return view(); }

  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool ends_with(std::string_view suffix) const { return view().ends_with(suffix); }

  friend bool operator==(const AttributeKey& a, const AttributeKey& b) {
    return a.view() == b.view();
  }
  // One overload per text type: both key and view convert from them.
  friend bool operator==(const AttributeKey& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const AttributeKey& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const AttributeKey& a, const char* b) { return a.view() == b; }

 private:
  const char* static_data_ = nullptr;  // set: the key is this static text
  std::size_t static_size_ = 0;
  std::string owned_;
};

}  // namespace nimbet::codec
