// The Python faces the module entry registers. Each returns a new reference
// to a class or function object, or nullptr with an exception set; each is
// defined in the face's own file.
#pragma once

#include <Python.h>

namespace nimbet::py {

// Main module (limits.cc).
PyObject* MakeLimitsClass(PyObject* module);
PyObject* MakeLimitsDefaults(PyObject* module);

// protocol submodule, in registration order.
PyObject* MakeHttp1ParserClass(PyObject* module);        // http1.cc
PyObject* MakeRawHttpMessageClass(PyObject* module);     // http1.cc
PyObject* MakeHttp2ParserClass(PyObject* module);        // http2.cc
PyObject* MakeHttp2TransactionClass(PyObject* module);   // http2.cc
PyObject* MakeLlmSemanticsClass(PyObject* module);       // llm_semantics.cc
PyObject* MakeJsonRpcParserClass(PyObject* module);      // json_rpc.cc
PyObject* MakeJsonRpcMessageClass(PyObject* module);     // json_rpc.cc
PyObject* MakeParseLlmSemantics(PyObject* module);       // llm_semantics.cc
PyObject* MakeWsParserClass(PyObject* module);           // websocket.cc
PyObject* MakeWsFeedResultClass(PyObject* module);       // websocket.cc
PyObject* MakeWsFrameClass(PyObject* module);            // websocket.cc
PyObject* MakeGrpcMessageClass(PyObject* module);        // grpc.cc
PyObject* MakeGrpcFramesClass(PyObject* module);         // grpc.cc
PyObject* MakeParseGrpcFrames(PyObject* module);         // grpc.cc
PyObject* MakeGrpcStatusName(PyObject* module);          // grpc.cc
PyObject* MakeClaudeStreamEventClass(PyObject* module);  // claude_stream.cc
PyObject* MakeParseClaudeStreamLine(PyObject* module);   // claude_stream.cc

// codec submodule, in registration order.
PyObject* MakeEncodeEnvelopePy(PyObject* module);    // codec.cc
PyObject* MakeDecodeEnvelopePy(PyObject* module);    // codec.cc
PyObject* MakeEncodeOtlpTraces(PyObject* module);    // otlp.cc
PyObject* MakeEncodeOtlpRequests(PyObject* module);  // otlp.cc
PyObject* MakeDecodeOtlpTraces(PyObject* module);    // otlp.cc
PyObject* MakeVocabularyTables(PyObject* module);    // codec.cc

}  // namespace nimbet::py
