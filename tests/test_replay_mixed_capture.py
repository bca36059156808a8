"""One capture holding what an agent sends on three wires at once: a Bedrock
ConverseStream call (boto3), an MCP session over streamable HTTP (the `mcp`
client and server) and an OpenAI Realtime session (the `openai` client), each
recorded by its own relay on real sockets and merged into one pcap. The
replay must print every LLM and tool call, and export each to an OTLP
receiver as the right kind of span: no chat span out of the MCP traffic, no
tool span out of an LLM exchange, no audio anywhere."""
from __future__ import annotations

import base64
import json
import subprocess
import sys

import pytest

pytest.importorskip("boto3")
pytest.importorskip("mcp")
pytest.importorskip("websockets")
pytest.importorskip("opentelemetry.proto")

import mcp_peer  # noqa: E402
from bedrock_peer import EVENT_STREAM, BedrockServer, client  # noqa: E402
from otlp_receiver import Receiver  # noqa: E402
from realtime_peer import (AUDIO_DELTAS, INPUT_AUDIO, MODEL, Relay,  # noqa: E402
                           pcap_of_connections, recorded_session)
from test_bedrock import STREAM_RESPONSE, converse_stream_events  # noqa: E402

# Each system behind an address of its own, so a span's connection tells
# which traffic it came out of.
BEDROCK, MCP, REALTIME = ("10.0.0.2", 443), ("10.0.0.3", 8000), ("10.0.0.4", 443)
NOVA = "amazon.nova-pro-v1:0"


def record_bedrock_call():
    server = BedrockServer()
    relay = Relay(int(server.url.rsplit(":", 1)[1]))
    rt = client(f"http://127.0.0.1:{relay.port}")
    try:
        # The relay records until the connection ends, which boto3's pool
        # would keep open.
        server.answer(b"".join(converse_stream_events()), content_type=EVENT_STREAM,
                      headers={"Connection": "close"})
        answer = rt.converse_stream(modelId=NOVA, system=[{"text": "Be brief."}],
                                    messages=[{"role": "user", "content": [{"text": "Hi"}]}],
                                    inferenceConfig={"maxTokens": 64, "temperature": 0.2})
        assert [next(iter(e)) for e in answer["stream"]][-1] == "metadata"
        relay.close()
        return relay.chunks
    finally:
        server.close()


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    bedrock = record_bedrock_call()
    mcp_connections, results = mcp_peer.record_http_session("legacy")
    assert results[1].content[0].text.startswith("22 degrees") and results[2].is_error
    with recorded_session("ga") as chunks:
        realtime = list(chunks)
    path = tmp_path_factory.mktemp("mixed") / "agent.pcap"
    path.write_bytes(pcap_of_connections(
        [(BEDROCK, bedrock)] + [(MCP, c) for c in mcp_connections] + [(REALTIME, realtime)]))
    return path


def inspect(*argv):
    result = subprocess.run([sys.executable, "-m", "nimbet_sdk.inspect", *argv],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_replay_prints_each_llm_and_tool_call(capture):
    out = inspect("replay", str(capture))
    llm = [line.split("]", 1)[1].strip() for line in out.splitlines() if "  llm " in line]
    assert llm[0] == (f"llm aws.bedrock chat  model {NOVA} → None  tokens 11 in / 7 out  "
                      "finish tool_use  (stream)")
    assert llm[1:] == [f"llm openai chat  model gpt-realtime → {MODEL}  tokens {t}  finish completed  (stream)"
                       for t in ("120 in / 60 out", "190 in / 10 out (128 cached)",
                                 "210 in / 20 out (192 cached)")]
    calls = [line.split("→ json-rpc request ", 1)[1] for line in out.splitlines()
             if "→ json-rpc request " in line]
    assert [c.split("  ")[0] for c in calls] == ["initialize id=1", "tools/list id=2",
                                                 "tools/call id=3", "tools/call id=4"]
    assert '"name":"weather"' in calls[2] and '"name":"broken"' in calls[3]
    assert "json-rpc response id=4" in out  # the failed call's answer is shown too


def test_otlp_export_gives_each_call_its_own_kind_of_span(capture):
    receiver = Receiver()
    try:
        out = inspect("replay", str(capture), "--otlp", receiver.url)
        spans = receiver.spans()
    finally:
        receiver.close()
    assert out.startswith(f"sent {len(spans)} span(s)")
    connections = {s["span_id"]: (s["attributes"]["server.address"], s["attributes"]["server.port"])
                   for s in spans if not s["parent_span_id"]}
    by_system: dict = {}
    for s in spans:
        if s["parent_span_id"]:
            by_system.setdefault(connections[s["parent_span_id"]], []).append(s)

    [bedrock] = by_system[BEDROCK]
    a = bedrock["attributes"]
    assert bedrock["name"] == f"chat {NOVA}"
    assert (a["gen_ai.provider.name"], a["gen_ai.operation.name"], a["gen_ai.request.model"]) == (
        "aws.bedrock", "chat", NOVA)
    assert (a["gen_ai.usage.input_tokens"], a["gen_ai.usage.output_tokens"]) == (11, 7)
    assert a["gen_ai.response.finish_reasons"] == ["tool_use"]
    # The binary event stream reassembled into one Converse response.
    assert json.loads(a["nimbet.output_data"]) == STREAM_RESPONSE
    assert "reassembled_from_stream" in a["nimbet.limitations"]

    mcp = {s["name"]: s["attributes"] for s in by_system[MCP]}
    assert set(mcp) == {"initialize", "tools/list", "tools/call weather", "tools/call broken"}
    [session] = {a["mcp.session.id"] for a in mcp.values()}
    assert session
    for name, request_id in (("weather", "3"), ("broken", "4")):
        a = mcp[f"tools/call {name}"]
        assert {k: a[k] for k in ("mcp.method.name", "jsonrpc.request.id", "gen_ai.operation.name",
                                  "gen_ai.tool.name", "network.transport")} == {
            "mcp.method.name": "tools/call", "jsonrpc.request.id": request_id,
            "gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": name,
            "network.transport": "tcp"}
    assert json.loads(mcp["tools/call weather"]["gen_ai.tool.call.arguments"]) == {"city": "Paris"}
    assert "22 degrees in Paris" in mcp["tools/call weather"]["gen_ai.tool.call.result"]
    assert mcp["tools/call broken"]["error.type"] == "tool_error"

    chats = sorted(by_system[REALTIME], key=lambda s: s["start"])
    assert [s["name"] for s in chats] == ["chat gpt-realtime"] * 3
    assert [(s["attributes"]["gen_ai.usage.input_tokens"], s["attributes"]["gen_ai.usage.output_tokens"],
             s["attributes"]["gen_ai.usage.cache_read.input_tokens"]) for s in chats] == [
        (120, 60, 0), (190, 10, 128), (210, 20, 192)]
    for s in chats:
        a = s["attributes"]
        assert (a["gen_ai.provider.name"], a["gen_ai.operation.name"], a["gen_ai.response.model"],
                a["network.protocol.name"]) == ("openai", "chat", MODEL, "websocket")
    assert json.loads(chats[1]["attributes"]["gen_ai.output.messages"])[0]["parts"][0]["name"] == \
        "get_weather"

    # The mcp client hangs up before an event-stream answer's last chunk: the
    # calls still end when their connections did, not with the capture.
    assert max(s["end"] for s in by_system[MCP]) < chats[0]["start"]

    # Each exchange became one kind of span only.
    assert not any("gen_ai.provider.name" in s["attributes"] for s in by_system[MCP])
    llm = by_system[BEDROCK] + by_system[REALTIME]
    assert not any("mcp.method.name" in s["attributes"] or "gen_ai.tool.name" in s["attributes"]
                   for s in llm)
    # Audio, sent and received, is in no attribute of any span.
    audio = [base64.b64encode(a)[:64].decode() for a in AUDIO_DELTAS + INPUT_AUDIO]
    values = [str(v) for s in spans for v in s["attributes"].values()]
    assert not any(piece in v for piece in audio for v in values)
