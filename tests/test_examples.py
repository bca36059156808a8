"""The examples run as shipped, so they cannot rot."""
import gzip
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

import nimbet_sdk._nimbet_native as native

REPO = Path(__file__).resolve().parent.parent


def test_demo_walks_a_captured_llm_call():
    result = subprocess.run([sys.executable, str(REPO / "examples" / "demo.py")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "POST /v1/chat/completions" in result.stdout


def test_sample_agent_under_nimbet_run(tmp_path):
    """The sample agent of the demo, against the local TLS provider: its
    output is the same with and without capture, and what capture wrote holds
    its LLM and tool calls but neither its API key nor the user's address."""
    for name in ("nimbet_sdk.capture", "openai", "mcp", "cryptography"):
        if importlib.util.find_spec(name) is None:
            pytest.skip(f"{name} is not installed")
    agent = REPO / "examples" / "agent"
    provider = subprocess.Popen([sys.executable, str(agent / "mock_provider.py"), str(tmp_path)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = provider.stdout.readline().strip()
        key = "sk-test-not-a-real-key-0123456789"
        env = dict(os.environ, OPENAI_API_KEY=key, OPENAI_BASE_URL=f"https://localhost:{port}/v1",
                   SSL_CERT_FILE=str(tmp_path / "cert.pem"))
        for name in ("OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"):
            env.pop(name, None)
        plain = subprocess.run([sys.executable, str(agent / "agent.py")], env=env,
                               capture_output=True, text=True, timeout=120)
        traced = subprocess.run([sys.executable, "-m", "nimbet_sdk", "run", "--out",
                                 str(tmp_path / "out"), "--", sys.executable,
                                 str(agent / "agent.py")], env=env, capture_output=True,
                                text=True, timeout=120)
    finally:
        provider.stdin.close()
        provider.wait(10)
    assert plain.returncode == 0, plain.stderr
    assert traced.returncode == 0, traced.stderr
    assert traced.stdout == plain.stdout
    assert "openai" in traced.stderr and "gpt-4o-mini-mock" in traced.stderr  # the exit table
    shown = subprocess.run([sys.executable, str(agent / "show_traces.py"), str(tmp_path / "out")],
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.count("chat gpt-4o-mini ") == 2
    assert "gen_ai.tool.name=weather" in shown.stdout
    written = [gzip.decompress(p.read_bytes()) if p.suffix == ".gz"
               else repr(native.codec.decode_envelope_py(p.read_bytes())).encode()
               for p in (tmp_path / "out").iterdir()]
    assert len(written) >= 2
    for text in written:
        assert key.encode() not in text and b"alice@example.com" not in text
