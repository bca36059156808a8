"""Inspect what the native core writes and reads, from the command line.

    python -m nimbet_sdk.inspect envelope FILE...   decoded envelope bytes as JSON
    python -m nimbet_sdk.inspect otlp FILE...       OTLP trace request bodies as JSON
    python -m nimbet_sdk.inspect replay CAPTURE     every message of a pcap/pcapng capture

Readable text by default, one JSON document per line with --json. FILE may be
"-" for standard input.
"""
from __future__ import annotations

import argparse
import base64
import gzip
import json
import os
import sys
import zlib
from collections.abc import Callable, Iterator
from typing import IO, Any, BinaryIO

from nimbet_sdk import _nimbet_native as native
from nimbet_sdk import _config, _otlp_export, _tls
from nimbet_sdk._capture import CaptureError, Connection, Reassembler, read_packets, tcp_segments
from nimbet_sdk._redact import redactor
from nimbet_sdk._router import Flow

Record = dict[str, Any]

# Keys whose byte strings are identifiers: shown as hex, not base64.
_IDENTIFIER_KEYS = frozenset({"trace_id", "span_id", "parent_span_id"})
# Decompressed OTLP bodies larger than this are refused rather than inflated.
_MAX_INFLATED_BYTES = 1 << 30
# A capture at least this large gets a progress bar on a terminal.
_PROGRESS_MIN_BYTES = 4 << 20
# Exit statuses, listed in --help.
EXIT_OK, EXIT_INPUT, EXIT_USAGE, EXIT_EXPORT = 0, 1, 2, 3
_EXIT_CODES = """exit status:
  0  done (also when the reader of the output goes away early, as `| head` does)
  1  an input could not be read or decoded, or an output file not written (one
     line on stderr names it)
  2  the command line is wrong
  3  replay --otlp: the receiver refused the spans or could not be reached"""


def to_json_value(value: Any, key: str | None = None) -> Any:
    """Decoder output made JSON-safe: bytes as base64, identifier bytes as hex."""
    if isinstance(value, bytes):
        return value.hex() if key in _IDENTIFIER_KEYS else base64.b64encode(value).decode()
    if isinstance(value, dict):
        return {k: to_json_value(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json_value(v) for v in value]
    return value


def _read_input(name: str) -> bytes:
    if name == "-":
        return sys.stdin.buffer.read()
    with open(name, "rb") as f:
        return f.read()


def gunzip_if_gzip(data: bytes) -> bytes:
    """Inflates `data` when it starts with the gzip magic, else returns it."""
    if data[:2] != b"\x1f\x8b":
        return data
    inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
    out = inflater.decompress(data, _MAX_INFLATED_BYTES)
    if inflater.unconsumed_tail:
        raise ValueError(f"gzip body inflates past {_MAX_INFLATED_BYTES} bytes")
    if not inflater.eof:
        raise ValueError("truncated gzip body")
    return out


def _decode_files(files: list[str], decode: Callable[[bytes], Any], as_json: bool,
                  out: IO[str]) -> int:
    failed = 0
    for name in files:
        try:
            decoded = to_json_value(decode(_read_input(name)))
        except (OSError, ValueError) as e:
            print(f"{name}: {e}", file=sys.stderr)
            failed += 1
            continue
        if as_json:
            out.write(json.dumps({"file": name, "decoded": decoded}, ensure_ascii=False) + "\n")
        else:
            if len(files) > 1:
                out.write(f"== {name}\n")
            out.write(json.dumps(decoded, indent=2, ensure_ascii=False) + "\n")
    return EXIT_INPUT if failed else EXIT_OK


def decode_otlp(data: bytes) -> Any:
    return native.codec.decode_otlp_traces(gunzip_if_gzip(data))


# ---- replay --------------------------------------------------------------

class _Progress:
    def __init__(self, total: int, enabled: bool) -> None:
        self.total = total
        self.enabled = enabled
        self.shown = -1

    def update(self, position: int) -> None:
        if not self.enabled or self.total <= 0:
            return
        percent = min(100, position * 100 // self.total)
        if percent != self.shown:
            self.shown = percent
            bar = "#" * (percent // 4)
            sys.stderr.write(f"\rreplay [{bar:<25}] {percent:3d}%  "
                             f"{position / 1048576:.1f}/{self.total / 1048576:.1f} MiB")
            sys.stderr.flush()

    def close(self) -> None:
        if self.enabled and self.shown >= 0:
            sys.stderr.write("\n")


def replay(stream: BinaryIO, size: int, progress: bool,
           absolute_times: bool = False, keys: _tls.KeyLog | None = None) -> Iterator[Record]:
    """Yields one record per connection, message, LLM call and note, in
    capture order, then a summary. Bodies and samples stay byte strings
    (`to_json_value` makes a record JSON-safe). "time" counts seconds from the
    first packet, or since the epoch with `absolute_times`. TLS connections
    are decrypted with `keys` and the capture's own Decryption Secrets Blocks
    (added to `keys`)."""
    keys = keys if keys is not None else _tls.KeyLog()
    flows: dict[int, Flow] = {}
    sessions: dict[int, _tls.Session] = {}
    pending: list[Record] = []
    start: list[float] = []
    now = [0.0]

    def open_flow(connection: Connection) -> None:
        def report(record: Record) -> None:
            when = now[0] if absolute_times else round(now[0] - start[0], 6) if start else 0.0
            pending.append({"connection": connection.index + 1, "time": when, **record})
        flow = Flow(connection.client, connection.server, report)
        flows[connection.index] = flow
        sessions[connection.index] = _tls.Session(flow, keys, report)

    def close_flow(connection: Connection) -> None:
        sessions.pop(connection.index).finish()

    reassembler = Reassembler(
        lambda c, from_client, data: sessions[c.index].feed(from_client, data), open_flow,
        close_flow)
    bar = _Progress(size, progress)
    for segment in tcp_segments(read_packets(stream, keys.add_text)):
        if not start:
            start.append(segment.time)
        now[0] = segment.time
        reassembler.add(segment)
        yield from pending
        pending.clear()
        if bar.enabled:
            bar.update(stream.tell())
    reassembler.finish()
    for session in sessions.values():
        session.finish()
    yield from pending
    bar.close()
    yield {"type": "summary", "connections": len(flows),
           "messages": sum(f.messages for f in flows.values()),
           "gaps": sum(c.gaps for c in reassembler.connections)}


def _side(record: Record) -> str:
    return "→" if record.get("from_client") else "←"


def _short(text: str | None, limit: int = 160) -> str:
    if text is None:
        return "-"
    return text if len(text) <= limit else text[:limit] + f"… ({len(text)} chars)"


# Token counts shown beside the totals when the provider reported them.
_LLM_TOKEN_DETAILS = (("cache_read_input_tokens", "cached"), ("cache_creation_input_tokens", "cache write"),
                      ("reasoning_output_tokens", "reasoning"))
# What the record says about how it was read, in the order shown.
_LLM_NOTES = (("reassembled_from_stream", "stream"), ("tool_args_unparsed", "tool arguments not JSON"),
              ("input_messages_has_unmapped", "unmapped input parts"),
              ("output_messages_has_unmapped", "unmapped output parts"))


def _stream_json_text(r: Record) -> str:
    kind = r["kind"]
    if kind == "assistant_turn":
        tools = ", ".join(name for _, name, _ in r["tool_uses"])
        return (f"assistant {r['model'] or '?'} message {r['message_id'] or '-'}"
                + (f"  tool use {tools}" if tools else "")
                + (f"  stop {r['stop_reason']}" if r["stop_reason"] else ""))
    if kind == "tool_result":
        return f"tool result {r['tool_result_id']}" + ("  error" if r["is_error"] else "")
    if kind == "session_init":
        return f"session {r['session_id']} model {r['model'] or '?'}"
    if kind == "session_result":
        return (f"result {r['subtype'] or '-'}  turns {r['num_turns']}  cost "
                f"{r['total_cost_usd']} USD" + ("  error" if r["is_error"] else ""))
    if kind == "user_prompt":
        text = r["content_json"].decode("utf-8", "replace") if r["content_json"] else None
        return f"user prompt  {_short(text, 120)}"
    return kind


def format_record(r: Record) -> str:
    """One record as readable text (one or more lines)."""
    tag = f"[c{r.get('connection', '-')} +{r.get('time', 0.0):.3f}s]"
    kind = r["type"]
    if kind == "connection":
        line = f"{tag} connection {r['client']} → {r['server']}  {r['protocol']}"
        return line + (_tls_text(r["tls"]) if r.get("tls") else "")
    if kind == "note":
        return f"{tag} note: {r['text']}"
    if kind == "http1":
        start = (f"{r['method']} {r['path']}" if r["from_client"] else f"{r['status']}")
        flags = "  truncated" if r["truncated"] else ""
        if r["limitations"]:
            flags += "  limitations: " + ", ".join(r["limitations"])
        encoding = next((v for k, v in r["headers"] if k.lower() == "content-encoding"), None)
        body = f"body {r['body_len']} B" + (f" ({encoding})" if encoding else "")
        return f"{tag} {_side(r)} {start}  HTTP/{r['version']}  {body}{flags}"
    if kind == "jsonrpc":
        detail = r["params"] or r["result"] or r["error"]
        head = " ".join(str(x) for x in (r["kind"], r["method"], f"id={r['id']}" if r["id"] else None)
                        if x)
        return f"{tag} {_side(r)} json-rpc {head}  {_short(detail, 120)}"
    if kind == "stream-json":
        return f"{tag} {_side(r)} stream-json {_stream_json_text(r)}"
    if kind == "ws_frame":
        close = f"  close code {r['close_code']}" if r["close_code"] is not None else ""
        more = "" if r["fin"] else " (more)"
        return f"{tag} {_side(r)} ws frame {r['opcode']} {r['payload_len']} B{more}{close}"
    if kind == "ws_message":
        text = r["data"].decode("utf-8", "replace")
        length = r.get("length", r["len"])
        size = f"{r['len']} B" if length == r["len"] else f"{r['len']} of {length} B"
        notes = ("  (permessage-deflate)" if r.get("compressed") else "") + (
            f"  ({r['problem']})" if r.get("problem") else "")
        return f"{tag} {_side(r)} ws message {size}{notes}  {_short(text, 120)}"
    if kind == "http2":
        line = (f"{tag} h2 stream {r['stream_id']}  {r['method']} {r['path']} → {r['status']}"
                f"  {r['content_type'] or ''}")
        if r.get("grpc_status_name"):
            line += f"  grpc {r['grpc_status_name']}"
        return line
    if kind == "llm":
        tokens = f"tokens {r['input_tokens']} in / {r['output_tokens']} out"
        detail = [f"{r[key]} {label}" for key, label in _LLM_TOKEN_DETAILS if r.get(key)]
        if detail:
            tokens += f" ({', '.join(detail)})"
        notes = [label for key, label in _LLM_NOTES if r.get(key)]
        lines = [f"{tag}   llm {r['provider'] or '?'} {r['operation']}  model "
                 f"{r['request_model']} → {r['response_model']}  {tokens}  finish "
                 f"{','.join(r['finish_reasons'] or []) or '-'}"
                 f"{'  (' + '; '.join(notes) + ')' if notes else ''}"]
        if r.get("response_id"):
            lines.append(f"{' ' * len(tag)}     response_id: {r['response_id']}")
        if r.get("error_type"):
            lines.append(f"{' ' * len(tag)}     error_type: {r['error_type']}")
        for key in ("system_instructions", "input_messages", "output_messages"):
            if r.get(key):
                lines.append(f"{' ' * len(tag)}     {key}: {_short(r[key])}")
        return "\n".join(lines)
    if kind == "summary":
        gaps = f", {r['gaps']} gap(s) in the capture" if r["gaps"] else ""
        return f"{r['connections']} connection(s), {r['messages']} message(s){gaps}"
    return json.dumps(r)


def _tls_text(t: Record) -> str:
    parts = [f"TLS {t['version']}"] if t.get("version") else []
    if t.get("cipher_suite"):
        parts.append(t["cipher_suite"])
    if t.get("sni"):
        parts.append(f"sni {t['sni']}")
    if t.get("alpn"):
        parts.append(f"alpn {t['alpn']}")
    elif t.get("alpn_offered"):
        parts.append(f"alpn offered {','.join(t['alpn_offered'])}")
    if t.get("resumed"):
        parts.append("resumed")
    text = f"  ({', '.join(parts)})" if parts else ""
    return text + (f"  not decrypted: {t['reason']}" if t.get("reason") else "")


def _key_log(args: argparse.Namespace) -> _tls.KeyLog | None:
    """The key log of --keylog, else of SSLKEYLOGFILE; None (after one line
    on stderr) when it cannot be read."""
    path = args.keylog or os.environ.get("SSLKEYLOGFILE")
    if not path:
        return _tls.KeyLog()
    try:
        return _tls.KeyLog.read(path)
    except OSError as e:
        print(f"{path}: cannot read the key log: {e.strerror or e}", file=sys.stderr)
        return None


def _report_skipped(keys: _tls.KeyLog) -> None:
    if keys.comments or keys.malformed:
        print(f"key log: {keys.comments + keys.malformed} line(s) skipped: {keys.comments} "
              f"comment or blank, {keys.malformed} malformed", file=sys.stderr)


def _run_replay(args: argparse.Namespace, out: IO[str]) -> int:
    path = args.capture
    keys = _key_log(args)
    if keys is None:
        return EXIT_INPUT
    try:
        stream: BinaryIO = open(path, "rb") if path != "-" else sys.stdin.buffer
    except OSError as e:
        print(f"{path}: {e}", file=sys.stderr)
        return EXIT_INPUT
    if args.otlp or args.dry_run:
        with stream:
            return _export_replay(args, stream, out, keys)
    redact = redactor(args.show_secrets, args.mask)
    with stream:
        size = os.fstat(stream.fileno()).st_size if path != "-" else 0
        show = args.progress == "always" or (args.progress == "auto" and sys.stderr.isatty()
                                             and size >= _PROGRESS_MIN_BYTES)
        try:
            for record in replay(stream, size, show, keys=keys):
                record = redact(record)
                out.write((json.dumps(to_json_value(record), ensure_ascii=False) if args.json
                           else format_record(record)) + "\n")
        except CaptureError as e:
            print(f"{path}: {e}", file=sys.stderr)
            return EXIT_INPUT
        finally:
            _report_skipped(keys)
    return EXIT_OK


def _export_replay(args: argparse.Namespace, stream: BinaryIO, out: IO[str],
                   keys: _tls.KeyLog) -> int:
    builder = _otlp_export.SpanBuilder(args.show_secrets)
    try:
        for record in replay(stream, 0, False, absolute_times=True, keys=keys):
            builder.add(record)
    except CaptureError as e:
        print(f"{args.capture}: {e}", file=sys.stderr)
        return EXIT_INPUT
    finally:
        _report_skipped(keys)
    spans = builder.spans()
    bodies, dropped = _otlp_export.encode(spans, args.mask)
    traces = len({span.context.trace_id for span in spans})
    what = (f"{len(spans)} span(s) in {traces} trace(s), {len(bodies)} request body(ies)"
            + (f", {dropped} span(s) too large to send" if dropped else ""))
    if args.dry_run:
        try:
            _otlp_export.write(args.dry_run, bodies)
        except OSError as e:
            print(f"{args.dry_run}: {e}", file=sys.stderr)
            return EXIT_INPUT
        out.write(f"wrote {what} to {args.dry_run}\n")
        return EXIT_OK
    url = _config.traces_url(args.otlp)
    try:
        _otlp_export.post(url, bodies)
    except _otlp_export.ExportError as e:
        print(e, file=sys.stderr)
        return EXIT_EXPORT
    out.write(f"sent {what} to {url}\n")
    return EXIT_OK


def main(argv: list[str] | None = None, out: IO[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m nimbet_sdk.inspect",
        description="Inspect envelopes, OTLP request bodies and captured agent traffic.",
        epilog=_EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--json", action="store_true", help="one JSON document per line")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    envelope = commands.add_parser(
        "envelope", parents=[common], help="print decoded envelope bytes as JSON",
        description="Decode envelope files (zstd + protobuf); bytes as base64, identifiers as hex.")
    envelope.add_argument("files", nargs="+", metavar="FILE")
    otlp = commands.add_parser(
        "otlp", parents=[common], help="print OTLP trace request bodies as JSON",
        description="Decode OTLP/HTTP trace export bodies (gzip detected by its magic).")
    otlp.add_argument("files", nargs="+", metavar="FILE")
    replay_cmd = commands.add_parser(
        "replay", parents=[common], help="reassemble a pcap/pcapng capture and print its messages",
        description="Reassemble every TCP connection of a pcap or pcapng capture, pick the parser "
                    "by the bytes (HTTP/1.x, HTTP/2, WebSocket, JSON-RPC; TLS decrypted with "
                    "its key log) and print each message "
                    "and the semantics of LLM calls. Credentials (Authorization, Cookie, API-key "
                    "and token headers, key and token query parameters) are masked unless "
                    "--show-secrets is given.",
        epilog=_EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    replay_cmd.add_argument("capture", metavar="CAPTURE")
    replay_cmd.add_argument("--progress", choices=("auto", "always", "never"), default="auto",
                            help="progress bar on stderr (auto: large captures on a terminal)")
    replay_cmd.add_argument("--show-secrets", action="store_true",
                            help="print credential headers and query parameters as captured")
    replay_cmd.add_argument("--mask", action="store_true",
                            help="mask personal data and secrets in bodies, messages, headers and "
                                 "JSON-RPC members with the module's PII engine (as the exporter "
                                 "does)")
    replay_cmd.add_argument("--otlp", metavar="URL",
                            help="instead of printing, send every LLM call and JSON-RPC call as "
                                 "OpenTelemetry spans (one trace per connection) to this OTLP/HTTP "
                                 "endpoint (a bare base URL gets /v1/traces)")
    replay_cmd.add_argument("--keylog", metavar="FILE",
                            help="decrypt TLS connections with the secrets of this NSS key log "
                                 "(SSLKEYLOGFILE, node --tls-keylog, ...); default: the file "
                                 "SSLKEYLOGFILE names, when set. A pcapng capture's own "
                                 "Decryption Secrets Blocks are always read")
    replay_cmd.add_argument("--dry-run", metavar="DIR",
                            help="with --otlp: write the gzip request bodies to DIR instead of "
                                 "sending them")
    args = parser.parse_args(argv)
    out = out or sys.stdout
    if args.command == "envelope":
        return _decode_files(args.files, native.codec.decode_envelope_py, args.json, out)
    if args.command == "otlp":
        return _decode_files(args.files, decode_otlp, args.json, out)
    return _run_replay(args, out)


def run() -> int:
    """`main` for the command line: a reader that closes the pipe early ends
    the output quietly with status 0 instead of a traceback."""
    try:
        code = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # Python flushes stdout again at exit; pointing it at /dev/null keeps
        # that flush from failing a second time.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_OK
    return code


if __name__ == "__main__":
    sys.exit(run())
