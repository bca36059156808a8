"""Capture configuration from arguments and OTEL_* variables, and the span
exporter against a real local OTLP/HTTP receiver (bodies decoded by
opentelemetry-proto)."""
import gzip
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import nimbet_sdk._nimbet_native as native
from nimbet_sdk import _config
from nimbet_sdk._export import Exporter
from nimbet_sdk._host import Context, GenAi, Http, Span, Transport, Value
from otlp_receiver import Receiver

TESTS = os.path.dirname(os.path.abspath(__file__))


# ---- configuration --------------------------------------------------------

CONFIG_CASES = [
    # (arguments, environment, expected fields)
    ({}, {}, {"endpoint": None, "headers": (), "service_name": "unknown_service:python",
              "pii_mode": "mask", "disabled": False, "warnings": ()}),
    ({}, {"OTEL_EXPORTER_OTLP_ENDPOINT": "http://collector:4318"},
     {"endpoint": "http://collector:4318/v1/traces"}),
    # The general endpoint is a base: the signal path is appended to its own path.
    ({}, {"OTEL_EXPORTER_OTLP_ENDPOINT": "https://gw.example/otel/"},
     {"endpoint": "https://gw.example/otel/v1/traces"}),
    # The traces endpoint is used exactly as given, and wins over the base.
    ({}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "http://a:1/custom",
          "OTEL_EXPORTER_OTLP_ENDPOINT": "http://b:2"}, {"endpoint": "http://a:1/custom"}),
    # An argument wins, and a bare URL gets the standard path like replay's --otlp.
    ({"otlp_endpoint": "http://arg:6006"},
     {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "http://env:1/v1/traces"},
     {"endpoint": "http://arg:6006/v1/traces"}),
    ({"otlp_endpoint": "http://arg:6006/api/traces"}, {},
     {"endpoint": "http://arg:6006/api/traces"}),
    ({}, {"OTEL_EXPORTER_OTLP_HEADERS": "api-key=abc%3D%3D, x-team = ml ,broken,=v"},
     {"headers": (("api-key", "abc=="), ("x-team", "ml")),
      "warnings": ("nimbet: ignoring malformed OTLP header member 'broken'",
                   "nimbet: ignoring malformed OTLP header member '=v'")}),
    # The traces list replaces the general one; it does not merge with it.
    ({}, {"OTEL_EXPORTER_OTLP_HEADERS": "a=1", "OTEL_EXPORTER_OTLP_TRACES_HEADERS": "b=2"},
     {"headers": (("b", "2"),)}),
    ({}, {"OTEL_RESOURCE_ATTRIBUTES": "service.name=from-res,team=a%2Cb"},
     {"service_name": "from-res", "resource_attributes": (("team", "a,b"),)}),
    ({}, {"OTEL_RESOURCE_ATTRIBUTES": "service.name=from-res", "OTEL_SERVICE_NAME": "svc"},
     {"service_name": "svc", "resource_attributes": ()}),
    ({"service_name": "arg"}, {"OTEL_SERVICE_NAME": "svc"}, {"service_name": "arg"}),
    ({}, {"OTEL_SDK_DISABLED": "TRUE"}, {"disabled": True}),
    ({}, {"OTEL_SDK_DISABLED": "1"}, {"disabled": False}),
    ({}, {"OTEL_EXPORTER_OTLP_PROTOCOL": "http/protobuf"}, {"warnings": ()}),
    ({}, {"OTEL_EXPORTER_OTLP_PROTOCOL": "grpc"},
     {"warnings": ("nimbet: OTEL_EXPORTER_OTLP_PROTOCOL=grpc is not supported; "
                   "exporting OTLP over HTTP with protobuf (http/protobuf)",)}),
    # The traces protocol is the one that counts when both are set.
    ({}, {"OTEL_EXPORTER_OTLP_PROTOCOL": "grpc", "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL": "http/json"},
     {"warnings": ("nimbet: OTEL_EXPORTER_OTLP_TRACES_PROTOCOL=http/json is not supported; "
                   "exporting OTLP over HTTP with protobuf (http/protobuf)",)}),
    ({}, {"OTEL_EXPORTER_OTLP_ENDPOINT": "localhost:4318"},
     {"endpoint": None, "warnings": ("nimbet: the OTLP endpoint 'localhost:4318/v1/traces' is "
                                     "not an http(s) URL; writing traces to a folder instead",)}),
    ({"pii_mode": None}, {"NIMBET_PII_MODE": "off"}, {"pii_mode": "off"}),
    ({"pii_mode": "bogus"}, {},
     {"pii_mode": "mask", "warnings": ("nimbet: unknown PII mode 'bogus'; masking personal data",)}),
]


@pytest.mark.parametrize("args,environ,expected", CONFIG_CASES)
def test_config_sources(args, environ, expected):
    config = _config.load(**args, environ=environ)
    assert {k: getattr(config, k) for k in expected} == expected


def test_config_out_dir_is_absolute_and_limits_default(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    config = _config.load(environ={})
    assert config.out_dir == str(tmp_path / "nimbet-traces")
    assert config.limits.max_buffer_spans == native.limits_defaults()["max_buffer_spans"]


def test_config_passes_to_children_through_environ(tmp_path):
    parent = _config.load("http://h:1", service_name="agent", pii_mode="off",
                          limits=native.Limits(max_buffer_spans=7), out_dir=str(tmp_path),
                          environ={"OTEL_EXPORTER_OTLP_HEADERS": "k=v w,x=1",
                                   "OTEL_RESOURCE_ATTRIBUTES": "team=ml,zone=eu=1",
                                   "OTEL_EXPORTER_OTLP_PROTOCOL": "grpc"})
    child = _config.load(pii_mode=None, environ=_config.to_environ(parent))
    for field in ("endpoint", "headers", "service_name", "resource_attributes", "pii_mode",
                  "out_dir", "disabled"):
        assert getattr(child, field) == getattr(parent, field), field
    assert child.limits.max_buffer_spans == 7
    # The parent reported the protocol warning; the child stays quiet.
    printed = []

    class Sink:
        def write(self, text):
            printed.append(text)

    _config.report_warnings(child, Sink(), environ=_config.to_environ(parent))
    assert printed == []


# ---- exporter -------------------------------------------------------------

def llm_span(i=0, body=b'{"messages":[{"role":"user","content":"mail jane.doe@example.com"}]}',
             start=1_700_000_000_000_000_000):
    return Span(Context(Value(os.urandom(16)), Value(os.urandom(8))), "chat", start,
                start + 250_000_000 + i,
                gen_ai=GenAi("chat", provider="openai", request_model="gpt-4o-mini",
                             response_model="gpt-4o-mini-2024", input_tokens=12 + i,
                             output_tokens=3),
                input_data=body, output_data=b'{"choices":[]}',
                transport=Transport("c1", Value("http"),
                                    http=Http("POST", "https://api.openai.com/v1/chat/completions",
                                              200)))


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


def make_exporter(tmp_path, endpoint, environ=None, **kwargs):
    return Exporter(_config.load(endpoint, out_dir=str(tmp_path / "out"), environ=environ or {},
                                 **kwargs))


def test_batches_reach_the_receiver_masked_with_resource_and_headers(tmp_path, receiver):
    exporter = make_exporter(tmp_path, receiver.url, environ={
        "OTEL_SERVICE_NAME": "my-agent",
        "OTEL_EXPORTER_OTLP_HEADERS": "authorization=Bearer%20t0k",
        "OTEL_RESOURCE_ATTRIBUTES": "service.version=1.2,team=ml,host.name=box"})
    n = 1200  # more than two batches
    exporter.submit([llm_span(i) for i in range(n // 2)])
    exporter.submit([llm_span(i) for i in range(n // 2, n)])
    assert exporter.flush(20)
    spans = receiver.spans()
    assert len(spans) == n
    assert sorted(s["attributes"]["gen_ai.usage.input_tokens"] for s in spans) == \
        [12 + i for i in range(n)]
    assert exporter.stats() == {"spans_exported": n, "spans_dropped": {}, "export_errors": 0}
    # Several requests, each gzip with the configured header.
    assert len(receiver.requests) >= 3
    for r in receiver.requests:
        assert r["headers"]["content-type"] == "application/x-protobuf"
        assert r["headers"]["content-encoding"] == "gzip"
        assert r["headers"]["authorization"] == "Bearer t0k"
    resource = spans[0]["resource"]
    assert resource["service.name"] == "my-agent"
    assert resource["service.version"] == "1.2"
    assert resource["team"] == "ml" and resource["host.name"] == "box"
    assert resource["telemetry.sdk.name"] == "nimbet"
    attributes = spans[0]["attributes"]
    assert spans[0]["name"] == "chat gpt-4o-mini"
    assert "jane.doe@example.com" not in attributes["nimbet.input_data"]
    exporter.shutdown()


def test_masking_off_sends_the_text_as_captured(tmp_path, receiver):
    exporter = make_exporter(tmp_path, receiver.url, pii_mode="off")
    exporter.submit([llm_span()])
    assert exporter.flush(10)
    assert "jane.doe@example.com" in receiver.spans()[0]["attributes"]["nimbet.input_data"]
    exporter.shutdown()


def test_full_buffer_drops_and_counts_without_blocking(tmp_path, receiver):
    limits = native.Limits(max_buffer_spans=10, max_buffer_bytes=64 << 10)
    exporter = make_exporter(tmp_path, receiver.url, limits=limits)
    exporter.submit([llm_span(body=b"x" * (100 << 10))])  # alone over the byte budget
    exporter.submit([llm_span(i) for i in range(25)])
    assert exporter.flush(10)
    assert len(receiver.spans()) == 10
    assert exporter.stats()["spans_dropped"] == {"buffer_full": 15, "buffer_bytes": 1}
    # Once drained, the buffer takes spans again.
    exporter.submit([llm_span()])
    assert exporter.flush(10)
    assert len(receiver.spans()) == 11
    exporter.shutdown()


def test_retry_after_503_then_success(tmp_path, receiver):
    receiver.answers.extend([(503, {"Retry-After": "1"}), (429, {})])
    exporter = make_exporter(tmp_path, receiver.url)
    exporter.submit([llm_span()])
    assert exporter.flush(15)
    assert len(receiver.spans()) == 1
    assert len(receiver.attempts) == 3
    assert receiver.attempts[1] - receiver.attempts[0] >= 0.9  # the receiver's wait was kept
    assert exporter.stats() == {"spans_exported": 1, "spans_dropped": {}, "export_errors": 2}
    exporter.shutdown()


@pytest.mark.parametrize("status,headers", [
    (400, {}),
    # A redirect is not followed: it would carry the configured headers elsewhere.
    (307, {"Location": "http://127.0.0.1:9/v1/traces"}),
    (302, {"Location": "http://127.0.0.1:9/v1/traces"}),
])
def test_final_refusal_is_not_retried(tmp_path, receiver, status, headers):
    receiver.answers.append((status, headers))
    exporter = make_exporter(tmp_path, receiver.url)
    exporter.submit([llm_span(), llm_span()])
    assert exporter.flush(10)
    assert len(receiver.attempts) == 1
    assert exporter.stats() == {"spans_exported": 0, "spans_dropped": {"rejected": 2},
                                "export_errors": 1}
    exporter.shutdown()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_receiver_down_gives_up_within_the_flush_bound(tmp_path):
    exporter = make_exporter(tmp_path, f"http://127.0.0.1:{closed_port()}")
    exporter.submit([llm_span(), llm_span()])
    started = time.monotonic()
    exporter.shutdown(timeout=1.5)
    assert time.monotonic() - started < 5
    stats = exporter.stats()
    assert stats["spans_exported"] == 0
    assert stats["export_errors"] >= 1
    assert sum(stats["spans_dropped"].values()) == 2
    exporter.submit([llm_span()])  # after shutdown: counted, not sent
    assert exporter.stats()["spans_dropped"].get("shutdown", 0) >= 1


SCRIPT_PRELUDE = f"""
import os, sys, time
sys.path.insert(0, {TESTS!r})
from test_export import llm_span
from nimbet_sdk import _config
from nimbet_sdk._export import Exporter
"""


def run_script(body, timeout=60):
    return subprocess.run([sys.executable, "-c", SCRIPT_PRELUDE + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def test_silent_receiver_never_holds_the_exit():
    # Accepts connections and never answers: the worst receiver there is.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        port = silent.getsockname()[1]
        started = time.monotonic()
        done = run_script(f"""
            exporter = Exporter(_config.load("http://127.0.0.1:{port}", environ={{}}))
            exporter.submit([llm_span()])
            print("agent output")
        """)
        elapsed = time.monotonic() - started
    assert done.returncode == 0, done.stderr
    assert done.stdout == "agent output\n"
    assert elapsed < 30  # the bound is 5 s; the rest is interpreter start on a loaded machine


def test_forked_child_exports_only_its_own_spans(tmp_path, receiver):
    done = run_script(f"""
        exporter = Exporter(_config.load({receiver.url!r}, environ={{}}))
        exporter.submit([llm_span(100)])   # buffered in the parent when it forks
        pid = os.fork()
        if pid == 0:
            exporter.submit([llm_span(200)])
            exporter.flush(10)
            os._exit(0)
        os.waitpid(pid, 0)
        # multiprocessing's forked workers leave through os._exit, past atexit.
        import multiprocessing
        worker = multiprocessing.get_context("fork").Process(
            target=lambda: exporter.submit([llm_span(400)]))
        worker.start()
        worker.join()
        exporter.submit([llm_span(300)])
        exporter.flush(10)
    """)
    assert done.returncode == 0, done.stderr
    tokens = sorted(s["attributes"]["gen_ai.usage.input_tokens"] for s in receiver.wait_spans(4))
    assert tokens == [112, 212, 312, 412]


def test_without_endpoint_bodies_and_envelopes_go_to_the_folder(tmp_path):
    out = tmp_path / "out"
    exporter = make_exporter(tmp_path, None)
    exporter.submit([llm_span(0), llm_span(1)])
    exporter.submit([Span(Context(Value(os.urandom(16)), Value(os.urandom(8))), "execute_tool x",
                          0, 1, gen_ai=GenAi("execute_tool"))])
    assert exporter.flush(10)
    traces = sorted(out.glob("traces-*.pb.gz"))
    envelopes = sorted(out.glob("capture-*.envelope"))
    assert len(traces) == 1 and len(envelopes) == 1
    assert not list(out.glob("*.tmp"))
    decoded = native.codec.decode_otlp_traces(gzip.decompress(traces[0].read_bytes()))
    assert len(decoded["resource_spans"][0]["scope_spans"][0]["spans"]) == 3
    assert len(native.codec.decode_envelope_py(envelopes[0].read_bytes())["items"]) == 3
    assert str(os.getpid()) in traces[0].name
    table = exporter.summary_table().splitlines()
    assert table[0].split() == ["provider", "operation", "model", "tokens", "in/out", "duration",
                                "status"]
    assert table[2].split() == ["openai", "chat", "gpt-4o-mini-2024", "12/3", "250", "ms", "200"]
    assert len(table) == 4  # the tool call is not an LLM call
    exporter.shutdown()


def test_disabled_exports_nothing(tmp_path, receiver):
    exporter = make_exporter(tmp_path, receiver.url, environ={"OTEL_SDK_DISABLED": "true"})
    exporter.submit([llm_span()])
    assert exporter.flush(1)
    assert receiver.spans() == [] and not (tmp_path / "out").exists()


def test_submit_from_a_finalizer_inside_submit_does_not_deadlock(tmp_path, receiver):
    # A connection collected while the agent's thread is inside submit() has
    # its exchange reported from the collector, on that same thread.
    exporter = make_exporter(tmp_path, receiver.url)

    class Collected:
        def __del__(self):
            exporter.submit([llm_span(1)])

    class Submitting(list):
        walks = 0

        def __iter__(self):
            # The second walk is the one inside submit's locked section.
            Submitting.walks += 1
            if Submitting.walks == 2:
                garbage = Collected()
                del garbage
            return super().__iter__()

    done = []
    worker = threading.Thread(target=lambda: (exporter.submit(Submitting([llm_span(0)])),
                                              done.append(True)), daemon=True)
    worker.start()
    worker.join(10)
    assert done, "submit deadlocked"
    assert exporter.flush(10)
    assert sorted(s["attributes"]["gen_ai.usage.input_tokens"] for s in receiver.spans()) == [12, 13]
    exporter.shutdown()
