"""Taps: the plaintext of the process's connections, seen where it passes
through Python.

- `ssl.SSLSocket` (blocking stacks: http.client, urllib3, the official
  clients' sync transport): `send` and `write` call the C object directly and
  `sendall` loops over `send`, so `send`, `write` and `read` are tapped
  (`recv`/`recv_into` go through `read`); tapping `sendall` too would count
  its bytes twice.
- `ssl.SSLObject` (memory-BIO stacks: asyncio, anyio, uvloop): `read` and
  `write`. These stacks retry on `SSLWantReadError`, so only what a call
  returned is recorded, and a caller's reused buffer is copied at once.
- `socket.socket` (plain TCP, e.g. a local model server): `send`, `sendall`
  (a C method that never calls `send`), `sendmsg`, `recv`, `recv_into`.
- The pipes of asyncio subprocesses (`create_subprocess_exec`, which
  `anyio.open_process` uses): what is written to the child's stdin and read
  from its stdout.

The C types cannot be patched, so the Python classes are, before the first
connection opens (uvloop binds the methods at handshake). A tap calls the
original first and returns its result or lets its exception pass unchanged;
its own failures are counted in `errors`, never raised.

Only the client side of a connection is followed: sockets that `accept`
returned, server-side TLS, sockets carrying TLS records underneath an
asyncio TLS transport, unnamed socket pairs (asyncio's self-pipe) and
anything done inside `_untapped.untapped()` (the exporter) are skipped.
"""
from __future__ import annotations

import asyncio.subprocess
import os
import socket
import ssl
import sys
import threading
import weakref
from typing import Any

from nimbet_sdk import _untapped
from nimbet_sdk._live import LiveConnection, LiveSource

_source: LiveSource | None = None
# id(object) -> its LiveConnection, or _SKIP for an object never followed.
# Each entry is removed by a weakref.finalize when the object goes away, so a
# reused id never finds a dead object's state.
_state: dict[int, Any] = {}
_SKIP = object()
_originals: dict[tuple[type, str], Any] = {}
_install_lock = threading.Lock()
_create_lock = threading.Lock()
errors = 0

_TLS_RECORD = (b"\x16\x03", b"\x15\x03", b"\x17\x03")
_STREAM_FAMILIES = (socket.AF_INET, socket.AF_INET6) + (
    (socket.AF_UNIX,) if hasattr(socket, "AF_UNIX") else ())


def _error() -> None:
    global errors
    errors += 1


# Whether this thread is inside capture code (a flush or stop draining the
# hand-off); a close arriving meanwhile, from a finalizer, is only queued.
_inside = threading.local()


def _enter() -> bool:
    """Marks this thread as inside capture code; False if it already was."""
    if getattr(_inside, "flag", False):
        return False
    _inside.flag = True
    return True


def _leave() -> None:
    _inside.flag = False


def _end(connection: LiveConnection) -> None:
    # Only queued: the capture's worker builds the last spans, so a close
    # from a finalizer never waits here for a lock its thread may hold.
    try:
        connection.source.hand_off_close(connection)
    except Exception:
        _error()


def outside(fn: Any, *args: Any) -> Any:
    """Calls `fn` as capture code (closes arriving meanwhile are queued)."""
    entered = _enter()
    try:
        return fn(*args)
    finally:
        if entered:
            _leave()


def _forget(key: int) -> None:
    entry = _state.pop(key, None)
    if isinstance(entry, LiveConnection):
        _end(entry)


def _remember(obj: Any, entry: Any) -> None:
    _state[id(obj)] = entry
    weakref.finalize(obj, _forget, id(obj))


def _bytes(data: Any, n: int) -> bytes:
    if type(data) is bytes:
        return data if n >= len(data) else data[:n]
    view = memoryview(data)
    if view.ndim != 1 or view.itemsize != 1:
        view = view.cast("B")
    return bytes(view[:n])


def _endpoint(address: Any) -> tuple[str, int]:
    if isinstance(address, tuple):
        return str(address[0]), int(address[1])
    return str(address or "unix"), 0


# ---- connections ------------------------------------------------------------

def _tls_session(tls: Any) -> dict[str, Any]:
    """What the handshake settled, in the router's TLS vocabulary: the server
    name sent (SNI) and the protocol agreed (ALPN) among them."""
    cipher = tls.cipher()
    return {"version": tls.version(), "cipher_suite": cipher[0] if cipher else None,
            "sni": tls.server_hostname, "alpn": tls.selected_alpn_protocol(),
            "resumed": tls.session_reused}


def _tls_socket_connection(sock: ssl.SSLSocket) -> LiveConnection | None:
    source = _source
    if source is None or sock.server_side:
        return None
    peer = _endpoint(sock.getpeername())
    server = (sock.server_hostname or peer[0], peer[1])
    return source.open(_endpoint(sock.getsockname()), server, "https", _tls_session(sock))


def _peer_of_caller() -> tuple[str, int] | None:
    """The TCP peer under a memory-BIO TLS object, looked up once per
    connection in the transport that drives it (asyncio's and uvloop's SSL
    protocols keep `_transport`, anyio's TLS stream `transport_stream`)."""
    frame: Any
    try:
        frame = sys._getframe(3)
    except ValueError:
        return None
    for _ in range(6):
        if frame is None:
            return None
        owner = frame.f_locals.get("self")
        transport = getattr(owner, "_transport", None)
        if transport is not None and hasattr(transport, "get_extra_info"):
            peer = transport.get_extra_info("peername")
            if peer:
                return _endpoint(peer)
        stream = getattr(owner, "transport_stream", None)
        if stream is not None and hasattr(stream, "extra"):
            _tls_over(getattr(stream, "_transport", None))
            try:
                from anyio.abc import SocketAttribute
                return _endpoint(stream.extra(SocketAttribute.remote_address))
            except Exception:
                pass
        sock = getattr(stream, "socket", None)  # trio's SSLStream over a SocketStream
        if sock is not None and hasattr(sock, "getpeername"):
            try:
                return _endpoint(sock.getpeername())
            except Exception:
                pass
        frame = frame.f_back
    return None


def _tls_object_connection(obj: ssl.SSLObject) -> LiveConnection | None:
    source = _source
    if source is None or obj.server_side:
        return None
    peer = _peer_of_caller()
    host = obj.server_hostname or (peer[0] if peer else "unknown")
    # Without a transport to ask, the TLS default port is the best guess.
    server = (host, peer[1] if peer else 443)
    return source.open(("localhost", 0), server, "https", _tls_session(obj))


def _plain_connection(sock: socket.socket, data: bytes) -> LiveConnection | None:
    source = _source
    if source is None or sock.type != socket.SOCK_STREAM or sock.family not in _STREAM_FAMILIES:
        return None
    if data[:2] in _TLS_RECORD:
        # TLS records: the plaintext is seen by the SSLObject taps above it.
        return None
    peer = sock.getpeername()
    if not peer:  # an unnamed socket pair, such as an event loop's self-pipe
        return None
    return source.open(_endpoint(sock.getsockname()), _endpoint(peer), "http")


def _lookup(obj: Any, make: Any, *args: Any) -> LiveConnection | None:
    entry = _state.get(id(obj))
    if entry is None:
        # Once per connection; locked so that a sending and a reading thread
        # touching a new connection at once follow it once.
        with _create_lock:
            entry = _state.get(id(obj))
            if entry is None:
                try:
                    entry = make(obj, *args)
                except Exception:
                    _error()
                    entry = None
                _remember(obj, entry if entry is not None else _SKIP)
    if entry is None or entry is _SKIP or not entry.following:
        return None
    return entry
    if entry is _SKIP or not entry.following:
        return None
    return entry


def _feed(connection: LiveConnection | None, from_client: bool, data: bytes) -> None:
    if connection is not None and data:
        try:
            connection.source.hand_off(connection, from_client, data)
        except Exception:
            _error()


def _close(obj: Any) -> None:
    entry = _state.get(id(obj))
    if entry is None or entry is _SKIP:
        return
    _state[id(obj)] = _SKIP
    _end(entry)


# ---- ssl.SSLSocket ------------------------------------------------------------

def _sslsocket_send(self: ssl.SSLSocket, data: Any, flags: int = 0) -> int:
    n = _originals[ssl.SSLSocket, "send"](self, data, flags)
    # Without a TLS object (not yet wrapped, or unwrapped) send is the plain
    # socket's, which its own tap records.
    if _source is not None and n and not _untapped.active() and getattr(self, "_sslobj", None):
        try:
            _feed(_lookup(self, _tls_socket_connection), True, _bytes(data, n))
        except Exception:
            _error()
    return n


def _sslsocket_write(self: ssl.SSLSocket, data: Any) -> int:
    n = _originals[ssl.SSLSocket, "write"](self, data)
    if _source is not None and n and not _untapped.active():
        try:
            _feed(_lookup(self, _tls_socket_connection), True, _bytes(data, n))
        except Exception:
            _error()
    return n


def _sslsocket_read(self: ssl.SSLSocket, len: int = 1024, buffer: Any = None) -> Any:
    out = _originals[ssl.SSLSocket, "read"](self, len, buffer)
    if _source is not None and not _untapped.active():
        try:
            if out:
                data = out if buffer is None else _bytes(buffer, out)
                _feed(_lookup(self, _tls_socket_connection), False, data)
            elif len:  # the peer closed: what it sent is all there is
                _close(self)
        except Exception:
            _error()
    return out


def _sslsocket_unwrap(self: ssl.SSLSocket) -> Any:
    try:
        _close(self)
    except Exception:
        _error()
    return _originals[ssl.SSLSocket, "unwrap"](self)


# ---- ssl.SSLObject --------------------------------------------------------------

def _sslobject_write(self: ssl.SSLObject, data: Any) -> int:
    n = _originals[ssl.SSLObject, "write"](self, data)
    if _source is not None and n and not _untapped.active():
        try:
            _feed(_lookup(self, _tls_object_connection), True, _bytes(data, n))
        except Exception:
            _error()
    return n


def _sslobject_read(self: ssl.SSLObject, len: int = 1024, buffer: Any = None) -> Any:
    out = _originals[ssl.SSLObject, "read"](self, len, buffer)
    if _source is not None and not _untapped.active():
        try:
            if out:
                data = out if buffer is None else _bytes(buffer, out)
                _feed(_lookup(self, _tls_object_connection), False, data)
            elif len:  # close_notify from the peer: what it sent is all there is
                _close(self)
        except Exception:
            _error()
    return out


def _sslobject_unwrap(self: ssl.SSLObject) -> Any:
    try:
        _close(self)
    except Exception:
        _error()
    return _originals[ssl.SSLObject, "unwrap"](self)


# ---- socket.socket ----------------------------------------------------------------

def _socket_send(self: socket.socket, data: Any, *args: Any) -> int:
    n = _originals[socket.socket, "send"](self, data, *args)
    if _source is not None and n and not _untapped.active():
        try:
            chunk = _bytes(data, n)
            _feed(_lookup(self, _plain_connection, chunk), True, chunk)
        except Exception:
            _error()
    return n


def _socket_sendall(self: socket.socket, data: Any, *args: Any) -> None:
    out = _originals[socket.socket, "sendall"](self, data, *args)
    if _source is not None and not _untapped.active():
        try:
            chunk = _bytes(data, sys.maxsize)
            _feed(_lookup(self, _plain_connection, chunk), True, chunk)
        except Exception:
            _error()
    return out


def _socket_sendmsg(self: socket.socket, buffers: Any, *args: Any) -> int:
    if _source is None or _untapped.active():
        return _originals[socket.socket, "sendmsg"](self, buffers, *args)
    # The buffers may be a one-shot iterable: hold them so that what was
    # sent can be read back.
    buffers = list(buffers)
    n = _originals[socket.socket, "sendmsg"](self, buffers, *args)
    if n:
        try:
            chunk = b"".join(bytes(memoryview(b).cast("B")) for b in buffers)[:n]
            _feed(_lookup(self, _plain_connection, chunk), True, chunk)
        except Exception:
            _error()
    return n


def _socket_recv(self: socket.socket, bufsize: int, flags: int = 0) -> bytes:
    out = _originals[socket.socket, "recv"](self, bufsize, flags)
    if _source is not None and not flags & socket.MSG_PEEK and not _untapped.active():
        try:
            if out:
                _feed(_lookup(self, _plain_connection, out), False, out)
            elif bufsize:  # the peer closed its side
                _close(self)
        except Exception:
            _error()
    return out


def _socket_recv_into(self: socket.socket, buffer: Any, nbytes: int = 0, flags: int = 0) -> int:
    n = _originals[socket.socket, "recv_into"](self, buffer, nbytes, flags)
    if _source is not None and n and not flags & socket.MSG_PEEK and not _untapped.active():
        try:
            chunk = _bytes(buffer, n)
            _feed(_lookup(self, _plain_connection, chunk), False, chunk)
        except Exception:
            _error()
    return n


def _socket_accept(self: socket.socket) -> Any:
    sock, address = _originals[socket.socket, "accept"](self)
    try:
        _remember(sock, _SKIP)  # the server side of a connection is not followed
    except Exception:
        _error()
    return sock, address


def _socket_real_close(self: socket.socket, *args: Any) -> None:
    try:
        _close(self)
    except Exception:
        _error()
    return _originals[socket.socket, "_real_close"](self, *args)


# ---- asyncio subprocess pipes ----------------------------------------------------

def _pipe_connection_made(self: Any, transport: Any) -> None:
    _originals[asyncio.subprocess.SubprocessStreamProtocol, "connection_made"](self, transport)
    source = _source
    if source is None or _untapped.active():
        return
    try:
        pid = transport.get_pid() or 0
        popen = getattr(transport, "_proc", None)
        args = getattr(popen, "args", None)
        program = args[0] if isinstance(args, (list, tuple)) and args else args
        name = os.path.basename(os.fsdecode(program)) if program else "subprocess"
        connection = source.open(("stdio", os.getpid()), (name, pid), "stdio")
        if connection is None:
            return
        _state[id(self)] = connection
        weakref.finalize(self, _forget, id(self))
        stdin = self.stdin
        if stdin is not None:
            _tap_stdin(stdin, connection)
    except Exception:
        _error()


def _tap_stdin(stdin: Any, connection: LiveConnection) -> None:
    """The child's stdin writer, tapped on the instance (its transport's
    methods are C under uvloop)."""
    write, writelines = stdin.write, stdin.writelines

    def record(data: bytes) -> None:
        if connection.following and not _untapped.active():
            _feed(connection, True, data)

    def tapped_write(data: Any) -> Any:
        out = write(data)
        record(bytes(data))
        return out

    def tapped_writelines(data: Any) -> Any:
        data = list(data)  # may be a one-shot iterable
        out = writelines(data)
        record(b"".join(bytes(d) for d in data))
        return out

    stdin.write, stdin.writelines = tapped_write, tapped_writelines


def _pipe_data_received(self: Any, fd: int, data: bytes) -> None:
    if fd == 1 and data:
        entry = _state.get(id(self))
        if isinstance(entry, LiveConnection) and entry.following:
            _feed(entry, False, data)
    return _originals[asyncio.subprocess.SubprocessStreamProtocol, "pipe_data_received"](
        self, fd, data)


def _pipe_connection_lost(self: Any, fd: int, exc: Any) -> None:
    out = _originals[asyncio.subprocess.SubprocessStreamProtocol, "pipe_connection_lost"](
        self, fd, exc)
    if fd == 1:  # the child's stdout ended: nothing more will answer
        try:
            _close(self)
        except Exception:
            _error()
    return out


_TAPS: tuple[tuple[type, str, Any], ...] = (
    (ssl.SSLSocket, "send", _sslsocket_send),
    (ssl.SSLSocket, "write", _sslsocket_write),
    (ssl.SSLSocket, "read", _sslsocket_read),
    (ssl.SSLSocket, "unwrap", _sslsocket_unwrap),
    (ssl.SSLObject, "write", _sslobject_write),
    (ssl.SSLObject, "read", _sslobject_read),
    (ssl.SSLObject, "unwrap", _sslobject_unwrap),
    (socket.socket, "send", _socket_send),
    (socket.socket, "sendall", _socket_sendall),
    (socket.socket, "sendmsg", _socket_sendmsg),
    (socket.socket, "recv", _socket_recv),
    (socket.socket, "recv_into", _socket_recv_into),
    (socket.socket, "accept", _socket_accept),
    (socket.socket, "_real_close", _socket_real_close),
    (asyncio.subprocess.SubprocessStreamProtocol, "connection_made", _pipe_connection_made),
    (asyncio.subprocess.SubprocessStreamProtocol, "pipe_data_received", _pipe_data_received),
    (asyncio.subprocess.SubprocessStreamProtocol, "pipe_connection_lost", _pipe_connection_lost),
)


# ---- uvloop ---------------------------------------------------------------------

# ids of uvloop's plain TCP transports counted as unseen; one that turns out
# to carry TLS layered by anyio (whose plaintext the SSLObject taps see) is
# taken off the count again. Bounded: past the bound the oldest are forgotten.
_uvloop_plain: dict[int, None] = {}
_UVLOOP_TRACKED = 4096


async def _uvloop_create_connection(self: Any, protocol_factory: Any, host: Any = None,
                                    port: Any = None, **kwargs: Any) -> Any:
    out = await _originals[_uvloop_class(), "create_connection"](
        self, protocol_factory, host, port, **kwargs)
    # uvloop moves plain TCP bytes in C, past every Python method: such a
    # connection is counted as unseen rather than silently missed. Its own
    # TLS goes through ssl.SSLObject and is seen.
    if not kwargs.get("ssl") and _source is not None and not _untapped.active():
        try:
            _source.count_unseen()
            if len(_uvloop_plain) >= _UVLOOP_TRACKED:
                _uvloop_plain.pop(next(iter(_uvloop_plain)))
            _uvloop_plain[id(out[0])] = None
        except Exception:
            _error()
    return out


def _tls_over(transport: Any) -> None:
    if transport is not None and _uvloop_plain and _source is not None:
        if _uvloop_plain.pop(id(transport), 0) is None:
            _source.uncount_unseen()


def _uvloop_class() -> Any:
    return sys.modules["uvloop"].Loop


def _patch_uvloop() -> None:
    import importlib.util

    try:
        if "uvloop" not in sys.modules and importlib.util.find_spec("uvloop") is None:
            return
        import uvloop
    except Exception:
        return
    original = getattr(uvloop.Loop, "create_connection", None)
    if original is not None:
        _originals[uvloop.Loop, "create_connection"] = original
        setattr(uvloop.Loop, "create_connection", _uvloop_create_connection)


def install(source: LiveSource) -> None:
    """Starts feeding `source`; the classes are patched once per process."""
    global _source
    with _install_lock:
        if not _originals:
            for cls, name, tap in _TAPS:
                original = getattr(cls, name, None)
                if original is None:
                    continue
                _originals[cls, name] = original
                tap.__wrapped__ = original  # type: ignore[attr-defined]
                setattr(cls, name, tap)
            _patch_uvloop()
        _source = source


def uninstall() -> None:
    """Stops feeding. The patched methods stay (an event loop may hold them
    bound) and pass straight through while no source is installed."""
    global _source
    with _install_lock:
        _source = None
        _state.clear()


def after_fork_in_child() -> None:
    """The parent's connections are the parent's: forget them all."""
    global _install_lock, _create_lock, _inside
    _inside = threading.local()
    _install_lock = threading.Lock()
    _create_lock = threading.Lock()
    _state.clear()
