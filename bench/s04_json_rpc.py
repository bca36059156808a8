"""Scenario 4, JSON-RPC: `JsonRpcParser` on MCP traffic against what Python code would do
with the same lines: `json.loads`, classification, and the members re-serialised with
`json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False)`.

Both sides produce, per message, (kind, id, method, params, result, error) with the
JSON members as compact sorted UTF-8 bytes, and the check requires them byte-identical.
"""
from __future__ import annotations

import json
import random
import sys

import gen
import harness

SCENARIO = "4 json-rpc"


def python_parse(data: bytes):
    loads, dumps = json.loads, json.dumps
    out = []
    for line in data.split(b"\n"):
        if not line.strip():
            continue
        try:
            obj = loads(line)
        except ValueError:
            continue
        if type(obj) is not dict:
            continue
        mid = obj.get("id")
        if type(mid) is str:
            pass
        elif type(mid) is int:
            mid = str(mid)
        else:
            mid = None
        method = obj.get("method")
        if type(method) is not str:
            method = None
        members = []
        for key in ("params", "result", "error"):
            if key in obj:
                members.append(dumps(obj[key], sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=False).encode())
            else:
                members.append(None)
        if method is not None:
            kind = "request" if mid is not None else "notification"
        elif members[1] is not None or members[2] is not None:
            kind = "response"
        else:
            continue
        out.append((kind, mid, method, *members))
    return out


def ours_parse(Parser, data: bytes):
    return [(m.kind, m.id, m.method, m.params, m.result, m.error) for m in Parser().feed(data)]


def cases(smoke: bool):
    harness.require("protocol.JsonRpcParser")
    Parser = harness.native().protocol.JsonRpcParser
    rng = random.Random(4)
    n = 20 if smoke else 1000
    k = 20 if smoke else 500
    # The input shapes that cost differently per byte; the scenario's target holds on each.
    workloads = [(f"{n} MCP lines", gen.mcp_lines(rng, n), 10.0),
                 ("one 90 KB line", gen.mcp_big_line(rng, 2000 if smoke else 90 * 1024), 8.0),
                 (f"{n} tools/call lines, long strings with escapes and non-ASCII",
                  gen.mcp_string_heavy(rng, n), 10.0),
                 (f"{n} results of number arrays", gen.mcp_number_heavy(rng, n), 10.0),
                 (f"{k} results nested 20-60 deep", gen.mcp_nested(rng, k), 10.0),
                 (f"{k} requests of 50-200 small members", gen.mcp_many_members(rng, k), 10.0)]
    out = []
    for name, data, target in workloads:
        def check(data=data):
            a, b = ours_parse(Parser, data), python_parse(data)
            assert a == b, f"{len(a)} vs {len(b)} messages; first difference: " + next(
                (f"{x!r:.300} != {y!r:.300}" for x, y in zip(a, b) if x != y), "in length")

        out.append(harness.Case(SCENARIO, name, f"{len(data) / 1024:.0f} KB" if len(data) < 2**20 else f"{len(data) / 2**20:.1f} MiB", "json + python",
                                harness.simple(lambda data=data: ours_parse(Parser, data)),
                                harness.simple(lambda data=data: python_parse(data)), target, check,
                                mem_basis=len(data)))
    return out + harness.parser_size_rows(SCENARIO, "JsonRpcParser pair (both directions)", "s04_json_rpc",
                                          "fresh_pair", "exchanged_parser")


def fresh_parser():
    return harness.native().protocol.JsonRpcParser()


def exchanged_parser():
    """After a tools/call request and its result (one parser reads one direction; a
    connection's two are counted)."""
    rng = random.Random(41)
    pair = fresh_parser(), fresh_parser()
    pair[0].feed(b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_docs",'
                 b'"arguments":{"query":"' + gen.words(rng, 12).encode() + b'","limit":10}}}\n')
    pair[1].feed(b'{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}]}}\n')
    return pair


def fresh_pair():
    return fresh_parser(), fresh_parser()


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
