"""A local OTLP/HTTP trace receiver for tests and benchmarks: decodes every
body it is sent with opentelemetry-proto (the reference decoder, not ours),
and answers with scripted statuses when a test wants a refusal."""
from __future__ import annotations

import gzip
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest
from opentelemetry.proto.common.v1.common_pb2 import AnyValue


def any_value(v: AnyValue) -> Any:
    kind = v.WhichOneof("value")
    if kind == "array_value":
        return [any_value(x) for x in v.array_value.values]
    if kind == "kvlist_value":
        return {kv.key: any_value(kv.value) for kv in v.kvlist_value.values}
    return getattr(v, kind) if kind else None


class Receiver:
    """`answers` is a queue of (status, headers) served before the default 200."""

    def __init__(self, delay_s: float = 0.0) -> None:
        self.requests: list[dict[str, Any]] = []
        self.answers: deque[tuple[int, dict[str, str]]] = deque()
        self.attempts: list[float] = []
        self.delay_s = delay_s
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args: Any) -> None:
                pass

            def do_POST(self) -> None:
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with receiver.lock:
                    receiver.attempts.append(time.monotonic())
                    status, headers = (receiver.answers.popleft() if receiver.answers
                                       else (200, {}))
                if receiver.delay_s:
                    time.sleep(receiver.delay_s)
                if status == 200:
                    raw = gzip.decompress(body) if self.headers.get(
                        "Content-Encoding") == "gzip" else body
                    request = ExportTraceServiceRequest.FromString(raw)
                    with receiver.lock:
                        receiver.requests.append({"headers": {k.lower(): v for k, v in self.headers.items()},
                                                  "request": request})
                        receiver.arrived.notify_all()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/v1/traces"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def spans(self) -> list[dict[str, Any]]:
        """Every span received, as {"name", "attributes", "resource", ...}."""
        out = []
        with self.lock:
            requests = list(self.requests)
        for r in requests:
            for rs in r["request"].resource_spans:
                resource = {kv.key: any_value(kv.value) for kv in rs.resource.attributes}
                for ss in rs.scope_spans:
                    for s in ss.spans:
                        out.append({"name": s.name, "trace_id": s.trace_id.hex(),
                                    "span_id": s.span_id.hex(),
                                    "parent_span_id": s.parent_span_id.hex(), "kind": s.kind,
                                    "start": s.start_time_unix_nano, "end": s.end_time_unix_nano,
                                    "status": s.status.code,
                                    "attributes": {kv.key: any_value(kv.value)
                                                   for kv in s.attributes},
                                    "resource": resource})
        return out

    def wait_spans(self, count: int, timeout: float = 10.0) -> list[dict[str, Any]]:
        deadline = time.monotonic() + timeout
        while True:
            spans = self.spans()
            if len(spans) >= count or time.monotonic() > deadline:
                return spans
            with self.arrived:
                self.arrived.wait(0.05)
