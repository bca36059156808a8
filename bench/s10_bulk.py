"""Scenario 10, bulk copying: a 32 MiB JSON request body through `Http1Parser`, against
slicing the body out of the same buffer (one copy: the memory-bandwidth limit).

Ours copies the body into the message as it arrives and once more into the `bytes`
that `body` returns, so half the slicing speed is the ceiling; the target is a quarter.
"""
from __future__ import annotations

import random
import sys

import gen
import harness

SCENARIO = "10 bulk copy"


def cases(smoke: bool):
    harness.require("protocol.Http1Parser")
    native = harness.native()
    Parser = native.protocol.Http1Parser
    size = 64 * 1024 if smoke else 32 * 1024 * 1024
    body = gen.big_json(random.Random(10), size)
    head = (b"POST /v1/files HTTP/1.1\r\nHost: api.openai.com\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))
    data = head + body
    pieces = [data[i:i + 65536] for i in range(0, len(data), 65536)]
    limits = native.Limits(max_body_bytes=size)

    def slicing(loops):
        # One new bytes object per loop, as a parser would hand out.
        t0 = harness.clock()
        for _ in range(loops):
            b = data[len(head):]
            del b
        return harness.clock() - t0

    out = []
    for name, feed in (("32 MiB body, one feed", [data]), ("32 MiB body, 64 KiB feeds", pieces)):
        def ours(loops, feed=feed):
            parsers = [Parser(True, limits) for _ in range(loops)]
            t0 = harness.clock()
            for p in parsers:
                for piece in feed:
                    for m in p.feed(piece):
                        b = m.body
                        del b
            return harness.clock() - t0

        def check(feed=feed):
            p = Parser(True, limits)
            msgs = [m for piece in feed for m in p.feed(piece)]
            assert len(msgs) == 1 and not msgs[0].truncated, "one whole message expected"
            assert msgs[0].body == data[len(head):], "body differs from the slice"

        out.append(harness.Case(SCENARIO, name.replace("32 MiB", f"{size // 1024} KiB") if smoke else name,
                                f"{len(data) / 2**20:.1f} MiB", "bytes slicing", ours, slicing, 0.25, check))
    return out


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
