// Python face of the limits record: the `Limits` class and limits_defaults().
// Everything is generated from NIMBET_LIMITS_TABLE, so a new limit is one line
// there.
#include "common/limits.h"

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

// Each table row becomes "name=None, ", and adjacent literals join, so the whole signature is one
// constant with a trailing ", " before ")".
#define NIMBET_LIMITS_SIGNATURE(name, type, def) #name "=None, "
// The signature is "(a=None, b=None, ...)": trim the final ", ".
constexpr std::string_view kSignatureWithTail =
    "Limits(" NIMBET_LIMITS_TABLE(NIMBET_LIMITS_SIGNATURE) ")";
#undef NIMBET_LIMITS_SIGNATURE

// Built once into a static string, so the c_str() pointer kept as the class docstring stays valid
// for the life of the process.
const std::string& LimitsDoc() {
  static const std::string doc = [] {
    std::string s(kSignatureWithTail);
    // Index size-3 is the comma of the final ", )", so erasing two characters there turns
    // "Limits(a=None, b=None, )" into "Limits(a=None, b=None)".
    s.erase(s.size() - 3, 2);  // the ", " before ")"
    s += "\n--\n\nPython-visible resource limits. Unspecified fields keep the core default.";
    return s;
  }();
  return doc;
}

// NIMBET_LIMITS_CONVERT picks one of these by the field's type, so each limit field must be a
// uint64 or an int32.
bool Convert(PyObject* o, const char* name, std::uint64_t& out) { return ArgU64(o, name, out); }
bool Convert(PyObject* o, const char* name, std::int32_t& out) { return ArgI32(o, name, out); }

PyObject* NewLimits(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
// One borrowed argument slot per limit, named after its field; with zero required, every limit may
// be given by position or keyword, or left out.
#define NIMBET_LIMITS_SLOT(name, type, def) PyObject* name = nullptr;
    NIMBET_LIMITS_TABLE(NIMBET_LIMITS_SLOT)
#undef NIMBET_LIMITS_SLOT
#define NIMBET_LIMITS_NAME(name, type, def) #name,
#define NIMBET_LIMITS_OUT(name, type, def) &name,
    if (!ParseArgs("Limits", args, kwargs, {NIMBET_LIMITS_TABLE(NIMBET_LIMITS_NAME)}, 0,
                   {NIMBET_LIMITS_TABLE(NIMBET_LIMITS_OUT)})) {
      return nullptr;
    }
#undef NIMBET_LIMITS_NAME
#undef NIMBET_LIMITS_OUT
    // Starts from the core defaults, so an omitted or None argument keeps its default.
    Limits limits;
#define NIMBET_LIMITS_CONVERT(name, type, def) \
  if (name != nullptr && name != Py_None && !Convert(name, #name, limits.name)) return nullptr;
    NIMBET_LIMITS_TABLE(NIMBET_LIMITS_CONVERT)
#undef NIMBET_LIMITS_CONVERT
    return Wrap(type, std::move(limits));
  });
}

// A function-local static, so the spec and the docstring it points to are built after LimitsDoc
// and outlive the cached type.
const ClassSpec<Limits>& LimitsSpec() {
  static const ClassSpec<Limits> cls{
      .name = "Limits",
      .module = kMainModule,
      .doc = LimitsDoc().c_str(),
      .attrs =
          {
#define NIMBET_LIMITS_ATTR(name, type, def) \
  {#name, [](const Limits& l) { return Int(l.name); }},
              NIMBET_LIMITS_TABLE(NIMBET_LIMITS_ATTR)
#undef NIMBET_LIMITS_ATTR
          },
      .new_fn = NewLimits,
  };
  return cls;
}

PyObject* LimitsDefaults(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    // With no parameter names, any positional or keyword argument is a TypeError.
    if (!ParseArgs("limits_defaults", args, kwargs, {}, 0, {})) return nullptr;
    const Limits defaults;
    Ref dict = Ref::Steal(PyDict_New());
    if (!dict) return nullptr;
#define NIMBET_LIMITS_ITEM(name, type, def)                                       \
  {                                                                               \
    Ref value = Ref::Steal(Int(defaults.name));                                   \
    if (!value || PyDict_SetItemString(dict.get(), #name, value.get()) < 0) return nullptr; \
  }
    NIMBET_LIMITS_TABLE(NIMBET_LIMITS_ITEM)
#undef NIMBET_LIMITS_ITEM
    return dict.release();
  });
}

PyMethodDef kLimitsDefaultsDef = {
    "limits_defaults", KwFunction<LimitsDefaults>(), METH_VARARGS | METH_KEYWORDS,
    "limits_defaults()\n--\n\n"
    "The core's default limits as a plain dict. The Python mirror asserts key\n"
    "parity against this so a new limit cannot be added without mirroring it."};

}  // namespace

PyObject* MakeLimitsClass(PyObject*) { return ClassObject(LimitsSpec()); }

PyObject* MakeLimitsDefaults(PyObject* module) { return NewFunction(&kLimitsDefaultsDef, module); }

// A Limits subclass instance also passes the type check; its held value is copied, so `out` does
// not depend on `o` staying alive.
bool ArgLimits(PyObject* o, const char* name, Limits& out) {
  if (o == nullptr || o == Py_None) {
    out = Limits{};
    return true;
  }
  // Builds the class on first use; on failure the exception is already set.
  PyTypeObject* type = TypeOf(LimitsSpec());
  if (type == nullptr) return false;
  if (!PyObject_TypeCheck(o, type)) {
    return ArgError(name, "expected Limits or None, got '" + TypeName(o) + "'");
  }
  out = Unbox<Limits>(o);
  return true;
}

}  // namespace nimbet::py
