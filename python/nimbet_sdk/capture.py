"""Live capture: every LLM and tool call the process makes, as GenAI spans.

    from nimbet_sdk import capture
    capture.start("http://localhost:4318")   # or OTEL_EXPORTER_OTLP_ENDPOINT
    ...                                       # the agent runs as before

`start` installs the taps (on the `ssl` and `socket` classes and asyncio's
subprocess pipes) and a background exporter; call it before the agent opens
its first connection. Configuration follows OpenTelemetry's environment
variables; arguments win over them. Nothing here ever raises into the agent,
blocks it, or writes to stdout.
"""
from __future__ import annotations

import atexit
import json
import os
import sys
import threading
from typing import Any

from nimbet_sdk import _config, _taps
from nimbet_sdk._live import LiveSource

__all__ = ["Capture", "start", "current"]

_lock = threading.Lock()
_running: Capture | None = None


class Capture:
    """A running capture. `stats()` counts what it saw and sent."""

    def __init__(self, config: _config.Config) -> None:
        from nimbet_sdk import _export  # the exporter thread is only started when enabled

        self.config = config
        self._exporter: Any = _export.Exporter(config)
        _export.warm_up(config.pii_mode, config.limits)
        self._source = LiveSource(config.limits.max_connections, self._exporter.submit,
                                  config.limits)
        self._exporter.before_shutdown = lambda: _taps.outside(self._source.close_all)
        self._stopped = False

    def flush(self, timeout: float = 5.0) -> bool:
        """Waits up to `timeout` seconds for every span captured so far to be
        exported; False when the time ran out."""
        try:
            _taps.outside(lambda: None)  # ends queued for this moment are done first
            _taps.outside(self._source.drain)  # what the taps handed off, as spans
            return bool(_taps.outside(self._exporter.flush, timeout))
        except Exception:
            return False

    def stop(self, timeout: float = 5.0) -> None:
        """Ends capture: open connections are reported as they stand
        (half-received exchanges marked truncated), then the exporter
        flushes for at most `timeout` seconds and stops."""
        global _running
        with _lock:
            if self._stopped:
                return
            self._stopped = True
            if _running is self:
                _running = None
        try:
            _taps.outside(self._source.close_all)
        except Exception:
            pass
        _taps.uninstall()
        self._source.stop_worker()
        try:
            _taps.outside(self._exporter.shutdown, timeout)
        except Exception:
            pass

    def stats(self) -> dict[str, Any]:
        exported: dict[str, Any] = {}
        try:
            exported = dict(self._exporter.stats())
        except Exception:
            pass
        source = self._source
        return {
            # every connection seen, followed or not
            "connections": source.connections + source.not_followed + source.unseen,
            "exchanges": source.exchanges,
            "spans_exported": exported.get("spans_exported", 0),
            "spans_dropped": dict(exported.get("spans_dropped") or {}),
            "export_errors": exported.get("export_errors", 0),
            "tap_errors": _taps.errors + source.errors,
            # past Limits.max_connections: counted, not followed
            "connections_not_followed": source.not_followed,
            # opened where no Python-level tap can see the bytes (uvloop's plain TCP)
            "connections_unseen": source.unseen,
            # given up when more bytes waited for the capture's worker than
            # Limits.max_buffer_bytes: their exchanges are reported cut
            "connections_cut": source.cut,
        }

    def summary_table(self) -> str:
        try:
            return str(self._exporter.summary_table())
        except Exception:
            return ""


class _Disabled(Capture):
    """What `start` returns when OTEL_SDK_DISABLED=true: nothing is tapped."""

    def __init__(self, config: _config.Config) -> None:
        self.config = config
        self._stopped = False

    def flush(self, timeout: float = 5.0) -> bool:
        return True

    def stop(self, timeout: float = 5.0) -> None:
        pass

    def stats(self) -> dict[str, Any]:
        return {"connections": 0, "exchanges": 0, "spans_exported": 0, "spans_dropped": {},
                "export_errors": 0, "tap_errors": 0, "connections_not_followed": 0,
                "connections_unseen": 0, "connections_cut": 0}

    def summary_table(self) -> str:
        return ""


def start(otlp_endpoint: str | None = None, *, service_name: str | None = None,
          pii_mode: str | None = "mask", limits: Any = None,
          out_dir: str | None = None) -> Capture:
    """Starts capturing this process's traffic, or returns the capture that
    is already running. With no endpoint (argument or OTEL_* variable) the
    gzip OTLP bodies and the capture envelopes go into `out_dir`
    ("nimbet-traces" in the working directory by default)."""
    global _running
    with _lock:
        if _running is not None:
            return _running
        config = _config.load(otlp_endpoint, service_name=service_name, pii_mode=pii_mode,
                              limits=limits, out_dir=out_dir)
        if config.disabled:
            return _Disabled(config)
        capture = Capture(config)
        _taps.install(capture._source)
        _running = capture
    _config.report_warnings(config)
    atexit.register(capture.stop)
    return capture


def current() -> Capture | None:
    """The running capture, if any."""
    return _running


def _after_fork_in_child() -> None:
    global _lock
    _lock = threading.Lock()
    _taps.after_fork_in_child()
    if _running is not None:
        _running._source.forget_all()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _from_environment() -> None:
    """`nimbet run`'s entry in every Python process it reaches: starts capture
    from the environment the command line prepared, and in the process it
    started (and only there) prints the summary of captured calls at exit.
    Never raises: a broken capture must not stop the agent from starting."""
    try:
        capture = start(pii_mode=None)
        if isinstance(capture, _Disabled):
            return
        claim = _claim_summary()
        if claim is not None:
            atexit.register(_print_summary, capture, claim, os.getpid())
        elif os.environ.get(ENV_SUMMARY_CLAIM):
            atexit.register(_hand_over_rows, capture, os.environ[ENV_SUMMARY_CLAIM])
    except Exception as e:  # noqa: BLE001
        try:
            sys.stderr.write(f"nimbet: capture not started: {e}\n")
        except Exception:
            pass


# `nimbet run` names here a file that does not exist yet. The first Python
# process of the run to create it prints the exit table: the command itself
# when it is Python, else the first Python process a wrapper (a shell, `uv
# run`) starts. The ones that start while it runs print nothing.
ENV_SUMMARY_CLAIM = "NIMBET_SUMMARY_CLAIM"


def _claim_summary() -> str | None:
    path = os.environ.get(ENV_SUMMARY_CLAIM)
    if not path:
        return None
    try:
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
    except OSError:
        return None
    return path


def _rows(capture: Capture) -> list[Any]:
    exporter = getattr(capture, "_exporter", None)
    with exporter._lock:  # type: ignore[union-attr]
        return list(exporter._rows)  # type: ignore[union-attr]


def _hand_over_rows(capture: Capture, claim: str) -> None:
    """A process of the run that does not print the table (a child, a forked
    child) adds its calls to the one that does, if that one still runs."""
    try:
        capture.stop()
        rows = _rows(capture)
        if not rows or not os.path.exists(claim):
            return
        # One append per process: the lines of two processes never interleave.
        data = "".join(json.dumps(list(row)) + "\n" for row in rows).encode()
        fd = os.open(claim + ".rows", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)
    except Exception:
        pass


def _print_summary(capture: Capture, claim: str, pid: int) -> None:
    if os.getpid() != pid:  # a forked child inherited the exit handler
        _hand_over_rows(capture, claim)
        return
    capture.stop()
    try:
        # The calls of the run's other processes that have ended, then the
        # claim released, so that a later process of the run (a script's
        # next step) prints its own table.
        with open(claim + ".rows", encoding="utf-8") as f:
            handed = [tuple(json.loads(line)) for line in f if line.strip()]
        os.unlink(claim + ".rows")
        exporter = capture._exporter
        with exporter._lock:
            exporter._rows.extend(handed)
    except (OSError, ValueError, AttributeError):
        pass
    try:
        os.unlink(claim)
    except OSError:
        pass
    table = capture.summary_table()
    if table:
        try:
            sys.stderr.write(table if table.endswith("\n") else table + "\n")
            sys.stderr.flush()
        except Exception:
            pass
