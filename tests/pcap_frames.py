"""Captures written by hand: Ethernet/IPv4/TCP frames and the pcap and pcapng
files that hold them. One copy, for the synthetic captures of the replay tests
and for the recording relays that turn real traffic into a capture."""
from __future__ import annotations

import socket
import struct

# What libpcap writes by default; the replay never cuts a frame at it.
SNAPLEN = 262144


def ipv4_tcp(src, dst, seq, flags, payload=b"", ack=0) -> bytes:
    """One TCP segment from `src` to `dst` ((address, port) pairs) in an
    Ethernet frame with zero MACs; no options, checksums left zero."""
    tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], seq & 0xFFFFFFFF, ack, 5 << 4, flags, 65535,
                      0, 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0,
                     socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
    return b"\x00" * 12 + b"\x08\x00" + ip + tcp


def write_pcap(frames: list[tuple[float, bytes]]) -> bytes:
    """A classic pcap (microseconds, Ethernet) of (time, frame) pairs in order."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, SNAPLEN, 1)
    for when, frame in frames:
        seconds = int(when)
        out += struct.pack("<IIII", seconds, int((when - seconds) * 1e6), len(frame),
                           len(frame)) + frame
    return out


def write_pcapng(frames: list[tuple[float, bytes]], key_log: bytes | None = None) -> bytes:
    """A pcapng of (time, frame) pairs in order. With `key_log`, a Decryption
    Secrets Block before the packets, as `editcap --inject-secrets tls,FILE`
    writes it."""
    def block(kind: int, body: bytes) -> bytes:
        body += b"\x00" * (-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)

    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", 1, 0, SNAPLEN))
    if key_log is not None:
        out += block(10, struct.pack("<II", 0x544C534B, len(key_log)) + key_log)
    for when, frame in frames:
        ticks = int(when * 1e6)
        out += block(6, struct.pack("<IIIII", 0, ticks >> 32, ticks & 0xFFFFFFFF, len(frame),
                                    len(frame)) + frame)
    return out
