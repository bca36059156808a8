#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz corpora from the traffic the tests use.

Run from anywhere: `python3 fuzz/seeds.py`. Seeds are named seed-<target>-<n>
and rewritten in place; inputs a campaign added (named by their hash) are left
alone. Targets with a configuration prefix get the all-zero prefix (defaults)
and, for a few seeds, tight limits so the caps are reached from the start.
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from bedrock_peer import chunk, event, exception, frame  # noqa: E402
from wire import PREFACE, h2_frame  # noqa: E402
ZERO = bytes(16)


def http1_prefix(response=False, max_headers=0, body=0, opaque=0, buffer=0, seed=0):
    """Configuration prefix of http1_fuzz.cc: 0 keeps a default, v means v - 1."""
    b = bytearray(16)
    b[0] = 1 if response else 0
    b[1] = max_headers
    b[2:4] = body.to_bytes(2, "little")
    b[4:6] = opaque.to_bytes(2, "little")
    b[6:8] = buffer.to_bytes(2, "little")
    b[8:12] = seed.to_bytes(4, "little")
    return bytes(b)


REQUESTS = [
    b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    b"POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.0\r\n\r\n",
    b"POST /x HTTP/1.1\r\nContent-Length: abc\r\nContent-Length: 3\r\n\r\nxyz",
    b"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 100\r\n\r\n"
    b"2\r\nhi\r\n0\r\nTrailer: x\r\n\r\n",
    b"\r\n\r\nGET /caf\xc3\xa9/\xff HTTP/1.1\nX: \xff\xfe\nY: caf\xc3\xa9\n\n",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n"
    b"Content-Type: application/json\r\nContent-Length: 49\r\n\r\n"
    b'{"model":"gpt-4o","messages":[],"stream":true}\r\n',
]
RESPONSES = [
    b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n",
    b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\n" + b"z" * 26
    + b"\r\n+A\r\n" + b"z" * 10 + b"\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 40\r\n\r\n"
    + bytes(range(40)),
    b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"e\r\ndata: {\"a\":1}\n\n\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000001\r\n",
]

SSE = [
    b"data: a\n\ndata: b\n\n",
    b"event: message_start\ndata: {}\n\n",
    b"data: a\r\ndata: b\r\n\r\n",
    b"data:  x\n\n: comment\nevent: ping\n\ndata: y",
    b"id: 1\nevent: a\nevent: b\nid: 2\ndata: d\n\ndata: e\n\n",
    b'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,'
    b'"delta":{"type":"text_delta","text":"Hi"}}\n\n',
    b'data: {"choices":[{"delta":{"content":"Hi"}}]}\n\ndata: [DONE]\n\n',
]

JSON = [
    b'{"a":1,"b":{"c":[10,{"d":"x"}]},"a":2,"n":null}',
    b'["\\u00e9\\ud83d\\ude00\\/\\"\\\\\\b\\f\\n\\r\\t\\u0001"]',
    b"[1e16, 1.5e-7, -0.0, 0.1, 9223372036854775808, -9223372036854775808, 123456789012345678901234]",
    b'{"a":"x","b":5,"c":1.5,"d":true,"e":["p","q"],"f":{"z":[null]},"g":"s",'
    b'"h":{"s":"t","n":-1},"i":[{"n":2}]}',
    b'{"g":["a","b"],"e":[],"f":null,"h":null}',
    b'{"model": "a", "model": "b"}',
    b"[" * 130 + b"]" * 130,
    b'"\xed\xa0\x80"',
]


JSON_RPC = [
    b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":{"q":"x"}}}\n'
    b'{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}}\r\n',
    b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n\n[1,2]\nnot json\n',
    b'{"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}}\n'
    b'{"id":1.5e3,"method":"m","params":null}\n{"id":true,"method":"m"}\n',
    b'{"jsonrpc":"2.0","id":7,"method":"initialize","params":{"capabilities":{}}}',
]


OPENAI_REQUEST = (b'{"model":"gpt-4o","messages":[{"role":"system","content":"Be brief."},'
                  b'{"role":"user","content":[{"type":"text","text":"Hi"},{"type":"image_url",'
                  b'"image_url":{"url":"data:image/png;base64,AAAA"}}]},{"role":"assistant",'
                  b'"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\\"a\\":1}"}}]},'
                  b'{"role":"tool","tool_call_id":"c1","content":"ok"}],"temperature":0.2,"top_p":1,'
                  b'"max_tokens":50,"seed":3,"n":1,"stop":["x"],"stream":true,'
                  b'"stream_options":{"include_usage":true}}')
OPENAI_RESPONSE = (b'{"id":"chatcmpl-1","model":"gpt-4o-2024","choices":[{"index":0,"finish_reason":"stop",'
                   b'"message":{"role":"assistant","content":"Hello","tool_calls":[{"id":"c2",'
                   b'"type":"function","function":{"name":"g","arguments":"{bad"}}]}}],'
                   b'"usage":{"prompt_tokens":5,"completion_tokens":2,'
                   b'"prompt_tokens_details":{"cached_tokens":1},'
                   b'"completion_tokens_details":{"reasoning_tokens":1}}}')
OPENAI_STREAM = (b'data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"role":"assistant",'
                 b'"content":"He"}}]}\n\ndata: {"id":"c","choices":[{"index":0,"delta":{"content":"llo",'
                 b'"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{\\"a"}}]}}]}\n\n'
                 b'data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":'
                 b'{"arguments":"\\":1}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,'
                 b'"completion_tokens":4}}\n\ndata: [DONE]\n\n')
EMBED_REQUEST = b'{"model":"text-embedding-3-small","input":["a","b"],"encoding_format":"float"}'
EMBED_RESPONSE = b'{"object":"list","model":"text-embedding-3-small","data":[{"embedding":[0.1]}],"usage":{"prompt_tokens":2,"total_tokens":2}}'
ANTHROPIC_REQUEST = (b'{"model":"claude-sonnet-4","max_tokens":100,"system":[{"type":"text","text":"S"}],'
                     b'"messages":[{"role":"user","content":[{"type":"text","text":"Hi"},{"type":"image",'
                     b'"source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]},'
                     b'{"role":"assistant","content":[{"type":"tool_use","id":"tu","name":"n","input":{"a":1}}]},'
                     b'{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu","content":"r"}]}],'
                     b'"temperature":1,"top_k":5,"stop_sequences":["z"],"stream":true}')
ANTHROPIC_RESPONSE = (b'{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4",'
                      b'"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"Hello"},'
                      b'{"type":"tool_use","id":"tu2","name":"n","input":{}}],"stop_reason":"end_turn",'
                      b'"usage":{"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":1,'
                      b'"cache_creation_input_tokens":0}}')
ANTHROPIC_STREAM = (b'event: message_start\ndata: {"type":"message_start","message":{"id":"m","model":"c",'
                    b'"usage":{"input_tokens":3}}}\n\nevent: content_block_start\ndata: {"type":'
                    b'"content_block_start","index":0,"content_block":{"type":"text","text":""}}\n\n'
                    b'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":'
                    b'{"type":"text_delta","text":"Hi"}}\n\nevent: content_block_start\ndata: {"type":'
                    b'"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f",'
                    b'"input":{}}}\n\nevent: content_block_delta\ndata: {"type":"content_block_delta",'
                    b'"index":1,"delta":{"type":"input_json_delta","partial_json":"{\\"a\\":"}}\n\n'
                    b'event: message_delta\ndata: {"type":"message_delta","delta":{"stop_reason":"tool_use"},'
                    b'"usage":{"output_tokens":7}}\n\nevent: message_stop\ndata: {"type":"message_stop"}\n\n')

RESPONSES_REQUEST = (b'{"model":"gpt-4.1","instructions":"S","max_output_tokens":50,"input":[{"role":"user",'
                     b'"content":[{"type":"input_text","text":"Hi"},{"type":"input_image","image_url":'
                     b'"data:image/png;base64,AA"}]},{"type":"function_call","call_id":"c","name":"f",'
                     b'"arguments":"{}"},{"type":"function_call_output","call_id":"c","output":"r"}]}')
RESPONSES_RESPONSE = (b'{"id":"resp_1","object":"response","status":"incomplete","incomplete_details":'
                      b'{"reason":"max_output_tokens"},"model":"gpt-4.1","output":[{"type":"reasoning",'
                      b'"summary":[{"type":"summary_text","text":"t"}]},{"type":"message","role":"assistant",'
                      b'"content":[{"type":"output_text","text":"Hel"}]},{"type":"web_search_call","id":"w",'
                      b'"action":{"type":"search"}}],"usage":{"input_tokens":5,"output_tokens":2,'
                      b'"input_tokens_details":{"cached_tokens":1}}}')
RESPONSES_STREAM = (b'event: response.created\ndata: {"type":"response.created","response":{"id":"r",'
                    b'"object":"response","status":"in_progress","output":[]}}\n\n'
                    b'event: response.output_item.added\ndata: {"type":"response.output_item.added",'
                    b'"output_index":0,"item":{"type":"message","role":"assistant","content":[]}}\n\n'
                    b'event: response.output_text.delta\ndata: {"type":"response.output_text.delta",'
                    b'"output_index":0,"content_index":0,"delta":"Hi"}\n\n'
                    b'event: response.function_call_arguments.delta\ndata: {"type":'
                    b'"response.function_call_arguments.delta","output_index":1,"delta":"{\\"a\\":"}\n\n'
                    b'event: response.completed\ndata: {"type":"response.completed","response":{"id":"r",'
                    b'"object":"response","status":"completed","output":[{"type":"function_call",'
                    b'"call_id":"c","name":"f","arguments":"{}"}]}}\n\n')


GEMINI_REQUEST = (b'{"contents":[{"role":"user","parts":[{"text":"Hi"},{"inline_data":{"mime_type":"image/png",'
                  b'"data":"AAAA"}}]},{"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":1}}}]},'
                  b'{"parts":[{"functionResponse":{"name":"f","response":{"r":2}}}]}],"systemInstruction":'
                  b'{"parts":[{"text":"S"}]},"generationConfig":{"temperature":0.5,"topK":40,"maxOutputTokens":9,'
                  b'"stop_sequences":["x"]}}')
GEMINI_CHUNKS = [b'{"candidates":[{"content":{"role":"model","parts":[{"text":"Hm","thought":true}]},"index":0}]}',
                 b'{"candidates":[{"content":{"role":"model","parts":[{"text":"He"},{"functionCall":{"name":"f",'
                 b'"args":{}}}]},"index":0},{"content":{"parts":[{"text":"x"}]},"finishReason":2,"index":1}]}',
                 b'{"candidates":[{"content":{"role":"model","parts":[{"text":"llo"}]},"finishReason":"STOP",'
                 b'"index":0}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"thoughtsTokenCount":1},'
                 b'"modelVersion":"g","responseId":"r"}']
GEMINI_RESPONSE = GEMINI_CHUNKS[2]
GEMINI_SSE = b"".join(b"data: " + c + b"\r\n\r\n" for c in GEMINI_CHUNKS)
GEMINI_ARRAY = b"[" + b",\r\n".join(GEMINI_CHUNKS) + b"]"
GEMINI_BLOCKED = b'{"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":3}}'
GEMINI_EMBED = b'{"embeddings":[{"values":[0.5]}],"usageMetadata":{"promptTokenCount":2}}'


def llm_prefix(host, path, encoding, request_len, max_decoded=0):
    """Configuration prefix of llm_fuzz.cc."""
    b = bytearray(16)
    b[0], b[1], b[2] = host, path, encoding
    b[3:5] = max_decoded.to_bytes(2, "little")
    b[5:7] = request_len.to_bytes(2, "little")
    return bytes(b)


CLAUDE = [
    b'{"type":"system","subtype":"init","session_id":"s","model":"claude","tools":["Bash"]}',
    b'{"type":"assistant","session_id":"s","parent_tool_use_id":null,"message":{"id":"m","model":"c",'
    b'"stop_reason":"tool_use","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t",'
    b'"name":"Bash","input":{"command":"ls"}}],"usage":{"input_tokens":1,"output_tokens":2,'
    b'"cache_read_input_tokens":3,"cache_creation_input_tokens":4}}}',
    b'{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",'
    b'"content":"ok","is_error":false}]}}\n',
    b'{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":'
    b'{"type":"text_delta","text":"Hi"}}}',
    b'{"type":"system","subtype":"task_started","task_id":"k","status":"running","tool_use_id":"t"}',
    b'{"type":"result","subtype":"success","is_error":false,"num_turns":2,"total_cost_usd":0.01,'
    b'"duration_ms":10,"duration_api_ms":8,"session_id":"s","result":"done"}',
]


def proto_seeds(kind):
    """Encoded messages from the reference protobuf runtime: a rich one, a
    deeply nested value and an empty one. Needs grpcio-tools (nimbet.v1) or
    opentelemetry-proto (OTLP); without them there are no proto seeds."""
    import importlib
    import sys
    import tempfile

    from google.protobuf import json_format

    any_value = {"kvlistValue": {"values": [
        {"key": "s", "value": {"stringValue": "caf\u00e9"}},
        {"key": "b", "value": {"boolValue": True}},
        {"key": "i", "value": {"intValue": "-5"}},
        {"key": "d", "value": {"doubleValue": 1.5}},
        {"key": "y", "value": {"bytesValue": "AAE="}},
        {"key": "a", "value": {"arrayValue": {"values": [{"intValue": "1"}, {"stringValue": "x"}]}}},
    ]}}
    deep = {"stringValue": "leaf"}
    for _ in range(20):
        deep = {"arrayValue": {"values": [deep]}}
    if kind == "envelope":
        from grpc_tools import protoc

        out = tempfile.mkdtemp(prefix="nimbet_seeds_")
        proto_dir = HERE.parent / "proto"
        include = str(pathlib.Path(protoc.__file__).parent / "_proto")
        files = sorted(str(p) for p in (proto_dir / "nimbet" / "v1").glob("*.proto"))
        assert protoc.main(["protoc", f"-I{proto_dir}", f"-I{include}", f"--python_out={out}", *files]) == 0
        sys.path.insert(0, out)
        message = importlib.import_module("nimbet.v1.envelope_pb2").Envelope
        rich = {
            "header": {"eventId": "e1", "apiKey": "k", "sentAtUnixNano": "1700000000000000000",
                       "sdk": {"name": "nimbet", "version": "1", "adapters": ["openai"]},
                       "resource": {"serviceName": "svc"}},
            "items": [
                {"header": {"type": "span", "length": 3}, "span": {
                    "traceId": "AAECAwQFBgcICQoLDA0ODw==", "spanId": "AAECAwQFBgc=", "name": "chat",
                    "kind": "SPAN_KIND_CLIENT", "startTimeUnixNano": "1", "endTimeUnixNano": "2",
                    "status": {"code": "STATUS_CODE_ERROR", "message": "boom"},
                    "extra": [{"key": "k", "value": any_value}, {"key": "deep", "value": deep}],
                    "events": [{"name": "ev", "timeUnixNano": "3", "attributes": [{"key": "a", "value": {"intValue": "1"}}]}],
                    "links": [{"traceId": "AAEC", "spanId": "AAEC"}],
                    "inputData": "eyJhIjoxfQ==", "outputData": "e30=",
                    "transport": {"connectionId": "c", "protocol": "PROTOCOL_HTTP", "requestSize": 10,
                                  "timing": {"ttfbMs": 1.5}, "http": {"method": "POST", "statusCode": 200, "url": "https://x/y"},
                                  "isStreaming": True},
                    "callSite": {"file": "a.py", "line": 3},
                    "captureIntegrity": {"redacted": True, "limitationCodes": [1, 2, 3]},
                    "correlation": {"operationId": "o", "confidence": 0.5},
                }},
                {"header": {"type": "state_snapshot"}, "stateSnapshot": {
                    "traceId": "AAEC", "timestampNs": "9", "turnIndex": 2, "conversationState": "AA==",
                    "inputRefs": [{"key": "k", "contentHash": "h"}],
                    "toolDefinitions": {"tools": [{"name": "t", "parametersSchema": "e30="}], "setHash": "s"}}},
                {"clientReport": {"timestampNs": "5", "discardedEvents": {"queue_overflow": 3, "a": 1},
                                  "failedSends": 1, "uptimeMs": "100"}},
            ],
        }
    else:
        from opentelemetry.proto.collector.trace.v1 import trace_service_pb2

        message = trace_service_pb2.ExportTraceServiceRequest
        rich = {"resourceSpans": [{
            "resource": {"attributes": [{"key": "service.name", "value": {"stringValue": "svc"}}],
                         "droppedAttributesCount": 1},
            "scopeSpans": [{"scope": {"name": "nimbet", "version": "1"}, "spans": [{
                "traceId": "AAECAwQFBgcICQoLDA0ODw==", "spanId": "AAECAwQFBgc=", "parentSpanId": "AAECAwQFBgg=",
                "traceState": "a=b", "name": "chat", "kind": "SPAN_KIND_CLIENT", "flags": 1,
                "startTimeUnixNano": "1", "endTimeUnixNano": "2",
                "attributes": [{"key": "k", "value": any_value}, {"key": "deep", "value": deep}],
                "events": [{"name": "ev", "timeUnixNano": "3"}],
                "links": [{"traceId": "AAEC", "spanId": "AAEC", "attributes": []}],
                "status": {"code": "STATUS_CODE_ERROR", "message": "boom"}}],
                "schemaUrl": "https://opentelemetry.io/schemas/1.26.0"}],
            "schemaUrl": "s"}]}
    return [json_format.ParseDict(rich, message()).SerializeToString(), b""]


def h2_segments(parts):
    """Segments of http2_fuzz.cc: direction byte, length byte, bytes (cut at 255)."""
    out = b""
    for from_client, data in parts:
        for i in range(0, len(data), 255):
            piece = data[i:i + 255]
            out += bytes([1 if from_client else 0, len(piece)]) + piece
    return out


def h2_seeds():
    import hpack

    client, server = hpack.Encoder(), hpack.Encoder()
    req = client.encode([(":method", "POST"), (":path", "/v1/chat/completions"), (":scheme", "https"),
                         (":authority", "api.openai.com"), ("content-type", "application/json")])
    resp = server.encode([(":status", "200"), ("content-type", "text/event-stream")])
    grpc_req = client.encode([(":method", "POST"), (":path", "/pkg.Svc/Call"), (":scheme", "http"),
                              ("content-type", "application/grpc"), ("te", "trailers")])
    grpc_resp = server.encode([(":status", "200"), ("content-type", "application/grpc")])
    trailers = server.encode([("grpc-status", "3"), ("grpc-message", "bad%20arg")])
    settings = h2_frame(4, 0, 0, b"\x00\x03\x00\x00\x00\x64") + h2_frame(4, 1, 0)
    plain = [
        (True, PREFACE + settings + h2_frame(1, 0x4, 1, req) + h2_frame(0, 0x1, 1, b'{"model":"m"}')),
        (False, settings + h2_frame(1, 0x4, 1, resp) + h2_frame(0, 0, 1, b"data: {}\n\n")
         + h2_frame(8, 0, 1, b"\x00\x00\x10\x00") + h2_frame(0, 0x1, 1, b"data: [DONE]\n\n")),
    ]
    grpc = [
        (True, PREFACE + h2_frame(1, 0x4, 3, grpc_req) + h2_frame(0, 0x1, 3, b"\x00\x00\x00\x00\x02\x08\x01")),
        (False, h2_frame(1, 0x4, 3, grpc_resp) + h2_frame(0, 0, 3, b"\x00\x00\x00\x00\x00")
         + h2_frame(1, 0x5, 3, trailers)),
    ]
    # Split header block, padding, priority, reset, ping, goaway, push promise.
    block = hpack.Encoder().encode([(":method", "GET"), (":path", "/" + "p" * 40), (":scheme", "https")])
    mixed = [
        (True, PREFACE + h2_frame(1, 0x8 | 0x20 | 0x1, 5, b"\x02" + b"\x00\x00\x00\x00\x10" + block[:10] + b"\x00\x00")
         + h2_frame(9, 0x4, 5, block[10:]) + h2_frame(6, 0, 0, bytes(8))),
        (False, h2_frame(5, 0x4, 5, b"\x00\x00\x00\x02" + b"\x88") + h2_frame(1, 0x4, 5, b"\x88")
         + h2_frame(0, 0x8 | 0x1, 5, b"\x03abc\x00\x00\x00") + h2_frame(3, 0, 7, b"\x00\x00\x00\x08")
         + h2_frame(7, 0, 0, bytes(8))),
    ]
    tight = bytearray(16)
    tight[0] = 3  # max_streams 2
    tight[1:3] = (5).to_bytes(2, "little")  # bodies of 4 bytes
    tight[3:5] = (5).to_bytes(2, "little")
    tight[5:7] = (65).to_bytes(2, "little")  # 64 bytes of pending header blocks
    tight[7:11] = (5).to_bytes(4, "little")
    return [ZERO + h2_segments(x) for x in (plain, grpc, mixed)] + [bytes(tight) + h2_segments(x) for x in (plain, mixed)]


def ws_seeds():
    from wsproto.frame_protocol import FrameProtocol, Opcode

    client = FrameProtocol(client=True, extensions=[])
    server = FrameProtocol(client=False, extensions=[])
    masked = (client.send_data("hello", fin=False) + client.send_data(" world", fin=True)
              + client.ping(b"p") + client.send_data(b"\x00\x01" * 100, fin=True)
              + client.close(1000, "bye"))
    plain = server.send_data("x" * 300, fin=True) + server.pong(b"") + server.close(1011, "err")
    reserved = b"\x83\x00" + b"\x0b\x00" + b"\x7f" + (2 ** 40).to_bytes(8, "big")
    tight = bytearray(16)
    tight[0:2] = (65).to_bytes(2, "little")  # frames up to 64 bytes
    tight[2:4] = (9).to_bytes(2, "little")  # samples of 8 bytes
    tight[4:8] = (3).to_bytes(4, "little")
    return [ZERO + masked, ZERO + plain, ZERO + reserved, bytes(tight) + masked, bytes(tight) + plain]


def ws_session_seeds():
    """Server frames of a Realtime session compressed with permessage-deflate
    (context takeover, 15 bits), whole and cut, for ws_session_fuzz.cc."""
    import json
    import zlib

    events = [
        {"type": "session.created", "session": {"model": "gpt-realtime", "instructions": "Hi"}},
        {"type": "conversation.item.added", "item": {"id": "i1", "type": "message", "role": "user",
                                                     "content": [{"type": "input_text", "text": "q"}]}},
        {"type": "response.output_audio_transcript.delta", "item_id": "i2", "content_index": 0,
         "delta": "Par"},
        {"type": "response.output_audio.delta", "item_id": "i2", "content_index": 0,
         "delta": "AAAA" * 300},
        {"type": "response.done", "response": {"id": "r", "status": "completed", "output": [
            {"id": "i2", "type": "message", "content": [{"type": "output_audio", "transcript": "Paris"}]},
            {"id": "i3", "type": "function_call", "call_id": "c", "name": "f", "arguments": "{}"}],
            "usage": {"input_tokens": 1, "output_tokens": 2}}},
    ]
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    frames = b""
    for event in events:
        payload = c.compress(json.dumps(event).encode()) + c.flush(zlib.Z_SYNC_FLUSH)
        payload = payload[:-4]
        frames += b"\xc1" + (bytes([len(payload)]) if len(payload) < 126
                             else b"\x7e" + len(payload).to_bytes(2, "big")) + payload
    tight = bytearray(16)
    tight[0] = 1 | (6 << 1)  # no context takeover, 9 bits: the data says otherwise, messages fail
    tight[1:3] = (41).to_bytes(2, "little")  # samples of 40 bytes
    tight[3:5] = (101).to_bytes(2, "little")  # 100 decoded bytes per message
    tight[5:9] = (5).to_bytes(4, "little")
    return [ZERO + frames, ZERO + frames[: len(frames) // 2], bytes(tight) + frames]


GRPC = [
    b"",
    b"\x00\x00\x00\x00\x02\x08\x01\x01\x00\x00\x00\x03abc",
    b"\x00\x00\x00\x00\x00" * 3 + b"\x00\x00\x00",
    b"\x00\xff\xff\xff\xff" + b"x" * 10,
]


PII = [
    "mail jane.doe@example.com, call +1 415 555 0100 or (415) 555-0100",
    "card 4111 1111 1111 1111 then 4111-1111-1111-1111-99 and 1234 5678 9012 3456",
    "ssn 123-45-6789, 000-12-3456; routing 021000021; iban GB82WEST12345698765432",
    "ip 192.168.10.20, 1.2.3.4.5, 999.1.1.1, 2001:db8::1, ::ffff:10.0.0.1, fe80::1%eth0",
    "key sk-abcdefghijklmnopqrstuvwxyz AKIAABCDEFGHIJKLMNOP ghp_" + "a" * 36 + " Bearer abcdefghijklmnop==",
    "caf\u00e9 \u00fcber@m\u00fcller.de \u0661\u0662\u0663-45-6789 [EMAIL] ****-****-****-1111",
    "[0.021000021,-0.4111111111111111,1e-021000021] +44 20 7946 0958 090-1234-5678 13812345678",
    'DB_PASSWORD=s3cr3tP4ss\\nAPI_KEY=\\"abcdef123456\\" --password hunter2hunter2 GITHUB_TOKEN=${X}',
    "postgres://u:pw@db.example.com;AccountKey=ab+/=;Pwd={p w};ABIAIOSFODNN7EXAMPLE eyJhbGciOiJub25lIn0.eyJzIjoxfQ",
]


CONVERSE_STREAM = b"".join([
    event("messageStart", {"role": "assistant"}),
    event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "Hel"}}),
    event("contentBlockStart", {"contentBlockIndex": 1, "start": {"toolUse": {"toolUseId": "t", "name": "f"}}}),
    event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": '{"a":1}'}}}),
    event("contentBlockDelta", {"contentBlockIndex": 2, "delta": {"reasoningContent": {"text": "hm"}}}),
    event("messageStop", {"stopReason": "tool_use"}),
    event("metadata", {"usage": {"inputTokens": 3, "outputTokens": 2}}),
])
CONVERSE_REQUEST = (b'{"messages":[{"role":"user","content":[{"text":"Hi"},{"image":{"format":"png",'
                    b'"source":{"bytes":"iVBO"}}}]}],"system":[{"text":"S"}],"inferenceConfig":{"maxTokens":9}}')
LLAMA_STREAM = (chunk({"generation": "Hel", "prompt_token_count": 2, "stop_reason": None})
                + chunk({"generation": "lo", "stop_reason": "stop",
                         "amazon-bedrock-invocationMetrics": {"inputTokenCount": 2, "outputTokenCount": 2}}))
THROTTLED = CONVERSE_STREAM[:200] + exception("throttlingException", "slow down")
EVENT_STREAMS = [CONVERSE_STREAM, LLAMA_STREAM, THROTTLED,
                 frame({":message-type": "error", ":error-code": "InternalFailure"}),
                 CONVERSE_STREAM[:-5], CONVERSE_STREAM[:30] + b"\xff" + CONVERSE_STREAM[31:]]


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob(f"seed-{target}-*"):
        old.unlink()
    for n, data in enumerate(seeds):
        (folder / f"seed-{target}-{n:02d}").write_bytes(data)


def main():
    http1 = [http1_prefix() + r for r in REQUESTS] + [http1_prefix(True) + r for r in RESPONSES]
    # Tight limits: two header slots, 4-byte bodies, 24-byte buffer, random splits.
    http1 += [http1_prefix(False, 3, 5, 5, 25, 7) + r for r in REQUESTS[:4]]
    http1 += [http1_prefix(True, 3, 5, 5, 25, 9) + r for r in RESPONSES[2:6]]
    write("http1", http1)
    write("sse", SSE)
    write("json", JSON)
    # Prefix: stream buffer bound (0 = default, v = v - 1), then the split seed.
    llm = []
    for enc in range(3):
        llm += [
            llm_prefix(0, 0, enc, len(OPENAI_REQUEST)) + OPENAI_REQUEST + OPENAI_RESPONSE,
            llm_prefix(0, 0, enc, len(OPENAI_REQUEST)) + OPENAI_REQUEST + OPENAI_STREAM,
            llm_prefix(0, 1, enc, len(EMBED_REQUEST)) + EMBED_REQUEST + EMBED_RESPONSE,
            llm_prefix(1, 2, enc, len(ANTHROPIC_REQUEST)) + ANTHROPIC_REQUEST + ANTHROPIC_RESPONSE,
            llm_prefix(3, 3, enc, len(ANTHROPIC_REQUEST)) + ANTHROPIC_REQUEST + ANTHROPIC_STREAM,
        ]
    llm.append(llm_prefix(1, 2, 1, len(ANTHROPIC_REQUEST), 60) + ANTHROPIC_REQUEST + ANTHROPIC_STREAM)
    # The Responses API (path 5), and a stream cut before its final event.
    cut = RESPONSES_STREAM[:RESPONSES_STREAM.index(b"event: response.completed")]
    for host in (0, 3):
        llm += [llm_prefix(host, 5, 0, len(RESPONSES_REQUEST)) + RESPONSES_REQUEST + body
                for body in (RESPONSES_RESPONSE, RESPONSES_STREAM, cut)]
    # Anthropic on Vertex AI (path 6) and Bedrock (path 7).
    llm += [llm_prefix(3, 6, 0, len(ANTHROPIC_REQUEST)) + ANTHROPIC_REQUEST + ANTHROPIC_STREAM,
            llm_prefix(3, 7, 1, len(ANTHROPIC_REQUEST)) + ANTHROPIC_REQUEST + ANTHROPIC_RESPONSE]
    # Gemini (paths 8 to 10): host 5 or 6 names the provider, host 3 leaves it to the body.
    for host, path, body in ((5, 8, GEMINI_RESPONSE), (3, 8, GEMINI_BLOCKED), (6, 9, GEMINI_SSE),
                             (3, 9, GEMINI_ARRAY), (5, 9, GEMINI_ARRAY[:-40]), (5, 10, GEMINI_EMBED)):
        llm.append(llm_prefix(host, path, 0, len(GEMINI_REQUEST)) + GEMINI_REQUEST + body)
    # Bedrock ConverseStream (path 11) and a Llama response stream (path 12).
    llm += [llm_prefix(3, 11, 0, len(CONVERSE_REQUEST)) + CONVERSE_REQUEST + body
            for body in (CONVERSE_STREAM, THROTTLED)]
    llm.append(llm_prefix(3, 12, 1, 16) + b'{"prompt":"Hi"} ' + LLAMA_STREAM)
    write("llm", llm)
    # Prefix: message bound (0 = default, v = v - 1), then the split seed.
    write("event_stream", [ZERO + s for s in EVENT_STREAMS]
          + [bytes([120, 0, 3, 0]) + bytes(12) + s for s in EVENT_STREAMS[:3]])
    write("claude_stream_json", [b"\x00" + c for c in CLAUDE] + [b"\x01" + c for c in CLAUDE[2:4]]
          + [b'\x01{"type":"user","message":{"role":"user","content":"List files"}}'])
    write("envelope", proto_seeds("envelope"))
    write("otlp", proto_seeds("otlp"))
    write("http2", h2_seeds())
    write("websocket", ws_seeds())
    write("ws_session", ws_session_seeds())
    write("grpc", GRPC)
    write("pii", [b"\x00" + t.encode() for t in PII] + [b"\x81" + PII[0].encode(), b"\xff" + PII[1].encode()])
    write("json_rpc", [ZERO + j for j in JSON_RPC]
          + [bytes([40, 0, 3, 0]) + bytes(12) + j for j in JSON_RPC])


if __name__ == "__main__":
    main()
