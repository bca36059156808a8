// Interned str objects for the fixed attribute names and dictionary keys the
// codec faces use over and over (one per field of every span), so each is
// created and hashed once per process instead of once per use.
//
// Keys are string literals, identified by address. Call with the interpreter
// lock held; the objects live for the life of the process (the module cannot
// be loaded in a second interpreter).
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_map>

namespace nimbet::py {

// A borrowed reference to the interned str for `literal`, or nullptr with an
// exception set.
inline PyObject* Interned(const char* literal) {
  // A direct-mapped slot per literal address answers almost every call (the
  // envelope readers ask about a hundred times per span); the map behind it
  // holds every name and refills a slot another literal took over.
  struct Slot {
    const char* literal;
    PyObject* str;
  };
  static Slot slots[1024];
  // Fibonacci hashing spreads literals that sit a few bytes apart.
  const std::uintptr_t h = reinterpret_cast<std::uintptr_t>(literal) * 0x9E3779B97F4A7C15ull;
  Slot& slot = slots[h >> (8 * sizeof h - 10)];
  if (slot.literal == literal) return slot.str;
  static std::unordered_map<const char*, PyObject*> cache;
  PyObject* s = nullptr;
  auto it = cache.find(literal);
  if (it != cache.end()) {
    s = it->second;
  } else {
    s = PyUnicode_InternFromString(literal);
    if (s == nullptr) return nullptr;
    cache.emplace(literal, s);
  }
  slot = {literal, s};
  return s;
}

// One fixed name whose interned str is looked up on first use and then
// kept, for a name read at one place over and over (a static of the
// reader). Call with the interpreter lock held.
class InternedName {
 public:
  constexpr explicit InternedName(const char* literal) : literal_(literal) {}
  // A borrowed reference, or nullptr with an exception set.
  PyObject* Get() {
    if (str_ == nullptr) str_ = Interned(literal_);
    return str_;
  }

 private:
  const char* literal_;
  PyObject* str_ = nullptr;
};

}  // namespace nimbet::py
