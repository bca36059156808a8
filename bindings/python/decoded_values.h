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
#include <string_view>
#include <unordered_map>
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
  // A new reference to the str for `key`, or nullptr with an exception set.
  PyObject* Get(std::string_view key) {
    auto it = strs_.find(key);
    if (it == strs_.end()) {
      Ref s = Ref::Steal(Str(key));
      if (!s) return nullptr;
      it = strs_.emplace(key, std::move(s)).first;
    }
    return Ref::Borrow(it->second.get()).release();
  }

 private:
  std::unordered_map<std::string_view, Ref> strs_;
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
