"""Leaks and reference counts: every public entry point called 10^5 times.

After a warm-up, neither the C heap (glibc's in-use bytes, which the core's
allocations land in) nor tracemalloc-tracked Python memory may grow; the
arguments keep their reference counts; results are fresh objects nobody else
holds; and the result types' reference counts (every live instance of a heap
type holds one) come back to where they were, so no record outlives its use.
Error paths (argument errors) are looped too: they are where references leak.
"""
import ctypes
import gc
import os
import sys
import tracemalloc
import zlib

import pytest

CALLS = 100_000
# tracemalloc slows every Python allocation down; fewer calls still show a
# leak of one small object per call.
TRACED_CALLS = 10_000
WARMUP = 2_000
# 10^5 calls leaking even 3 bytes each would break this bound.
HEAP_SLACK = 256 * 1024
TRACED_SLACK = 64 * 1024

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="ASan replaces malloc: glibc's heap figures mean nothing, and LeakSanitizer covers the C++ side")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def _heap_reader():
    try:
        libc = ctypes.CDLL(None)
        fn = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = _Mallinfo2

    def in_use():
        info = fn()
        return info.uordblks + info.hblkhd

    return in_use


heap_in_use = _heap_reader()


_attributes = {}


def _read_all(obj):
    """Reads every public data attribute (each read builds fresh objects)."""
    names = _attributes.get(type(obj))
    if names is None:
        names = [n for n in dir(obj) if not n.startswith("_") and not callable(getattr(obj, n))]
        _attributes[type(obj)] = names
    for name in names:
        getattr(obj, name)


def _touch(result):
    if isinstance(result, (list, tuple)):
        for item in result:
            _touch(item)
    elif result is not None and not isinstance(result, (bytes, str, int, dict)):
        _read_all(result)
        for name in _attributes[type(result)]:
            value = getattr(result, name)
            if isinstance(value, list):
                _touch(value)


def _cases(native):
    p = native.protocol
    http1_request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n"
                     b"Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"model\":\"m\"}")
    http1_response = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: \xff\r\n\r\n"
                      b"5\r\nhello\r\n0\r\n\r\n")
    rpc = (b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"b":[1,2],"a":null}}\n'
           b'{"jsonrpc":"2.0","id":"x","result":{"ok":true}}\n{"jsonrpc":"2.0","method":"n"}\n')
    chat_request = (b'{"model":"gpt-4o","messages":[{"role":"system","content":"s"},{"role":"user",'
                    b'"content":"hi"}],"temperature":0.5,"stop":["x"]}')
    chat_response = (b'{"id":"c","model":"gpt-4o","choices":[{"finish_reason":"stop","message":{"role":'
                     b'"assistant","content":"hello","tool_calls":[{"id":"t","type":"function",'
                     b'"function":{"name":"f","arguments":"{\\"a\\":1}"}}]}}],'
                     b'"usage":{"prompt_tokens":1,"completion_tokens":2}}')
    anthropic_stream = (b'event: message_start\ndata: {"type":"message_start","message":{"id":"m","model":"c",'
                        b'"usage":{"input_tokens":3}}}\n\ndata: {"type":"content_block_delta","index":0,'
                        b'"delta":{"type":"text_delta","text":"Hi"}}\n\n')
    gz = zlib.compressobj(6, zlib.DEFLATED, 31)
    gzipped = gz.compress(chat_response) + gz.flush()
    claude_line = (b'{"type":"assistant","session_id":"s","message":{"id":"m","model":"c","content":'
                   b'[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}],'
                   b'"usage":{"input_tokens":1}}}')
    limits = native.Limits(max_body_bytes=4)

    def http1(is_request, data, lim=None):
        def call():
            parser = p.Http1Parser(is_request, lim)
            out = parser.feed(data[:20]) + parser.feed(data[20:])
            parser.flush_truncated()
            parser.disabled_reason()
            return out
        return call

    def rpc_stream():
        parser = p.JsonRpcParser()
        return parser.feed(rpc[:30]) + parser.feed(rpc[30:])

    from wire import PREFACE, h2_frame

    h2_client = (PREFACE + h2_frame(1, 0x4, 1, b"\x83\x84\x86\x5f\x10application/grpc")
                 + h2_frame(0, 0x1, 1, b"\x00\x00\x00\x00\x01x"))
    h2_server = (h2_frame(1, 0x4, 1, b"\x88") + h2_frame(0, 0, 1, b"\x00\x00\x00\x00\x00")
                 + h2_frame(1, 0x5, 1, b"\x40\x0bgrpc-status\x013"))
    ws = b"\x01\x03abc\x80\x02de\x89\x00\x88\x02\x03\xe8" + b"\x82\x85" + b"\x01\x02\x03\x04" + b"hello"

    def http2():
        parser = p.Http2Parser()
        return [parser.feed(True, h2_client), parser.feed(False, h2_server)]

    def websocket():
        parser = p.WsParser()
        return [parser.feed(ws[:7]), parser.feed(ws[7:])]

    import envelope_host as h

    envelope = h.rich_envelope()
    codec = native.codec
    encoded = codec.encode_envelope_py(envelope)
    otlp = codec.encode_otlp_traces(envelope)

    return [
        ("encode_otlp_traces", lambda: codec.encode_otlp_traces(envelope), (envelope,)),
        ("decode_otlp_traces", lambda: codec.decode_otlp_traces(otlp), (otlp,)),
        ("encode_otlp_requests", lambda: codec.encode_otlp_requests(
            envelope, limits=native.Limits(max_otlp_request_bytes=1024)), (envelope,)),
        ("encode_envelope_py-mask", lambda: codec.encode_envelope_py(envelope, pii_mode="mask"), (envelope,)),
        ("Http2Parser", http2, (h2_client, h2_server)),
        ("WsParser", websocket, (ws,)),
        ("parse_grpc_frames", lambda: p.parse_grpc_frames(b"\x00\x00\x00\x00\x02hi\x01\x00\x00"), ()),
        ("grpc_status_name", lambda: p.grpc_status_name(14), ()),
        ("encode_envelope_py", lambda: codec.encode_envelope_py(envelope), (envelope,)),
        ("decode_envelope_py", lambda: codec.decode_envelope_py(encoded), (encoded,)),
        ("decode_envelope_py-error", lambda: codec.decode_envelope_py(encoded[:-3]), (encoded,)),
        ("Limits", lambda: native.Limits(max_headers=5, zstd_level=-1), ()),
        ("Limits-type-error", lambda: native.Limits(max_headers="5"), ()),
        ("limits_defaults", native.limits_defaults, ()),
        ("Http1Parser-request", http1(True, http1_request), (http1_request,)),
        ("Http1Parser-response-capped", http1(False, http1_response, limits), (http1_response, limits)),
        ("Http1Parser-not-http", http1(True, b"\x00garbage\r\n\r\n"), ()),
        ("JsonRpcParser", rpc_stream, (rpc,)),
        ("parse_llm_semantics-chat", lambda: p.parse_llm_semantics("api.openai.com", "/v1/chat/completions",
                                                                   chat_request, chat_response), (chat_request, chat_response)),
        ("parse_llm_semantics-gzip", lambda: p.parse_llm_semantics("api.openai.com", "/v1/chat/completions",
                                                                   chat_request, gzipped, limits), (gzipped, limits)),
        ("parse_llm_semantics-anthropic-stream", lambda: p.parse_llm_semantics("proxy", "/v1/messages", b"{}",
                                                                               anthropic_stream), (anthropic_stream,)),
        ("parse_llm_semantics-type-error", lambda: p.parse_llm_semantics("h", "/", bytearray(b"x"), b""), ()),
        ("parse_claude_stream_line", lambda: p.parse_claude_stream_line(claude_line, False), (claude_line,)),
    ]


def _run(call):
    try:
        result = call()
    except (TypeError, ValueError, OverflowError):
        return None
    _touch(result)
    return result


@pytest.fixture(scope="module")
def cases(native):
    return {name: (call, held) for name, call, held in _cases(native)}


CASE_NAMES = ["Http2Parser", "WsParser", "parse_grpc_frames", "grpc_status_name",
              "encode_envelope_py", "encode_envelope_py-mask", "decode_envelope_py",
              "decode_envelope_py-error", "encode_otlp_traces", "decode_otlp_traces",
              "encode_otlp_requests", "Limits", "Limits-type-error", "limits_defaults", "Http1Parser-request",
              "Http1Parser-response-capped", "Http1Parser-not-http", "JsonRpcParser",
              "parse_llm_semantics-chat", "parse_llm_semantics-gzip",
              "parse_llm_semantics-anthropic-stream", "parse_llm_semantics-type-error",
              "parse_claude_stream_line"]


def test_every_case_is_measured(cases):
    # A case added to the table but not to the names would never run.
    assert sorted(cases) == sorted(CASE_NAMES)


@pytest.mark.skipif(heap_in_use is None, reason="glibc mallinfo2 is not available")
@pytest.mark.parametrize("name", CASE_NAMES)
def test_hundred_thousand_calls_do_not_grow(cases, name):
    call, held = cases[name]
    sample = _run(call)
    result_types = list({type(sample)} | ({type(x) for x in sample} if isinstance(sample, list) else set()))
    del sample
    for _ in range(WARMUP):
        _run(call)
    gc.collect()
    held_refs = [sys.getrefcount(obj) for obj in held]
    type_refs = [sys.getrefcount(t) for t in result_types]
    heap_before = heap_in_use()
    for _ in range(CALLS):
        _run(call)
    gc.collect()
    heap_growth = heap_in_use() - heap_before
    tracemalloc.start()
    try:
        for _ in range(WARMUP):
            _run(call)
        gc.collect()
        traced_before = tracemalloc.get_traced_memory()[0]
        for _ in range(TRACED_CALLS):
            _run(call)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    finally:
        tracemalloc.stop()
    assert heap_growth < HEAP_SLACK, f"C heap grew by {heap_growth} bytes over {CALLS} calls"
    assert traced_growth < TRACED_SLACK, f"Python memory grew by {traced_growth} bytes over {TRACED_CALLS} calls"
    assert [sys.getrefcount(obj) for obj in held] == held_refs
    assert [sys.getrefcount(t) for t in result_types] == type_refs


def test_results_are_fresh_objects(cases):
    for name in CASE_NAMES:
        if name not in cases:
            continue
        result = _run(cases[name][0])
        if result is None:
            continue
        # Held by `result` and by getrefcount's argument only.
        assert sys.getrefcount(result) == 2, name
        if isinstance(result, list):
            for item in result:
                assert sys.getrefcount(item) == 3, name  # the list holds one more
