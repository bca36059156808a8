#!/usr/bin/env python3
"""Peak memory and time of each known attack, at full size.

Each attack runs in a fresh interpreter: its input is built first, the peak
RSS is reset (Linux /proc/self/clear_refs), then the attack runs alone, and
the script reports how far the peak RSS rose above the resident size before
the attack, and how long the attack took. Attacks whose entry point is not in the module
yet are listed as missing.

    PYTHONPATH=build/dev/python python3 bench/attacks.py [NAME...]

tests/test_attacks.py checks the outcome of the same attacks at smaller sizes.
"""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

MiB = 1 << 20
TESTS = str(pathlib.Path(__file__).resolve().parent.parent / "tests")

COMMON = textwrap.dedent(
    """
    import struct, zlib
    MiB = 1 << 20

    def bomb(decoded_size, wbits):
        # Deflate output after a full flush does not depend on earlier input,
        # so one flushed block of 1 MiB of zeros repeats verbatim; only the
        # trailer (CRC-32 or Adler-32 and the size) has to be computed.
        c = zlib.compressobj(9, zlib.DEFLATED, wbits)
        chunk = bytes(MiB)
        head = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
        unit = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
        end = c.flush(zlib.Z_FINISH)
        n = decoded_size // MiB
        if wbits == 31:
            crc = 0
            for _ in range(n):
                crc = zlib.crc32(chunk, crc)
            return head + unit * (n - 1) + end[:-8] + struct.pack("<II", crc, decoded_size & 0xFFFFFFFF)
        adler = 1
        for _ in range(n):
            adler = zlib.adler32(chunk, adler)
        return head + unit * (n - 1) + end[:-4] + struct.pack(">I", adler)

    def feed_all(parser, data, piece=64 * 1024):
        out = []
        for i in range(0, len(data), piece):
            out += parser.feed(data[i:i + piece])
        return out

    OPENAI = ("api.openai.com", "/v1/chat/completions")

    from wire import PREFACE, h2_feed, h2_frame, hpack_length
    """
)

# name: (entry point that must exist, setup code, attack code, what it shows)
ATTACKS = {
    "gzip bomb 1 GiB -> parse_llm_semantics": (
        "protocol.parse_llm_semantics",
        "body = bomb(1024 * MiB, 31)",
        "r = native.protocol.parse_llm_semantics(*OPENAI, b'{}', body); assert r.decoded_response == body",
        "refused at max_decoded_bytes (8 MiB); raw bytes kept",
    ),
    "zlib bomb 1 GiB -> parse_llm_semantics": (
        "protocol.parse_llm_semantics",
        "body = bomb(1024 * MiB, 15)",
        "r = native.protocol.parse_llm_semantics(*OPENAI, b'{}', body); assert r.decoded_response == body",
        "refused at max_decoded_bytes (8 MiB); raw bytes kept",
    ),
    "JSON 100000 '[' -> parse_llm_semantics": (
        "protocol.parse_llm_semantics",
        "doc = b'[' * 100000",
        "r = native.protocol.parse_llm_semantics(*OPENAI, doc, doc); assert r.input_messages is None",
        "rejected past depth 128",
    ),
    "JSON 100000 '[' -> JsonRpcParser line": (
        "protocol.JsonRpcParser",
        "doc = b'[' * 100000 + b'\\n'",
        "assert native.protocol.JsonRpcParser().feed(doc) == []",
        "line skipped",
    ),
    "endless JSON-RPC line 64 MiB": (
        "protocol.JsonRpcParser",
        "data = b'x' * (64 * MiB); p = native.protocol.JsonRpcParser()",
        "feed_all(p, data, MiB); assert p.disabled_reason() == 'stream_buffer_exceeded'",
        "latched at max_stream_buffer_bytes (16 MiB)",
    ),
    "endless SSE line 64 MiB -> parse_llm_semantics": (
        "protocol.parse_llm_semantics",
        "body = b'data: ' + b'x' * (64 * MiB)",
        "native.protocol.parse_llm_semantics(*OPENAI, b'{}', body)",
        "one event; cost linear in the body the host holds",
    ),
    "HTTP/1 endless head 64 MiB": (
        "protocol.Http1Parser",
        "data = b'GET / HTTP/1.1\\r\\na: ' + b'b' * (64 * MiB); p = native.protocol.Http1Parser(True)",
        "feed_all(p, data, MiB); assert p.disabled_reason() == 'stream_buffer_exceeded'",
        "latched at max_stream_buffer_bytes (16 MiB)",
    ),
    "HTTP/1 10^5 header lines": (
        "protocol.Http1Parser",
        "data = b'GET / HTTP/1.1\\r\\n' + b'a: b\\r\\n' * 100000 + b'\\r\\n'; p = native.protocol.Http1Parser(True)",
        "feed_all(p, data); assert p.disabled_reason() == 'headers_exceeded'",
        "latched at max_headers (96)",
    ),
    "HTTP/1 10^6 one-byte chunks": (
        "protocol.Http1Parser",
        "data = b'POST / HTTP/1.1\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n' + b'1\\r\\nx\\r\\n' * 1000000 + b'0\\r\\n\\r\\n'",
        "assert len(feed_all(native.protocol.Http1Parser(True), data)) == 1",
        "body assembled, linear",
    ),
    "HTTP/2 CONTINUATION flood 64 MiB": (
        "protocol.Http2Parser",
        "data = PREFACE + h2_frame(1, 0, 1, b'\\x82\\x84\\x86') + h2_frame(9, 0, 1, b'\\x82' * 16384) * 4096; "
        "p = native.protocol.Http2Parser()",
        "h2_feed(p, True, data)",
        "disabled once pending blocks pass max_stream_buffer_bytes (16 MiB)",
    ),
    "HTTP/2 HPACK bomb (16 KiB block -> 64 MB)": (
        "protocol.Http2Parser",
        "block = b'\\x82\\x84\\x86\\x40\\x01x' + hpack_length(4000) + b'v' * 4000 + b'\\xbe' * 16000; "
        "data = PREFACE + h2_frame(1, 0x5, 1, block); p = native.protocol.Http2Parser()",
        "h2_feed(p, True, data)",
        "block refused once its decoded list passes max_stream_buffer_bytes; disabled",
    ),
    "HTTP/2 10^5 HEADERS + RST_STREAM": (
        "protocol.Http2Parser",
        "data = PREFACE + b''.join(h2_frame(1, 0x4, 2 * i + 1, b'\\x82\\x84\\x86') + "
        "h2_frame(3, 0, 2 * i + 1, b'\\x00\\x00\\x00\\x08') for i in range(100000)); p = native.protocol.Http2Parser()",
        "h2_feed(p, True, data)",
        "each stream dropped at its reset",
    ),
    "HTTP/2 DATA on 10^5 stream ids": (
        "protocol.Http2Parser",
        "data = PREFACE + b''.join(h2_frame(0, 0, 2 * i + 1, b'x') for i in range(100000)); "
        "p = native.protocol.Http2Parser()",
        "h2_feed(p, True, data)",
        "tracked streams stay at max_streams + 1 (1025)",
    ),
    "PII masking of 16 MiB of credential, URL and phone look-alikes -> encode_otlp_traces": (
        "codec.encode_otlp_traces",
        "import envelope_host as h; "
        "text = ('password=xxxxxxxx s://u:p@a.io/ api_key=${ +44 20 7946 eyJa.eyJb- 0.4111111111111111,' "
        "* (16 * MiB // 80)); "
        "env = h.HostEnvelope(spans=[h.HostSpan(name='t', input_data=text.encode(), output_data=b'')]); "
        "limits = native.Limits(max_otlp_attribute_bytes=1 << 26)",
        "native.codec.encode_otlp_traces(env, pii_mode='mask', limits=limits)",
        "masked in one pass per row; time linear in the text",
    ),
    "zstd frame declaring a 2 GiB window -> decode_envelope_py": (
        "codec.decode_envelope_py",
        "data = b'\\x28\\xb5\\x2f\\xfd\\x00' + bytes([21 << 3]) + (1 | 2 << 3).to_bytes(3, 'little') + b'\\x0a\\x00'",
        "try:\n    native.codec.decode_envelope_py(data)\nexcept ValueError as e:\n    assert 'zstd' in str(e)",
        "refused by libzstd's window limit (2^27) before allocating",
    ),
    "zstd bomb 256 MiB -> decode_envelope_py": (
        "codec.decode_envelope_py",
        "import zstandard; c = zstandard.ZstdCompressor().compressobj(); "
        "data = b''.join([c.compress(bytes(MiB)) for _ in range(256)] + [c.flush()])",
        "try:\n    native.codec.decode_envelope_py(data)\nexcept ValueError as e:\n    assert 'protobuf' in str(e)",
        "inflated whole (no cap on decoding), then refused by the protobuf step",
    ),
}

RUNNER = textwrap.dedent(
    """
    import json, sys, time
    import nimbet_sdk._nimbet_native as native

    def status_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    ns = {"native": native}
    exec(sys.argv[1], ns)
    exec(sys.argv[2], ns)
    # Reset the peak RSS (VmHWM) so building the input does not count.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    start = time.perf_counter()
    exec(sys.argv[3], ns)
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM")
    print(json.dumps({"peak_mib": (peak - before) / 1024, "seconds": seconds}))
    """
)


def has(entry):
    import nimbet_sdk._nimbet_native as native

    obj = native
    for part in entry.split("."):
        obj = getattr(obj, part, None)
        if obj is None:
            return False
    return True


def main(names):
    print(f"| Attack | Peak RSS growth (MiB) | Time (s) | Outcome |")
    print("|---|---|---|---|")
    for name, (entry, setup, attack, outcome) in ATTACKS.items():
        if names and not any(n in name for n in names):
            continue
        if not has(entry):
            print(f"| {name} | - | - | missing: {entry} |")
            continue
        # tests/wire.py holds the hand-written HTTP/2 bytes the attacks share with the tests.
        path = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), TESTS) if p)
        run = subprocess.run([sys.executable, "-c", RUNNER, COMMON, setup, attack],
                             capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=path))
        if run.returncode != 0:
            print(f"| {name} | - | - | FAILED: {run.stderr.strip().splitlines()[-1:]} |")
            continue
        r = json.loads(run.stdout)
        print(f"| {name} | {r['peak_mib']:.1f} | {r['seconds']:.3f} | {outcome} |")


if __name__ == "__main__":
    main(sys.argv[1:])
