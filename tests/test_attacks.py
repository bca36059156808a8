"""Known attacks on parsers and decoders: each must end in the bounded, degraded
outcome (a cap, a latch, a refusal), never in a crash, a hang or unbounded
memory. bench/attacks.py runs the same attacks at full size and reports the
peak memory and time of each."""
import os
import resource
import subprocess
import sys
import textwrap
import zlib

import pytest
import zstandard

from wire import PREFACE, h2_feed, h2_frame, hpack_length

MiB = 1 << 20
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def bomb(decoded_size, wbits):
    """A gzip (wbits 31) or zlib (wbits 15) stream of `decoded_size` zero bytes."""
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    chunk = bytes(MiB)
    parts = [c.compress(chunk) for _ in range(decoded_size // MiB)]
    parts.append(c.flush())
    return b"".join(parts)


def peak_rss_growth_mib(code):
    """Runs `code` in a fresh interpreter after importing the module; returns how
    far the peak RSS rose above its level after the import, in MiB."""
    script = textwrap.dedent(
        """
        import resource, sys
        import nimbet_sdk._nimbet_native as native
        ns = {"native": native}
        exec(sys.argv[1], ns)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        exec(sys.argv[2], ns)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
        """
    )
    setup, attack = code
    out = subprocess.run([sys.executable, "-c", script, setup, attack], check=True,
                         capture_output=True, text=True, env=os.environ.copy())
    return float(out.stdout.strip())


OPENAI = ("api.openai.com", "/v1/chat/completions")


@pytest.mark.parametrize("wbits", [31, 15], ids=["gzip", "zlib"])
def test_compression_bomb_is_refused_at_the_decoded_cap(native, wbits):
    body = bomb(16 * MiB, wbits)
    limits = native.Limits(max_decoded_bytes=MiB)
    r = native.protocol.parse_llm_semantics(*OPENAI, b'{"model":"m"}', body, limits)
    # Over the cap the raw bytes stand in for the body: the request side is
    # still read, the response side is not.
    assert (r.provider, r.request_model, r.response_model) == ("openai", "m", None)
    assert r.decoded_response == body
    # The same bomb with a cap above its size decodes.
    r = native.protocol.parse_llm_semantics(*OPENAI, b"{}", bomb(2 * MiB, wbits), native.Limits(max_decoded_bytes=2 * MiB))
    assert r.decoded_response == bytes(2 * MiB)


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's shadow memory and quarantine swamp the RSS figure")
def test_compression_bomb_memory_stays_near_the_cap():
    setup = "import zlib; c = zlib.compressobj(9, zlib.DEFLATED, 31); " \
            "body = b''.join([c.compress(bytes(1 << 20)) for _ in range(128)] + [c.flush()])"
    attack = "native.protocol.parse_llm_semantics('api.openai.com', '/v1/chat/completions', b'{}', body)"
    # 128 MiB of output behind an 8 MiB cap: the decoder may hold the cap and
    # a little more, never the bomb.
    assert peak_rss_growth_mib((setup, attack)) < 48


NESTED = [b"[" * 100000, b'{"a":' * 100000, b"[" * 100000 + b"]" * 100000]


@pytest.mark.parametrize("doc", NESTED, ids=["open-arrays", "open-objects", "balanced-arrays"])
def test_deeply_nested_json_is_not_json(native, doc):
    r = native.protocol.parse_llm_semantics(*OPENAI, doc, doc)
    assert (r.request_model, r.input_messages, r.output_messages) == (None, None, None)
    parser = native.protocol.JsonRpcParser()
    assert parser.feed(doc + b"\n" + b'{"jsonrpc":"2.0","method":"m"}\n')[0].method == "m"
    assert native.protocol.parse_claude_stream_line(doc, False) is None


def test_endless_json_rpc_line_latches_at_the_buffer_bound(native):
    parser = native.protocol.JsonRpcParser(native.Limits(max_stream_buffer_bytes=4 * MiB))
    piece = b"x" * (MiB // 2)
    fed = 0
    while parser.disabled_reason() is None:
        assert parser.feed(piece) == []
        fed += len(piece)
        assert fed <= 4 * MiB + len(piece)
    assert parser.disabled_reason() == "stream_buffer_exceeded"
    assert parser.buffered_len() == 0
    assert parser.feed(b'\n{"jsonrpc":"2.0","method":"m"}\n') == []


def test_endless_event_stream_line_is_one_event(native):
    body = b"data: " + b"x" * (8 * MiB)  # no line end, ever
    r = native.protocol.parse_llm_semantics(*OPENAI, b"{}", body)
    assert r.reassembled_from_stream


def test_http1_floods_latch(native):
    limits = native.Limits(max_stream_buffer_bytes=MiB)
    cases = [
        # 10^5 header lines: the slot bound refuses them, whatever the buffer.
        (b"GET / HTTP/1.1\r\n" + b"a: b\r\n" * 100000 + b"\r\n", "headers_exceeded"),
        # A head that never ends.
        (b"GET / HTTP/1.1\r\n" + b"a: " + b"b" * (2 * MiB), "stream_buffer_exceeded"),
        # A chunk-size line that never ends.
        (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + b"0" * (2 * MiB), "stream_buffer_exceeded"),
    ]
    for data, reason in cases:
        parser = native.protocol.Http1Parser(True, limits)
        for i in range(0, len(data), 64 * 1024):
            parser.feed(data[i:i + 64 * 1024])
        assert parser.disabled_reason() == reason


def test_http1_hundred_thousand_one_byte_chunks(native):
    data = b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + b"1\r\nx\r\n" * 100000 + b"0\r\n\r\n"
    (msg,) = native.protocol.Http1Parser(True).feed(data)
    assert msg.body == b"x" * 100000


def huge_window_frame(payload=b"\x0a\x00"):
    """A zstd frame whose header declares a 2 GiB window (RFC 8878: no content
    size, window descriptor exponent 21 -> 2^31) around one raw block."""
    block_header = (1 | len(payload) << 3).to_bytes(3, "little")  # last block, raw
    return b"\x28\xb5\x2f\xfd" + b"\x00" + bytes([21 << 3]) + block_header + payload


def test_zstd_frame_declaring_a_huge_window_is_refused(native):
    # libzstd refuses windows above 2^27 bytes by default, before allocating.
    with pytest.raises(ValueError, match="^zstd decompress failed: "):
        native.codec.decode_envelope_py(huge_window_frame())


def test_zstd_bomb_decodes_without_a_cap(native):
    # 32 MiB of zero bytes in a frame of a few KiB: decoding has no size cap
    # (the envelope is the SDK's own output), so all of it is inflated before
    # the protobuf step refuses the zero tag.
    c = zstandard.ZstdCompressor().compressobj()
    data = b"".join([c.compress(bytes(MiB)) for _ in range(32)] + [c.flush()])
    assert len(data) < 64 * 1024
    with pytest.raises(ValueError, match="^protobuf decode failed: "):
        native.codec.decode_envelope_py(data)


# --- HTTP/2 -------------------------------------------------------------------------

# Indexed fields of the static table (RFC 7541 appendix A): :method GET,
# :path /, :scheme http; and :status 200.
REQUEST_BLOCK = b"\x82\x84\x86"
RESPONSE_BLOCK = b"\x88"


def h2_exchange(stream_id):
    """A complete GET and its 200 response with a 2-byte body on `stream_id`."""
    request = h2_frame(1, 0x5, stream_id, REQUEST_BLOCK)  # END_STREAM | END_HEADERS
    response = h2_frame(1, 0x4, stream_id, RESPONSE_BLOCK) + h2_frame(0, 0x1, stream_id, b"ok")
    return request, response


def h2_still_follows(parser, stream_id):
    request, response = h2_exchange(stream_id)
    parser.feed(True, request)
    _, done = parser.feed(False, response)
    return [(t.stream_id, t.status, t.response_body) for t in done] == [(stream_id, 200, b"ok")]


@pytest.fixture
def h2(native):
    return native.protocol.Http2Parser


def test_h2_continuation_flood_disables_the_connection(native, h2):
    parser = h2(native.Limits(max_stream_buffer_bytes=MiB))
    flood = h2_frame(1, 0, 1, REQUEST_BLOCK) + h2_frame(9, 0, 1, b"\x82" * 1024) * 4096  # 4 MiB, never ended
    h2_feed(parser, True, PREFACE + flood)
    assert not h2_still_follows(parser, 3)


def test_h2_hpack_bomb_disables_the_connection(native, h2):
    # One 4000-byte header added to the dynamic table (index 62), then
    # referenced 8000 times: 8 KiB of block decoding to about 32 MB.
    value = b"v" * 4000
    insert = b"\x40\x01x" + hpack_length(len(value)) + value  # literal, incremental indexing
    block = REQUEST_BLOCK + insert + b"\xbe" * 8000
    parser = h2(native.Limits(max_stream_buffer_bytes=4 * MiB))
    parser.feed(True, PREFACE)
    h2_feed(parser, True, h2_frame(1, 0x5, 1, block))
    assert not h2_still_follows(parser, 3)


def test_h2_hundred_thousand_rst_stream_frames(native, h2):
    parser = h2()
    opened = b"".join(h2_frame(1, 0x4, 2 * i + 1, REQUEST_BLOCK) + h2_frame(3, 0, 2 * i + 1, b"\x00\x00\x00\x08")
                      for i in range(100000))
    h2_feed(parser, True, PREFACE + opened)
    assert h2_still_follows(parser, 2 * 100000 + 1)


def test_h2_data_on_hundred_thousand_stream_identifiers(native, h2):
    parser = h2()
    flood = b"".join(h2_frame(0, 0, 2 * i + 1, b"x") for i in range(100000))
    h2_feed(parser, True, PREFACE + flood)
    assert h2_still_follows(parser, 2 * 100000 + 1)
