/*
 * Remembers, for one conversion call, which types are enum.Enum subclasses and the str `value` of
 * each enum member already read, so repeated members skip the Python-level check and descriptor.
 * Both caches are vectors searched linearly by object identity, and each entry holds a Ref so that
 * identity cannot pass to a new object during the call. RememberEnumValue stores only after
 * IsEnumMember, which fills the type cache.
 */
#include "host_reader.h"

#include <utility>

namespace nimbet::py {
namespace {

// The enum.Enum class, imported once; nullptr when that failed (no exception
// left set: members are then simply not remembered).
PyObject* EnumBase() {
  // The static is set on first call only, so a failed import is also remembered and never retried.
  static PyObject* base = [] {
    Ref module = Ref::Steal(PyImport_ImportModule("enum"));
    PyObject* cls = module ? PyObject_GetAttrString(module.get(), "Enum") : nullptr;
    if (cls == nullptr) PyErr_Clear();
    return cls;
  }();
  return base;
}

}  // namespace

bool HostReader::IsEnumMember(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  for (const TypeFact& fact : types_) {
    if (fact.type == type) return fact.is_enum;
  }
  bool is_enum = false;
  if (PyObject* base = EnumBase()) {
    const int answer = PyObject_IsSubclass(type, base);
    // A failing subclass check counts as "not an enum": the member's value is then simply read
    // afresh each time.
    if (answer < 0) PyErr_Clear();
    is_enum = answer > 0;
  }
  types_.push_back({type, Ref::Borrow(type), is_enum});
  return is_enum;
}

const std::string* HostReader::CachedEnumValue(PyObject* member) const {
  for (const CachedValue& cached : enum_values_) {
    if (cached.member == member) return &cached.value;
  }
  return nullptr;
}

void HostReader::RememberEnumValue(PyObject* member, std::string value) {
  if (IsEnumMember(member)) enum_values_.push_back({member, Ref::Borrow(member), std::move(value)});
}

}  // namespace nimbet::py
