"""HTTP/2 bytes written by hand, for the inputs no peer library will send
(floods, bombs, frames on streams a client never opened). One copy, imported
by the tests, by bench/ and by fuzz/seeds.py (both put tests/ on sys.path)."""

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream_id, payload=b""):
    """One frame: 24-bit payload length, type, flags, 31-bit stream id, payload."""
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


def h2_feed(parser, from_client, data, piece=64 * 1024):
    """Feeds one direction of an `Http2Parser` in socket-read-sized pieces."""
    for i in range(0, len(data), piece):
        parser.feed(from_client, data[i:i + piece])


def hpack_length(n):
    """A string length with a 7-bit prefix, no Huffman (RFC 7541 5.1)."""
    if n < 127:
        return bytes([n])
    out = bytearray([127])
    n -= 127
    while n >= 128:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)
