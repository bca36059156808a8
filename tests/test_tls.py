"""Replay of TLS captures: real clients and servers (Python's ssl, openssl,
curl, Node) talk through a recording relay, each writing its NSS key log;
the replay decrypts the capture with that log and must read the same LLM
calls as from clear traffic. Without keys, or with bad input, it says why and
loses nothing elsewhere in the capture."""
import base64
import io
import json
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tls_relay as R
from nimbet_sdk import _tls
from nimbet_sdk import inspect as inspector
from nimbet_sdk._router import Flow
import nimbet_sdk._nimbet_native as native

TLS13_SUITES = ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"]
# OpenSSL name → IANA name, for TLS 1.2.
TLS12_SUITES = {
    "ECDHE-ECDSA-AES128-GCM-SHA256": "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384": "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "ECDHE-ECDSA-CHACHA20-POLY1305": "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    "ECDHE-RSA-AES128-GCM-SHA256": "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "ECDHE-RSA-AES256-GCM-SHA384": "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "ECDHE-RSA-CHACHA20-POLY1305": "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
}
SLOW = 60  # seconds a real client may take on a loaded machine


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return R.make_certificates(tmp_path_factory.mktemp("certs"))


def replay(capture: bytes, tmp_path, *options: str, env: dict | None = None,
           name: str = "c.pcap") -> tuple[int, list[dict], str]:
    """(exit status, records without times, stderr) of `replay --json`."""
    path = tmp_path / name
    path.write_bytes(capture)
    result = subprocess.run(
        [os.sys.executable, "-m", "nimbet_sdk.inspect", "replay", "--json", str(path), *options],
        capture_output=True, text=True, timeout=SLOW,
        env={k: v for k, v in {**os.environ, **(env or {})}.items() if v is not None})
    records = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    return result.returncode, [{k: v for k, v in r.items() if k != "time"} for r in records], \
        result.stderr


def of_type(records, kind):
    return [r for r in records if r["type"] == kind]


def record_python_call(certs, tmp_path, *, call=R.http1_call, alpn=("http/1.1",), ciphers=None,
                       maximum=None, mss=1400, seed=None, body=R.REQUEST_BODY):
    """A capture and key log of one call from Python's ssl to Python's ssl."""
    key_log = tmp_path / "keys.log"
    server = R.TlsServer(R.server_context(certs, list(alpn), key_log=key_log))
    relay = R.Relay(server.port, mss=mss, seed=seed)
    try:
        answer = call(R.client_context(key_log, list(alpn), ciphers, maximum), relay.port, body)
    finally:
        frames = relay.close()
        server.close()
    return frames, key_log, answer


def troubles(records):
    return [r for r in of_type(records, "note") if not r["text"].startswith("tls alert:")]


def assert_decrypted_whole(records):
    # A peer's alert is the capture's content (some OpenSSL builds have the
    # client send one when the server closes without close_notify); any
    # other note means part of the connection was not read.
    assert not troubles(records)


def assert_streamed_chat(records):
    [llm] = of_type(records, "llm")
    assert (llm["provider"], llm["request_model"], llm["finish_reasons"]) == (
        "openai", "gpt-4o-mini", ["stop"])
    assert llm["reassembled_from_stream"] and llm["output_tokens"] == 20
    assert "1,2,3" in llm["output_messages"] and "19,20," in llm["output_messages"]


# ---- TLS 1.3 and 1.2 from Python's ssl --------------------------------------------

@pytest.mark.parametrize("alpn,call,protocol", [
    ("http/1.1", R.http1_call, "http/1.x"),
    ("h2", R.h2_call, "http/2"),
])
def test_streamed_call_split_over_records_and_segments(certs, tmp_path, alpn, call, protocol):
    # Every SSE event is its own record, and the relay cuts the stream at
    # random sizes, so records and segments straddle each other.
    frames, key_log, _ = record_python_call(certs, tmp_path, call=call, alpn=(alpn,), mss=97,
                                            seed=7)
    code, records, _ = replay(R.write_pcap(frames), tmp_path, "--keylog", str(key_log))
    assert code == 0
    [connection] = of_type(records, "connection")
    assert connection["protocol"] == protocol
    assert connection["tls"] == {"version": "1.3", "cipher_suite": "TLS_AES_256_GCM_SHA384",
                                 "sni": "api.openai.com", "alpn_offered": [alpn], "alpn": alpn,
                                 "resumed": False, "reason": None}
    assert_streamed_chat(records)
    assert_decrypted_whole(records)


@pytest.mark.parametrize("openssl_name", sorted(TLS12_SUITES))
def test_tls12_suites(certs, tmp_path, openssl_name):
    frames, key_log, answer = record_python_call(
        certs, tmp_path, ciphers=openssl_name, maximum=ssl.TLSVersion.TLSv1_2,
        body=R.REQUEST_BODY.replace(b'"stream": true', b'"stream": false'))
    assert answer.startswith(b"HTTP/1.1 200")
    code, records, _ = replay(R.write_pcap(frames), tmp_path, "--keylog", str(key_log))
    assert code == 0
    [connection] = of_type(records, "connection")
    assert (connection["protocol"], connection["tls"]["version"],
            connection["tls"]["cipher_suite"]) == ("http/1.x", "1.2", TLS12_SUITES[openssl_name])
    [llm] = of_type(records, "llm")
    assert (llm["provider"], llm["response_model"], llm["output_tokens"]) == (
        "openai", "gpt-4o-mini-2024-07-18", 1)
    assert_decrypted_whole(records)


def test_tls12_resumed_session(certs, tmp_path):
    key_log = tmp_path / "keys.log"
    server = R.TlsServer(R.server_context(certs, ["http/1.1"], key_log=key_log))
    relay = R.Relay(server.port)
    ctx = R.client_context(key_log, ["http/1.1"], maximum=ssl.TLSVersion.TLSv1_2)
    reused = []
    try:
        session = None
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", relay.port)) as raw:
                with ctx.wrap_socket(raw, server_hostname="api.openai.com",
                                     session=session) as conn:
                    conn.sendall(b"GET /v1/models HTTP/1.1\r\nHost: api.openai.com\r\n"
                                 b"Connection: close\r\n\r\n")
                    while conn.recv(65536):
                        pass
                    session = conn.session
                    reused.append(conn.session_reused)
    finally:
        frames = relay.close()
        server.close()
    assert reused == [False, True]
    code, records, _ = replay(R.write_pcap(frames), tmp_path, "--keylog", str(key_log))
    connections = sorted(of_type(records, "connection"), key=lambda r: r["connection"])
    assert [(c["tls"]["version"], c["tls"]["resumed"]) for c in connections] == [
        ("1.2", False), ("1.2", True)]
    assert [r["status"] for r in of_type(records, "http1") if not r["from_client"]] == [200, 200]
    assert_decrypted_whole(records)


def test_unsupported_suite_and_missing_keys_are_named(certs, tmp_path):
    cbc, key_log, _ = record_python_call(certs, tmp_path, ciphers="ECDHE-RSA-AES128-SHA256",
                                         maximum=ssl.TLSVersion.TLSv1_2)
    code, records, _ = replay(R.write_pcap(cbc), tmp_path, "--keylog", str(key_log))
    assert code == 0
    [connection] = records[:-1]
    assert connection["protocol"] == "tls"
    assert connection["tls"]["reason"] == (
        "cipher suite TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256 not supported")

    frames, _, _ = record_python_call(certs, tmp_path, alpn=("h2", "http/1.1"), call=R.h2_call)
    code, records, _ = replay(R.write_pcap(frames), tmp_path,
                              env={"SSLKEYLOGFILE": None})
    [connection, summary] = records
    assert connection["protocol"] == "tls"
    assert connection["tls"]["reason"] == "no key for this session"
    assert (connection["tls"]["sni"], connection["tls"]["alpn_offered"]) == (
        "api.openai.com", ["h2", "http/1.1"])
    assert summary["messages"] == 0
    # The readable form says the same on the connection's line.
    out = io.StringIO()
    (tmp_path / "c.pcap").write_bytes(R.write_pcap(frames))
    assert inspector.main(["replay", str(tmp_path / "c.pcap")], out) == 0
    assert ("tls  (TLS 1.3, TLS_AES_256_GCM_SHA384, sni api.openai.com, alpn offered "
            "h2,http/1.1)  not decrypted: no key for this session") in out.getvalue()


def test_keys_from_a_file_the_environment_or_the_capture(certs, tmp_path):
    frames, key_log, _ = record_python_call(certs, tmp_path)
    text = key_log.read_bytes()
    pcapng = R.write_pcapng(frames, key_log=text)
    for capture, options, env in (
            (R.write_pcap(frames), ("--keylog", str(key_log)), {"SSLKEYLOGFILE": None}),
            (R.write_pcap(frames), (), {"SSLKEYLOGFILE": str(key_log)}),
            (pcapng, (), {"SSLKEYLOGFILE": None})):
        code, records, _ = replay(capture, tmp_path, *options, env=env)
        assert code == 0
        assert_streamed_chat(records)


def test_decrypted_connection_is_masked_like_a_clear_one(certs, tmp_path):
    body = json.dumps({"model": "gpt-4o-mini", "stream": True, "messages": [
        {"role": "user", "content": "Write to alice@example.com"}]}).encode()
    frames, key_log, _ = record_python_call(certs, tmp_path, body=body)
    code, records, _ = replay(R.write_pcap(frames), tmp_path, "--keylog", str(key_log), "--mask")
    assert code == 0
    [request] = [r for r in of_type(records, "http1") if r["from_client"]]
    assert b"[EMAIL]" in base64.b64decode(request["body"])
    [llm] = of_type(records, "llm")
    assert "[EMAIL]" in llm["input_messages"] and "alice@" not in llm["input_messages"]


# ---- openssl s_client / s_server: each TLS 1.3 suite, KeyUpdate, resumption, 0-RTT -------

needs_openssl = pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl binary")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class OpensslServer:
    """`openssl s_server`: with `http`, answers GET /v1/chat/completions with
    a streamed chat completion and closes; else prints what it reads."""

    def __init__(self, folder: Path, certs, *options: str, http: bool = True) -> None:
        www = folder / "www"
        (www / "v1" / "chat").mkdir(parents=True, exist_ok=True)
        body = R.sse_body()
        (www / "v1" / "chat" / "completions").write_bytes(
            b"HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: %d\r\n\r\n"
            % len(body) + body)
        self.port = free_port()
        cert, key = certs["ecdsa"]
        self.process = subprocess.Popen(
            ["openssl", "s_server", "-accept", str(self.port), "-cert", str(cert), "-key", str(key),
             "-ciphersuites", ":".join(TLS13_SUITES), *options, *(["-HTTP"] if http else [])],
            cwd=www, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + SLOW
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def close(self) -> None:
        self.process.kill()
        self.process.wait()


def s_client(port: int, key_log: Path, *options: str, steps=(), wait_for: Path | None = None):
    """Runs `openssl s_client` through the relay on `port`; `steps` are
    stdin writes (bytes), pauses (seconds) and text to wait for in its
    output (str). With `wait_for`, stdin is closed once that file is
    written; else the client ends when the server closes."""
    process = subprocess.Popen(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "api.openai.com",
         "-keylogfile", str(key_log), *options],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = bytearray()

    def read():
        while chunk := process.stdout.read1(65536):
            output.extend(chunk)
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.monotonic() + SLOW
    for step in steps:
        if isinstance(step, bytes):
            process.stdin.write(step)
            process.stdin.flush()
        elif isinstance(step, str):
            while step.encode() not in output and time.monotonic() < deadline:
                time.sleep(0.02)
        else:
            time.sleep(step)
    if wait_for is not None:
        while not (wait_for.exists() and wait_for.stat().st_size) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
    process.stdin.close()
    process.wait(SLOW)
    reader.join(SLOW)
    return bytes(output)


# s_client prints this once the handshake is done; it reads its commands only
# after that, and a command ("K") must be alone in the read that holds it.
HANDSHAKE_DONE = "Verify return code"
GET = b"GET /v1/chat/completions HTTP/1.0\r\nHost: api.openai.com\r\n\r\n"


def assert_get_answered(records):
    http = of_type(records, "http1")
    assert [(r["method"], r["status"]) for r in http] == [("GET", None), (None, 200)]
    assert base64.b64decode(http[1]["body"]) == R.sse_body()


@needs_openssl
@pytest.mark.parametrize("suite,groups", [
    *((suite, None) for suite in TLS13_SUITES),
    # The client's key share is for a group the server refuses: the server
    # answers with a HelloRetryRequest and the client hellos again.
    ("TLS_AES_128_GCM_SHA256", ("P-384", "X25519:P-384")),
], ids=[*TLS13_SUITES, "hello retry"])
def test_openssl_tls13_suites_with_key_update(certs, tmp_path, suite, groups):
    # "K" updates the client's keys and asks the server to update its own,
    # before the request: both directions change generation mid-connection.
    server = OpensslServer(tmp_path, certs, *(("-groups", groups[0]) if groups else ()))
    relay = R.Relay(server.port, mss=512, seed=3)
    key_log = tmp_path / "keys.log"
    try:
        out = s_client(relay.port, key_log, "-ciphersuites", suite,
                       *(("-groups", groups[1]) if groups else ()),
                       steps=(HANDSHAKE_DONE, b"K\n", 0.5, GET, "[DONE]"))
    finally:
        frames = relay.close()
        server.close()
    assert b"KEYUPDATE" in out
    if groups:  # the second key share's group, hence a retried hello
        assert b"secp384r1" in out
    code, records, _ = replay(R.write_pcap(frames), tmp_path, "--keylog", str(key_log))
    assert code == 0
    [connection] = of_type(records, "connection")
    assert (connection["tls"]["version"], connection["tls"]["cipher_suite"]) == ("1.3", suite)
    assert_get_answered(records)
    assert_decrypted_whole(records)


@needs_openssl
def test_openssl_resumed_session_and_early_data(certs, tmp_path):
    server = OpensslServer(tmp_path, certs, "-early_data", http=False)
    relay = R.Relay(server.port)
    key_log, session = tmp_path / "keys.log", tmp_path / "session.pem"
    early = tmp_path / "early.txt"
    early.write_bytes(b"POST /early HTTP/1.1\r\nHost: api.openai.com\r\nContent-Length: 2\r\n\r\n{}")
    try:
        s_client(relay.port, key_log, "-sess_out", str(session), wait_for=session)
        s_client(relay.port, key_log, "-sess_in", str(session), "-early_data", str(early),
                 steps=(HANDSHAKE_DONE, 0.3, b"POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"),
                 wait_for=session)
    finally:
        frames = relay.close()
        server.close()
    capture = R.write_pcap(frames)
    code, records, _ = replay(capture, tmp_path, "--keylog", str(key_log))
    assert code == 0
    first, second = sorted(of_type(records, "connection"), key=lambda r: r["connection"])
    assert (first["tls"]["resumed"], second["tls"]["resumed"]) == (False, True)
    paths = [r["path"] for r in of_type(records, "http1") if r["connection"] == 2]
    assert paths == ["/early", "/late"]
    assert_decrypted_whole(records)
    # Without the early secret the 0-RTT request is skipped, and said so;
    # the rest of the connection still decrypts.
    lines = [line for line in key_log.read_text().splitlines()
             if not line.startswith("CLIENT_EARLY_TRAFFIC_SECRET")]
    (tmp_path / "no-early.log").write_text("\n".join(lines) + "\n")
    code, records, _ = replay(capture, tmp_path, "--keylog", str(tmp_path / "no-early.log"))
    assert [r["path"] for r in of_type(records, "http1") if r["connection"] == 2] == ["/late"]
    [note] = troubles(records)
    assert "0-RTT data skipped" in note["text"]


# ---- real clients: curl --http2 and Node ------------------------------------------

@pytest.mark.skipif(shutil.which("curl") is None, reason="no curl binary")
def test_curl_http2_call_decrypted_and_exported(certs, tmp_path):
    key_log = tmp_path / "curl-keys.log"
    server = R.TlsServer(R.server_context(certs, ["h2", "http/1.1"]))
    relay = R.Relay(server.port)
    try:
        result = subprocess.run(
            ["curl", "-sS", "-k", "--http2", "--resolve", f"api.openai.com:{relay.port}:127.0.0.1",
             "-H", "content-type: application/json", "--data-binary", "@-",
             f"https://api.openai.com:{relay.port}/v1/chat/completions"],
            input=R.REQUEST_BODY, capture_output=True, timeout=SLOW,
            env={**os.environ, "SSLKEYLOGFILE": str(key_log)})
    finally:
        frames = relay.close()
        server.close()
    assert result.returncode == 0 and b"[DONE]" in result.stdout
    code, records, _ = replay(R.write_pcap(frames), tmp_path, "--keylog", str(key_log))
    assert code == 0
    [connection] = of_type(records, "connection")
    assert (connection["protocol"], connection["tls"]["alpn"]) == ("http/2", "h2")
    assert_streamed_chat(records)
    # As spans: the connection carries the session, the call an https URL.
    code, _, _ = replay(R.write_pcap(frames), tmp_path, "--keylog", str(key_log), "--otlp",
                        "http://127.0.0.1:9", "--dry-run", str(tmp_path / "spans"))
    assert code == 0
    [body] = sorted((tmp_path / "spans").iterdir())
    spans = [s for rs in native.codec.decode_otlp_traces(
        inspector.gunzip_if_gzip(body.read_bytes()))["resource_spans"]
        for ss in rs["scope_spans"] for s in ss["spans"]]
    attributes = {s["name"]: s["attributes"] for s in spans}
    root = next(a for name, a in attributes.items() if name.startswith("connection"))
    call = attributes["chat gpt-4o-mini"]
    assert (root["tls.cipher"], root["tls.next_protocol"], root["tls.client.server_name"]) == (
        "TLS_AES_256_GCM_SHA384", "h2", "api.openai.com")
    assert call["url.full"] == "https://api.openai.com/v1/chat/completions"
    assert call["server.address"] == "api.openai.com"


NODE_CLIENT = """
const https = require('https');
const body = process.argv[2];
const req = https.request({host: '127.0.0.1', port: +process.argv[1], servername: 'api.openai.com',
  path: '/v1/chat/completions', method: 'POST', rejectUnauthorized: false,
  headers: {'content-type': 'application/json', 'content-length': Buffer.byteLength(body),
            host: 'api.openai.com'}},
  res => { let n = 0; res.on('data', d => n += d.length); res.on('end', () => console.log(n)); });
req.end(body);
"""


@pytest.mark.skipif(shutil.which("node") is None, reason="no node binary")
def test_node_call_decrypted(certs, tmp_path):
    key_log = tmp_path / "node-keys.log"
    server = R.TlsServer(R.server_context(certs))
    relay = R.Relay(server.port, mss=200, seed=5)
    try:
        result = subprocess.run(
            ["node", f"--tls-keylog={key_log}", "-e", NODE_CLIENT, str(relay.port),
             R.REQUEST_BODY.decode()], capture_output=True, timeout=SLOW)
    finally:
        frames = relay.close()
        server.close()
    assert result.returncode == 0, result.stderr
    code, records, _ = replay(R.write_pcap(frames), tmp_path, "--keylog", str(key_log))
    assert code == 0
    assert_streamed_chat(records)


# ---- bad input ---------------------------------------------------------------------

CLEAR_BODY = json.dumps({"model": "gpt-4o-mini", "messages": [
    {"role": "user", "content": "hi"}]}).encode()
CLEAR_ANSWER = R.http1_answer(b"", False)[0]


def clear_connection(start: float) -> list[tuple[float, bytes]]:
    """An unencrypted call beside the TLS one: it must come through untouched."""
    client, server = ("10.0.0.1", 40000), ("10.0.0.2", 80)
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n"
               b"Content-Length: %d\r\n\r\n" % len(CLEAR_BODY) + CLEAR_BODY)
    return [(start, R.ipv4_tcp(client, server, 1, 0x02)),
            (start, R.ipv4_tcp(server, client, 9, 0x12)),
            (start, R.ipv4_tcp(client, server, 2, 0x18, request)),
            (start, R.ipv4_tcp(server, client, 10, 0x18, CLEAR_ANSWER))]


def streams(frames) -> tuple[bytes, bytes]:
    """The client's and the server's bytes of the (one) relayed connection."""
    import struct
    out = {True: b"", False: b""}
    client_port = None
    for _, frame in frames:
        ip = frame[14:]
        tcp = ip[(ip[0] & 0x0F) * 4:]
        src = struct.unpack("!H", tcp[:2])[0]
        if client_port is None:
            client_port = src
        out[src == client_port] += tcp[(tcp[12] >> 4) * 4:]
    return out[True], out[False]


def rebuild(client: bytes, server: bytes, mss: int = 1000) -> list[tuple[float, bytes]]:
    c, s = ("127.0.0.1", 50000), ("127.0.0.1", 443)
    frames = [(1.0, R.ipv4_tcp(c, s, 0, 0x02)), (1.0, R.ipv4_tcp(s, c, 0, 0x12))]
    # The client's flight first, then the server's: enough for a replay of one call.
    for src, dst, data in ((c, s, client), (s, c, server)):
        frames += [(1.0, R.ipv4_tcp(src, dst, 1 + i, 0x18, data[i:i + mss]))
                   for i in range(0, len(data), mss)]
    return frames


@pytest.fixture(scope="module")
def tls13_call(certs, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("call13")
    frames, key_log, _ = record_python_call(certs, tmp)
    return frames, key_log.read_text()


@pytest.fixture(scope="module")
def tls12_call(certs, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("call12")
    frames, key_log, _ = record_python_call(certs, tmp, maximum=ssl.TLSVersion.TLSv1_2)
    return frames, key_log.read_text()


def test_wrong_key_stops_that_connection_only(tls13_call, tmp_path):
    frames, keys = tls13_call
    # Every secret one bit off: the first protected record fails its tag.
    wrong = "\n".join(" ".join(f[:2] + [f"{int(f[2][:2], 16) ^ 1:02x}" + f[2][2:]])
                      for f in (line.split() for line in keys.splitlines())
                      if len(f) == 3) + "\n"
    (tmp_path / "wrong.log").write_text(wrong)
    capture = R.write_pcap(frames + clear_connection(frames[-1][0] + 1))
    code, records, _ = replay(capture, tmp_path, "--keylog", str(tmp_path / "wrong.log"))
    assert code == 0
    tls, clear = of_type(records, "connection")
    assert tls["protocol"] == "tls" and "failed authentication" in tls["tls"]["reason"]
    assert not [r for r in records if r.get("connection") == tls["connection"]
                and r["type"] not in ("connection", "note")]
    assert [r["connection"] for r in of_type(records, "llm")] == [clear["connection"]]


@pytest.mark.parametrize("version,cut", [
    ("1.3", "truncated"), ("1.3", "over bound"), ("1.3", "corrupted"),
    ("1.2", "over bound"), ("1.2", "corrupted")])
def test_damaged_stream_keeps_what_came_before(request, tmp_path, version, cut):
    frames, keys = request.getfixturevalue("tls13_call" if version == "1.3" else "tls12_call")
    (tmp_path / "keys.log").write_text(keys)
    client, server = streams(frames)
    expected = "the capture ends inside a record"
    if cut == "truncated":
        server = server + b"\x17\x03\x03\x01\x00" + b"\x00" * 40
    elif cut == "over bound":
        # One byte over the version's bound; TLS 1.2 allows what 1.3 refuses.
        bound = 16640 if version == "1.3" else 18432
        server = server + b"\x17\x03\x03" + (bound + 1).to_bytes(2, "big") + bytes(bound + 1)
        expected = f"record of {bound + 1} bytes over the bound of {bound}"
    else:
        # A record whose tag cannot match, after the call's last record.
        server = server + b"\x17\x03\x03\x00\x20" + bytes(range(32))
        expected = "failed authentication"
    capture = R.write_pcap(rebuild(client, server) + clear_connection(2.0))
    code, records, _ = replay(capture, tmp_path, "--keylog", str(tmp_path / "keys.log"))
    assert code == 0
    assert_streamed_chat([r for r in records if r.get("connection") == 1])
    [note] = troubles(records)
    assert note["connection"] == 1 and expected in note["text"]
    assert len(of_type(records, "llm")) == 2


def test_key_log_lines_and_errors(tls13_call, tmp_path):
    frames, keys = tls13_call
    junk = ("# a comment\n\nnot a key log line\nCLIENT_RANDOM zz 00\n"
            "CLIENT_TRAFFIC_SECRET_0 abcd 00\nEXPORTER_SECRET " + "00" * 32 + " " + "11" * 32 + "\n")
    (tmp_path / "junk.log").write_text(junk + keys)
    code, records, err = replay(R.write_pcap(frames), tmp_path, "--keylog",
                                str(tmp_path / "junk.log"))
    assert code == 0
    assert_streamed_chat(records)
    # Python's own log opens with a comment line of its own.
    assert err.strip().splitlines() == [
        "key log: 6 line(s) skipped: 3 comment or blank, 3 malformed"]
    code, records, err = replay(R.write_pcap(frames), tmp_path, "--keylog",
                                str(tmp_path / "missing.log"))
    assert code == 1 and records == []
    [line] = err.strip().splitlines()
    assert str(tmp_path / "missing.log") in line


@pytest.mark.parametrize("line,secrets,malformed", [
    ("CLIENT_RANDOM " + "ab" * 32 + " " + "cd" * 48, {"CLIENT_RANDOM": b"\xcd" * 48}, 0),
    ("SERVER_TRAFFIC_SECRET_0 " + "ab" * 32 + " " + "cd" * 48,
     {"SERVER_TRAFFIC_SECRET_0": b"\xcd" * 48}, 0),
    ("CLIENT_EARLY_TRAFFIC_SECRET  " + "AB" * 32 + "\t" + "cd" * 32 + "\r",
     {"CLIENT_EARLY_TRAFFIC_SECRET": b"\xcd" * 32}, 0),
    ("CLIENT_RANDOM " + "ab" * 32 + " " + "cd" * 32, {}, 1),  # a master secret is 48 bytes
    ("CLIENT_RANDOM " + "ab" * 31 + " " + "cd" * 48, {}, 1),  # a random is 32
    ("CLIENT_RANDOM " + "ab" * 32 + " " + "cd" * 47 + "c", {}, 1),
    ("CLIENT_RANDOM " + "ab" * 32, {}, 1),
    ("RSA 0011223344556677 " + "cd" * 48, {}, 0),  # another label: ignored
    ("\xff\xfe " + "ab" * 32 + " 00", {}, 1),
])
def test_key_log_line_table(line, secrets, malformed):
    keys = _tls.KeyLog()
    keys.add_text(line.encode("latin-1"))
    assert keys.get(b"\xab" * 32) == secrets
    assert (keys.malformed, keys.comments) == (malformed, 0)


# ---- the byte readers, fuzzed -------------------------------------------------------

def cuts(data: bytes, points: list[int]) -> list[bytes]:
    points = sorted({p % (len(data) + 1) for p in points})
    return [data[a:b] for a, b in zip([0] + points, points + [len(data)])]


record_streams = st.lists(st.tuples(st.sampled_from([20, 21, 22, 23]),
                                    st.binary(max_size=300)), max_size=8).map(
    lambda rs: b"".join(bytes([k, 3, 3]) + len(b).to_bytes(2, "big") + b for k, b in rs))


@settings(max_examples=300, deadline=None)
@given(st.one_of(record_streams, st.binary(max_size=600)), st.lists(st.integers(0, 2000)))
def test_record_reader_reads_any_split_alike(data, points):
    def read(pieces):
        reader, out = _tls.RecordReader(bound=200), []
        for piece in pieces:
            out += reader.feed(piece)
        return out, reader.error, reader.pending
    assert read(cuts(data, points)) == read([data])


handshake_streams = st.lists(st.tuples(st.sampled_from([1, 2, 8, 11, 20]),
                                       st.binary(max_size=200)), max_size=6).map(
    lambda ms: b"".join(bytes([k]) + len(b).to_bytes(3, "big") + b for k, b in ms))


@settings(max_examples=300, deadline=None)
@given(st.one_of(handshake_streams, st.binary(max_size=400)), st.lists(st.integers(0, 2000)))
def test_handshake_reader_reads_any_split_alike(data, points):
    def read(pieces):
        reader, out = _tls.HandshakeReader(frozenset({1, 2, 8})), []
        for piece in pieces:
            out += reader.feed(piece)
        return out, reader.error, reader.partial
    assert read(cuts(data, points)) == read([data])


def hellos(frames) -> tuple[bytes, bytes]:
    client, server = streams(frames)
    return client[9:5 + int.from_bytes(client[3:5], "big")], \
        server[9:5 + int.from_bytes(server[3:5], "big")]


def mutate(data: bytes, edits) -> bytes:
    out = bytearray(data)
    for where, value, action in edits:
        if not out:
            break
        where %= len(out)
        if action == 0:
            out[where] = value
        elif action == 1:
            del out[where:]
        else:
            out.insert(where, value)
    return bytes(out)


edits = st.lists(st.tuples(st.integers(0, 1 << 16), st.integers(0, 255), st.integers(0, 2)),
                 max_size=6)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(edits, st.binary(max_size=200))
def test_hello_parsers_raise_only_their_error(tls13_call, changes, noise):
    client_hello, server_hello = hellos(tls13_call[0])
    assert _tls.parse_client_hello(client_hello).sni == "api.openai.com"
    assert _tls.parse_server_hello(server_hello).version == 0x0304
    for parse in (_tls.parse_client_hello, _tls.parse_server_hello):
        for data in (mutate(client_hello, changes), mutate(server_hello, changes), noise):
            try:
                parse(data)
            except _tls.TlsError:
                pass


def decrypted(frames, keys: str, client: bytes, server: bytes, points=()):
    """What a session hands its flow, per direction, and whether it raised."""
    fed = {True: b"", False: b""}
    flow = Flow(("127.0.0.1", 1), ("127.0.0.1", 2), lambda record: None)
    original = flow.feed

    def feed(from_client, data):
        fed[from_client] += data
        original(from_client, data)
    flow.feed = feed
    log = _tls.KeyLog()
    log.add_text(keys.encode())
    session = _tls.Session(flow, log, lambda record: None)
    for from_client, data in ((True, client), (False, server)):
        for piece in cuts(data, list(points)):
            if piece:
                session.feed(from_client, piece)
    session.finish()
    return fed


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(edits, edits, st.lists(st.integers(0, 1 << 13), max_size=60))
def test_session_never_raises_and_feeds_only_authentic_bytes(tls13_call, client_edits,
                                                             server_edits, points):
    frames, keys = tls13_call
    client, server = streams(frames)
    truth = decrypted(frames, keys, client, server)
    assert truth[True].startswith(b"POST") and truth[False].startswith(b"HTTP/1.1 200")
    # The first header stays: bytes that do not start as TLS are no TLS
    # connection, and go to the flow as they are.
    fed = decrypted(frames, keys, client[:3] + mutate(client[3:], client_edits),
                    server[:3] + mutate(server[3:], server_edits), points)
    # Whatever the damage, the flow sees a prefix of the real plaintext.
    for from_client in (True, False):
        assert truth[from_client].startswith(fed[from_client])


def test_session_reads_byte_by_byte_as_whole(tls13_call):
    frames, keys = tls13_call
    client, server = streams(frames)
    whole = decrypted(frames, keys, client, server)
    assert decrypted(frames, keys, client, server,
                     points=range(max(len(client), len(server)))) == whole
