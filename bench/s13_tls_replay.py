"""Scenario 13, replay of encrypted traffic: a 100 MB capture of TLS 1.3 LLM
traffic (200 connections of 10 streamed chat calls each: an 8 KB request and
150 SSE events, every event its own record and segment) replayed with its key
log, against replaying the same traffic captured in the clear (the same
writes, the same segments, no TLS).

Both captures come from one run of Python's `ssl` over memory BIOs, client and
server writing the NSS key log. The row is the TLS replay's time over the
clear replay's (target <= 1.3); the note gives MB/s of each, counted over its
own capture's bytes. Each sample replays a whole capture (about ten seconds),
so the row takes the median of 3 to 5 samples per side, alternating.
"""
from __future__ import annotations

import io
import json
import pathlib
import ssl
import statistics
import struct
import sys
import tempfile

import harness

SCENARIO = "13 tls replay"
HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
_MSS = 1448
_captures: dict[bool, tuple[bytes, bytes, bytes, int]] = {}


def _tls_relay():
    sys.path.insert(0, str(ROOT / "tests"))
    try:
        import tls_relay
    finally:
        sys.path.remove(str(ROOT / "tests"))
    return tls_relay


def _frame(src: tuple[str, int], dst: tuple[str, int], seq: int, payload: bytes) -> bytes:
    tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], seq & 0xFFFFFFFF, 0, 5 << 4, 0x18, 65535,
                      0, 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0,
                     bytes(map(int, src[0].split("."))), bytes(map(int, dst[0].split("."))))
    return b"\x00" * 12 + b"\x08\x00" + ip + tcp


class _Writer:
    """Both captures at once: each write becomes segments of at most one MSS."""

    def __init__(self) -> None:
        self.out = {True: [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1)],
                    False: [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1)]}
        self.tick = 0

    def write(self, tls: bool, src, dst, seq: int, data: bytes) -> int:
        for i in range(0, len(data), _MSS):
            piece = data[i:i + _MSS]
            frame = _frame(src, dst, seq, piece)
            self.tick += 1
            self.out[tls].append(struct.pack("<IIII", 1700000000 + self.tick // 1000000,
                                             self.tick % 1000000, len(frame), len(frame)))
            self.out[tls].append(frame)
            seq += len(piece)
        return seq


def _build(smoke: bool) -> tuple[bytes, bytes, bytes, int]:
    """(TLS capture, clear capture, key log, calls)."""
    if smoke in _captures:
        return _captures[smoke]
    relay = _tls_relay()
    connections, calls = (2, 2) if smoke else (200, 10)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="nimbet-tls-bench-"))
    certs = relay.make_certificates(folder)
    key_log = folder / "keys.log"
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(*certs["ecdsa"])
    client_ctx = relay.client_context(key_log, ["http/1.1"])
    history = [{"role": "user" if i % 2 == 0 else "assistant", "content": "word " * 60}
               for i in range(24)]
    request_body = json.dumps({"model": "gpt-4o-mini", "stream": True,
                               "messages": history}).encode()
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n"
               b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % len(request_body) + request_body)
    event = relay.sse_events()[0]
    events = [event] * 148 + relay.sse_events()[-2:]
    answer = [b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n"]
    answer += [b"%x\r\n%s\r\n" % (len(e), e) for e in events] + [b"0\r\n\r\n"]
    writer = _Writer()
    for n in range(connections):
        client, server = ("10.0.0.1", 20000 + n), ("10.0.0.2", 443)
        seq = {True: {True: 1, False: 1}, False: {True: 1, False: 1}}  # [tls][from client]
        c_in, c_out, s_in, s_out = (ssl.MemoryBIO() for _ in range(4))
        tls_client = client_ctx.wrap_bio(c_in, c_out, server_hostname="api.openai.com")
        tls_server = server_ctx.wrap_bio(s_in, s_out, server_side=True)

        def move(from_client: bool) -> None:
            data = (c_out if from_client else s_out).read()
            if data:
                src, dst = (client, server) if from_client else (server, client)
                seq[True][from_client] = writer.write(True, src, dst, seq[True][from_client], data)
                (s_in if from_client else c_in).write(data)

        done = {True: False, False: False}
        while not all(done.values()):
            for from_client, end in ((True, tls_client), (False, tls_server)):
                if not done[from_client]:
                    try:
                        end.do_handshake()
                        done[from_client] = True
                    except ssl.SSLWantReadError:
                        pass
                move(from_client)

        def drain(end: ssl.SSLObject) -> None:
            try:
                while end.read(1 << 20):
                    pass
            except ssl.SSLWantReadError:
                pass

        for _ in range(calls):
            for from_client, pieces, end, peer in ((True, [request], tls_client, tls_server),
                                                   (False, answer, tls_server, tls_client)):
                src, dst = (client, server) if from_client else (server, client)
                for piece in pieces:
                    end.write(piece)
                    move(from_client)
                    seq[False][from_client] = writer.write(False, src, dst,
                                                           seq[False][from_client], piece)
                drain(peer)
                move(not from_client)  # session tickets, after the first read
    built = (b"".join(writer.out[True]), b"".join(writer.out[False]), key_log.read_bytes(),
             connections * calls)
    _captures[smoke] = built
    return built


def _replay(capture: bytes, key_log: bytes | None) -> list[dict]:
    from nimbet_sdk import _tls, inspect

    keys = _tls.KeyLog()
    if key_log is not None:
        keys.add_text(key_log)
    return [r for r in inspect.replay(io.BytesIO(capture), len(capture), False, keys=keys)
            if r["type"] == "llm"]


def _check(smoke: bool) -> None:
    tls, clear, key_log, calls = _build(smoke)
    decrypted, plain = _replay(tls, key_log), _replay(clear, None)
    strip = [{k: v for k, v in r.items() if k not in ("time", "connection")} for r in plain]
    assert len(plain) == calls, f"{len(plain)} calls in the clear capture, {calls} made"
    assert [{k: v for k, v in r.items() if k not in ("time", "connection")}
            for r in decrypted] == strip, "the decrypted calls differ from the clear ones"


def _measure(smoke: bool, repeats: int, _sample: float):
    tls, clear, key_log, _ = _build(smoke)
    samples = 1 if smoke else max(3, min(repeats, 5))
    times: dict[bool, list[float]] = {True: [], False: []}
    for i in range(samples):
        for encrypted in ((True, False) if i % 2 == 0 else (False, True)):
            t0 = harness.clock()
            _replay(tls if encrypted else clear, key_log if encrypted else None)
            times[encrypted].append(harness.clock() - t0)
    ours, peer = statistics.median(times[True]), statistics.median(times[False])
    note = (f"TLS {len(tls) / ours / 1e6:.1f} MB/s, clear {len(clear) / peer / 1e6:.1f} MB/s"
            if ours > 0 and peer > 0 else "")
    return ours, peer, ours / peer if peer > 0 else float("inf"), note


def cases(smoke: bool):
    harness.require("protocol.Http1Parser")
    try:
        import cryptography  # noqa: F401
    except ImportError:
        raise harness.PeerMissing("cryptography is not installed") from None
    tls, _, _, _ = _build(smoke)
    return [harness.Metric(SCENARIO, "TLS 1.3 capture with its key log, time over the clear one",
                           f"{len(tls) / 1e6:.0f} MB" if not smoke else f"{len(tls) / 1e3:.0f} KB",
                           "the same traffic in the clear", _measure, 1.3, at_most=True,
                           check=lambda: _check(smoke))]


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
