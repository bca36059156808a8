// Interned str objects for the fixed attribute names and dictionary keys the
// codec faces use over and over (one per field of every span), so each is
// created and hashed once per process instead of once per use.
//
// Keys are string literals, identified by address. Call with the interpreter
// lock held; the objects live for the life of the process (the module cannot
// be loaded in a second interpreter).
#pragma once

#include <Python.h>

#include <unordered_map>

namespace nimbet::py {

// A borrowed reference to the interned str for `literal`, or nullptr with an
// exception set.
inline PyObject* Interned(const char* literal) {
  static std::unordered_map<const char*, PyObject*> cache;
  auto it = cache.find(literal);
  if (it != cache.end()) return it->second;
  PyObject* s = PyUnicode_InternFromString(literal);
  if (s != nullptr) cache.emplace(literal, s);
  return s;
}

}  // namespace nimbet::py
