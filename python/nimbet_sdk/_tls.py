"""TLS inside a replayed capture.

`Session` sits between a connection's reassembled bytes and its `Flow`: it
recognises a TLS connection by its first record, reads the ClientHello (the
client random, SNI, ALPN offered) and, when an NSS key log holds the
session's secrets, decrypts TLS 1.2 and 1.3 records and hands only
authenticated plaintext to the flow. Connections that are not TLS pass
through untouched. A TLS connection it cannot decrypt is reported as `tls`
with the reason; an authentication failure stops that direction, a record
over the bound stops the connection, neither ever raises.

The ciphers and key derivations are the `cryptography` package's (one AEAD
call per record), imported only when a session has keys, so the replay of
clear traffic does not need it.

Memory per connection is bounded: one record per direction (at most
2^14 + 2048 bytes plus its header), the handshake messages that are read
(ClientHello, ServerHello, EncryptedExtensions, Finished, KeyUpdate, at most
`MAX_HANDSHAKE_MESSAGE` each; the others are skipped by count, never held),
and the client's records held until the server's hello says how to read them
(at most `MAX_HELD_BYTES`).

The byte readers (`RecordReader`, `HandshakeReader`, `parse_client_hello`,
`parse_server_hello`, `parse_extensions`) raise `TlsError` on malformed
input and nothing else.
"""
from __future__ import annotations

import hashlib
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from nimbet_sdk._router import Flow, endpoint_text

Record = dict[str, Any]

# RFC 8446 §5.2: TLSCiphertext.length must not exceed 2^14 + 256.
MAX_RECORD_13 = (1 << 14) + 256
# RFC 5246 §6.2.3: TLSCiphertext.length must not exceed 2^14 + 2048; also the
# bound before the version is known.
MAX_RECORD_12 = (1 << 14) + 2048
# The handshake messages read here fit in far less (a ClientHello's
# extensions are at most 2^16 bytes); larger ones are an attack or garbage.
MAX_HANDSHAKE_MESSAGE = 1 << 17
# Client records that arrive before the server's hello (0-RTT data, a
# capture's odd ordering) wait for it; a client that sends more is not
# waited for.
MAX_HELD_BYTES = 1 << 20
# Bytes held before a connection is known to be TLS or not.
_SNIFF_LIMIT = 4096

_CHANGE_CIPHER_SPEC, _ALERT, _HANDSHAKE, _APPLICATION_DATA, _HEARTBEAT = 20, 21, 22, 23, 24
_CLIENT_HELLO, _SERVER_HELLO, _NEW_SESSION_TICKET, _END_OF_EARLY_DATA = 1, 2, 4, 5
_ENCRYPTED_EXTENSIONS, _FINISHED, _KEY_UPDATE = 8, 20, 24
_EXT_SERVER_NAME, _EXT_ALPN, _EXT_PRE_SHARED_KEY, _EXT_EARLY_DATA = 0, 16, 41, 42
_EXT_SUPPORTED_VERSIONS = 43
# RFC 8446 §4.1.3: a ServerHello with this random is a HelloRetryRequest.
_HELLO_RETRY_RANDOM = hashlib.sha256(b"HelloRetryRequest").digest()

# As OpenTelemetry's tls.protocol.version writes them.
_VERSION_NAMES = {0x0300: "ssl3", 0x0301: "1.0", 0x0302: "1.1", 0x0303: "1.2", 0x0304: "1.3"}
_ALERT_NAMES = {0: "close_notify", 10: "unexpected_message", 20: "bad_record_mac",
                22: "record_overflow", 40: "handshake_failure", 42: "bad_certificate",
                45: "certificate_expired", 46: "certificate_unknown", 47: "illegal_parameter",
                48: "unknown_ca", 50: "decode_error", 51: "decrypt_error",
                70: "protocol_version", 71: "insufficient_security", 80: "internal_error",
                86: "inappropriate_fallback", 90: "user_canceled", 109: "missing_extension",
                110: "unsupported_extension", 112: "unrecognized_name",
                116: "certificate_required", 120: "no_application_protocol"}

KEY_LOG_LABELS = frozenset({
    "CLIENT_RANDOM", "CLIENT_EARLY_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET",
    "SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"})


class TlsError(ValueError):
    """Bytes that do not read as the TLS structure they should be."""


# ---- cipher suites ------------------------------------------------------------

@dataclass(frozen=True)
class Suite:
    name: str
    tls13: bool
    chacha: bool  # ChaCha20-Poly1305, else AES-GCM
    key_length: int
    sha384: bool  # the suite's hash (HKDF, PRF), else SHA-256


def _suites() -> dict[int, Suite]:
    table: dict[int, Suite] = {}
    for code, name, chacha, key, sha384 in (
            (0x1301, "TLS_AES_128_GCM_SHA256", False, 16, False),
            (0x1302, "TLS_AES_256_GCM_SHA384", False, 32, True),
            (0x1303, "TLS_CHACHA20_POLY1305_SHA256", True, 32, False)):
        table[code] = Suite(name, True, chacha, key, sha384)
    # TLS 1.2 AEAD suites: once the master secret is known, the key exchange
    # (ECDHE, DHE, RSA) no longer matters to the record layer.
    for code, name, chacha, key, sha384 in (
            (0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", False, 16, False),
            (0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", False, 32, True),
            (0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", False, 16, False),
            (0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", False, 32, True),
            (0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", True, 32, False),
            (0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", True, 32, False),
            (0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", False, 16, False),
            (0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", False, 32, True),
            (0xCCAA, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", True, 32, False),
            (0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", False, 16, False),
            (0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", False, 32, True)):
        table[code] = Suite(name, False, chacha, key, sha384)
    return table


SUITES = _suites()
# Names of suites that are seen but not decrypted, for the reason text.
_OTHER_SUITE_NAMES = {
    0x1304: "TLS_AES_128_CCM_SHA256", 0x1305: "TLS_AES_128_CCM_8_SHA256",
    0x002F: "TLS_RSA_WITH_AES_128_CBC_SHA", 0x0035: "TLS_RSA_WITH_AES_256_CBC_SHA",
    0x003C: "TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003D: "TLS_RSA_WITH_AES_256_CBC_SHA256",
    0x000A: "TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x0005: "TLS_RSA_WITH_RC4_128_SHA",
    0xC009: "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC00A: "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    0xC013: "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC014: "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    0xC023: "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
    0xC024: "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384",
    0xC027: "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC028: "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384",
    0x0033: "TLS_DHE_RSA_WITH_AES_128_CBC_SHA", 0x0039: "TLS_DHE_RSA_WITH_AES_256_CBC_SHA",
    0x0067: "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", 0x006B: "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256",
    0xC0AC: "TLS_ECDHE_ECDSA_WITH_AES_128_CCM", 0xC0AD: "TLS_ECDHE_ECDSA_WITH_AES_256_CCM",
    0xC09C: "TLS_RSA_WITH_AES_128_CCM", 0xC09D: "TLS_RSA_WITH_AES_256_CCM",
}


def suite_name(code: int) -> str:
    known = SUITES.get(code)
    if known is not None:
        return known.name
    return _OTHER_SUITE_NAMES.get(code, f"0x{code:04X}")


# ---- the key log --------------------------------------------------------------

class KeyLog:
    """Secrets of an NSS key log, by client random. Comment and blank lines
    are counted in `comments`, lines it cannot read in `malformed`; lines
    with other labels are ignored."""

    def __init__(self) -> None:
        self.secrets: dict[bytes, dict[str, bytes]] = {}
        self.comments = 0
        self.malformed = 0

    @classmethod
    def read(cls, path: str) -> KeyLog:
        """Raises OSError when the file cannot be read."""
        keys = cls()
        with open(path, "rb") as f:
            keys.add_text(f.read())
        return keys

    def add_text(self, text: bytes) -> None:
        for line in text.splitlines():
            fields = line.split()
            if not fields or fields[0].startswith(b"#"):
                self.comments += 1
                continue
            try:
                label = fields[0].decode("ascii")
            except UnicodeDecodeError:
                self.malformed += 1
                continue
            if len(fields) != 3:
                self.malformed += 1
                continue
            if label not in KEY_LOG_LABELS:
                continue
            try:
                random, secret = bytes.fromhex(fields[1].decode()), bytes.fromhex(fields[2].decode())
            except (ValueError, UnicodeDecodeError):
                self.malformed += 1
                continue
            # A master secret is 48 bytes; a TLS 1.3 secret is a hash long.
            lengths = (48,) if label == "CLIENT_RANDOM" else (32, 48)
            if len(random) != 32 or len(secret) not in lengths:
                self.malformed += 1
                continue
            self.secrets.setdefault(random, {})[label] = secret

    def get(self, client_random: bytes) -> dict[str, bytes]:
        return self.secrets.get(client_random, {})


# ---- byte readers ---------------------------------------------------------------

class _Reader:
    __slots__ = ("data", "pos")

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def take(self, n: int) -> bytes:
        end = self.pos + n
        if end > len(self.data):
            raise TlsError("truncated")
        out = self.data[self.pos:end]
        self.pos = end
        return out

    def u8(self) -> int:
        return self.take(1)[0]

    def u16(self) -> int:
        return int.from_bytes(self.take(2), "big")

    def vector(self, length_bytes: int) -> bytes:
        return self.take(int.from_bytes(self.take(length_bytes), "big"))

    def done(self) -> bool:
        return self.pos >= len(self.data)


def parse_extensions(data: bytes) -> dict[int, bytes]:
    """Extension type → body; a type sent twice is malformed (RFC 8446 §4.2)."""
    reader = _Reader(data)
    out: dict[int, bytes] = {}
    while not reader.done():
        kind = reader.u16()
        body = reader.vector(2)
        if kind in out:
            raise TlsError(f"extension {kind} sent twice")
        out[kind] = body
    return out


def _name_list(data: bytes, length_bytes: int, name_length_bytes: int) -> list[bytes]:
    reader = _Reader(_Reader(data).vector(length_bytes))
    names = []
    while not reader.done():
        names.append(reader.vector(name_length_bytes))
    return names


def _server_name(data: bytes) -> str | None:
    reader = _Reader(_Reader(data).vector(2))
    while not reader.done():
        kind, name = reader.u8(), reader.vector(2)
        if kind == 0:  # host_name
            return name.decode("ascii", "replace")
    return None


@dataclass
class ClientHello:
    random: bytes
    session_id: bytes
    cipher_suites: list[int]
    extensions: dict[int, bytes]
    sni: str | None = None
    alpn: list[str] = field(default_factory=list)

    @property
    def offers_early_data(self) -> bool:
        return _EXT_EARLY_DATA in self.extensions


def parse_client_hello(body: bytes) -> ClientHello:
    reader = _Reader(body)
    reader.take(2)  # legacy_version
    random = reader.take(32)
    session_id = reader.vector(1)
    suites = reader.vector(2)
    reader.vector(1)  # legacy_compression_methods
    extensions = parse_extensions(reader.vector(2)) if not reader.done() else {}
    hello = ClientHello(random, session_id, [int.from_bytes(suites[i:i + 2], "big")
                                 for i in range(0, len(suites) - 1, 2)], extensions)
    if _EXT_SERVER_NAME in extensions:
        hello.sni = _server_name(extensions[_EXT_SERVER_NAME])
    if _EXT_ALPN in extensions:
        hello.alpn = [n.decode("ascii", "replace") for n in _name_list(extensions[_EXT_ALPN], 2, 1)]
    return hello


@dataclass
class ServerHello:
    version: int  # the negotiated one: supported_versions when present
    random: bytes
    session_id: bytes
    cipher_suite: int
    extensions: dict[int, bytes]

    @property
    def retry(self) -> bool:
        return self.random == _HELLO_RETRY_RANDOM

    @property
    def alpn(self) -> str | None:
        return _selected_alpn(self.extensions)


def parse_server_hello(body: bytes) -> ServerHello:
    reader = _Reader(body)
    version = reader.u16()
    random = reader.take(32)
    session_id = reader.vector(1)
    suite = reader.u16()
    reader.u8()  # legacy_compression_method
    extensions = parse_extensions(reader.vector(2)) if not reader.done() else {}
    if _EXT_SUPPORTED_VERSIONS in extensions:
        chosen = extensions[_EXT_SUPPORTED_VERSIONS]
        if len(chosen) != 2:
            raise TlsError("malformed supported_versions")
        version = int.from_bytes(chosen, "big")
    return ServerHello(version, random, session_id, suite, extensions)


def _selected_alpn(extensions: dict[int, bytes]) -> str | None:
    if _EXT_ALPN not in extensions:
        return None
    names = _name_list(extensions[_EXT_ALPN], 2, 1)
    return names[0].decode("ascii", "replace") if names else None


class RecordReader:
    """One direction's records, reassembled across TCP segments. `feed`
    returns the records the bytes completed as (content type, 5-byte header,
    fragment). A header that is no TLS record, or a length over `bound`,
    latches `error`: the records before it are still returned, nothing
    after it ever is."""

    __slots__ = ("bound", "error", "_pending", "_need")

    def __init__(self, bound: int = MAX_RECORD_12) -> None:
        self.bound = bound
        self.error: str | None = None
        self._pending = bytearray()
        self._need = 5

    def feed(self, data: bytes) -> list[tuple[int, bytes, bytes]]:
        if self.error is not None:
            return []
        if self._pending:
            # Held bytes grow only to the record being completed, so joining
            # costs one copy of each record.
            self._pending += data
            if len(self._pending) < self._need:
                return []
            data = bytes(self._pending)
            self._pending = bytearray()
        out: list[tuple[int, bytes, bytes]] = []
        pos, end = 0, len(data)
        bound = self.bound
        while end - pos >= 5:
            kind = data[pos]
            length = (data[pos + 3] << 8) | data[pos + 4]
            if not _CHANGE_CIPHER_SPEC <= kind <= _HEARTBEAT or data[pos + 1] != 3:
                self.error = f"bytes that are no TLS record (type {kind})"
            elif length > bound:
                self.error = f"record of {length} bytes over the bound of {bound}"
            if self.error is not None:
                self._pending = bytearray()
                return out
            stop = pos + 5 + length
            if stop > end:
                self._need = 5 + length
                break
            out.append((kind, data[pos:pos + 5], data[pos + 5:stop]))
            pos = stop
        else:
            self._need = 5
        if pos < end:
            self._pending = bytearray(data[pos:])
        return out

    @property
    def pending(self) -> int:
        """Bytes of an incomplete record held."""
        return len(self._pending)


    @property
    def expected(self) -> int:
        return self._need


class HandshakeReader:
    """Handshake messages reassembled across records. `feed` returns the
    messages completed as (type, body); the bodies of types not in `wanted`
    are skipped by count and returned as b"". A wanted message longer than
    MAX_HANDSHAKE_MESSAGE latches `error`: the messages before it are still
    returned, nothing after it ever is."""

    __slots__ = ("wanted", "error", "_head", "_body", "_kind", "_left")

    def __init__(self, wanted: frozenset[int]) -> None:
        self.wanted = wanted
        self.error: str | None = None
        self._head = b""
        self._body: bytearray | None = None
        self._kind = 0
        self._left = 0

    def feed(self, data: bytes) -> list[tuple[int, bytes]]:
        out: list[tuple[int, bytes]] = []
        if self.error is not None:
            return out
        pos, end = 0, len(data)
        while pos < end:
            if len(self._head) < 4:
                take = min(4 - len(self._head), end - pos)
                self._head += data[pos:pos + take]
                pos += take
                if len(self._head) < 4:
                    break
                self._kind = self._head[0]
                self._left = int.from_bytes(self._head[1:4], "big")
                keep = self._kind in self.wanted
                if keep and self._left > MAX_HANDSHAKE_MESSAGE:
                    self.error = f"handshake message of {self._left} bytes is too large"
                    return out
                self._body = bytearray() if keep else None
            take = min(self._left, end - pos)
            if self._body is not None:
                self._body += data[pos:pos + take]
            pos += take
            self._left -= take
            if self._left == 0:
                out.append((self._kind, bytes(self._body) if self._body is not None else b""))
                self._head = b""
                self._body = None
        return out

    @property
    def partial(self) -> bool:
        return bool(self._head)


# ---- ciphers --------------------------------------------------------------------

def _crypto() -> Any:
    """The `cryptography` modules, or None when the package is missing."""
    try:
        from cryptography.exceptions import InvalidTag
        from cryptography.hazmat.primitives import hashes, hmac
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
        from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
    except ImportError:
        return None
    return {"InvalidTag": InvalidTag, "hashes": hashes, "hmac": hmac, "AESGCM": AESGCM,
            "ChaCha20Poly1305": ChaCha20Poly1305, "HKDFExpand": HKDFExpand}


class AuthenticationError(Exception):
    pass


class _Cipher:
    """One direction's record protection under one key: the AEAD, its IV and
    the record sequence number."""

    __slots__ = ("aead", "decrypt", "iv", "salt", "seq", "tls13", "explicit_nonce", "invalid_tag")

    def __init__(self, crypto: Any, suite: Suite, key: bytes, iv: bytes) -> None:
        self.aead = (crypto["ChaCha20Poly1305"] if suite.chacha else crypto["AESGCM"])(key)
        self.decrypt = self.aead.decrypt
        self.tls13 = suite.tls13
        # TLS 1.2 AES-GCM: a 4-byte implicit salt and an 8-byte explicit nonce
        # carried in each record (RFC 5288 §3); everything else XORs the
        # sequence number into a 12-byte IV (RFC 8446 §5.3, RFC 7905 §2).
        self.explicit_nonce = not suite.tls13 and not suite.chacha
        self.salt = iv
        self.iv = int.from_bytes(iv, "big")
        self.seq = 0
        self.invalid_tag = crypto["InvalidTag"]

    def open(self, header: bytes, fragment: bytes) -> bytes:
        """The plaintext of one record; raises AuthenticationError."""
        seq = self.seq
        try:
            if self.tls13:
                plain = self.aead.decrypt((self.iv ^ seq).to_bytes(12, "big"), fragment, header)
            elif self.explicit_nonce:
                if len(fragment) < 24:
                    raise AuthenticationError
                aad = seq.to_bytes(8, "big") + header[:3] + (len(fragment) - 24).to_bytes(2, "big")
                plain = self.aead.decrypt(self.salt + fragment[:8], fragment[8:], aad)
            else:
                if len(fragment) < 16:
                    raise AuthenticationError
                aad = seq.to_bytes(8, "big") + header[:3] + (len(fragment) - 16).to_bytes(2, "big")
                plain = self.aead.decrypt((self.iv ^ seq).to_bytes(12, "big"), fragment, aad)
        except self.invalid_tag:
            raise AuthenticationError from None
        self.seq = seq + 1
        return bytes(plain)


def _hash(crypto: Any, suite: Suite) -> Any:
    return crypto["hashes"].SHA384() if suite.sha384 else crypto["hashes"].SHA256()


def _expand_label(crypto: Any, suite: Suite, secret: bytes, label: bytes, length: int) -> bytes:
    """HKDF-Expand-Label with an empty context (RFC 8446 §7.1)."""
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return bytes(crypto["HKDFExpand"](_hash(crypto, suite), length, info).derive(secret))


def _cipher13(crypto: Any, suite: Suite, secret: bytes) -> _Cipher:
    return _Cipher(crypto, suite, _expand_label(crypto, suite, secret, b"key", suite.key_length),
                   _expand_label(crypto, suite, secret, b"iv", 12))


def _next_secret(crypto: Any, suite: Suite, secret: bytes) -> bytes:
    """The next generation of an application traffic secret (RFC 8446 §7.2)."""
    return _expand_label(crypto, suite, secret, b"traffic upd", len(secret))


def _prf12(crypto: Any, suite: Suite, secret: bytes, label: bytes, seed: bytes, n: int) -> bytes:
    """The TLS 1.2 PRF, P_hash over the suite's hash (RFC 5246 §5)."""
    def mac(data: bytes) -> bytes:
        h = crypto["hmac"].HMAC(secret, _hash(crypto, suite))
        h.update(data)
        return bytes(h.finalize())

    seed = label + seed
    out = b""
    a = seed
    while len(out) < n:
        a = mac(a)
        out += mac(a + seed)
    return out[:n]


def _ciphers12(crypto: Any, suite: Suite, master: bytes, client_random: bytes,
               server_random: bytes) -> tuple[_Cipher, _Cipher]:
    """(client, server) ciphers from the key block (RFC 5246 §6.3; AEAD
    suites have no MAC keys)."""
    iv_length = 12 if suite.chacha else 4
    k = suite.key_length
    block = _prf12(crypto, suite, master, b"key expansion", server_random + client_random,
                   2 * k + 2 * iv_length)
    client_key, server_key = block[:k], block[k:2 * k]
    client_iv, server_iv = block[2 * k:2 * k + iv_length], block[2 * k + iv_length:]
    return (_Cipher(crypto, suite, client_key, client_iv),
            _Cipher(crypto, suite, server_key, server_iv))


# ---- one connection --------------------------------------------------------------

def looks_like_tls(data: bytes) -> bool:
    """The first bytes of a stream read as a TLS record header."""
    return (len(data) >= 3 and _CHANGE_CIPHER_SPEC <= data[0] <= _HEARTBEAT and data[1] == 3
            and data[2] <= 4)


class _Direction:
    __slots__ = ("records", "handshake", "cipher", "next_cipher", "secret", "early",
                 "early_phase", "stopped", "skipped_early", "app")

    def __init__(self, wanted: frozenset[int]) -> None:
        self.records = RecordReader()
        self.handshake = HandshakeReader(wanted)
        self.cipher: _Cipher | None = None  # protects the records now
        self.next_cipher: _Cipher | None = None  # TLS 1.2: takes over at change_cipher_spec
        self.secret = b""  # TLS 1.3: the current application traffic secret
        self.early: _Cipher | None = None
        self.early_phase = False
        self.stopped: str | None = None
        self.skipped_early = 0
        # TLS 1.3 once the application keys are on: the cipher the common
        # case (application data in application_data records) is read with
        # straight away.
        self.app: _Cipher | None = None


_CLIENT_WANTED = frozenset({_CLIENT_HELLO, _END_OF_EARLY_DATA, _FINISHED, _KEY_UPDATE})
_SERVER_WANTED = frozenset({_SERVER_HELLO, _ENCRYPTED_EXTENSIONS, _FINISHED, _KEY_UPDATE,
                            0})  # HelloRequest: a TLS 1.2 renegotiation


class Session:
    """One connection between the reassembler and its flow: `feed` and
    `finish` as the flow's own."""

    def __init__(self, flow: Flow, keys: KeyLog | None, report: Callable[[Record], None]) -> None:
        self.flow = flow
        self.keys = keys
        self.report = report
        self._first: list[tuple[bool, bytes]] = []
        self._tls = False
        # TLS state, set up once the first record is seen.
        self.info: Record = {}
        self._client, self._server = _Direction(_CLIENT_WANTED), _Direction(_SERVER_WANTED)
        self.dirs = {True: self._client, False: self._server}
        self.client_hello: ClientHello | None = None
        self.server_hello: ServerHello | None = None
        self.suite: Suite | None = None
        self.crypto: Any = None
        self.secrets: dict[str, bytes] = {}
        self.retried = False
        self.awaiting_server = False
        self.early_accepted = False
        self.held: deque[tuple[int, bytes, bytes]] = deque()
        self.held_bytes = 0
        self.reason: str | None = None  # why nothing more is decrypted
        self.reported = False  # a connection record went out

    # -- what the reassembler calls --
    def feed(self, from_client: bool, data: bytes) -> None:
        self._first.append((from_client, data))
        first = b"".join(d for c, d in self._first if c == self._first[0][0])
        # A record header is 3 bytes in; a side that sends fewer while the
        # other goes on is no TLS, and is not waited for.
        if len(first) < 3 and sum(len(d) for _, d in self._first) < _SNIFF_LIMIT:
            return
        self._decide(first)

    def finish(self) -> None:
        if self._first:
            self._decide(b"".join(d for c, d in self._first if c == self._first[0][0]))
        if not self._tls:
            self.flow.finish()
            return
        if self.reason is None:
            for from_client in (True, False):
                d = self.dirs[from_client]
                if d.stopped is None and d.records.pending:
                    self._stop_direction(from_client, (
                        f"the capture ends inside a record ({d.records.pending} of "
                        f"{d.records.expected} bytes)"))
            if self.server_hello is None and self.client_hello is not None:
                self._fail("the server's hello is not in the capture")
            elif self.client_hello is None:
                self._fail("the handshake is not in the capture")
        for from_client in (True, False):
            d = self.dirs[from_client]
            if d.skipped_early:
                self._note(from_client, f"tls: {d.skipped_early} record(s) of 0-RTT data skipped "
                                        "(no key for early data, or the server refused it)")
        self.flow.finish()
        if not self.reported and self.flow.protocol is None:
            self._report_connection(self.reason or "no application data")

    def _decide(self, first: bytes) -> None:
        chunks = self._first
        self._first = []
        if looks_like_tls(first):
            self._tls = True
            self.feed = self._feed_tls  # type: ignore[method-assign]
        else:
            self.feed = self.flow.feed  # type: ignore[method-assign]
        for from_client, data in chunks:
            self.feed(from_client, data)

    # -- records --
    def _feed_tls(self, from_client: bool, data: bytes) -> None:
        d = self._client if from_client else self._server
        app = d.app  # None once the direction or the connection stopped
        if app is not None and not d.records._pending:
            # One whole record of application data in one segment, the most
            # common case by far (a streamed event), read without the
            # reassembly. The checks are the record reader's.
            length = len(data) - 5
            if (length >= 0 and data[0] == _APPLICATION_DATA and data[1] == 3
                    and length == ((data[3] << 8) | data[4]) and length <= d.records.bound):
                seq = app.seq
                try:
                    plain = app.decrypt((app.iv ^ seq).to_bytes(12, "big"), data[5:], data[:5])
                except app.invalid_tag:
                    self._stop_direction(from_client, _auth_failure(seq))
                    return
                app.seq = seq + 1
                if len(plain) > 1 and plain[-1] == _APPLICATION_DATA:
                    self.flow.feed(from_client, plain[:-1])
                    return
                content, inner = _inner(plain)
                if inner is None:
                    self._stop_direction(from_client, "a record without content type")
                    return
                self._content(from_client, d, inner, content)
                return
        if d.stopped is not None or self.reason is not None:
            return
        feed = self.flow.feed
        for kind, header, fragment in d.records.feed(data):
            if d.stopped is not None or self.reason is not None:
                return
            app = d.app
            if app is not None and kind == _APPLICATION_DATA:
                # The common case, inline: what `_record` would do with it.
                seq = app.seq
                try:
                    plain = app.decrypt((app.iv ^ seq).to_bytes(12, "big"), fragment, header)
                except app.invalid_tag:
                    self._stop_direction(from_client, _auth_failure(seq))
                    return
                app.seq = seq + 1
                if len(plain) > 1 and plain[-1] == _APPLICATION_DATA:
                    feed(from_client, plain[:-1])
                    continue
                content, inner = _inner(plain)
                if inner is None:
                    self._stop_direction(from_client, "a record without content type")
                    return
                self._content(from_client, d, inner, content)
                continue
            if from_client and (self.awaiting_server or self.held):
                self._hold(kind, header, fragment)
                continue
            self._record(from_client, d, kind, header, fragment)
        if d.records.error is not None:
            self._fail(d.records.error)

    def _hold(self, kind: int, header: bytes, fragment: bytes) -> None:
        self.held_bytes += len(fragment)
        if self.held_bytes > MAX_HELD_BYTES:
            self._fail(f"the client sent over {MAX_HELD_BYTES} bytes before the server's hello")
            return
        self.held.append((kind, header, fragment))

    def _release(self) -> None:
        d = self.dirs[True]
        while self.held and not self.awaiting_server and self.reason is None and d.stopped is None:
            kind, header, fragment = self.held.popleft()
            self.held_bytes -= len(fragment)
            self._record(True, d, kind, header, fragment)

    def _record(self, from_client: bool, d: _Direction, kind: int, header: bytes,
                fragment: bytes) -> None:
        suite = self.suite
        if kind == _CHANGE_CIPHER_SPEC:
            # TLS 1.3 sends it only for middleboxes (RFC 8446 §5); in 1.2 the
            # sender's next record is under the new keys.
            if suite is not None and not suite.tls13:
                d.cipher, d.next_cipher = d.next_cipher, None
            return
        if suite is not None and suite.tls13:
            # Only application_data records are protected in TLS 1.3; an
            # alert may still come in the clear when the peer gave up early.
            if kind != _APPLICATION_DATA:
                self._plaintext(from_client, d, kind, fragment)
                return
            if from_client and d.early_phase:
                self._early(d, header, fragment)
                return
        if d.cipher is None:
            self._plaintext(from_client, d, kind, fragment)
            return
        assert suite is not None
        try:
            plain = d.cipher.open(header, fragment)
        except AuthenticationError:
            self._stop_direction(from_client, _auth_failure(d.cipher.seq))
            return
        if suite.tls13:
            plain, inner = _inner(plain)
            if inner is None:
                self._stop_direction(from_client, "a record without content type")
                return
            kind = inner
        self._content(from_client, d, kind, plain)

    def _early(self, d: _Direction, header: bytes, fragment: bytes) -> None:
        """A client record after a ClientHello that offered 0-RTT: early data
        when the server accepted it and its key is known, else skipped, until
        a record opens under the handshake key."""
        if d.early is not None and self.early_accepted:
            try:
                plain, kind = _inner(d.early.open(header, fragment))
            except AuthenticationError:
                pass
            else:
                if kind is not None:
                    self._content(True, d, kind, plain)
                return
        if d.cipher is not None:
            try:
                plain, kind = _inner(d.cipher.open(header, fragment))
            except AuthenticationError:
                pass
            else:
                d.early_phase = False
                d.early = None
                if kind is not None:
                    self._content(True, d, kind, plain)
                return
        d.skipped_early += 1

    def _plaintext(self, from_client: bool, d: _Direction, kind: int, fragment: bytes) -> None:
        if kind == _HANDSHAKE:
            self._handshake_bytes(from_client, d, fragment)
        elif kind == _ALERT:
            self._alert(from_client, fragment)
        # Application data before any key, and heartbeats, are not read.

    def _content(self, from_client: bool, d: _Direction, kind: int, plain: bytes) -> None:
        if kind == _APPLICATION_DATA:
            if plain and self.reason is None:
                self.flow.feed(from_client, plain)
        elif kind == _HANDSHAKE:
            self._handshake_bytes(from_client, d, plain)
        elif kind == _ALERT:
            self._alert(from_client, plain)

    def _alert(self, from_client: bool, body: bytes) -> None:
        if len(body) < 2 or body[1] == 0:  # close_notify says nothing
            return
        name = _ALERT_NAMES.get(body[1], str(body[1]))
        self._note(from_client, f"tls alert: {name}{' (fatal)' if body[0] == 2 else ''}")

    # -- handshake --
    def _handshake_bytes(self, from_client: bool, d: _Direction, data: bytes) -> None:
        try:
            for message, body in d.handshake.feed(data):
                self._handshake(from_client, d, message, body)
                if self.reason is not None or d.stopped is not None:
                    return
        except TlsError as e:
            self._fail(f"malformed handshake: {e}")
            return
        if d.handshake.error is not None:
            self._fail(d.handshake.error)

    def _handshake(self, from_client: bool, d: _Direction, message: int, body: bytes) -> None:
        if from_client:
            if message == _CLIENT_HELLO and d.cipher is None:
                self._client_hello(parse_client_hello(body))
            elif message == _END_OF_EARLY_DATA:
                d.early_phase = False
                d.early = None
            elif message == _FINISHED and self.suite is not None and self.suite.tls13:
                self._install13(True, "CLIENT_TRAFFIC_SECRET_0")
            elif message == _KEY_UPDATE:
                self._key_update(True)
            elif message == _CLIENT_HELLO:
                self._fail("renegotiation is not followed")
            return
        if message == _SERVER_HELLO and d.cipher is None:
            self._server_hello(parse_server_hello(body))
        elif message == _ENCRYPTED_EXTENSIONS:
            extensions = parse_extensions(_Reader(body).vector(2))
            alpn = _selected_alpn(extensions)
            if alpn:
                self.info["alpn"] = alpn
            self.early_accepted = _EXT_EARLY_DATA in extensions
            self.awaiting_server = False
            self._release()
        elif message == _FINISHED and self.suite is not None and self.suite.tls13:
            self._install13(False, "SERVER_TRAFFIC_SECRET_0")
        elif message == _KEY_UPDATE:
            self._key_update(False)
        elif message == 0 and d.cipher is not None:
            self._fail("renegotiation is not followed")

    def _client_hello(self, hello: ClientHello) -> None:
        first = self.client_hello
        if first is not None and hello.random != first.random:
            self._fail("a second ClientHello with another random")
            return
        if first is None:
            self.client_hello = hello
            self.info.update({"sni": hello.sni, "alpn_offered": hello.alpn})
        self.dirs[True].early_phase = hello.offers_early_data and first is None
        self.awaiting_server = True

    def _server_hello(self, hello: ServerHello) -> None:
        client = self.client_hello
        if client is None:
            self._fail("the handshake is not in the capture")
            return
        self.info["version"] = _VERSION_NAMES.get(hello.version, f"0x{hello.version:04X}")
        self.info["cipher_suite"] = suite_name(hello.cipher_suite)
        suite = SUITES.get(hello.cipher_suite)
        if hello.version not in (0x0303, 0x0304):
            self._fail(f"TLS version {self.info['version']} is not decrypted")
            return
        if suite is None or suite.tls13 != (hello.version == 0x0304):
            self._fail(f"cipher suite {self.info['cipher_suite']} not supported")
            return
        self.suite = suite
        if hello.retry:
            # The client answers with a second ClientHello; its 0-RTT data,
            # if any, was refused.
            self.retried = True
            self.early_accepted = False
            self.awaiting_server = False
            self._release()
            return
        self.server_hello = hello
        secrets = self.keys.get(client.random) if self.keys is not None else {}
        needed = (("CLIENT_RANDOM",) if not suite.tls13 else (
            "CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"))
        if any(label not in secrets for label in needed):
            self._fail("no key for this session")
            return
        self.crypto = _crypto()
        if self.crypto is None:
            self._fail("decrypting needs the cryptography package (the inspect extra)")
            return
        self.secrets = secrets
        # TLS 1.2 resumes by the server echoing the client's session id (with
        # a ticket too: RFC 5077 §3.4), TLS 1.3 by accepting a PSK.
        self.info["resumed"] = (_EXT_PRE_SHARED_KEY in hello.extensions if suite.tls13
                                else bool(hello.session_id) and hello.session_id == client.session_id)
        client_dir, server_dir = self.dirs[True], self.dirs[False]
        if suite.tls13:
            server_dir.records.bound = client_dir.records.bound = MAX_RECORD_13
            server_dir.cipher = _cipher13(self.crypto, suite, secrets["SERVER_HANDSHAKE_TRAFFIC_SECRET"])
            client_dir.cipher = _cipher13(self.crypto, suite, secrets["CLIENT_HANDSHAKE_TRAFFIC_SECRET"])
            early = secrets.get("CLIENT_EARLY_TRAFFIC_SECRET")
            if client_dir.early_phase and early is not None and not self.retried:
                client_dir.early = _cipher13(self.crypto, suite, early)
            # The client's records wait for EncryptedExtensions, which says
            # whether 0-RTT data was accepted.
            self.awaiting_server = client_dir.early_phase
        else:
            if alpn := hello.alpn:
                self.info["alpn"] = alpn
            client_dir.next_cipher, server_dir.next_cipher = _ciphers12(
                self.crypto, suite, secrets["CLIENT_RANDOM"], client.random, hello.random)
            self.awaiting_server = False
        self.flow.tls = self.info
        self._release()

    def _install13(self, from_client: bool, label: str) -> None:
        assert self.suite is not None
        d = self.dirs[from_client]
        d.secret = self.secrets[label]
        d.cipher = d.app = _cipher13(self.crypto, self.suite, d.secret)
        d.early_phase = False

    def _key_update(self, from_client: bool) -> None:
        d = self.dirs[from_client]
        if self.suite is None or not self.suite.tls13 or not d.secret:
            return
        d.secret = _next_secret(self.crypto, self.suite, d.secret)
        d.cipher = d.app = _cipher13(self.crypto, self.suite, d.secret)

    # -- reporting --
    def _note(self, from_client: bool, text: str) -> None:
        if self.flow.protocol is None and not self.reported:
            self._report_connection(None)
        self.report({"type": "note", "from_client": from_client, "text": text})

    def _report_connection(self, reason: str | None) -> None:
        self.reported = True
        info = {"version": None, "cipher_suite": None, "sni": None, "alpn_offered": [],
                **self.info, "reason": reason}
        self.report({"type": "connection", "protocol": "tls",
                     "client": endpoint_text(self.flow.client),
                     "server": endpoint_text(self.flow.server), "transport": "tcp",
                     "tls": info})

    def _fail(self, reason: str) -> None:
        """Nothing more of this connection is decrypted."""
        if self.reason is not None:
            return
        self.reason = reason
        self.held.clear()
        self._client.app = self._server.app = None
        if self.flow.protocol is None and not self.reported:
            self._report_connection(reason)
        else:
            self.report({"type": "note", "from_client": None, "text": f"tls: {reason}"})

    def _stop_direction(self, from_client: bool, reason: str) -> None:
        d = self.dirs[from_client]
        if d.stopped is not None:
            return
        d.stopped = reason
        d.app = None
        if from_client:
            self.held.clear()
        elif self.awaiting_server:
            # EncryptedExtensions will not be read: 0-RTT counts as refused.
            self.awaiting_server = False
            self._release()
        if self.flow.protocol is None and not self.reported:
            self._report_connection(reason)
        else:
            self._note(from_client, f"tls: {reason}")


def _auth_failure(seq: int) -> str:
    return (f"record {seq + 1} failed authentication (wrong key or corrupted record); the rest "
            "of this direction is not decrypted")


def _inner(plain: bytes) -> tuple[bytes, int | None]:
    """TLSInnerPlaintext: the content, then its type, then zero padding
    (RFC 8446 §5.2)."""
    if plain and plain[-1]:
        return plain[:-1], plain[-1]
    stripped = plain.rstrip(b"\x00")
    if not stripped:
        return b"", None
    return stripped[:-1], stripped[-1]
