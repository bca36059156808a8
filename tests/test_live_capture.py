"""Live capture end to end: a real agent (tests/live_agent.py) run under
`python -m nimbet_sdk run`, calling local TLS, HTTP/2 and plain HTTP
providers (tests/live_peers.py) through the official openai, anthropic and
google-genai clients, urllib, requests and aiohttp; the spans are decoded by
a local OTLP receiver with opentelemetry-proto.

The agents run in subprocesses: capture patches process-wide classes, and
the pytest process must stay untouched.
"""
from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("openai")
pytest.importorskip("anthropic")
pytest.importorskip("google.genai")
pytest.importorskip("aiohttp")
pytest.importorskip("opentelemetry.proto")
pytest.importorskip("uvloop")

from live_agent import API_KEY, EMAIL  # noqa: E402
from live_peers import (MODEL_ANTHROPIC, MODEL_GEMINI, MODEL_OPENAI,  # noqa: E402
                        Peers)
from otlp_receiver import Receiver  # noqa: E402

TESTS = pathlib.Path(__file__).resolve().parent
AGENT = str(TESTS / "live_agent.py")
# Generous: the agents import three provider SDKs on a shared machine.
RUN_TIMEOUT_S = 240

# call -> (provider, operation, model, which server, streamed)
CALLS = {
    "openai": ("openai", "chat", MODEL_OPENAI, "tls", False),
    "openai_stream": ("openai", "chat", MODEL_OPENAI, "tls", True),
    "openai_async": ("openai", "chat", MODEL_OPENAI, "tls", False),
    "openai_async_stream": ("openai", "chat", MODEL_OPENAI, "tls", True),
    "openai_h2": ("openai", "chat", MODEL_OPENAI, "h2", False),
    "openai_h2_stream": ("openai", "chat", MODEL_OPENAI, "h2", True),
    "openai_h2_async": ("openai", "chat", MODEL_OPENAI, "h2", False),
    "anthropic": ("anthropic", "chat", MODEL_ANTHROPIC, "tls", False),
    "anthropic_stream": ("anthropic", "chat", MODEL_ANTHROPIC, "tls", True),
    "anthropic_async": ("anthropic", "chat", MODEL_ANTHROPIC, "tls", False),
    "anthropic_async_stream": ("anthropic", "chat", MODEL_ANTHROPIC, "tls", True),
    "genai": ("gcp.gemini", "generate_content", MODEL_GEMINI, "tls", False),
    "genai_stream": ("gcp.gemini", "generate_content", MODEL_GEMINI, "tls", True),
    "genai_async": ("gcp.gemini", "generate_content", MODEL_GEMINI, "tls", False),
    "genai_async_stream": ("gcp.gemini", "generate_content", MODEL_GEMINI, "tls", True),
    "urllib": ("openai", "chat", MODEL_OPENAI, "tls", False),
    "requests": ("openai", "chat", MODEL_OPENAI, "tls", False),
    "aiohttp": ("openai", "chat", MODEL_OPENAI, "tls", False),
    "plain_http": ("openai", "chat", MODEL_OPENAI, "plain", False),
    "fork": ("openai", "chat", MODEL_OPENAI, "tls", False),
    "otel_parent": ("openai", "chat", MODEL_OPENAI, "tls", False),
    "uvloop": ("openai", "chat", MODEL_OPENAI, "tls", False),
}
THREADS = 8  # live_agent.threads: eight calls at once, every other one streamed


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    p = Peers(tmp_path_factory.mktemp("peers"))
    yield p
    p.close()


@pytest.fixture(scope="module")
def receiver():
    r = Receiver()
    yield r
    r.close()


def child_env() -> dict[str, str]:
    """This environment, for a child that may run in another directory (the
    development PYTHONPATH is relative), without capture settings of its own."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "NIMBET_"))}
    path = [str(TESTS)] + [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep)
                           if p]
    env["PYTHONPATH"] = os.pathsep.join(path)
    return env


def agent_env(peers: Peers, **extra: str) -> dict[str, str]:
    env = child_env()
    env.update(SSL_CERT_FILE=str(peers.cert), REQUESTS_CA_BUNDLE=str(peers.cert), **extra)
    return env


def run(args: list[str], env: dict[str, str], timeout: float = RUN_TIMEOUT_S,
        cwd: pathlib.Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout, cwd=cwd)


def nimbet_run(*options: str) -> list[str]:
    return [sys.executable, "-m", "nimbet_sdk", "run", *options, "--"]


def ports(peers: Peers) -> str:
    return json.dumps({"tls": peers.tls.port, "h2": peers.h2.port, "plain": peers.plain.port})


def marked(spans: list[dict], call: str) -> list[dict]:
    return [s for s in spans if f"[{call}]" in str(s["attributes"].get("nimbet.input_data", ""))]


@pytest.fixture(scope="module")
def agent_runs(peers, receiver, tmp_path_factory):
    """The agent once under capture and once without, started together (the
    machine's two cores serve both)."""
    calls = list(CALLS) + ["threads", "uvloop_plain"]
    env = agent_env(peers, LIVE_AGENT_STATS="1")
    cwd = tmp_path_factory.mktemp("agent")
    common = dict(env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
    captured = subprocess.Popen(nimbet_run("--otlp", f"http://127.0.0.1:{receiver.port}")
                                + [sys.executable, AGENT, ports(peers), *calls], **common)
    plain = subprocess.Popen([sys.executable, AGENT, ports(peers), *calls], **common)
    out, err = captured.communicate(timeout=RUN_TIMEOUT_S)
    plain_out, plain_err = plain.communicate(timeout=RUN_TIMEOUT_S)
    assert captured.returncode == 0, err
    assert plain.returncode == 0, plain_err
    spans = receiver.wait_spans(len(CALLS) + THREADS)
    return {"out": out, "err": err, "plain_out": plain_out, "spans": spans,
            "cwd": cwd, "raw": [r["request"].SerializeToString() for r in receiver.requests]}


def without_ids(out: str) -> str:
    """The agent's output without the random identifiers of its own span."""
    return re.sub(r"trace=\w+ span=\w+", "trace=T span=S", out)


def test_agent_output_is_identical_with_and_without_capture(agent_runs):
    assert without_ids(agent_runs["out"]) == without_ids(agent_runs["plain_out"])
    assert agent_runs["out"].count("\n") == len(CALLS) + 2
    # Nothing of capture's own on stdout, and nothing written to the working
    # directory when an endpoint is given.
    assert "nimbet" not in agent_runs["out"]
    assert list(agent_runs["cwd"].iterdir()) == []


def test_every_call_is_one_client_span_with_its_semantics(agent_runs, peers):
    spans = agent_runs["spans"]
    port = {"tls": peers.tls.port, "h2": peers.h2.port, "plain": peers.plain.port}
    for call, (provider, operation, model, server, streamed) in CALLS.items():
        found = marked(spans, call)
        assert len(found) == 1, (call, [s["name"] for s in found])
        span = found[0]
        a = span["attributes"]
        assert span["name"] == f"{operation} {model}", call
        assert span["kind"] == 3, call  # OTLP SPAN_KIND_CLIENT
        assert (a["gen_ai.provider.name"], a["gen_ai.operation.name"]) == (provider, operation)
        assert a["gen_ai.request.model"] == model or a["gen_ai.response.model"] == model, call
        assert a["gen_ai.usage.input_tokens"] > 0 and a["gen_ai.usage.output_tokens"] > 0, call
        assert a["server.port"] == port[server], call
        assert a["http.response.status_code"] == 200, call
        assert a["url.full"].startswith("http://" if server == "plain" else "https://"), call
        assert ("gen_ai.response.time_to_first_chunk" in a) == streamed, call
        # The clients stop at the provider's last event, before the HTTP end:
        # nothing of the content is missing, so nothing is marked cut.
        assert "nimbet.capture.truncated" not in a, call
        if streamed:
            duration = (span["end"] - span["start"]) / 1e9
            # (the span's ends are whole nanoseconds; the time is a float)
            assert 0 <= a["gen_ai.response.time_to_first_chunk"] <= duration + 1e-6, call
    assert len(marked(spans, "threads")) == THREADS


def test_calls_are_their_own_traces_unless_an_opentelemetry_span_is_current(agent_runs):
    spans = agent_runs["spans"]
    line = next(x for x in agent_runs["out"].splitlines() if x.startswith("otel_parent:"))
    trace_id = line.split("trace=")[1].split()[0]
    span_id = line.split("span=")[1].split()[0]
    child = marked(spans, "otel_parent")[0]
    assert (child["trace_id"], child["parent_span_id"]) == (trace_id, span_id)
    others = [s for s in spans if s is not child]
    assert all(s["parent_span_id"] == "" for s in others)
    assert len({s["trace_id"] for s in others}) == len(others)


def test_no_api_key_or_email_reaches_the_receiver(agent_runs):
    raw = b"".join(agent_runs["raw"])
    assert raw, "nothing was received"
    assert API_KEY.encode() not in raw
    assert EMAIL.encode() not in raw
    assert b"authorization" not in raw.lower()


def test_exit_summary_and_stats(agent_runs):
    err = agent_runs["err"]
    for provider in ("openai", "anthropic", "gcp.gemini"):
        assert provider in err
    assert err.count("tokens in/out") == 1  # one table; the forked child prints none
    stats = json.loads(next(x for x in err.splitlines() if x.startswith("stats "))[6:])
    assert stats["tap_errors"] == 0
    assert stats["export_errors"] == 0
    assert stats["spans_dropped"] == {}
    # The forked child exports its own call; the parent saw the rest.
    assert stats["exchanges"] >= len(CALLS) - 1 + THREADS
    assert stats["spans_exported"] == len(CALLS) - 1 + THREADS
    # uvloop's plain TCP is never seen by a Python tap: counted, not missed
    # (the TCP under anyio's TLS on uvloop is seen through ssl.SSLObject).
    assert stats["connections_unseen"] == 1


LIGHT_AGENT = ["urllib", "plain_http"]  # no provider SDK to import: quick to start


@pytest.mark.parametrize("receiver_state", ["down", "slow"])
def test_a_receiver_down_or_slow_never_holds_the_agent(peers, receiver_state, tmp_path):
    if receiver_state == "slow":
        slow = Receiver(delay_s=60)
        url = f"http://127.0.0.1:{slow.port}"
    else:
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{s.getsockname()[1]}"
        s.close()
    env = agent_env(peers)
    plain = run([sys.executable, AGENT, ports(peers), *LIGHT_AGENT], env)
    started = time.monotonic()
    captured = run(nimbet_run("--otlp", url) + [sys.executable, AGENT, ports(peers),
                                                  *LIGHT_AGENT], env)
    elapsed = time.monotonic() - started
    if receiver_state == "slow":
        slow.close()
    assert captured.returncode == 0, captured.stderr
    assert captured.stdout == plain.stdout
    # The exit flush waits 5 s at most; the rest is the interpreter starting.
    assert elapsed < 60, elapsed


def test_run_reaches_python_children_chains_sitecustomize_and_keeps_the_status(
        peers, receiver, tmp_path):
    # A sitecustomize that was importable before must still run.
    other = tmp_path / "other"
    other.mkdir()
    (other / "sitecustomize.py").write_text(
        "import os\nos.environ['EARLIER_SITECUSTOMIZE'] = 'ran'\n")
    child = textwrap.dedent(f"""
        import os, subprocess, sys
        assert os.environ.get('EARLIER_SITECUSTOMIZE') == 'ran'
        out = subprocess.run([sys.executable, {AGENT!r}, {ports(peers)!r}, 'plain_http'],
                             capture_output=True, text=True)
        sys.stdout.write(out.stdout)
        sys.stdout.write('child stderr: ' + repr(out.stderr) + '\\n')
        sys.exit(7)
    """)
    # The capture's own folder reached again through a link must not run twice.
    import nimbet_sdk
    link = tmp_path / "link"
    link.symlink_to(pathlib.Path(nimbet_sdk.__file__).resolve().parent / "_bootstrap")
    env = agent_env(peers)
    env["PYTHONPATH"] = os.pathsep.join([str(link), str(other), env["PYTHONPATH"]])
    before = len(receiver.spans())
    result = run(nimbet_run("--otlp", f"http://127.0.0.1:{receiver.port}")
                 + [sys.executable, "-c", child], env)
    assert result.returncode == 7, result.stderr
    assert "plain_http: Paris" in result.stdout
    # The child captures and exports, and prints nothing.
    assert "child stderr: ''" in result.stdout
    spans = receiver.wait_spans(before + 1)
    assert len(marked(spans[before:], "plain_http")) == 1
    # The command made no call itself; its table lists its child's.
    assert "openai" in result.stderr and "tokens in/out" in result.stderr


def test_the_first_python_process_under_a_wrapper_prints_the_table(peers, tmp_path):
    """`nimbet run -- sh -c ...` (or `uv run`): the command is not Python;
    the first Python process it starts prints the table, once, and a second
    one run after it prints its own."""
    agent = f"{sys.executable} {AGENT} '{ports(peers)}' plain_http"
    result = run(nimbet_run("--out", str(tmp_path / "traces"))
                 + ["sh", "-c", f"{agent} && {agent}"], agent_env(peers), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("plain_http: Paris") == 2
    assert result.stderr.count("tokens in/out") == 2, result.stderr


def test_run_without_endpoint_writes_into_the_out_folder(peers, tmp_path):
    result = run(nimbet_run("--out", str(tmp_path / "traces"))
                 + [sys.executable, AGENT, ports(peers), "plain_http"], agent_env(peers),
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    files = sorted(p.name for p in (tmp_path / "traces").iterdir())
    assert any(name.endswith(".pb.gz") for name in files), files
    assert any(name.endswith(".envelope") for name in files), files
    assert "openai" in result.stderr  # the summary table


def test_run_reports_a_missing_command():
    result = run(nimbet_run() + ["no-such-command-here"], child_env(), timeout=60)
    assert result.returncode == 127
    assert "no-such-command-here" in result.stderr
    assert result.stdout == ""


def test_disabled_by_the_environment(peers, receiver):
    before = len(receiver.spans())
    env = agent_env(peers, OTEL_SDK_DISABLED="true", LIVE_AGENT_STATS="1")
    result = run(nimbet_run("--otlp", f"http://127.0.0.1:{receiver.port}")
                 + [sys.executable, AGENT, ports(peers), "plain_http"], env)
    assert result.returncode == 0, result.stderr
    assert "stats" not in result.stderr  # no capture is running
    time.sleep(0.5)
    assert len(receiver.spans()) == before


def decode_folder(folder: pathlib.Path) -> list[dict]:
    import gzip

    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (
        ExportTraceServiceRequest)

    from otlp_receiver import any_value
    spans = []
    for path in sorted(folder.glob("*.pb.gz")):
        request = ExportTraceServiceRequest.FromString(gzip.decompress(path.read_bytes()))
        for rs in request.resource_spans:
            for ss in rs.scope_spans:
                spans.extend({"name": s.name, "attributes": {kv.key: any_value(kv.value)
                                                             for kv in s.attributes}}
                             for s in ss.spans)
    return spans


def test_taps_leave_the_application_unchanged(tmp_path):
    """tests/live_tap_checks.py: bytes through a reused buffer, MSG_PEEK and
    sendmsg, an exception, a stream the server drops, the connection bound,
    untapped traffic and a JSON-RPC tool server on asyncio pipes."""
    result = run([sys.executable, str(TESTS / "live_tap_checks.py"), str(tmp_path / "out")],
                 child_env(),
                 timeout=120)
    assert result.returncode == 0, result.stderr
    r = json.loads(result.stdout)
    assert (r["exchange"], r["truncated"], r["untapped"]) == (True, True, True)
    assert r["same_capture"] and r["flushed"]  # a second start() returns the running one
    assert r["exception"] == "BlockingIOError"
    assert json.loads(r["tool"])["result"]["content"][0]["text"] == "sunny"
    # exchange, dropped stream, tool pipe, and the four held: one past the bound
    assert r["stats_open"]["connections"] == 7
    assert r["stats_open"]["connections_not_followed"] == 1
    assert r["stats"]["tap_errors"] == 0
    spans = decode_folder(tmp_path / "out")
    assert len(spans) == 3, [s["name"] for s in spans]
    chats = [s for s in spans if s["name"] == "chat gpt-4o-mini"]
    assert len(chats) == 2  # the untapped exchange is not among them
    whole, cut = sorted(chats, key=lambda s: "nimbet.capture.truncated" in s["attributes"])
    assert "pong" in whole["attributes"]["gen_ai.output.messages"]
    assert cut["attributes"]["nimbet.capture.truncated"] is True
    assert '"po"' in cut["attributes"]["gen_ai.output.messages"]
    (tool,) = [s["attributes"] for s in spans if s not in chats]
    assert tool["gen_ai.tool.name"] == "weather"
    assert "sunny" in tool["gen_ai.tool.call.result"]


# ---- the live source alone (no taps): what it makes of bytes and their times ----

def test_http2_frame_walker_finds_every_header_however_the_bytes_are_cut():
    import random

    from nimbet_sdk._live import _HTTP2_PREFACE, _Http2Frames

    def frame(kind: int, stream: int, payload: bytes) -> bytes:
        return len(payload).to_bytes(3, "big") + bytes([kind, 0]) + stream.to_bytes(4, "big") + payload

    frames = [(4, 0, b"\0" * 12), (1, 1, b"h" * 30), (0, 1, b"d" * 70000), (8, 0, b"w" * 4),
              (1, 3, b""), (0, 3, b"x")]
    data = _HTTP2_PREFACE + b"".join(frame(*f) for f in frames)
    expected = [(kind, stream) for kind, stream, _ in frames]
    rng = random.Random(7)
    cuts = {"whole": [len(data)], "bytewise": [1] * len(data),
            "random": [rng.randint(1, 40) for _ in range(len(data))]}
    for name, sizes in cuts.items():
        walker, seen, pos = _Http2Frames(len(_HTTP2_PREFACE)), [], 0
        for size in sizes:
            if pos >= len(data):
                break
            seen += walker.walk(data[pos:pos + size])
            pos += size
        assert seen == expected, name


class _Clock:
    now = 0.0

    def time(self) -> float:
        return self.now


def _h2_exchange(request_body: bytes, response_body: bytes):
    """The bytes of a real HTTP/2 exchange (the h2 library on both sides),
    with a SETTINGS acknowledgement the client writes before its request."""
    import h2.config
    import h2.connection
    import h2.events

    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    client.initiate_connection()
    server.initiate_connection()
    steps = [(True, client.data_to_send())]
    server.receive_data(steps[-1][1])
    steps.append((False, server.data_to_send()))
    client.receive_data(steps[-1][1])  # the client acknowledges the server's settings
    steps.append((True, client.data_to_send()))
    server.receive_data(steps[-1][1])
    server.data_to_send()
    client.send_headers(1, [(":method", "POST"), (":path", "/v1/chat/completions"),
                            (":scheme", "https"), (":authority", "api.openai.com"),
                            ("content-type", "application/json")])
    client.send_data(1, request_body, end_stream=True)
    steps.append((True, client.data_to_send()))
    server.receive_data(steps[-1][1])
    server.send_headers(1, [(":status", "200"), ("content-type", "application/json")])
    server.send_data(1, response_body, end_stream=True)
    steps.append((False, server.data_to_send()))
    return steps


def test_a_span_starts_at_its_request_not_at_earlier_client_bytes(monkeypatch):
    """Control frames and notifications the client writes before a request
    (here long before) must not start it."""
    import nimbet_sdk._live as live
    from live_tap_checks import REQUEST_BODY, RESPONSE_BODY

    clock = _Clock()
    monkeypatch.setattr(live, "time", clock)
    spans: list = []
    source = live.LiveSource(16, spans.extend)
    h2 = source.open(("10.0.0.1", 50000), ("api.openai.com", 443), "https")
    times = [0.0, 0.5, 1.0, 10.0, 12.5]
    for when, (from_client, data) in zip(times, _h2_exchange(REQUEST_BODY, RESPONSE_BODY)):
        clock.now = when
        h2.feed(from_client, data)
    rpc = source.open(("stdio", 1), ("tool", 2), "stdio")
    lines = [(1.0, True, {"jsonrpc": "2.0", "method": "notifications/initialized"}),
             (20.0, True, {"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                           "params": {"name": "weather", "arguments": {}}}),
             (21.0, False, {"jsonrpc": "2.0", "id": 7, "result": {"content": []}})]
    for when, from_client, message in lines:
        clock.now = when
        rpc.feed(from_client, json.dumps(message).encode() + b"\n")
    # A connection that is nothing the router reads leaves no state behind.
    opaque = source.open(("127.0.0.1", 3), ("db", 5432), "http")
    opaque.feed(True, b"\x00\x00\x00\x08\x04\xd2\x16\x2f" * 16)
    assert not opaque.following
    assert opaque.index not in source.builder.connections
    assert source._open.keys() == {h2.index, rpc.index}
    times_of = {s.name: (s.start_time_ns / 1e9, s.end_time_ns / 1e9) for s in spans}
    assert times_of["chat gpt-4o-mini"] == (10.0, 12.5)
    tool = next(v for k, v in times_of.items() if "weather" in k)
    assert tool == (20.0, 21.0)
    assert source.exchanges == 2


def test_a_close_from_a_finalizer_inside_the_exporter_is_done_after_it():
    """A connection's end can come from a finalizer at any allocation, also
    while the thread is inside the exporter's lock: it is queued, not done
    there (done there, its spans would wait for that same lock forever)."""
    import threading

    import nimbet_sdk._live as live
    import nimbet_sdk._taps as taps
    from live_tap_checks import CUT_STREAM, REQUEST, RESPONSE

    lock = threading.Lock()  # an exporter's, not reentrant
    spans: list = []
    held: dict = {}

    def submit(batch: list) -> None:
        with lock:
            spans.extend(batch)
            held.pop("socket", None)  # the last reference goes: its finalizer runs here

    class Socket:
        pass

    source = live.LiveSource(16, submit)
    cut = source.open(("127.0.0.1", 1), ("localhost", 80), "http")
    cut.feed(True, REQUEST)
    cut.feed(False, CUT_STREAM)  # a stream still open: reported when its connection ends
    held["socket"] = Socket()
    taps._remember(held["socket"], cut)
    whole = source.open(("127.0.0.1", 2), ("localhost", 80), "http")

    def agent() -> None:
        taps._feed(whole, True, REQUEST)
        taps._feed(whole, False, RESPONSE)

    thread = threading.Thread(target=agent, daemon=True)
    thread.start()
    thread.join(10)
    assert not thread.is_alive(), "the finalizer's close waited for the exporter's lock"
    source.drain()  # what the capture's worker does with the handed-off chunks
    assert len(spans) == 2
    assert spans[1].capture_integrity.truncated


def _chunked(*pieces: bytes) -> bytes:
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)


_STREAM_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
_FINISH = (b'data: {"id":"c","object":"chat.completion.chunk","model":"gpt-4o-mini",'
           b'"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n')
_DONE = b"data: [DONE]\n\n"
_PO = (b'data: {"id":"c","object":"chat.completion.chunk","model":"gpt-4o-mini",'
       b'"choices":[{"index":0,"delta":{"role":"assistant","content":"po"}}]}\n\n')


@pytest.mark.parametrize("response, cut", [
    # what the official clients leave: every event, no terminating chunk
    (_STREAM_HEAD + _chunked(_PO, _FINISH, _DONE),
     False),
    # dropped before the provider ended its output
    (_STREAM_HEAD + _chunked(_PO), True),
    # dropped inside the last event, after the finish reason
    (_STREAM_HEAD + _chunked(_PO, _FINISH, _DONE[:6]), True),
    # the whole stream, terminating chunk included
    (_STREAM_HEAD + _chunked(_PO, _FINISH, _DONE) + b"0\r\n\r\n", False),
], ids=["clients_stop_at_last_event", "dropped_before_finish", "dropped_inside_last_event",
        "whole"])
def test_a_stream_is_marked_cut_only_where_its_content_was(response, cut):
    import nimbet_sdk._live as live
    from live_tap_checks import REQUEST

    spans: list = []
    source = live.LiveSource(16, spans.extend)
    connection = source.open(("127.0.0.1", 1), ("localhost", 443), "https")
    connection.feed(True, REQUEST)
    connection.feed(False, response)
    connection.close()
    assert len(spans) == 1
    integrity = spans[0].capture_integrity
    assert bool(integrity and integrity.truncated) == cut


def test_json_rpc_over_http_and_on_pipes(monkeypatch):
    """MCP over HTTP: the call keeps its request's start and OpenTelemetry
    parent and counts once; on a pipe, a child's banner line before its
    protocol does not hide it."""
    import nimbet_sdk._live as live

    parent = (b"\x01" * 16, b"\x02" * 8)
    clock = _Clock()
    monkeypatch.setattr(live, "time", clock)
    monkeypatch.setattr(live, "otel_parent", lambda: parent)
    spans: list = []
    source = live.LiveSource(16, spans.extend)
    call = json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                       "params": {"name": "weather", "arguments": {}}}).encode()
    answer = json.dumps({"jsonrpc": "2.0", "id": 3, "result": {"content": []}}).encode()
    http = source.open(("127.0.0.1", 1), ("localhost", 8000), "http")
    clock.now = 5.0
    http.feed(True, b"POST /mcp HTTP/1.1\r\nHost: localhost:8000\r\n"
                    b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(call)
              + call)
    clock.now = 6.0
    http.feed(False, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(answer) + answer)
    (tool,) = [s for s in spans if "weather" in s.name]
    assert (tool.start_time_ns, tool.end_time_ns) == (5_000_000_000, 6_000_000_000)
    assert (tool.context.trace_id.value, tool.parent_span_id.value) == parent
    assert source.exchanges == 1

    pipe = source.open(("stdio", 1), ("tool", 2), "stdio")
    pipe.feed(False, b"tool server 1.0 starting, logging to stderr, protocol on stdout ...\n")
    pipe.feed(True, call + b"\n")
    pipe.feed(False, answer + b"\n")
    assert len([s for s in spans if "weather" in s.name]) == 2
    assert source.exchanges == 2


def test_a_full_hand_off_cuts_the_connection_instead_of_waiting():
    """The taps never wait for the capture's worker: past the bound of bytes
    waiting for it, the connection is given up and what it had so far is
    reported as cut; other connections go on."""
    import nimbet_sdk._live as live
    from live_tap_checks import CUT_STREAM, REQUEST, RESPONSE
    from nimbet_sdk import _nimbet_native as native

    spans: list = []
    limits = native.Limits(max_buffer_bytes=len(REQUEST) + len(RESPONSE) + 10)
    source = live.LiveSource(16, spans.extend, limits)
    source._worker = object()  # no worker: what waits stays queued until drained
    cut = source.open(("127.0.0.1", 1), ("localhost", 80), "http")
    source.hand_off(cut, True, REQUEST)
    source.hand_off(cut, False, CUT_STREAM)
    source.hand_off(cut, False, RESPONSE)  # does not fit
    assert (source.cut, cut.following) == (1, False)
    assert cut.index not in source._open
    source.drain()
    whole = source.open(("127.0.0.1", 2), ("localhost", 80), "http")
    source.hand_off(whole, True, REQUEST)
    source.hand_off(whole, False, RESPONSE)
    source.drain()
    assert [bool(s.capture_integrity and s.capture_integrity.truncated) for s in spans] == [
        True, False]
