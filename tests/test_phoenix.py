"""Round trip through a real OTLP receiver: the bodies of encode_otlp_requests
posted gzip-compressed to a local Arize Phoenix server, and the spans read
back through its REST API.

Phoenix lives in its own virtual environment (its dependency tree would
clash with the test peers); scripts/phoenix_test.sh creates it and runs this
file with NIMBET_PHOENIX_PYTHON pointing at its interpreter.
"""
import gzip
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from envelope_host import Context, GenAi, Header, HostEnvelope, HostSpan, Id, Operation, Resource
import nimbet_sdk._nimbet_native as native

PHOENIX_PYTHON = os.environ.get("NIMBET_PHOENIX_PYTHON")
pytestmark = pytest.mark.skipif(not PHOENIX_PYTHON,
                                reason="needs Arize Phoenix: run scripts/phoenix_test.sh")
# Phoenix's first start migrates its database; a loaded machine is slow.
STARTUP_WAIT_S = 600
INGEST_WAIT_S = 120


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def phoenix(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("phoenix")
    port = free_port()
    env = dict(os.environ, PHOENIX_WORKING_DIR=str(workdir), PHOENIX_HOST="127.0.0.1",
               PHOENIX_PORT=str(port), PHOENIX_GRPC_PORT=str(free_port()),
               PHOENIX_TELEMETRY_ENABLED="false")
    env.pop("PHOENIX_SQL_DATABASE_URL", None)  # SQLite in the working directory
    log = open(workdir / "server.log", "wb")
    server = subprocess.Popen([PHOENIX_PYTHON, "-m", "phoenix.server.main", "serve"], env=env,
                              stdout=log, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + STARTUP_WAIT_S
        while True:
            if server.poll() is not None:
                pytest.fail("Phoenix exited:\n" + (workdir / "server.log").read_text()[-3000:])
            try:
                with urllib.request.urlopen(base + "/healthz", timeout=5) as r:
                    if r.status == 200:
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                pytest.fail("Phoenix did not come up:\n" + (workdir / "server.log").read_text()[-3000:])
            time.sleep(1)
        yield base
    finally:
        server.terminate()
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()


def envelope() -> HostEnvelope:
    trace = bytes(range(0x10, 0x20))
    llm = HostSpan(
        context=Context(Id(trace), Id(b"\xaa" * 8)), name="llm call",
        gen_ai=GenAi(operation=Operation.CHAT, provider="openai", request_model="gpt-4o-mini",
                     response_model="gpt-4o-mini-2024-07-18", input_tokens=21, output_tokens=8,
                     temperature=0.5, finish_reasons=["stop"]),
        input_data=b'{"messages":[{"role":"user","content":"hi"}]}' * 40,
        output_data=b'{"choices":[{"message":{"content":"hello"}}]}' * 40)
    child = HostSpan(context=Context(Id(trace), Id(b"\xbb" * 8)), name="parse answer",
                     parent_span_id=Id(b"\xaa" * 8), start_time_ns=1_700_000_000_200_000_000,
                     end_time_ns=1_700_000_000_300_000_000)
    root = HostSpan(context=Context(Id(trace), Id(b"\xcc" * 8)), name="agent turn",
                    start_time_ns=1_699_999_999_000_000_000, end_time_ns=1_700_000_002_000_000_000)
    llm.parent_span_id = Id(b"\xcc" * 8)
    return HostEnvelope(spans=[root, llm, child],
                        header=Header(resource=Resource(service_name="checkout-agent")))


def phoenix_value(value: dict):
    for kind in ("string_value", "bool_value", "double_value"):
        if value.get(kind) is not None:
            return value[kind]
    if value.get("int_value") is not None:
        return int(value["int_value"])  # OTLP JSON writes 64-bit integers as strings
    if value.get("array_value") is not None:
        return [phoenix_value(v) for v in value["array_value"]["values"]]
    return None


def test_spans_survive_a_round_trip_through_phoenix(phoenix):
    # A small request limit so the export is cut into several bodies.
    bodies, dropped = native.codec.encode_otlp_requests(
        envelope(), limits=native.Limits(max_otlp_request_bytes=700))
    assert dropped == 0 and len(bodies) > 1
    expected = {}
    for body in bodies:
        assert body[:2] == b"\x1f\x8b"
        decoded = native.codec.decode_otlp_traces(gzip.decompress(body))
        [resource_spans] = decoded["resource_spans"]
        assert resource_spans["resource"]["attributes"]["service.name"] == "checkout-agent"
        for scope in resource_spans["scope_spans"]:
            for span in scope["spans"]:
                expected[span["span_id"]] = span
        request = urllib.request.Request(
            phoenix + "/v1/traces", data=body, method="POST",
            headers={"Content-Type": "application/x-protobuf", "Content-Encoding": "gzip"})
        with urllib.request.urlopen(request, timeout=60) as r:
            assert r.status == 200
    assert len(expected) == 3

    # Phoenix files spans by the resource's project name; ours names none, so
    # they land in "default". Ingestion is asynchronous: wait for all three.
    deadline = time.monotonic() + INGEST_WAIT_S
    while True:
        try:
            with urllib.request.urlopen(phoenix + "/v1/projects/default/spans/otlpv1", timeout=30) as r:
                got = {s["span_id"]: s for s in json.load(r)["data"]}
        except urllib.error.HTTPError as e:
            if e.code != 404:  # the project appears with the first span
                raise
            got = {}
        if len(got) >= len(expected) or time.monotonic() > deadline:
            break
        time.sleep(1)
    assert sorted(got) == sorted(expected)
    for span_id, want in expected.items():
        span = got[span_id]
        assert span["name"] == want["name"]
        assert span["trace_id"] == want["trace_id"]
        assert (span["parent_span_id"] or "") == want["parent_span_id"]
        assert (span["start_time_unix_nano"], span["end_time_unix_nano"]) == (
            want["start_time_unix_nano"], want["end_time_unix_nano"])
        attributes = {a["key"]: phoenix_value(a["value"]) for a in span["attributes"] or []}
        for key, value in want["attributes"].items():
            if key.startswith("gen_ai."):
                assert attributes.get(key) == (pytest.approx(value) if isinstance(value, float)
                                               else value), key
    llm = expected[(b"\xaa" * 8).hex()]
    assert llm["name"] == "chat gpt-4o-mini"
    assert llm["parent_span_id"] == (b"\xcc" * 8).hex()
    assert expected[(b"\xbb" * 8).hex()]["parent_span_id"] == (b"\xaa" * 8).hex()


def test_sample_capture_replays_into_phoenix(phoenix, tmp_path):
    from pathlib import Path

    from nimbet_sdk import inspect as inspector

    sample = Path(__file__).resolve().parent.parent / "examples" / "capture" / "sample.pcap"
    out = tmp_path / "out.txt"
    with out.open("w") as stream:
        assert inspector.main(["replay", str(sample), "--otlp", phoenix], stream) == 0
    assert out.read_text().startswith("sent 8 span(s) in 3 trace(s)")

    other_test_trace = bytes(range(0x10, 0x20)).hex()
    deadline = time.monotonic() + INGEST_WAIT_S
    while True:
        try:
            with urllib.request.urlopen(phoenix + "/v1/projects/default/spans/otlpv1?limit=1000",
                                        timeout=30) as r:
                spans = [s for s in json.load(r)["data"] if s["trace_id"] != other_test_trace]
        except urllib.error.HTTPError as e:
            if e.code != 404:
                raise
            spans = []
        if len(spans) >= 8 or time.monotonic() > deadline:
            break
        time.sleep(1)
    assert len(spans) == 8
    traces: dict[str, list[dict]] = {}
    for span in spans:
        traces.setdefault(span["trace_id"], []).append(span)
    assert len(traces) == 3  # one per connection
    names = []
    for members in traces.values():
        [root] = [s for s in members if not s["parent_span_id"]]
        assert root["name"].startswith("connection ")
        for s in members:
            if s is not root:
                assert s["parent_span_id"] == root["span_id"]
                names.append(s["name"])
    assert sorted(names) == ["chat gpt-4o-mini", "chat gpt-4o-mini",
                             "embeddings text-embedding-3-small", "tools/call weather", "tools/list"]
    tokens = sorted((phoenix_value(a["value"]) for s in spans for a in s["attributes"] or []
                     if a["key"] == "gen_ai.usage.input_tokens"))
    assert tokens == [3, 17, 21]
    models = {phoenix_value(a["value"]) for s in spans for a in s["attributes"] or []
              if a["key"] == "gen_ai.response.model"}
    assert models == {"gpt-4o-mini-2024-07-18", "text-embedding-3-small"}


def project_spans(phoenix: str, project: str, count: int) -> list[dict]:
    deadline = time.monotonic() + INGEST_WAIT_S
    while True:
        try:
            with urllib.request.urlopen(
                    f"{phoenix}/v1/projects/{project}/spans/otlpv1?limit=1000", timeout=30) as r:
                spans = json.load(r)["data"]
        except urllib.error.HTTPError as e:
            if e.code != 404:  # the project appears with its first span
                raise
            spans = []
        if len(spans) >= count or time.monotonic() > deadline:
            return spans
        time.sleep(1)


def test_live_agent_traced_into_phoenix(phoenix, tmp_path):
    """The demo's sample agent under `nimbet run --otlp`, against the local TLS
    provider: its LLM and tool calls reach Phoenix with their GenAI
    attributes and masked conversation, and no credential does. The project
    name travels as a resource attribute, which the export merges into the
    resource of every body."""
    import sys
    from pathlib import Path

    for name in ("openai", "mcp", "cryptography"):
        pytest.importorskip(name)
    agent = Path(__file__).resolve().parent.parent / "examples" / "agent"
    provider = subprocess.Popen([sys.executable, str(agent / "mock_provider.py"), str(tmp_path)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    key = "sk-phoenix-not-a-real-key-0123456789"
    try:
        port = provider.stdout.readline().strip()
        env = dict(os.environ, OPENAI_API_KEY=key, OPENAI_BASE_URL=f"https://localhost:{port}/v1",
                   SSL_CERT_FILE=str(tmp_path / "cert.pem"), OTEL_SERVICE_NAME="sample-agent",
                   OTEL_RESOURCE_ATTRIBUTES="openinference.project.name=live-agent")
        done = subprocess.run([sys.executable, "-m", "nimbet_sdk", "run", "--otlp", phoenix, "--",
                               sys.executable, str(agent / "agent.py")],
                              env=env, capture_output=True, text=True, timeout=300)
    finally:
        provider.stdin.close()
        provider.wait(10)
    assert done.returncode == 0, done.stderr
    assert "answer: You said:" in done.stdout

    spans = project_spans(phoenix, "live-agent", 3)
    assert key not in json.dumps(spans) and "alice@example.com" not in json.dumps(spans)
    attributes = [{a["key"]: phoenix_value(a["value"]) for a in s["attributes"] or []}
                  for s in spans]
    chats = [a for s, a in zip(spans, attributes) if s["name"] == "chat gpt-4o-mini"]
    assert len(chats) == 2
    for a in chats:
        assert (a["gen_ai.provider.name"], a["gen_ai.response.model"]) == (
            "openai", "gpt-4o-mini-mock")
        assert (a["gen_ai.usage.input_tokens"], a["gen_ai.usage.output_tokens"]) == (12, 5)
        assert "[EMAIL]" in a["gen_ai.input.messages"]
        assert json.loads(a["gen_ai.output.messages"])[0]["role"] == "assistant"
    assert sum(1 for a in chats if a.get("gen_ai.request.stream")) == 1
    assert any(a.get("gen_ai.tool.name") == "weather" for a in attributes)
    # Each live call is its own trace (no OpenTelemetry span was current).
    chat_traces = {s["trace_id"] for s in spans if s["name"] == "chat gpt-4o-mini"}
    assert len(chat_traces) == 2
