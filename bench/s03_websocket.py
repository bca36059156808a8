"""Scenario 3, WebSocket: `WsParser` on masked binary frames of 128 B, 4 KB, 64 KB and
1 MiB against wsproto's frame layer (`FrameProtocol` on the server side, which unmasks
and yields each frame's payload).

Ours keeps a sample of each payload (`ws_sample_bytes`); here the sample is raised to
the frame size so that ours unmasks and returns every byte, as wsproto does, and the
check compares the whole messages.
"""
from __future__ import annotations

import random
import sys

import gen
import harness

SCENARIO = "3 websocket"


def cases(smoke: bool):
    harness.require("protocol.WsParser")
    native = harness.native()
    WsParser = native.protocol.WsParser
    fp_mod = harness.peer("wsproto.frame_protocol")
    rng = random.Random(3)
    # (label, frame size, frames per stream, target)
    shapes = [("128 B", 128, 200, 20.0), ("4 KB", 4096, 100, None), ("64 KB", 65536, 20, 10.0),
              ("1 MiB", 1 << 20, 2, None)]
    out = []
    for label, size, count, target in shapes:
        if smoke:
            size, count = min(size, 4096), 3
        payloads = [gen.ws_payload(rng, size) for _ in range(count)]
        data = b"".join(gen.ws_frame(rng, p) for p in payloads)
        limits = native.Limits(ws_sample_bytes=size, max_ws_frame_bytes=max(size, 1 << 20))

        def ours_read(parser, data=data):
            result = parser.feed(data)
            return result.messages, [(f.opcode, f.payload_len) for f in result.frames]

        def peer_read(fp, data=data):
            fp.receive_bytes(data)
            return [bytes(f.payload) for f in fp.received_frames()]

        def ours_states(loops, limits=limits):
            return [WsParser(limits) for _ in range(loops)]

        def peer_states(loops):
            return [fp_mod.FrameProtocol(client=False, extensions=[]) for _ in range(loops)]

        def check(limits=limits, payloads=payloads, ours_read=ours_read, peer_read=peer_read):
            messages, frames = ours_read(WsParser(limits))
            assert frames == [("binary", len(p)) for p in payloads], "frames differ"
            assert messages == payloads, "our messages differ from the payloads"
            assert peer_read(fp_mod.FrameProtocol(client=False, extensions=[])) == payloads, "wsproto differs"

        out.append(harness.Case(SCENARIO, f"{label} frames, masked", f"{count} x {size} B", "wsproto",
                                harness.prepared(ours_states, ours_read),
                                harness.prepared(peer_states, peer_read), target, check))
    return out + harness.parser_size_rows(SCENARIO, "WsParser pair (both directions)", "s03_websocket",
                                          "fresh_pair", "exchanged_parser")


def fresh_parser():
    return harness.native().protocol.WsParser()


def exchanged_parser():
    """After a client's masked text frame and a server's reply, both read (one parser
    per direction is what a connection needs: the pair is counted)."""
    rng = random.Random(31)
    ask = gen.ws_frame(rng, b'{"type":"session.update","session":{"voice":"alloy"}}', opcode=1)
    reply = gen.ws_frame(rng, b'{"type":"session.updated"}', opcode=1, masked=False)
    pair = fresh_parser(), fresh_parser()
    pair[0].feed(ask)
    pair[1].feed(reply)
    return pair


def fresh_pair():
    return fresh_parser(), fresh_parser()


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
