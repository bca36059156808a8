// Module entry: builds `_nimbet_native` with its `protocol` and `codec`
// submodules. Single-phase initialisation: the module object is built once
// per process and handed out again on a later initialisation.
#include <Python.h>

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

struct Member {
  const char* name;
  PyObject* (*make)(PyObject* module);
};

// Registration order is part of the interface (dir() order, docs, stubs).
const Member kProtocolMembers[] = {
    {"Http1Parser", MakeHttp1ParserClass},
    {"RawHttpMessage", MakeRawHttpMessageClass},
    {"Http2Parser", MakeHttp2ParserClass},
    {"Http2Transaction", MakeHttp2TransactionClass},
    {"LlmSemantics", MakeLlmSemanticsClass},
    {"JsonRpcParser", MakeJsonRpcParserClass},
    {"JsonRpcMessage", MakeJsonRpcMessageClass},
    {"parse_llm_semantics", MakeParseLlmSemantics},
    {"WsParser", MakeWsParserClass},
    {"WsFeedResult", MakeWsFeedResultClass},
    {"WsFrame", MakeWsFrameClass},
    {"GrpcMessage", MakeGrpcMessageClass},
    {"GrpcFrames", MakeGrpcFramesClass},
    {"parse_grpc_frames", MakeParseGrpcFrames},
    {"grpc_status_name", MakeGrpcStatusName},
    {"ClaudeStreamEvent", MakeClaudeStreamEventClass},
    {"parse_claude_stream_line", MakeParseClaudeStreamLine},
};

const Member kCodecMembers[] = {
    {"encode_envelope_py", MakeEncodeEnvelopePy},
    {"decode_envelope_py", MakeDecodeEnvelopePy},
    {"encode_otlp_traces", MakeEncodeOtlpTraces},
    {"encode_otlp_requests", MakeEncodeOtlpRequests},
    {"decode_otlp_traces", MakeDecodeOtlpTraces},
    {"vocabulary_tables", MakeVocabularyTables},
};

// Names bound to an existing member of the same submodule.
struct Alias {
  const char* name;
  const char* target;
};
const Alias kCodecAliases[] = {
    {"encode_envelope", "encode_envelope_py"},
    {"decode_envelope", "decode_envelope_py"},
};

// m_size 0 (not -1) makes the interpreter call the init function again on a
// later import instead of copying a cached dict, so a second interpreter is
// refused and the same interpreter gets the same module object back.
PyModuleDef g_main_def = {PyModuleDef_HEAD_INIT, "_nimbet_native", "", 0,
                          nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef g_protocol_def = {PyModuleDef_HEAD_INIT, "protocol", nullptr, -1,
                              nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef g_codec_def = {PyModuleDef_HEAD_INIT, "codec", nullptr, -1,
                           nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* g_module = nullptr;
std::int64_t g_interpreter = -1;

bool AddMembers(PyObject* module, const Member* begin, const Member* end) {
  for (const Member* m = begin; m != end; ++m) {
    if (m->name == nullptr) continue;
    PyObject* value = m->make(module);
    if (value == nullptr || PyModule_AddObject(module, m->name, value) < 0) {
      Py_XDECREF(value);
      return false;
    }
  }
  return true;
}

bool AddAliases(PyObject* module, const Alias* begin, const Alias* end) {
  for (const Alias* a = begin; a != end; ++a) {
    Ref target = Ref::Steal(PyObject_GetAttrString(module, a->target));
    if (!target) {
      // The target is registered by a later build step; skip until it exists.
      PyErr_Clear();
      continue;
    }
    if (PyModule_AddObject(module, a->name, target.get()) < 0) return false;
    target.release();
  }
  return true;
}

PyObject* BuildModule() {
  if (!InitInternalError()) return nullptr;
  Ref main = Ref::Steal(PyModule_Create(&g_main_def));
  if (!main) return nullptr;
  if (PyModule_AddStringConstant(main.get(), "__version__", "0.1.0") < 0) return nullptr;
  const Member main_members[] = {{"Limits", MakeLimitsClass},
                                 {"limits_defaults", MakeLimitsDefaults}};
  if (!AddMembers(main.get(), std::begin(main_members), std::end(main_members))) return nullptr;

  Ref protocol = Ref::Steal(PyModule_Create(&g_protocol_def));
  if (!protocol) return nullptr;
  if (!AddMembers(protocol.get(), std::begin(kProtocolMembers), std::end(kProtocolMembers))) {
    return nullptr;
  }
  if (PyModule_AddObject(main.get(), "protocol", Py_NewRef(protocol.get())) < 0) {
    Py_DECREF(protocol.get());
    return nullptr;
  }
  // Entered in sys.modules so `import nimbet_sdk._nimbet_native.protocol` works.
  Ref sys = Ref::Steal(PyImport_ImportModule("sys"));
  if (!sys) return nullptr;
  Ref modules = Ref::Steal(PyObject_GetAttrString(sys.get(), "modules"));
  Ref key = Ref::Steal(Str("nimbet_sdk._nimbet_native.protocol"));
  if (!modules || !key || PyObject_SetItem(modules.get(), key.get(), protocol.get()) < 0) {
    return nullptr;
  }

  Ref codec = Ref::Steal(PyModule_Create(&g_codec_def));
  if (!codec) return nullptr;
  if (!AddMembers(codec.get(), std::begin(kCodecMembers), std::end(kCodecMembers)) ||
      !AddAliases(codec.get(), std::begin(kCodecAliases), std::end(kCodecAliases))) {
    return nullptr;
  }
  if (PyModule_AddObject(main.get(), "codec", codec.get()) < 0) return nullptr;
  codec.release();
  return main.release();
}

PyObject* Init() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (g_module != nullptr) {
    if (interpreter != g_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "_nimbet_native cannot be loaded in more than one interpreter per process");
      return nullptr;
    }
    return Py_NewRef(g_module);
  }
  PyObject* module = BuildModule();
  if (module == nullptr) return nullptr;
  g_module = Py_NewRef(module);
  g_interpreter = interpreter;
  return module;
}

}  // namespace
}  // namespace nimbet::py

PyMODINIT_FUNC PyInit__nimbet_native(void) {
  return nimbet::py::Guard([] { return nimbet::py::Init(); });
}
