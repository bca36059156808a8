/*
 * Shared helpers for the native Python bindings: argument matching for the tuple/dict and the
 * fastcall conventions, converters from Python arguments to C++ values, builders of Python objects
 * from C++ values, and heap type creation. ParseArgs and ParseFastArgs both funnel into MatchArgs,
 * which fills caller-supplied borrowed slots in parameter order. Converters return false with an
 * exception set, and most type errors name the offending argument. Builders return a new reference
 * or nullptr. InitInternalError creates the InternalError class once per process; before that,
 * SetInternalError falls back to SystemError.
 */
#include "kit.h"

#include <string>

namespace nimbet::py {
namespace {

// Holds the one InternalError class, created lazily by InitInternalError and never released.
PyObject* g_internal_error = nullptr;

}  // namespace

// Reads `__name__` from the object's type, so TypeName(3) gives "int". On any failure, including a
// non-str name, it clears the error and returns "object", which keeps it usable while another
// error message is being built.
std::string TypeName(PyObject* o) {
  Ref name =
      Ref::Steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return "object";
}

// Repeated calls reuse the first class. The class derives from BaseException, so `except
// Exception` does not catch it.
bool InitInternalError() {
  if (g_internal_error != nullptr) return true;
  g_internal_error = PyErr_NewExceptionWithDoc(
      "nimbet_sdk._nimbet_native.InternalError",
      "An internal invariant of the native core failed; this is a bug in the module.",
      PyExc_BaseException, nullptr);
  return g_internal_error != nullptr;
}

// Returns nullptr so a caller can write `return SetInternalError(...)`.
PyObject* SetInternalError(const char* message) {
  PyErr_SetString(g_internal_error != nullptr ? g_internal_error : PyExc_SystemError, message);
  return nullptr;
}

namespace {

// The matching both call conventions share: `npos` positional arguments,
// `positional(i)` the i-th (borrowed), and `for_each_keyword(f)` calling
// f(key, value) for every keyword argument until f returns false (it returns
// false then too).
template <class Positional, class ForEachKeyword>
bool MatchArgs(const char* fname, std::size_t npos, Positional positional,
               ForEachKeyword for_each_keyword, std::initializer_list<const char*> names,
               std::size_t required, std::initializer_list<PyObject**> out) {
  // `out` must hold at least names.size() slots, one per name in the same order.
  const std::size_t count = names.size();
  if (npos > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zu given)", fname,
                 count, count == 1 ? "" : "s", npos);
    return false;
  }
  auto slot = out.begin();
  // Positional arguments fill the first npos slots, and every later slot is reset to nullptr. A
  // slot that is still nullptr afterwards means the argument was not given.
  for (std::size_t i = 0; i < count; ++i, ++slot) **slot = i < npos ? positional(i) : nullptr;
  const bool keywords_ok = for_each_keyword([&](PyObject* key, PyObject* value) {
    Py_ssize_t klen = 0;
    // A key that is not a str, or that cannot be encoded as UTF-8, becomes a TypeError.
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &klen) : nullptr;
    if (k == nullptr) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fname);
      return false;
    }
    const std::string_view kv(k, static_cast<std::size_t>(klen));
    std::size_t i = 0;
    auto kslot = out.begin();
    auto name = names.begin();
    while (i < count && kv != *name) ++i, ++kslot, ++name;
    if (i == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, k);
      return false;
    }
    // A slot already filled means the name repeats a parameter that was also given by position.
    if (**kslot != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                   fname, k, i + 1);
      return false;
    }
    **kslot = value;
    return true;
  });
  if (!keywords_ok) return false;
  slot = out.begin();
  auto name = names.begin();
  // Only the first `required` names are checked. For example, calling jsonrpc_body() with no
  // arguments fails here with "missing required argument 'body' (pos 1)".
  for (std::size_t i = 0; i < required; ++i, ++slot, ++name) {
    if (**slot == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, *name,
                   i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseArgs(const char* fname, PyObject* args, PyObject* kwargs,
               std::initializer_list<const char*> names, std::size_t required,
               std::initializer_list<PyObject**> out) {
  // A null args tuple counts as zero positional arguments.
  const Py_ssize_t npos = args != nullptr ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  return MatchArgs(
      fname, static_cast<std::size_t>(npos),
      [&](std::size_t i) { return PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)); },
      [&](auto&& f) {
        if (kwargs == nullptr) return true;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        // PyDict_Next yields borrowed key and value references, which go straight into the slots.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
          if (!f(key, value)) return false;
        }
        return true;
      },
      names, required, out);
}

bool ParseFastArgs(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   std::initializer_list<const char*> names, std::size_t required,
                   std::initializer_list<PyObject**> out) {
  // The common call, every parameter given by position, skips the matching.
  const auto npos = static_cast<std::size_t>(nargs);
  // This shortcut runs only when there are no keywords and the count is exact. Too many positional
  // arguments still go through MatchArgs, so they get its error.
  if (kwnames == nullptr && npos == names.size()) {
    auto slot = out.begin();
    for (std::size_t i = 0; i < npos; ++i, ++slot) **slot = args[i];
    return true;
  }
  return MatchArgs(
      fname, npos, [&](std::size_t i) { return args[i]; },
      [&](auto&& f) {
        if (kwnames == nullptr) return true;
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        if (nkw < 0) return false;
        for (Py_ssize_t i = 0; i < nkw; ++i) {
          // In the fastcall convention, keyword values follow the positional values in `args`, in
          // the same order as their names in kwnames.
          if (!f(PyTuple_GetItem(kwnames, i), args[nargs + i])) return false;
        }
        return true;
      },
      names, required, out);
}

// Always returns false, so a converter can write `return ArgError(...)`.
bool ArgError(const char* name, const std::string& message) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, message.c_str());
  return false;
}

// Rewrites a pending TypeError so that it names the argument; any other exception is left as is.
// For example, PyNumber_Index("x") raising "'str' object cannot be interpreted as an integer" for
// `n` becomes "argument 'n': 'str' object cannot be interpreted as an integer".
bool NameArgError(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  Ref t = Ref::Steal(type), v = Ref::Steal(value), b = Ref::Steal(tb);
  Ref text = Ref::Steal(v ? PyObject_Str(v.get()) : nullptr);
  const char* message = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (message == nullptr) {
    PyErr_Clear();
    message = "invalid value";
  }
  return ArgError(name, message);
}

// The view points into the bytes object's own buffer, so it is valid only while `o` stays alive.
bool ArgBytes(PyObject* o, const char* name, std::string_view& out) {
  if (!PyBytes_Check(o)) {
    return ArgError(name, "expected bytes, got '" + TypeName(o) + "'");
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// Only True and False are accepted; an int such as 1 is rejected.
bool ArgBool(PyObject* o, const char* name, bool& out) {
  if (!PyBool_Check(o)) return ArgError(name, "expected bool, got '" + TypeName(o) + "'");
  out = o == Py_True;
  return true;
}

// The view points at the UTF-8 form cached inside the str object, so it lives as long as `o`.
bool ArgStr(PyObject* o, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(o)) return ArgError(name, "expected str, got '" + TypeName(o) + "'");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return NameArgError(name);  // lone surrogates
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// Accepts any object with __index__. A negative value, or one above 2**64-1, raises OverflowError
// from PyLong_AsUnsignedLongLong, and that error is not renamed.
bool ArgU64(PyObject* o, const char* name, std::uint64_t& out) {
  Ref index = Ref::Steal(PyNumber_Index(o));
  if (!index) return NameArgError(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error check tells a real conversion error apart from a true value of 2**64-1, which has
  // the same bit pattern as -1.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool ArgI32(PyObject* o, const char* name, std::int32_t& out) {
  Ref index = Ref::Steal(PyNumber_Index(o));
  if (!index) return NameArgError(name);
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  // The value is first read as a 64-bit integer, and only then is it range-checked against int32.
  if (v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return false;
  }
  if (v < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

// Input that is not valid UTF-8 gives nullptr, with a UnicodeDecodeError set.
PyObject* Str(std::string_view utf8) {
  return PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
}

PyObject* Bytes(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// Separate signed and unsigned overloads let each 64-bit value convert without loss.
PyObject* Int(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* Int(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* Float(double v) { return PyFloat_FromDouble(v); }
PyObject* Bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }

// Returns a new reference, so callers treat None like every other built object.
PyObject* None() {
  Py_INCREF(Py_None);
  return Py_None;
}

// Tuple takes ownership of every item, even when building fails. If any item is nullptr, the rest
// are released and the result is nullptr, so builder calls can be nested without checking each
// one.
PyObject* Tuple(std::initializer_list<PyObject*> items) {
  bool ok = true;
  for (PyObject* o : items) ok = ok && o != nullptr;
  Ref tuple = Ref::Steal(ok ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr);
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    if (tuple) {
      // PyTuple_SetItem steals the item reference, so the tuple now owns it.
      PyTuple_SetItem(tuple.get(), i++, o);  // steals o
    } else {
      Py_XDECREF(o);
    }
  }
  return tuple.release();
}

// The module's name becomes the function's `__module__`.
PyObject* NewFunction(PyMethodDef* def, PyObject* module) {
  Ref name = Ref::Steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, nullptr, name.get());
}

namespace detail {

PyTypeObject* MakeHeapType(const char* name, const char* module, const char* doc,
                           PyGetSetDef* getset, PyMethodDef* methods, newfunc new_fn, int basicsize,
                           destructor dealloc) {
  // Six slots cover the five optional and fixed entries plus the zero terminator.
  PyType_Slot slots[6];
  int n = 0;
  slots[n++] = {Py_tp_doc, const_cast<char*>(doc)};
  slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)};
  slots[n++] = {Py_tp_getset, getset};
  if (methods != nullptr) slots[n++] = {Py_tp_methods, methods};
  if (new_fn != nullptr) slots[n++] = {Py_tp_new, reinterpret_cast<void*>(new_fn)};
  slots[n] = {0, nullptr};
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without new_fn, the type cannot be instantiated from Python; its objects are created only from
  // C++.
  if (new_fn == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // The dotted name sets __module__ (a bare name leaves it unset and makes
  // the interpreter warn at import); __name__ stays the bare class name. The
  // interpreter may keep pointing at the name, so it lives for the process.
  auto* full_name = new std::string(std::string(module) + "." + name);
  // Itemsize 0 gives fixed-size instances of `basicsize` bytes.
  PyType_Spec type_spec = {full_name->c_str(), basicsize, 0, flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace detail
}  // namespace nimbet::py
