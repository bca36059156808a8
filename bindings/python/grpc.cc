// Python faces of gRPC message framing: `GrpcMessage`, `GrpcFrames`,
// `parse_grpc_frames` and `grpc_status_name`.
#include "protocol/grpc.h"

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

// Each getter turns one field of the wrapped GrpcMessage into a new Python bool or int.
const ClassSpec<GrpcMessage> kMessageSpec{
    .name = "GrpcMessage",
    .module = kProtocolModule,
    .doc = "Metadata for a single gRPC message (for Python exposure).",
    .attrs =
        {
            {"compressed", [](const GrpcMessage& m) { return Bool(m.compressed); }},
            {"length", [](const GrpcMessage& m) { return Int(m.length); }},
        },
};

const ClassSpec<GrpcFrames> kFramesSpec{
    .name = "GrpcFrames",
    .module = kProtocolModule,
    .doc = "gRPC framing result for one direction's body (for Python exposure).",
    .attrs =
        {
            {"messages",
             [](const GrpcFrames& f) {
               // kMessageSpec must be defined above this spec because the getter names it; each
               // read of `messages` builds a new list.
               PyTypeObject* message_type = TypeOf(kMessageSpec);
               return List(f.messages, [&](const GrpcMessage& m) {
                 // `m` is a const reference, so each message is copied into its own GrpcMessage
                 // object; the list's items do not share state with the GrpcFrames.
                 return Wrap(message_type, GrpcMessage(m));
               });
             }},
            {"truncated", [](const GrpcFrames& f) { return Bool(f.truncated); }},
        },
};

PyObject* ParseGrpcFrames(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* body_arg = nullptr;
    // `body` is the single, required argument, accepted positionally or by keyword.
    if (!ParseArgs("parse_grpc_frames", args, kwargs, {"body"}, 1, {&body_arg})) return nullptr;
    std::string_view body;
    if (!ArgBytes(body_arg, "body", body)) return nullptr;
    // The result holds only flags and lengths, so nothing in the returned object refers to
    // `body`'s buffer once the call ends.
    return Wrap(TypeOf(kFramesSpec), parse_grpc_frames(body));
  });
}

PyObject* GrpcStatusName(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* code_arg = nullptr;
    if (!ParseArgs("grpc_status_name", args, kwargs, {"code"}, 1, {&code_arg})) return nullptr;
    std::int32_t code = 0;
    // A value the int32 conversion rejects ends the call with nullptr before grpc_status_name
    // runs.
    if (!ArgI32(code_arg, "code", code)) return nullptr;
    return Str(grpc_status_name(code));
  });
}

// The "name(sig)\n--\n\n" docstring form is CPython's text-signature convention, which lets
// inspect.signature report the parameter names.
PyMethodDef kParseGrpcFramesDef = {"parse_grpc_frames", KwFunction<ParseGrpcFrames>(),
                                   METH_VARARGS | METH_KEYWORDS, "parse_grpc_frames(body)\n--\n\n"};
PyMethodDef kGrpcStatusNameDef = {"grpc_status_name", KwFunction<GrpcStatusName>(),
                                  METH_VARARGS | METH_KEYWORDS, "grpc_status_name(code)\n--\n\n"};

}  // namespace

// The module argument is unused for classes; only the function faces pass it on to NewFunction.
PyObject* MakeGrpcMessageClass(PyObject*) { return ClassObject(kMessageSpec); }

PyObject* MakeGrpcFramesClass(PyObject*) { return ClassObject(kFramesSpec); }

PyObject* MakeParseGrpcFrames(PyObject* module) {
  return NewFunction(&kParseGrpcFramesDef, module);
}

PyObject* MakeGrpcStatusName(PyObject* module) { return NewFunction(&kGrpcStatusNameDef, module); }

}  // namespace nimbet::py
