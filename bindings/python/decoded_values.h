// Python values for the leaves of decoded messages, shared by the envelope
// and OTLP decoders: an AnyValue (the two value types hold the same members
// in the same variant order; only their wire numbers differ), a list of
// KeyValues in either decoded form, identifiers as hex text, and the per-call
// cache of attribute-key objects.
//
// Call with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>
#include <vector>

#include "interned.h"
#include "kit.h"

namespace nimbet::py {

// Steals `value`; false (exception set) when it is null or the insert fails.
// `key` must be a string literal (it is interned by address).
inline bool Put(PyObject* dict, const char* key, PyObject* value) {
  Ref v = Ref::Steal(value);
  PyObject* k = v ? Interned(key) : nullptr;
  return k && PyDict_SetItem(dict, k, v.get()) == 0;
}

// Lower-case hex text of `bytes` (trace and span identifiers).
inline PyObject* Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Identifiers are 8 or 16 bytes: their text fits on the stack.
  char small[64];
  std::string large;
  char* out = small;
  if (bytes.size() * 2 > sizeof small) {
    large.resize(bytes.size() * 2);
    out = large.data();
  }
  char* p = out;
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
  return PyUnicode_FromStringAndSize(out, p - out);
}

// The attribute keys of one decoded message as str objects, each built (and
// hashed, on its first dict insert) once per call: spans of one request
// repeat the same few dozen keys. The views point into the decoded message,
// which must outlive the cache; nothing is kept across calls.
class KeyCache {
 public:
  KeyCache() : slots_(kInitialSlots) {}
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() {
    for (Slot& slot : slots_) Py_XDECREF(slot.str);
  }

  // A new reference to the str for `key`, or nullptr with an exception set.
  PyObject* Get(std::string_view key) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.str == nullptr) break;
      if (slot.key == key) {
        Py_INCREF(slot.str);
        return slot.str;
      }
    }
    PyObject* s = Str(key);
    if (s == nullptr) return nullptr;
    if (2 * (used_ + 1) > slots_.size()) Grow();
    mask = slots_.size() - 1;
    std::size_t i = Hash(key) & mask;
    while (slots_[i].str != nullptr) i = (i + 1) & mask;
    slots_[i] = {key, s};
    ++used_;
    Py_INCREF(s);
    return s;
  }

 private:
  static constexpr std::size_t kInitialSlots = 64;
  struct Slot {
    std::string_view key;
    PyObject* str = nullptr;  // owned
  };

  // Keys differ mostly in length and at their ends ("gen_ai.usage.input_tokens",
  // "gen_ai.usage.output_tokens"): the length and the first and last eight
  // bytes spread them well enough, at a cost that does not grow with the key.
  static std::size_t Hash(std::string_view key) {
    std::uint64_t h = key.size() * 0x9E3779B97F4A7C15ull;
    std::uint64_t head = 0, tail = 0;
    if (key.size() >= 8) {
      std::memcpy(&head, key.data(), 8);
      std::memcpy(&tail, key.data() + key.size() - 8, 8);
    } else {
      std::memcpy(&head, key.data(), key.size());
    }
    h = (h ^ head) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ tail) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.str == nullptr) continue;
      std::size_t i = Hash(slot.key) & mask;
      while (slots_[i].str != nullptr) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// A new Python value for `v`: str, bool, int, float, bytes or a list of
// values; None for a key-value list or no member. Nullptr with an exception
// set on failure.
template <class Any>
PyObject* AnyValueToPy(const Any& v) {
  switch (v.value.index()) {
    case Any::kString:
      return Str(std::get<Any::kString>(v.value));
    case Any::kBool:
      return Bool(std::get<Any::kBool>(v.value));
    case Any::kInt:
      return Int(std::get<Any::kInt>(v.value));
    case Any::kDouble:
      return Float(std::get<Any::kDouble>(v.value));
    case Any::kBytes:
      return Bytes(std::get<Any::kBytes>(v.value));
    case Any::kArray:
      return List(std::get<Any::kArray>(v.value).values,
                  [](const Any& item) { return AnyValueToPy(item); });
    default:  // a key-value list, or no member
      return None();
  }
}

// The two decoded forms of a KeyValue list.
enum class KeyValuesForm {
  kPairs,  // [{"key": str, "value": value}, ...] in wire order, repeats kept
  kMap,    // {key: value}: a repeated key keeps its first position and takes the later value
};

// A key-value list (either schema's KeyValue: `key` and an optional AnyValue
// `value`, None when absent) in the given form. Nullptr with an exception set
// on failure.
template <KeyValuesForm kForm, class KV>
PyObject* KeyValuesToPy(const std::vector<KV>& attributes, KeyCache& keys) {
  auto value_of = [](const KV& kv) { return kv.value ? AnyValueToPy(*kv.value) : None(); };
  if constexpr (kForm == KeyValuesForm::kMap) {
    Ref d = Ref::Steal(PyDict_New());
    if (!d) return nullptr;
    for (const KV& kv : attributes) {
      Ref key = Ref::Steal(keys.Get(kv.key));
      Ref value = Ref::Steal(key ? value_of(kv) : nullptr);
      if (!value || PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return d.release();
  } else {
    return List(attributes, [&](const KV& kv) -> PyObject* {
      Ref d = Ref::Steal(PyDict_New());
      if (!d || !Put(d.get(), "key", keys.Get(kv.key)) || !Put(d.get(), "value", value_of(kv))) {
        return nullptr;
      }
      return d.release();
    });
  }
}

}  // namespace nimbet::py
