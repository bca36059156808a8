// Python objects for decoded messages, shared by the envelope and OTLP
// decoders: the dictionary insert both use and the conversion of an
// AnyValue (the envelope and OTLP value types hold the same members in the
// same variant order; only their wire numbers differ).
//
// Call with the interpreter lock held.
#pragma once

#include <Python.h>

#include <variant>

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

}  // namespace nimbet::py
