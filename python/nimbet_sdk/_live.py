"""The live source: connections seen by the taps, each fed to its own
`_router.Flow` (the same router the pcap replay feeds), and the records
turned into spans as each exchange completes.

The taps only hand each chunk off (`hand_off`: the bytes, their time and,
for the client's bytes, the OpenTelemetry span current where they were
written); one worker thread feeds the routers and builds the spans, a batch
at a time, so the agent's own thread pays for little more than a queue
append. The queued bytes are bounded: past the bound a connection is cut
(its exchange so far reported as truncated) rather than the agent blocked.
`feed` and `close` may also be called directly (replaying recorded chunks);
one lock per connection keeps its state consistent. The records carry wall-clock
times: a request's "start" is the time of its first byte and its "parent"
the OpenTelemetry span that was current where that byte was written, so a
live call's span runs from the request's first byte to the response's last.
"""
from __future__ import annotations

import sys
import threading
import time
from collections import deque
from collections.abc import Callable
from typing import Any

from nimbet_sdk._otlp_export import SpanBuilder
from nimbet_sdk._router import Endpoint, Flow

Record = dict[str, Any]

_HEAD_END = b"\r\n\r\n"
_MAX_PENDING_REQUESTS = 1024
_HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
_H2_DATA, _H2_HEADERS = 0, 1
# How long the worker lets chunks gather before it feeds them: a batch runs
# with the parsers' code and data warm instead of interleaved with the
# agent's, and the spans' times come from the hand-off, not from here.
_HAND_OFF_DELAY_S = 0.05
_DEFAULT_QUEUED_BYTES = 64 << 20
# `parent` not given: ask OpenTelemetry on the calling thread
_ASK = object()


def otel_parent() -> tuple[bytes, bytes] | None:
    """(trace id, span id) of the OpenTelemetry span current on this thread or
    task, if the application uses OpenTelemetry. A module the application
    never imported cannot have a span current, so nothing is imported here."""
    trace = sys.modules.get("opentelemetry.trace")
    if trace is None:
        return None
    try:
        context = trace.get_current_span().get_span_context()
        if not context.is_valid:
            return None
        return context.trace_id.to_bytes(16, "big"), context.span_id.to_bytes(8, "big")
    except Exception:
        return None


class LiveSource:
    """Every followed connection of the process and the span builder they
    share. `submit` receives each span as soon as its exchange completes."""

    def __init__(self, max_connections: int, submit: Callable[[list[Any]], None],
                 limits: Any = None) -> None:
        self.max_connections = max_connections
        self.limits = limits
        self.max_queued_bytes = (limits.max_buffer_bytes if limits is not None
                                 else _DEFAULT_QUEUED_BYTES)
        self._submit = submit
        # Credentials in URLs are always masked in live spans: the process
        # that captured them is not the place to decide to show them.
        self.builder = SpanBuilder(show_secrets=False, emit=self._emit)
        self._lock = threading.RLock()
        self._open: dict[int, LiveConnection] = {}
        self._next = 1
        self.connections = 0
        self.not_followed = 0
        self.unseen = 0
        self.exchanges = 0
        self.spans = 0
        self.cut = 0  # connections given up because the hand-off was full
        self.errors = 0
        self._init_hand_off()

    def _init_hand_off(self) -> None:
        # Reentrant: a finalizer run by an allocation made under it may end
        # another connection, which queues its close here too.
        self._queue_lock = threading.RLock()
        self._drain_lock = threading.RLock()
        self._queue: deque[tuple[LiveConnection, bool | None, bytes, float, Any]] = deque()
        self._queued_bytes = 0
        self._wake = threading.Event()
        self._worker: threading.Thread | None = None
        self._stopped = False

    def hand_off(self, connection: LiveConnection, from_client: bool, data: bytes) -> None:
        """Queues a chunk the agent's thread just moved (never blocks on the
        worker: a full queue cuts the connection instead)."""
        now = time.time()
        parent = otel_parent() if from_client else None
        with self._queue_lock:
            if self._queued_bytes + len(data) > self.max_queued_bytes:
                if connection.following:
                    self.cut += 1
                    self._queue_close(connection, now)
                return
            if not self._queue:
                self._wake.set()
            self._queue.append((connection, from_client, data, now, parent))
            self._queued_bytes += len(data)
            if self._worker is None:
                self._start_worker()

    def hand_off_close(self, connection: LiveConnection) -> None:
        """Queues a connection's end after its chunks; its slot among the
        `max_connections` is free at once."""
        with self._queue_lock:
            if connection.following:
                self._queue_close(connection, time.time())

    def _queue_close(self, connection: LiveConnection, now: float) -> None:
        connection.following = False
        if not self._queue:
            self._wake.set()
        self._queue.append((connection, None, b"", now, None))
        self._closed(connection.index)
        if self._worker is None:
            self._start_worker()

    def _start_worker(self) -> None:
        from nimbet_sdk._untapped import untapped

        def run() -> None:
            with untapped():
                while True:
                    self._wake.wait()
                    if self._stopped:
                        return
                    time.sleep(_HAND_OFF_DELAY_S)
                    self._wake.clear()
                    self.drain()

        worker = threading.Thread(target=run, name="nimbet-capture", daemon=True)
        try:
            worker.start()
        except RuntimeError:
            # At interpreter shutdown no thread starts: flush and stop drain
            # on their own thread.
            return
        self._worker = worker

    def drain(self) -> None:
        """Feeds every chunk queued so far (the worker's job; flush and stop
        call it so that nothing handed off is left behind)."""
        with self._drain_lock:
            while True:
                with self._queue_lock:
                    if not self._queue:
                        return
                    batch, self._queue = self._queue, deque()
                    self._queued_bytes = 0
                for connection, from_client, data, now, parent in batch:
                    try:
                        if from_client is None:
                            connection.close(now)
                        else:
                            connection.feed(from_client, data, now, parent)
                    except Exception:
                        self.errors += 1

    def stop_worker(self) -> None:
        self._stopped = True
        self._wake.set()

    def open(self, client: Endpoint, server: Endpoint, scheme: str,
             tls: Record | None = None) -> LiveConnection | None:
        """A new connection to follow, or None when `max_connections` are
        followed already (the connection is counted, not followed). `tls`
        is what the handshake settled (SNI, ALPN, version, suite)."""
        with self._lock:
            if len(self._open) >= self.max_connections:
                self.not_followed += 1
                return None
            index = self._next
            self._next += 1
            self.connections += 1
            connection = LiveConnection(self, index, client, server, scheme)
            connection.flow.tls = tls  # type: ignore[union-attr]
            self._open[index] = connection
            return connection

    def count_unseen(self) -> None:
        with self._lock:
            self.unseen += 1

    def uncount_unseen(self) -> None:
        with self._lock:
            self.unseen = max(0, self.unseen - 1)

    def close_all(self) -> None:
        """Ends every followed connection: what is half received is reported
        as truncated (used at stop and exit)."""
        with self._drain_lock:
            self.drain()
            with self._lock:
                connections = list(self._open.values())
            for connection in connections:
                connection.close()

    def forget_all(self) -> None:
        """After fork: the parent's connections are the parent's to report."""
        self._lock = threading.RLock()
        self._init_hand_off()
        for connection in self._open.values():
            connection.lock = threading.Lock()
            connection.following = False
        self._open.clear()
        self.builder.connections.clear()

    def _closed(self, index: int) -> None:
        with self._lock:
            self._open.pop(index, None)

    def count_exchange(self) -> None:
        with self._lock:
            self.exchanges += 1

    def _emit(self, span: Any) -> None:
        with self._lock:
            self.spans += 1
        self._submit([span])


class _Http2Frames:
    """Walks the frame headers of one direction of an HTTP/2 connection, only
    to time its streams: the client's first HEADERS frame on a stream is that
    request's first byte, the server's first DATA frame its first chunk.
    (Control frames, such as an acknowledgement written long before the next
    request, must not start a request.) The router's parser reads the frames
    themselves."""

    __slots__ = ("skip", "head")

    def __init__(self, skip: int) -> None:
        self.skip = skip  # bytes of the preface or of a frame's payload still to pass
        self.head = b""

    def walk(self, data: bytes) -> list[tuple[int, int]]:
        """(frame type, stream id) of each frame whose header `data` completes."""
        frames = []
        pos, n = 0, len(data)
        while pos < n:
            if self.skip:
                take = min(self.skip, n - pos)
                pos += take
                self.skip -= take
                continue
            need = 9 - len(self.head)
            self.head += data[pos:pos + need]
            pos += need
            if len(self.head) < 9:
                break
            head, self.head = self.head, b""
            frames.append((head[3], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF))
            self.skip = int.from_bytes(head[:3], "big")
        return frames


class LiveConnection:
    """One connection's router and the request timing the records need."""

    __slots__ = ("source", "index", "scheme", "flow", "lock", "following", "now", "start",
                 "starts", "request_start", "exchange_start", "head_done", "head_tail", "first_chunk", "done",
                 "h2", "h2_starts", "h2_first")

    def __init__(self, source: LiveSource, index: int, client: Endpoint, server: Endpoint,
                 scheme: str) -> None:
        self.source = source
        self.index = index
        self.scheme = scheme
        # A child's pipes may open with a banner line before their protocol.
        self.flow: Flow | None = Flow(client, server, self._report,
                                      transport="pipe" if scheme == "stdio" else "tcp",
                                      limits=source.limits)
        self.lock = threading.Lock()
        self.following = True
        self.now = 0.0
        # (time, parent) of the request being written, set by its first byte
        self.start: tuple[float, Any] | None = None
        # starts of requests that are complete and wait for their response;
        # a peer that never answers must not make this grow without end
        self.starts: deque[tuple[float, Any]] = deque(maxlen=_MAX_PENDING_REQUESTS)
        # (time, parent) of the last HTTP request reported: the JSON-RPC
        # messages its body carried come right after it and share it
        self.request_start: tuple[float, Any] | None = None
        self.exchange_start: tuple[float, Any] | None = None
        # first response body byte of the response being received
        self.head_done = False
        self.head_tail = b""
        self.first_chunk: float | None = None
        self.done = False
        # HTTP/2: frame walkers per direction, and per stream its request's
        # start and its first response chunk
        self.h2: dict[bool, _Http2Frames] | None = None
        self.h2_starts: dict[int, tuple[float, Any]] = {}
        self.h2_first: dict[int, float] = {}

    def feed(self, from_client: bool, data: bytes, now: float | None = None,
             parent: Any = _ASK) -> None:
        """`now` and `parent` are the chunk's time and the client's current
        span where it was written (by default: now, on this thread)."""
        with self.lock:
            flow = self.flow
            if flow is None:
                return
            if now is None:
                now = time.time()
            self.now = now
            if from_client and parent is _ASK:
                parent = otel_parent()
            if flow.protocol is None and from_client and data[:3] == b"PRI":
                self.h2 = {True: _Http2Frames(len(_HTTP2_PREFACE)), False: _Http2Frames(0)}
            if self.h2 is not None:
                self._time_streams(from_client, data, now, parent)
            elif from_client:
                if self.start is None:
                    self.start = (now, parent)
            elif self.first_chunk is None:
                self._watch_first_chunk(data, now)
            self.done = False
            flow.feed(from_client, data)
            if self.done:
                # An exchange completed (its "llm" record, if any, came with
                # it): the next response's first body byte is watched afresh.
                self._reset_response()
            if flow.protocol == "opaque":
                # Nothing more will be read from it: drop the parser's and
                # the span builder's state and let the taps stop calling in.
                self.following = False
                self.flow = None
                self.source.builder.end(self.index)
                self.source._closed(self.index)

    def close(self, now: float | None = None) -> None:
        with self.lock:
            flow, self.flow = self.flow, None
            self.following = False
            if flow is None:
                return
            self.now = time.time() if now is None else now
            flow.finish()
            self.source.builder.end(self.index)
        self.source._closed(self.index)

    def _time_streams(self, from_client: bool, data: bytes, now: float, parent: Any) -> None:
        assert self.h2 is not None
        for kind, stream in self.h2[from_client].walk(data):
            if not stream:
                continue
            if from_client:
                if kind == _H2_HEADERS and stream not in self.h2_starts:
                    if len(self.h2_starts) >= _MAX_PENDING_REQUESTS:
                        # streams reset or never answered: the oldest go
                        oldest = next(iter(self.h2_starts))
                        del self.h2_starts[oldest]
                        self.h2_first.pop(oldest, None)
                    self.h2_starts[stream] = (now, parent)
            elif kind == _H2_DATA and stream in self.h2_starts and stream not in self.h2_first:
                self.h2_first[stream] = now

    def _watch_first_chunk(self, data: bytes, now: float) -> None:
        if self.head_done:
            self.first_chunk = now
            return
        seen = self.head_tail + data[:65536]
        end = seen.find(_HEAD_END)
        if end < 0:
            self.head_tail = seen[-3:]
            return
        self.head_done = True
        if end + 4 < len(seen):
            self.first_chunk = now

    def _report(self, r: Record) -> None:
        start: tuple[float, Any] | None
        r["connection"] = self.index
        r["time"] = self.now
        kind = r["type"]
        source = self.source
        if kind == "connection":
            r["scheme"] = self.scheme
        elif kind == "http1":
            if r["from_client"]:
                start = self.start or (self.now, None)
                self.start = None
                r["start"], r["parent"] = start
                self.request_start = start
                self.starts.append(start)
            elif not (r["status"] is not None and 100 <= r["status"] < 200 and r["status"] != 101):
                self.exchange_start = self.starts.popleft() if self.starts else None
                self.done = True
                source.count_exchange()
        elif kind == "http2":
            start = self.h2_starts.pop(r["stream_id"], None) or (self.now, None)
            r["start"], r["parent"] = start
            self.request_start = self.exchange_start = start
            self.first_chunk = self.h2_first.pop(r["stream_id"], None)
            self.done = True
            source.count_exchange()
        elif kind == "jsonrpc":
            if r.get("transport") == "http":
                # Read from an HTTP body: the HTTP record before it already
                # took the request's start and parent, and counts the exchange.
                if r["from_client"] and r["kind"] == "request":
                    r["start"], r["parent"] = self.request_start or (self.now, None)
            elif r["from_client"]:
                # Whatever the client sent (a request, a notification, an
                # answer to the server) ends the write that set the start.
                start = self.start or (self.now, None)
                self.start = None
                if r["kind"] == "request":
                    r["start"], r["parent"] = start
            elif r["kind"] == "response":
                self.done = True
                source.count_exchange()
        elif kind == "llm":
            start = self.exchange_start
            if (start is not None and self.first_chunk is not None
                    and r.get("reassembled_from_stream")):
                r["time_to_first_chunk_s"] = max(0.0, self.first_chunk - start[0])
        source.builder.add(r)

    def _reset_response(self) -> None:
        self.head_done = False
        self.head_tail = b""
        self.first_chunk = None
