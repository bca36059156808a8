// Attribute reads of the host's objects for one conversion call.
//
// Every attribute goes through PyObject_GetAttr, so properties, slots,
// `__getattr__`, custom `__getattribute__`, values, exceptions and the order
// of the reads are exactly those of getattr. (Reading instance `__dict__`
// entries directly, when the type has no data descriptor of the name, was
// measured on CPython 3.11 and gained nothing: the generic lookup of a plain
// instance attribute is a type-cache hit and one key lookup already, and a
// stable-ABI reader must first fetch, often materialise, the dict.)
//
// What it does save: the `value` of an `enum.Enum` member, read as a str, is
// remembered by the member's identity for the rest of the call. Enum's
// `value` is a Python-level descriptor, and the host puts a handful of
// members on every span. Other objects with a `value` are read every time.
//
// Call with the interpreter lock held; one reader serves one call on one
// thread.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "kit.h"

namespace nimbet::py {

class HostReader {
 public:
  HostReader() = default;
  HostReader(const HostReader&) = delete;
  HostReader& operator=(const HostReader&) = delete;

  // A new reference to `o.<name>`, or nullptr with the exception getattr
  // raises.
  PyObject* Get(PyObject* o, PyObject* name) { return PyObject_GetAttr(o, name); }

  // The str an enum.Enum member's `value` gave earlier in this call, or
  // nullptr.
  const std::string* CachedEnumValue(PyObject* member) const;
  // Remembers `value` as the `value` of `member` when it is an enum.Enum
  // member (other objects are read afresh every time).
  void RememberEnumValue(PyObject* member, std::string value);

 private:
  struct TypeFact {
    PyObject* type;  // kept alive by `holder`
    Ref holder;
    bool is_enum;
  };
  struct CachedValue {
    PyObject* member;  // kept alive by `holder`
    Ref holder;
    std::string value;
  };

  bool IsEnumMember(PyObject* o);

  std::vector<TypeFact> types_;
  std::vector<CachedValue> enum_values_;
};

}  // namespace nimbet::py
