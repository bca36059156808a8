#!/usr/bin/env python3
"""Time per byte of each parser and of the PII masker, from 1 KiB to 16 MiB inputs.

For each case the input is built at every size, timed (CPU time of this
thread, best of a few runs), and reported as nanoseconds per byte; the slope
of log(time) against log(size), fitted over the sizes from 64 KiB up (below
that, per-call overhead dominates), is 1.0 for linear cost and 2.0 for
quadratic. Cases whose entry point is not built yet are skipped.

    PYTHONPATH=build/dev/python python3 bench/linearity.py [--max-mib 16] [NAME...]
"""
import argparse
import functools
import math
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import nimbet_sdk._nimbet_native as native
from wire import PREFACE, h2_frame

KiB = 1024
MiB = 1 << 20
PIECE = 64 * KiB  # the host feeds socket reads of about this size


def feed_all(parser, data, piece=PIECE):
    for i in range(0, len(data), piece):
        parser.feed(data[i:i + piece])


def repeat_to(unit: bytes, size: int) -> bytes:
    return (unit * (size // len(unit) + 1))[:size]


def http1_body(n):
    data = b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % n + b"x" * n
    return lambda: feed_all(native.protocol.Http1Parser(True), data)


def http1_pipelined(n):
    one = b"GET /a HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n"
    data = one * max(1, n // len(one))
    return lambda: feed_all(native.protocol.Http1Parser(True), data)


def http1_chunked(n):
    chunk = b"400\r\n" + b"y" * 1024 + b"\r\n"
    data = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
            + chunk * max(1, n // len(chunk)) + b"0\r\n\r\n")
    return lambda: feed_all(native.protocol.Http1Parser(False), data)


def http1_long_head(n):
    # One header line of n bytes arriving in socket-sized pieces: quadratic
    # if a feed reads the unfinished head again from its first byte.
    data = b"GET / HTTP/1.1\r\nCookie: " + b"c" * n + b"\r\n\r\n"
    limits = native.Limits(max_stream_buffer_bytes=64 * MiB)
    return lambda: feed_all(native.protocol.Http1Parser(True, limits), data)


def json_rpc_lines(n):
    line = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"q":"' + b"z" * 900 + b'"}}\n'
    data = line * max(1, n // len(line))
    return lambda: feed_all(native.protocol.JsonRpcParser(), data)


def json_rpc_one_line(n):
    data = b'{"jsonrpc":"2.0","id":1,"method":"m","params":{"q":"' + b"z" * n + b'"}}\n'
    limits = native.Limits(max_stream_buffer_bytes=64 * MiB)
    return lambda: feed_all(native.protocol.JsonRpcParser(limits), data)


def llm_openai_stream(n):
    event = b'data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"hello "}}]}\n\n'
    body = event * max(1, n // len(event)) + b"data: [DONE]\n\n"
    return lambda: native.protocol.parse_llm_semantics("api.openai.com", "/v1/chat/completions", b"{}", body)


def llm_anthropic_stream(n):
    event = (b'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,'
             b'"delta":{"type":"text_delta","text":"hello "}}\n\n')
    body = event * max(1, n // len(event))
    return lambda: native.protocol.parse_llm_semantics("api.anthropic.com", "/v1/messages", b"{}", body)


def llm_openai_plain(n):
    body = (b'{"id":"c","model":"m","choices":[{"finish_reason":"stop","message":{"role":"assistant",'
            b'"content":"' + b"w" * n + b'"}}]}')
    request = b'{"model":"m","messages":[{"role":"user","content":"' + b"q" * n + b'"}]}'
    return lambda: native.protocol.parse_llm_semantics("api.openai.com", "/v1/chat/completions", request, body)


def claude_line(n):
    line = (b'{"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"'
            + b"t" * n + b'"}]}}')
    return lambda: native.protocol.parse_claude_stream_line(line, False)


def h2_one_stream(n):
    # One request whose body arrives as 16 KiB DATA frames.
    data = (PREFACE + h2_frame(1, 0x4, 1, b"\x83\x84\x86\x5f\x10application/json")
            + h2_frame(0, 0, 1, b"d" * 16384) * max(1, n // 16393) + h2_frame(0, 0x1, 1, b""))
    return lambda: feed_all_h2(native.protocol.Http2Parser(), data)


def h2_many_streams(n):
    # Complete GET requests on fresh streams, 12 bytes each.
    one = lambda i: h2_frame(1, 0x5, 2 * i + 1, b"\x82\x84\x86")
    data = PREFACE + b"".join(one(i) for i in range(max(1, n // 12)))
    return lambda: feed_all_h2(native.protocol.Http2Parser(), data)


def feed_all_h2(parser, data):
    for i in range(0, len(data), PIECE):
        parser.feed(True, data[i:i + PIECE])


def ws_frames(n):
    frame = b"\x82\x7e\x04\x00" + b"w" * 1024  # unmasked binary, 1 KiB
    data = frame * max(1, n // len(frame))
    return lambda: feed_all(native.protocol.WsParser(), data)


def ws_one_frame(n):
    data = b"\x82\x7f" + n.to_bytes(8, "big") + b"w" * n
    limits = native.Limits(max_ws_frame_bytes=64 * MiB)
    return lambda: feed_all(native.protocol.WsParser(limits), data)


def grpc_messages(n):
    body = (b"\x00\x00\x00\x00\x10" + b"g" * 16) * max(1, n // 21)
    return lambda: native.protocol.parse_grpc_frames(body)


def mask_envelope(n):
    # The masker through its Python entry: one span whose payload text holds
    # findings every 80 bytes, encoded with masking.
    import envelope_host as h

    text = repeat_to("contact jane.doe@example.com or +1 415 555 0100, card 4111 1111 1111 1111; ", n)
    env = h.rich_envelope()
    env.spans[0].input_data = text.encode()
    return lambda: native.codec.encode_envelope_py(env, pii_mode="mask")


def mask_otlp(unit):
    # The masker alone: encode_otlp_traces with masking minus the same call
    # without, on one span whose payload is `unit` repeated to the size (the
    # attribute cap raised so the payload is never cut).
    def build(n):
        import envelope_host as h

        data = repeat_to(unit.encode(), n)
        env = h.HostEnvelope(spans=[h.HostSpan(name="turn", input_data=data, output_data=b"")],
                             header=h.Header())
        limits = native.Limits(max_otlp_attribute_bytes=1 << 30)
        encode = native.codec.encode_otlp_traces
        return Difference(lambda: encode(env, pii_mode="mask", limits=limits),
                          lambda: encode(env, pii_mode="off", limits=limits))

    return build


@functools.lru_cache(maxsize=None)
def transcript_unit():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import random

    import gen

    return gen.pii_transcript(random.Random(8), 64 * KiB, 0.01)


class Difference:
    """A case timed as run() minus baseline(), each measured alike."""

    def __init__(self, run, baseline):
        self.run, self.baseline = run, baseline


# name: (dotted entry point, builder)
CASES = {
    "http1 body": ("protocol.Http1Parser", http1_body),
    "http1 pipelined heads": ("protocol.Http1Parser", http1_pipelined),
    "http1 chunked": ("protocol.Http1Parser", http1_chunked),
    "http1 one long head": ("protocol.Http1Parser", http1_long_head),
    "json-rpc 1 KiB lines": ("protocol.JsonRpcParser", json_rpc_lines),
    "json-rpc one long line": ("protocol.JsonRpcParser", json_rpc_one_line),
    "parse_llm openai stream": ("protocol.parse_llm_semantics", llm_openai_stream),
    "parse_llm anthropic stream": ("protocol.parse_llm_semantics", llm_anthropic_stream),
    "parse_llm openai plain": ("protocol.parse_llm_semantics", llm_openai_plain),
    "claude stream-json line": ("protocol.parse_claude_stream_line", claude_line),
    "http2 one stream, 16 KiB DATA": ("protocol.Http2Parser", h2_one_stream),
    "http2 many streams": ("protocol.Http2Parser", h2_many_streams),
    "websocket 1 KiB frames": ("protocol.WsParser", ws_frames),
    "websocket one frame": ("protocol.WsParser", ws_one_frame),
    "grpc frames": ("protocol.parse_grpc_frames", grpc_messages),
    "masking (encode_envelope_py mask)": ("codec.encode_envelope_py", mask_envelope),
    "masker: transcript, 1 % PII": ("codec.encode_otlp_traces", lambda n: mask_otlp(transcript_unit())(n)),
    'masker: "a" run': ("codec.encode_otlp_traces", mask_otlp("a")),
    'masker: "1.1.1." run': ("codec.encode_otlp_traces", mask_otlp("1.1.1.")),
    'masker: "1:" run': ("codec.encode_otlp_traces", mask_otlp("1:")),
    "masker: digit run": ("codec.encode_otlp_traces", mask_otlp("1")),
    'masker: "1 " run': ("codec.encode_otlp_traces", mask_otlp("1 ")),
    'masker: "0.4111111111111111," run': ("codec.encode_otlp_traces", mask_otlp("0.4111111111111111,")),
    'masker: "+44 20 7946 " run': ("codec.encode_otlp_traces", mask_otlp("+44 20 7946 ")),
    'masker: "password=" run': ("codec.encode_otlp_traces", mask_otlp("password=")),
    'masker: "api_key=xxxxxxxx " run': ("codec.encode_otlp_traces", mask_otlp("api_key=xxxxxxxx ")),
    'masker: "s://u:p@a.io/" run': ("codec.encode_otlp_traces", mask_otlp("s://u:p@a.io/")),
    'masker: "eyJa.eyJb-" run': ("codec.encode_otlp_traces", mask_otlp("eyJa.eyJb-")),
}


def has(entry):
    if entry == "codec.encode_envelope_py":
        try:
            import envelope_host as h

            native.codec.encode_envelope_py(h.rich_envelope(), pii_mode="mask")
        except (ImportError, ValueError, AttributeError):
            return False
    obj = native
    for part in entry.split("."):
        obj = getattr(obj, part, None)
        if obj is None:
            return False
    return True


def measure(run):
    if isinstance(run, Difference):
        return max(measure(run.run) - measure(run.baseline), 1e-9)
    best = math.inf
    total = 0.0
    runs = 0
    while runs < 3 or (total < 0.2 and runs < 50):
        t0 = time.thread_time()
        run()
        dt = time.thread_time() - t0
        best = min(best, dt)
        total += dt
        runs += 1
    return best


def slope(points):
    xs = [math.log(s) for s, _ in points]
    ys = [math.log(max(t, 1e-9)) for _, t in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max-mib", type=int, default=16)
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    sizes = [KiB << (2 * i) for i in range(8) if (KiB << (2 * i)) <= args.max_mib * MiB]
    header = " | ".join(f"{s // KiB} KiB" if s < MiB else f"{s // MiB} MiB" for s in sizes)
    print(f"| Case | ns/byte at {header} | slope (>= 64 KiB) |")
    print("|---|" + "---|" * len(sizes) + "---|")
    results = {}
    for name, (entry, build) in CASES.items():
        if args.names and not any(n in name for n in args.names):
            continue
        if not has(entry):
            print(f"| {name} |" + " - |" * len(sizes) + f" missing: {entry} |")
            continue
        points = []
        for size in sizes:
            points.append((size, measure(build(size))))
        tail = [p for p in points if p[0] >= 64 * KiB]
        k = slope(tail) if len(tail) >= 2 else float("nan")
        cells = " | ".join(f"{t / s * 1e9:.2f}" for s, t in points)
        print(f"| {name} | {cells} | {k:.2f} |", flush=True)
        results[name] = {"points": points, "slope": k}


if __name__ == "__main__":
    main()
