"""Prints the spans that `nimbet run` wrote into a folder (no receiver
configured): one line per span with its main GenAI and MCP attributes, as a
tracing backend would list them.

    python show_traces.py DIR
"""
import gzip
import json
import pathlib
import sys
from collections.abc import Iterator
from typing import Any

import nimbet_sdk._nimbet_native as native

SHOWN = ("gen_ai.provider.name", "gen_ai.response.model", "gen_ai.usage.input_tokens",
         "gen_ai.usage.output_tokens", "gen_ai.tool.name", "http.response.status_code",
         "error.type")


def spans(folder: pathlib.Path) -> Iterator[Any]:
    for path in sorted(folder.glob("traces-*.pb.gz")):
        request = native.codec.decode_otlp_traces(gzip.decompress(path.read_bytes()))
        for resource in request["resource_spans"]:
            for scope in resource["scope_spans"]:
                yield from scope["spans"]


def main() -> None:
    folder = pathlib.Path(sys.argv[1])
    found = sorted(spans(folder), key=lambda s: s["start_time_unix_nano"])
    for span in found:
        a = span["attributes"]
        ms = (span["end_time_unix_nano"] - span["start_time_unix_nano"]) / 1e6
        details = "  ".join(f"{k.rsplit('.', 1)[-1] if 'usage' in k else k}={a[k]}"
                            for k in SHOWN if k in a)
        print(f"{span['name']:<36} {ms:8.1f} ms  {details}")
        for key in ("gen_ai.input.messages", "gen_ai.output.messages"):
            if key in a:
                text = json.dumps(json.loads(a[key]), ensure_ascii=False)
                print(f"    {key}: {text[:150]}{'…' if len(text) > 150 else ''}")
    print(f"{len(found)} span(s) in {folder}")


if __name__ == "__main__":
    main()
