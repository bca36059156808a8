"""Reading pcap and pcapng files and reassembling the TCP connections in them.

Only what the inspector's replay needs: Ethernet, Linux cooked (v1 and v2),
raw IP and BSD loopback link types; IPv4 and IPv6 (no fragments); TCP with
in-order delivery per direction. Retransmitted bytes are delivered once, a
hole that is never filled is skipped at the end of the capture (and counted),
and a connection whose SYN was not captured starts at its first segment.
"""
from __future__ import annotations

import struct
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import BinaryIO

Endpoint = tuple[str, int]

_LINKTYPE_NULL = 0
_LINKTYPE_ETHERNET = 1
_LINKTYPE_RAW = 101
_LINKTYPE_LOOP = 108
_LINKTYPE_LINUX_SLL = 113
_LINKTYPE_IPV4 = 228
_LINKTYPE_IPV6 = 229
_LINKTYPE_LINUX_SLL2 = 276
# pcapng Decryption Secrets Block type of an NSS key log ("TLSK").
_SECRETS_TLS_KEY_LOG = 0x544C534B

# Out-of-order bytes held per direction while waiting for a hole to fill; a
# capture that drops a segment must not make the reader hold the rest of it.
MAX_PENDING_BYTES = 64 << 20


class CaptureError(Exception):
    pass


def read_packets(stream: BinaryIO, secrets: Callable[[bytes], None] | None = None
                 ) -> Iterator[tuple[float, int, bytes]]:
    """Yields (timestamp seconds, link type, frame bytes) from pcap or pcapng.
    The TLS key log text of each pcapng Decryption Secrets Block goes to
    `secrets` when it is given."""
    magic = stream.read(4)
    if len(magic) < 4:
        raise CaptureError("empty file")
    if magic == b"\x0a\x0d\x0d\x0a":
        yield from _read_pcapng(stream, magic, secrets)
        return
    for order, scale in (("<", 1e-6), (">", 1e-6)):
        (value,) = struct.unpack(order + "I", magic)
        if value in (0xA1B2C3D4, 0xA1B23C4D):
            scale = 1e-6 if value == 0xA1B2C3D4 else 1e-9
            yield from _read_pcap(stream, order, scale)
            return
    raise CaptureError("not a pcap or pcapng file")


def _read_pcap(stream: BinaryIO, order: str, scale: float) -> Iterator[tuple[float, int, bytes]]:
    header = stream.read(20)
    if len(header) < 20:
        raise CaptureError("truncated pcap header")
    linktype = struct.unpack(order + "I", header[16:20])[0] & 0x0FFFFFFF
    while True:
        record = stream.read(16)
        if len(record) < 16:
            return
        seconds, fraction, captured, _ = struct.unpack(order + "IIII", record)
        data = stream.read(captured)
        if len(data) < captured:
            return
        yield seconds + fraction * scale, linktype, data


def _read_pcapng(stream: BinaryIO, magic: bytes, secrets: Callable[[bytes], None] | None
                 ) -> Iterator[tuple[float, int, bytes]]:
    order = "<"
    interfaces: list[tuple[int, float]] = []  # (link type, seconds per tick)
    first = True
    while True:
        head = magic if first else stream.read(4)
        first = False
        rest = stream.read(4)
        if len(head) < 4 or len(rest) < 4:
            return
        if head == b"\x0a\x0d\x0d\x0a":
            bom = stream.read(4)
            order = "<" if bom == b"\x4d\x3c\x2b\x1a" else ">"
            length = struct.unpack(order + "I", rest)[0]
            body = bom + stream.read(length - 12)
            interfaces = []
        else:
            length = struct.unpack(order + "I", rest)[0]
            body = stream.read(length - 8)
        if length < 12 or len(body) < length - 8:
            return
        (block_type,) = struct.unpack(order + "I", head)
        body = body[:-4]  # trailing block length
        if block_type == 1:  # interface description
            linktype = struct.unpack(order + "H", body[0:2])[0]
            interfaces.append((linktype, _pcapng_resolution(body[8:], order)))
        elif block_type == 6 and len(body) >= 20:  # enhanced packet
            iface, high, low, captured = struct.unpack(order + "IIII", body[:16])
            if iface < len(interfaces):
                linktype, tick = interfaces[iface]
                yield ((high << 32) | low) * tick, linktype, body[20:20 + captured]
        elif block_type == 3 and interfaces:  # simple packet
            yield 0.0, interfaces[0][0], body[4:]
        elif block_type == 10 and secrets is not None and len(body) >= 8:  # decryption secrets
            kind, size = struct.unpack(order + "II", body[:8])
            if kind == _SECRETS_TLS_KEY_LOG:
                secrets(body[8:8 + size])


def _pcapng_resolution(options: bytes, order: str) -> float:
    offset = 0
    while offset + 4 <= len(options):
        code, length = struct.unpack(order + "HH", options[offset:offset + 4])
        if code == 0:
            break
        if code == 9 and length >= 1:  # if_tsresol
            value = options[offset + 4]
            return 2.0 ** -(value & 0x7F) if value & 0x80 else 10.0 ** -value
        offset += 4 + (length + 3) // 4 * 4
    return 1e-6


def _ip_payload(linktype: int, frame: bytes) -> bytes | None:
    if linktype == _LINKTYPE_ETHERNET:
        offset, ethertype = 14, frame[12:14]
        while ethertype in (b"\x81\x00", b"\x88\xa8") and len(frame) >= offset + 4:  # VLAN tags
            ethertype = frame[offset + 2:offset + 4]
            offset += 4
        return frame[offset:] if ethertype in (b"\x08\x00", b"\x86\xdd") else None
    if linktype == _LINKTYPE_LINUX_SLL:
        return frame[16:] if frame[14:16] in (b"\x08\x00", b"\x86\xdd") else None
    if linktype == _LINKTYPE_LINUX_SLL2:
        return frame[20:] if frame[0:2] in (b"\x08\x00", b"\x86\xdd") else None
    if linktype in (_LINKTYPE_NULL, _LINKTYPE_LOOP):
        return frame[4:]
    if linktype in (_LINKTYPE_RAW, _LINKTYPE_IPV4, _LINKTYPE_IPV6):
        return frame
    return None


@dataclass
class Segment:
    time: float
    source: Endpoint
    destination: Endpoint
    seq: int
    flags: int
    payload: bytes

    @property
    def syn(self) -> bool:
        return bool(self.flags & 0x02)

    @property
    def ack(self) -> bool:
        return bool(self.flags & 0x10)

    @property
    def fin(self) -> bool:
        return bool(self.flags & 0x01)

    @property
    def rst(self) -> bool:
        return bool(self.flags & 0x04)


def tcp_segments(packets: Iterator[tuple[float, int, bytes]]) -> Iterator[Segment]:
    """TCP segments of the IPv4 and IPv6 packets; everything else is skipped."""
    import ipaddress

    for time, linktype, frame in packets:
        ip = _ip_payload(linktype, frame)
        if not ip:
            continue
        version = ip[0] >> 4
        if version == 4 and len(ip) >= 20:
            header_len = (ip[0] & 0x0F) * 4
            total = struct.unpack("!H", ip[2:4])[0]
            fragment = struct.unpack("!H", ip[6:8])[0]
            if ip[9] != 6 or fragment & 0x3FFF:
                continue
            source = str(ipaddress.IPv4Address(ip[12:16]))
            destination = str(ipaddress.IPv4Address(ip[16:20]))
            tcp = ip[header_len:total] if total >= header_len else ip[header_len:]
        elif version == 6 and len(ip) >= 40:
            if ip[6] != 6:  # extension headers are not followed
                continue
            length = struct.unpack("!H", ip[4:6])[0]
            source = str(ipaddress.IPv6Address(ip[8:24]))
            destination = str(ipaddress.IPv6Address(ip[24:40]))
            tcp = ip[40:40 + length]
        else:
            continue
        if len(tcp) < 20:
            continue
        sport, dport, seq = struct.unpack("!HHI", tcp[:8])
        offset = (tcp[12] >> 4) * 4
        yield Segment(time, (source, sport), (destination, dport), seq, tcp[13], tcp[offset:])


@dataclass
class _Direction:
    next_seq: int | None = None
    pending: dict[int, bytes] = field(default_factory=dict)
    pending_bytes: int = 0
    delivered: int = 0
    gaps: int = 0
    finished: bool = False
    # Where the stream ends: the sequence number just past the FIN's payload.
    end_seq: int | None = None


@dataclass
class Connection:
    """One TCP connection: `client` opened it (sent the SYN), or sent first."""

    index: int
    client: Endpoint
    server: Endpoint
    start: float
    directions: dict[bool, _Direction] = field(
        default_factory=lambda: {True: _Direction(), False: _Direction()})
    closed: bool = False

    @property
    def gaps(self) -> int:
        return self.directions[True].gaps + self.directions[False].gaps

    def bytes(self, from_client: bool) -> int:
        return self.directions[from_client].delivered


Sink = Callable[[Connection, bool, bytes], None]


class Reassembler:
    """Feeds segments; calls `sink(connection, from_client, data)` with each
    direction's bytes in stream order as soon as they are contiguous, and
    `on_close(connection)` once both directions have ended (FIN with every
    byte before it delivered, or RST) so the connection's last message is
    done when it ended, not when the capture does."""

    def __init__(self, sink: Sink, on_open: Callable[[Connection], None],
                 on_close: Callable[[Connection], None] | None = None) -> None:
        self._sink = sink
        self._on_open = on_open
        self._on_close = on_close
        self._live: dict[tuple[Endpoint, Endpoint], Connection] = {}
        self.connections: list[Connection] = []

    def add(self, segment: Segment) -> None:
        key = (segment.source, segment.destination)
        connection = self._live.get(key) or self._live.get((key[1], key[0]))
        if connection is not None and segment.syn and not segment.ack and \
                connection.client == segment.source and (
                    connection.directions[True].delivered or connection.closed):
            connection = None  # the port pair is reused by a new connection
        if connection is None:
            # A SYN-ACK seen first (the SYN was missed) still names the client.
            if segment.syn and segment.ack:
                client, server = segment.destination, segment.source
            else:
                client, server = segment.source, segment.destination
            connection = Connection(len(self.connections), client, server, segment.time)
            self.connections.append(connection)
            self._live[(client, server)] = connection
            self._on_open(connection)
        if connection.closed:
            return  # a retransmission after both sides ended
        from_client = segment.source == connection.client
        direction = connection.directions[from_client]
        if segment.syn:
            direction.next_seq = (segment.seq + 1) & 0xFFFFFFFF
            return
        if direction.next_seq is None:
            direction.next_seq = segment.seq
        if segment.payload:
            self._accept(connection, from_client, direction, segment.seq, segment.payload)
        if segment.rst:
            for d in connection.directions.values():
                d.finished = True
        elif segment.fin:
            direction.finished = True
            direction.end_seq = (segment.seq + len(segment.payload)) & 0xFFFFFFFF
        if self._on_close is not None and all(
                d.finished and not d.pending and d.end_seq in (None, d.next_seq)
                for d in connection.directions.values()):
            connection.closed = True
            self._on_close(connection)

    def _accept(self, connection: Connection, from_client: bool, direction: _Direction,
                seq: int, payload: bytes) -> None:
        assert direction.next_seq is not None
        # Offsets relative to the next expected byte, modulo 2^32: negative means
        # (partly) already delivered.
        relative = (seq - direction.next_seq) & 0xFFFFFFFF
        if relative >= 0x80000000:
            relative -= 0x100000000
        if relative < 0:
            payload = payload[-relative:]
            relative = 0
            if not payload:
                return
        if relative > 0:
            if direction.pending_bytes + len(payload) <= MAX_PENDING_BYTES:
                held = direction.pending.get(seq, b"")
                if len(held) < len(payload):
                    direction.pending_bytes += len(payload) - len(held)
                    direction.pending[seq] = payload
            return
        self._deliver(connection, from_client, direction, payload)
        self._drain(connection, from_client, direction, skip_holes=False)

    def _deliver(self, connection: Connection, from_client: bool, direction: _Direction,
                 data: bytes) -> None:
        assert direction.next_seq is not None
        direction.next_seq = (direction.next_seq + len(data)) & 0xFFFFFFFF
        direction.delivered += len(data)
        self._sink(connection, from_client, data)

    def _drain(self, connection: Connection, from_client: bool, direction: _Direction,
               skip_holes: bool) -> None:
        while direction.pending:
            assert direction.next_seq is not None
            base = direction.next_seq
            best = min(direction.pending, key=lambda s: (s - base) & 0xFFFFFFFF)
            relative = (best - base) & 0xFFFFFFFF
            if relative >= 0x80000000:  # entirely in the past
                data = direction.pending.pop(best)
                direction.pending_bytes -= len(data)
                overlap = 0x100000000 - relative
                if overlap < len(data):
                    self._deliver(connection, from_client, direction, data[overlap:])
                continue
            if relative > 0:
                if not skip_holes:
                    return
                direction.gaps += 1
                direction.next_seq = best
            data = direction.pending.pop(best)
            direction.pending_bytes -= len(data)
            self._deliver(connection, from_client, direction, data)

    def finish(self) -> None:
        """End of capture: deliver what is held beyond holes that never filled."""
        for connection in self.connections:
            for from_client in (True, False):
                self._drain(connection, from_client, connection.directions[from_client],
                            skip_holes=True)
