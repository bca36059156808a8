// The binding kit: the small set of tools every Python face is written with.
//
// - Ref: an owned reference (RAII) so no path leaks or double-frees.
// - ParseArgs and the Arg* converters: positional-or-keyword parameters with
//   the usual TypeErrors and the argument-naming conversion errors.
// - Box<T> / ClassSpec<T> / MakeType: declare a class once (name, docstring
//   with text signature, read-only attributes, methods, optional constructor)
//   and get a heap type whose instances hold a C++ value.
// - Guard: every entry point runs inside it so no C++ exception reaches the
//   interpreter (std::bad_alloc -> MemoryError, anything else -> the module's
//   internal-error exception, derived from BaseException).
// - WithoutGil: runs a callable with the interpreter lock released.
//
// Everything here must be called with the interpreter lock held, except the
// callable passed to WithoutGil, which must not touch Python objects.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/limits.h"

namespace nimbet::py {

inline constexpr const char* kMainModule = "nimbet_sdk._nimbet_native";
inline constexpr const char* kProtocolModule = "nimbet_sdk._nimbet_native.protocol";
inline constexpr const char* kCodecModule = "nimbet_sdk._nimbet_native.codec";

// ---------------------------------------------------------------------------
// Owned references

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null, e.g. straight from a failed call).
  static Ref Steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref Borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::move(*this));
    p_ = other.release();
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Gives up ownership, e.g. to return the object to the interpreter.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors and the entry guard

// Creates the internal-error exception type (once, at module init). It is a
// BaseException subclass so ordinary `except Exception` handlers do not
// swallow a broken invariant. Returns false with an exception set on failure.
bool InitInternalError();

// Sets the internal-error exception with `message`; returns nullptr.
PyObject* SetInternalError(const char* message);

// Runs `f` (returning PyObject* or another pointer / int result where null or
// -1 means "exception set") and converts any escaping C++ exception.
template <class F>
auto Guard(F&& f) noexcept -> decltype(f()) {
  using R = decltype(f());
  constexpr auto failed = [] {
    if constexpr (std::is_pointer_v<R>)
      return R{nullptr};
    else
      return R{-1};
  };
  try {
    return f();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    SetInternalError(e.what());
  } catch (...) {
    SetInternalError("unknown internal error");
  }
  return failed();
}

// Runs `f` with the interpreter lock released; the lock is taken back even
// if `f` throws. `f` must not use any Python object.
template <class F>
auto WithoutGil(F&& f) -> decltype(f()) {
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } reacquire{PyEval_SaveThread()};
  return f();
}

// ---------------------------------------------------------------------------
// Arguments

// Matches `args`/`kwargs` of a call to `fname` against positional-or-keyword
// parameters `names`, the first `required` of which are mandatory. Each slot
// in `out` receives a borrowed reference or nullptr when the argument was
// omitted. Returns false with TypeError set for too many positional
// arguments, a missing required argument, an argument given twice or an
// unexpected keyword.
bool ParseArgs(const char* fname, PyObject* args, PyObject* kwargs,
               std::initializer_list<const char*> names, std::size_t required,
               std::initializer_list<PyObject**> out);

// The same for a method declared METH_FASTCALL | METH_KEYWORDS: `args` holds
// `nargs` positional arguments followed by the values of the keywords named
// in the tuple `kwnames` (null when there are none). No argument tuple or
// dictionary is built for the call, which makes it the convention of the hot
// entry points (the parsers' feed).
bool ParseFastArgs(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   std::initializer_list<const char*> names, std::size_t required,
                   std::initializer_list<PyObject**> out);

// The bare type name of `o`, for error messages.
std::string TypeName(PyObject* o);

// Raises TypeError "argument 'NAME': MESSAGE"; returns false.
bool ArgError(const char* name, const std::string& message);

// Re-raises a pending TypeError from a conversion as "argument 'NAME': <its
// message>"; other pending exceptions are left untouched. Returns false.
bool NameArgError(const char* name);

// Accepts `bytes` only (not bytearray or memoryview). The view stays valid
// while `o` is alive.
bool ArgBytes(PyObject* o, const char* name, std::string_view& out);

// Accepts `bool` only (an int is rejected).
bool ArgBool(PyObject* o, const char* name, bool& out);

// Accepts `str`; the view (UTF-8) stays valid while `o` is alive.
bool ArgStr(PyObject* o, const char* name, std::string_view& out);

// Accepts None or omitted (the defaults) or a `Limits` instance (copied).
bool ArgLimits(PyObject* o, const char* name, Limits& out);

// Integers via __index__; OverflowError with the interpreter's message when
// outside the target width, TypeError naming the parameter otherwise.
bool ArgU64(PyObject* o, const char* name, std::uint64_t& out);
bool ArgI32(PyObject* o, const char* name, std::int32_t& out);

// The arguments of a parser's feed, matched and converted in one step so that
// every parser reports the same errors: feed(data) takes `bytes` only, by
// position or as data=; the HTTP/2 connection's feed(from_client, data) also
// takes a `bool`. False with the TypeError set.
inline bool FeedArgs(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::string_view& data) {
  PyObject* data_arg = nullptr;
  return ParseFastArgs("feed", args, nargs, kwnames, {"data"}, 1, {&data_arg}) &&
         ArgBytes(data_arg, "data", data);
}
inline bool FeedArgs(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool& from_client,
                     std::string_view& data) {
  PyObject* from_client_arg = nullptr;
  PyObject* data_arg = nullptr;
  return ParseFastArgs("feed", args, nargs, kwnames, {"from_client", "data"}, 2,
                       {&from_client_arg, &data_arg}) &&
         ArgBool(from_client_arg, "from_client", from_client) && ArgBytes(data_arg, "data", data);
}

// ---------------------------------------------------------------------------
// Building Python values (each returns a new reference or nullptr with an
// exception set)

PyObject* Str(std::string_view utf8);  // must be valid UTF-8
PyObject* Bytes(std::string_view bytes);
PyObject* Int(std::uint64_t v);
PyObject* Int(std::int64_t v);
inline PyObject* Int(std::uint32_t v) { return Int(std::uint64_t{v}); }
inline PyObject* Int(std::int32_t v) { return Int(std::int64_t{v}); }
inline PyObject* Int(std::uint16_t v) { return Int(std::uint64_t{v}); }
inline PyObject* Int(std::uint8_t v) { return Int(std::uint64_t{v}); }
PyObject* Float(double v);
PyObject* Bool(bool v);
PyObject* None();

// None when absent, else convert(*v).
template <class T, class F>
PyObject* Optional(const std::optional<T>& v, F convert) {
  return v ? convert(*v) : None();
}

// A new list of convert(item) for each item (items may be moved from when
// the range is non-const).
template <class Range, class F>
PyObject* List(Range&& items, F convert) {
  Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (auto&& item : items) {
    PyObject* o = convert(item);
    if (o == nullptr) return nullptr;
    PyList_SetItem(list.get(), i++, o);  // steals o
  }
  return list.release();
}

// A new tuple of the given new references; steals every one, even on error.
PyObject* Tuple(std::initializer_list<PyObject*> items);

// ---------------------------------------------------------------------------
// Classes

// Instance layout of a class holding a C++ value.
template <class T>
struct Box {
  PyObject_HEAD T value;
};

template <class T>
T& Unbox(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->value;
}

// One read-only attribute: its name, a converter from the held value and an
// optional docstring.
template <class T>
struct Attr {
  const char* name;
  PyObject* (*get)(const T&);
  const char* doc = nullptr;
};

// A class declared once. `doc` is the internal docstring: for a class with a
// constructor it starts with "Name(signature)\n--\n\n" so Python reports the
// text signature. `methods` is a null-terminated PyMethodDef array with
// static lifetime (or nullptr). Without `new_fn` the class cannot be
// instantiated from Python.
template <class T>
struct ClassSpec {
  const char* name;    // the bare type name, no module prefix
  const char* module;  // reported as __module__, e.g. "nimbet_sdk._nimbet_native.protocol"
  const char* doc;
  std::vector<Attr<T>> attrs = {};
  PyMethodDef* methods = nullptr;
  newfunc new_fn = nullptr;
};

namespace detail {

PyTypeObject* MakeHeapType(const char* name, const char* module, const char* doc,
                           PyGetSetDef* getset, PyMethodDef* methods, newfunc new_fn, int basicsize,
                           destructor dealloc);

template <class T>
void Dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Unbox<T>(self).~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

template <class T>
PyObject* GetAttr(PyObject* self, void* closure) {
  auto get = reinterpret_cast<PyObject* (*)(const T&)>(closure);
  return Guard([&] { return get(Unbox<T>(self)); });
}

}  // namespace detail

// Builds the heap type for `cls` on first use and returns it (borrowed; the
// module keeps types alive for the life of the process). One class per held
// type T: the type object is cached per T. Returns nullptr with
// an exception set on failure; a later call tries again.
template <class T>
PyTypeObject* TypeOf(const ClassSpec<T>& cls) {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  // Definitions handed to the interpreter must outlive the type: allocate
  // them once and keep them.
  auto* getset = new PyGetSetDef[cls.attrs.size() + 1]();
  for (std::size_t i = 0; i < cls.attrs.size(); ++i) {
    const Attr<T>& a = cls.attrs[i];
    getset[i] =
        PyGetSetDef{a.name, &detail::GetAttr<T>, nullptr, a.doc, reinterpret_cast<void*>(a.get)};
  }
  type = detail::MakeHeapType(cls.name, cls.module, cls.doc, getset, cls.methods, cls.new_fn,
                              static_cast<int>(sizeof(Box<T>)), &detail::Dealloc<T>);
  return type;
}

// A new reference to the class object of `cls` (built on first use), for the
// module entry to register; nullptr with an exception set on failure.
template <class T>
PyObject* ClassObject(const ClassSpec<T>& cls) {
  return Py_XNewRef(reinterpret_cast<PyObject*>(TypeOf(cls)));
}

// Allocates an instance of `type` holding `value` (moved in).
template <class T>
PyObject* Wrap(PyTypeObject* type, T&& value) {
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&Unbox<std::remove_cvref_t<T>>(self)) std::remove_cvref_t<T>(std::forward<T>(value));
  return self;
}

// Adapts a function written as f(self, args, kwargs) for PyMethodDef.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction KwFunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Adapts a function written as f(self, args, nargs, kwnames) for PyMethodDef
// with METH_FASTCALL | METH_KEYWORDS (part of the stable ABI since 3.10).
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction FastKwFunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// A new function object for `def` (static lifetime) belonging to `module`.
PyObject* NewFunction(PyMethodDef* def, PyObject* module);

}  // namespace nimbet::py

// The docstring shared by every parser's disabled_reason().
#define DISABLED_REASON_DOC                                             \
  "Why the parser latched off, if it did. `None` while the stream is\n" \
  "still parsing normally."
