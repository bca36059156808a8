"""Span export that never hurts the agent it runs in.

Modelled on the OpenTelemetry SDK's batch span processor: `submit` appends to
a bounded buffer and returns at once (a full buffer drops the new spans and
counts them, it never blocks); one daemon worker takes batches, encodes them
with the module's `encode_otlp_requests` (masking personal data unless told
otherwise) and POSTs the gzip bodies to the OTLP/HTTP receiver, retrying what
a receiver says is temporary. With no receiver configured, the bodies and the
capture envelopes are written into a folder instead.

The worker's own connections are made inside `untapped()`, so the taps that
feed this exporter never capture its traffic. Nothing here writes to stdout:
a stdio tool server's stdout is its protocol.

Thread safety: every public method may be called from any thread. After
`fork`, the child starts with an empty buffer and a worker of its own, so
the parent's spans are never sent twice.
"""
from __future__ import annotations

import atexit
import email.utils
import gzip
import os
import random
import threading
import time
import urllib.error
import urllib.request
import weakref
from collections import Counter, deque
from typing import Any

from nimbet_sdk import _nimbet_native as native
from nimbet_sdk._config import Config
from nimbet_sdk._host import Envelope, Header, Resource, Sdk, Span
from nimbet_sdk._untapped import untapped

# Spans per encoded batch, and how long a partial batch may wait: the
# OpenTelemetry SDK's batch size, with a shorter delay so that a short agent
# run shows up in a backend while the user is still looking.
_BATCH_SPANS = 512
_SCHEDULE_DELAY_S = 1.0
# A receiver answering these is overloaded or restarting: worth another try.
# Any other refusal is final (a 400 will not become valid by waiting).
_RETRYABLE_STATUS = frozenset({429, 502, 503, 504})
_BACKOFF_FIRST_S = 0.5
_BACKOFF_MAX_S = 8.0
# A batch is given up after this long, so one dead receiver cannot make the
# buffer grow behind it forever.
_GIVE_UP_AFTER_S = 30.0
_POST_TIMEOUT_S = 10.0
DEFAULT_EXIT_TIMEOUT_S = 5.0
# A span's size in the byte budget: its payloads and texts plus a fixed
# allowance for the structure (identifiers, times, numbers).
_SPAN_OVERHEAD_BYTES = 256
# Rows kept for the exit summary; calls past this are only counted.
_MAX_SUMMARY_ROWS = 10_000

# Dropped-span reasons reported by stats().
DROP_BUFFER_SPANS = "buffer_full"
DROP_BUFFER_BYTES = "buffer_bytes"
DROP_TOO_LARGE = "too_large"
DROP_REJECTED = "rejected"
DROP_UNREACHABLE = "export_failed"
DROP_SHUTDOWN = "shutdown"
DROP_ENCODE = "encode_error"
DROP_WRITE = "write_error"


def _span_bytes(span: Span) -> int:
    size = _SPAN_OVERHEAD_BYTES + len(span.input_data) + len(span.output_data) + len(span.name)
    for _, value in span.extra:
        if isinstance(value, (str, bytes)):
            size += len(value)
    return size


def _varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _read_varint(data: bytes, pos: int) -> tuple[int, int]:
    shift = result = 0
    while True:
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if byte < 0x80:
            return result, pos
        shift += 7


def _len_field(number: int, payload: bytes) -> bytes:
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def resource_addition(pairs: tuple[tuple[str, str], ...]) -> bytes:
    """An encoded `ResourceSpans.resource` holding only string attributes.
    Appended to a ResourceSpans, it merges into the resource already there
    (a repeated embedded message field merges; repeated fields concatenate)."""
    attributes = b"".join(
        _len_field(1, _len_field(1, k.encode()) + _len_field(2, _len_field(1, v.encode())))
        for k, v in pairs)
    return _len_field(1, attributes)


def add_to_resource(body: bytes, addition: bytes) -> bytes:
    """`body` (an uncompressed ExportTraceServiceRequest holding one
    ResourceSpans, as the module's encoder makes it) with `addition` merged
    into that resource. Any other shape comes back unchanged."""
    if not body or body[0] != 0x0A:
        return body
    length, start = _read_varint(body, 1)
    if start + length != len(body):
        return body
    return b"\x0a" + _varint(length + len(addition)) + body[start:] + addition


def _retry_after(value: str | None) -> float | None:
    if not value:
        return None
    try:
        return max(0.0, float(value))
    except ValueError:
        pass
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    return max(0.0, when.timestamp() - time.time())


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    """A receiver that redirects is refused: following it would hand the
    configured headers (often an API key) to whatever host it names."""

    def redirect_request(self, *args: Any, **kwargs: Any) -> None:
        return None


class _Refused(Exception):
    def __init__(self, retryable: bool, retry_after: float | None, text: str) -> None:
        super().__init__(text)
        self.retryable = retryable
        self.retry_after = retry_after


_exporters: weakref.WeakSet[Exporter] = weakref.WeakSet()
_exit_hook_registered = False
_registry_lock = threading.Lock()


def _shutdown_all() -> None:
    # At exit each exporter gets the same bounded wait, all of them together,
    # so a dead receiver delays the process by DEFAULT_EXIT_TIMEOUT_S at most.
    deadline = time.monotonic() + DEFAULT_EXIT_TIMEOUT_S
    for exporter in list(_exporters):
        exporter.shutdown(max(0.0, deadline - time.monotonic()))


# The masking engine is built once per process, on its first use, in about a
# tenth of a second of CPU. Built on its own thread when capture starts (with
# the interpreter lock released), it is ready before the agent's first span
# instead of stalling the first batch.
_warm_up: threading.Thread | None = None
_WARM_UP_FORK_WAIT_S = 5.0


def _build_masking_engine(pii_mode: str, limits: Any) -> None:
    try:
        with untapped():
            native.codec.encode_otlp_requests(
                Envelope([], header=Header(sent_at_ns=time.time_ns(), resource=Resource(""))),
                pii_mode=pii_mode, limits=limits)
    except Exception:
        pass  # the first real batch builds it, and counts what fails then


def warm_up(pii_mode: str, limits: Any) -> None:
    """Starts building the masking engine in the background, once."""
    global _warm_up
    if pii_mode != "mask" or _warm_up is not None:
        return
    thread = threading.Thread(target=_build_masking_engine, args=(pii_mode, limits),
                              name="nimbet-warm-up", daemon=True)
    try:
        thread.start()
    except RuntimeError:  # at interpreter shutdown
        return
    _warm_up = thread


def _before_fork() -> None:
    # A child forked while the engine is being built would inherit its cache
    # lock held by a thread that does not exist there.
    thread = _warm_up
    if thread is not None and thread.is_alive():
        thread.join(_WARM_UP_FORK_WAIT_S)


def _after_fork_in_child() -> None:
    global _registry_lock
    _registry_lock = threading.Lock()
    for exporter in list(_exporters):
        exporter._restart_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_child=_after_fork_in_child)


class _MultiprocessingHook:
    """multiprocessing's forked workers end in os._exit, which skips atexit:
    their spans are flushed by one of its own exit finalizers instead."""

    @staticmethod
    def after_fork(_: object) -> None:
        import multiprocessing.util

        multiprocessing.util.Finalize(None, _shutdown_all, exitpriority=0)


_multiprocessing_hook = _MultiprocessingHook()


def _register_exit_hooks() -> None:
    atexit.register(_shutdown_all)
    try:
        import multiprocessing.util
    except ImportError:  # a stripped interpreter
        return
    multiprocessing.util.register_after_fork(_multiprocessing_hook,
                                             _MultiprocessingHook.after_fork)


class Exporter:
    def __init__(self, config: Config) -> None:
        global _exit_hook_registered
        self.config = config
        self._limits_fields = {k: getattr(config.limits, k) for k in native.limits_defaults()}
        mapped = {"service.version": "", "deployment.environment.name": "",
                  "deployment.environment": ""}
        rest = []
        for key, value in config.resource_attributes:
            if key in mapped:
                mapped[key] = value
            else:
                rest.append((key, value))
        self._resource = Resource(config.service_name, release=mapped["service.version"],
                                  environment=(mapped["deployment.environment.name"]
                                               or mapped["deployment.environment"]))
        self._addition = resource_addition(tuple(rest)) if rest else b""
        # Our own opener: an application's install_opener() is not ours to use.
        self._opener = urllib.request.build_opener(_NoRedirect())
        self._headers = {"Content-Type": "application/x-protobuf", "Content-Encoding": "gzip",
                         **dict(config.headers)}
        self.before_shutdown: Any = None
        self._init_state()
        with _registry_lock:
            _exporters.add(self)
            if not _exit_hook_registered:
                _register_exit_hooks()
                _exit_hook_registered = True

    def _init_state(self) -> None:
        # Reentrant: a span may be submitted by a finalizer (a connection
        # collected) that the collector runs on a thread already inside
        # submit() or the worker's locked sections.
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._buffer: deque[Span] = deque()
        self._buffer_bytes = 0
        self._oldest = 0.0
        self._busy = False
        self._flush_deadline: float | None = None
        self._stopping = False
        self._stopped = False
        self._worker: threading.Thread | None = None
        self._pid = os.getpid()
        self._file_seq = 0
        self._file_stamp = time.strftime("%Y%m%dT%H%M%S")
        self._exported = 0
        self._dropped: Counter[str] = Counter()
        self._errors = 0
        self._rows: list[tuple[str, str, str, str, float, str]] = []
        self._rows_omitted = 0

    def _restart_in_child(self) -> None:
        # The parent keeps exporting its own buffer; the child forgets it and
        # starts its worker on its first span.
        self._init_state()

    # -- the agent's side: never blocks, never raises --
    def submit(self, spans: list[Span]) -> None:
        if self.config.disabled or not spans:
            return
        try:
            self._submit(spans)
        except Exception:  # never into the agent
            try:
                with self._lock:
                    self._dropped[DROP_ENCODE] += len(spans)
            except Exception:
                pass

    def _submit(self, spans: list[Span]) -> None:
        limits = self.config.limits
        for span in spans:
            self._summarize(span)
        with self._lock:
            if self._stopped:
                self._dropped[DROP_SHUTDOWN] += len(spans)
                return
            was_empty = not self._buffer
            for span in spans:
                if len(self._buffer) >= limits.max_buffer_spans:
                    self._dropped[DROP_BUFFER_SPANS] += 1
                    continue
                size = _span_bytes(span)
                if self._buffer_bytes + size > limits.max_buffer_bytes:
                    self._dropped[DROP_BUFFER_BYTES] += 1
                    continue
                self._buffer.append(span)
                self._buffer_bytes += size
            if not self._buffer:
                return
            if was_empty:
                self._oldest = time.monotonic()
            if was_empty or len(self._buffer) >= _BATCH_SPANS:
                self._cond.notify()
            if self._worker is None:
                self._start_worker()

    def _start_worker(self) -> None:
        worker = threading.Thread(target=self._run, name="nimbet-exporter", daemon=True)
        try:
            worker.start()
        except RuntimeError:
            # At interpreter shutdown no thread can start: shutdown() exports
            # what is buffered from the exiting thread instead.
            return
        self._worker = worker

    def _summarize(self, span: Span) -> None:
        gen_ai = span.gen_ai
        if gen_ai is None or gen_ai.operation == "execute_tool":
            return
        if len(self._rows) >= _MAX_SUMMARY_ROWS:
            self._rows_omitted += 1
            return
        http = span.transport.http if span.transport is not None else None
        if http is not None and http.status_code:
            status = str(http.status_code)
        else:
            status = "error" if span.status.value == "error" else "ok"
        tokens = (f"{gen_ai.input_tokens if gen_ai.input_tokens is not None else '-'}/"
                  f"{gen_ai.output_tokens if gen_ai.output_tokens is not None else '-'}")
        self._rows.append((str(gen_ai.provider or "?"), str(gen_ai.operation),
                           str(gen_ai.response_model or gen_ai.request_model or "-"), tokens,
                           max(0, span.end_time_ns - span.start_time_ns) / 1e6, status))

    # -- control --
    def flush(self, timeout: float = DEFAULT_EXIT_TIMEOUT_S) -> bool:
        """Exports what is buffered now; True when all of it was handled
        (sent, written or counted as dropped) within `timeout` seconds."""
        deadline = time.monotonic() + max(0.0, timeout)
        with self._lock:
            if not self._buffer and not self._busy:
                return True
            if self._worker is None or not self._worker.is_alive():
                self._worker = None
                inline = True
            else:
                inline = False
                self._flush_deadline = deadline
                self._cond.notify_all()
        if inline:
            # No worker (it could not start at shutdown, or this is a fresh
            # child): do the work on the calling thread, within the bound.
            self._drain(deadline)
            with self._lock:
                return not self._buffer
        try:
            with self._cond:
                while self._buffer or self._busy:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return False
                    self._cond.wait(remaining)
                return True
        finally:
            with self._lock:
                if self._flush_deadline == deadline:
                    self._flush_deadline = None

    def shutdown(self, timeout: float = DEFAULT_EXIT_TIMEOUT_S) -> None:
        """Flushes within `timeout`, then stops; spans still buffered, or
        submitted later, are counted as dropped. Safe to call twice."""
        with self._lock:
            if self._stopped:
                return
            self._stopping = True
        hook = self.before_shutdown
        if hook is not None:
            # Spans still to be built (the live capture's hand-off) come first:
            # this may be the only exit hook a process runs (os._exit after
            # multiprocessing's finalizers).
            try:
                hook()
            except Exception:
                pass
        self.flush(timeout)
        with self._cond:
            self._stopped = True
            if self._buffer:
                self._dropped[DROP_SHUTDOWN] += len(self._buffer)
                self._buffer.clear()
                self._buffer_bytes = 0
            self._cond.notify_all()

    def stats(self) -> dict[str, Any]:
        with self._lock:
            return {"spans_exported": self._exported, "spans_dropped": dict(self._dropped),
                    "export_errors": self._errors}

    def summary_table(self) -> str:
        """The captured LLM calls, one line each, for the exit print."""
        with self._lock:
            rows = list(self._rows)
            omitted = self._rows_omitted
        if not rows:
            return "nimbet: no LLM calls captured"
        head = ("provider", "operation", "model", "tokens in/out", "duration", "status")
        lines = [head] + [(p, op, m, t, f"{d:.0f} ms", s) for p, op, m, t, d, s in rows]
        widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
        text = ["  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip()
                for line in lines]
        text.insert(1, "  ".join("-" * w for w in widths))
        if omitted:
            text.append(f"... and {omitted} more")
        return "\n".join(text)

    # -- the worker --
    def _run(self) -> None:
        with untapped():
            while True:
                with self._cond:
                    while not self._ready():
                        if self._stopped:
                            return
                        wait = None if not self._buffer else max(
                            0.0, self._oldest + _SCHEDULE_DELAY_S - time.monotonic())
                        self._cond.wait(wait)
                    if self._stopped:
                        return
                self._drain(None)

    def _ready(self) -> bool:
        if self._stopped:
            return True
        if not self._buffer:
            return False
        return (self._stopping or self._flush_deadline is not None
                or len(self._buffer) >= _BATCH_SPANS
                or time.monotonic() - self._oldest >= _SCHEDULE_DELAY_S)

    def _drain(self, deadline: float | None) -> None:
        """Exports batches until the buffer is empty (or, with a deadline,
        until it passes)."""
        with untapped():
            while True:
                with self._cond:
                    if not self._buffer or self._busy:
                        self._cond.notify_all()
                        return
                    batch = [self._buffer.popleft()
                             for _ in range(min(_BATCH_SPANS, len(self._buffer)))]
                    self._buffer_bytes = (self._buffer_bytes - sum(_span_bytes(s) for s in batch)
                                          if self._buffer else 0)
                    if self._buffer:
                        self._oldest = time.monotonic()
                    self._busy = True
                try:
                    self._export(batch, deadline)
                except Exception:
                    with self._lock:
                        self._dropped[DROP_ENCODE] += len(batch)
                finally:
                    with self._cond:
                        self._busy = False
                        self._cond.notify_all()
                if deadline is not None and time.monotonic() >= deadline:
                    return

    def _envelope(self, spans: list[Span]) -> Envelope:
        return Envelope(spans, header=Header(sent_at_ns=time.time_ns(),
                                             sdk=Sdk(name="nimbet", adapters=["wire"]),
                                             resource=self._resource))

    def _export(self, batch: list[Span], deadline: float | None) -> None:
        envelope = self._envelope(batch)
        limits = self.config.limits
        if self._addition:
            # The merged resource grows each body: leave room for it, and
            # compress here, after the merge.
            room = max(0, limits.max_otlp_request_bytes - len(self._addition) - 16)
            limits = native.Limits(**{**self._limits_fields, "max_otlp_request_bytes": room})
        bodies, too_large = native.codec.encode_otlp_requests(
            envelope, pii_mode=self.config.pii_mode, limits=limits,
            compress=not self._addition)
        if self._addition:
            bodies = [gzip.compress(add_to_resource(b, self._addition), 6, mtime=0)
                      for b in bodies]
        with self._lock:
            if too_large:
                self._dropped[DROP_TOO_LARGE] += too_large
        sent = len(batch) - too_large
        if not bodies:
            return
        if self.config.endpoint is None:
            self._write(envelope, bodies, sent)
            return
        # The encoder does not say how the spans spread over the bodies; a
        # lost body is charged its share.
        failed = 0
        reason = DROP_UNREACHABLE
        for body in bodies:
            outcome = self._send(body, deadline)
            if outcome is not None:
                failed += 1
                reason = outcome
        lost = -(-sent * failed // len(bodies))
        with self._lock:
            self._exported += sent - lost
            if lost:
                self._dropped[reason] += lost

    def _write(self, envelope: Envelope, bodies: list[bytes], sent: int) -> None:
        try:
            folder = self.config.out_dir
            os.makedirs(folder, exist_ok=True)
            self._file_seq += 1
            stem = f"{self._file_stamp}-{self._pid}-{self._file_seq:05d}"
            capture = native.codec.encode_envelope_py(
                envelope, pii_mode=self.config.pii_mode, limits=self.config.limits)
            files = [(f"capture-{stem}.envelope", capture)]
            files += [(f"traces-{stem}-{i}.pb.gz", body) for i, body in enumerate(bodies, 1)]
            for name, data in files:
                # Written under a temporary name, so a reader never sees half a file.
                path = os.path.join(folder, name)
                with open(path + ".tmp", "wb") as f:
                    f.write(data)
                os.replace(path + ".tmp", path)
        except (OSError, ValueError):
            with self._lock:
                self._errors += 1
                self._dropped[DROP_WRITE] += sent
            return
        with self._lock:
            self._exported += sent

    def _send(self, body: bytes, deadline: float | None) -> str | None:
        """POSTs one body, retrying temporary failures; None when it was
        accepted, else the drop reason."""
        assert self.config.endpoint is not None
        give_up = time.monotonic() + _GIVE_UP_AFTER_S
        backoff = _BACKOFF_FIRST_S
        while True:
            limit = give_up if deadline is None else min(give_up, deadline)
            flush_deadline = self._flush_deadline
            if flush_deadline is not None:
                limit = min(limit, flush_deadline)
            remaining = limit - time.monotonic()
            if remaining <= 0 or self._stopped:
                return DROP_UNREACHABLE
            try:
                self._post(body, min(_POST_TIMEOUT_S, remaining))
                return None
            except _Refused as refused:
                with self._lock:
                    self._errors += 1
                if not refused.retryable:
                    return DROP_REJECTED
                delay = refused.retry_after
                if delay is None:
                    delay = backoff * (0.5 + random.random() / 2)
                    backoff = min(backoff * 2, _BACKOFF_MAX_S)
            retry_at = time.monotonic() + delay
            with self._cond:
                while True:
                    flush_deadline = self._flush_deadline
                    limit = give_up if deadline is None else min(give_up, deadline)
                    if flush_deadline is not None:
                        limit = min(limit, flush_deadline)
                    now = time.monotonic()
                    if retry_at > limit or self._stopped:
                        # The receiver asks for more time than is left.
                        return DROP_UNREACHABLE
                    if now >= retry_at:
                        break
                    self._cond.wait(retry_at - now)

    def _post(self, body: bytes, timeout: float) -> None:
        request = urllib.request.Request(self.config.endpoint or "", data=body, method="POST",
                                         headers=self._headers)
        try:
            with self._opener.open(request, timeout=timeout) as response:
                response.read()
        except urllib.error.HTTPError as e:
            retry_after = _retry_after(e.headers.get("Retry-After")) if e.headers else None
            e.close()
            raise _Refused(e.code in _RETRYABLE_STATUS, retry_after,
                           f"HTTP {e.code}") from None
        except (urllib.error.URLError, OSError, ValueError) as e:
            # Connection refused, reset, timed out, or a bad URL: the first
            # three may pass; the last is counted like them and given up on time.
            raise _Refused(True, None, str(e)) from None
