"""WebSocket sessions through the router: permessage-deflate as real peers
negotiate it, and OpenAI Realtime sessions read into LLM calls."""
from __future__ import annotations

import base64
import gzip
import json
import random
import subprocess
import sys
import threading

import pytest

from nimbet_sdk import _nimbet_native as native
from nimbet_sdk import _router, _ws_session

websockets = pytest.importorskip("websockets")
from websockets.extensions.permessage_deflate import (  # noqa: E402
    ClientPerMessageDeflateFactory, ServerPerMessageDeflateFactory)
from websockets.sync.client import connect  # noqa: E402
from websockets.sync.server import serve  # noqa: E402

from realtime_peer import (  # noqa: E402
    ANSWER, AUDIO_DELTAS, INPUT_AUDIO, MODEL, Relay, pcap_of, recorded_session)

SAMPLE = 65536


def route(chunks, pieces=None) -> list[dict]:
    """The records a Flow reports for `chunks`, each fed whole or, with a
    random generator, cut at random points."""
    records: list[dict] = []
    flow = _router.Flow(("10.0.0.1", 40000), ("10.0.0.2", 443), records.append)
    for from_client, data, *_ in chunks:
        if pieces is None:
            flow.feed(from_client, data)
            continue
        at = 0
        while at < len(data):
            step = pieces.randint(1, 4096)
            flow.feed(from_client, data[at:at + step])
            at += step
    flow.finish()
    return records


def messages(records, from_client=None):
    return [r for r in records if r["type"] == "ws_message"
            and (from_client is None or r["from_client"] == from_client)]


# ---- permessage-deflate against websockets' own compression -----------------

# Repeated texts make later messages refer back into earlier ones when the
# window carries over; the long one is cut by the sample and must not break
# the window for the messages after it.
TEXTS = (["hello realtime " * 20, "hello realtime " * 20, json.dumps({"type": "x", "n": 1})]
         + ["".join(random.Random(7).choice("abcdefgh ") for _ in range(200_000))]
         + ["hello realtime " * 21, "é✓ unicode after the long one"])


def echo(ws) -> None:
    for message in ws:
        ws.send(message)


@pytest.mark.parametrize("server_params, client_params", [
    pytest.param({}, {"client_max_window_bits": None}, id="context-takeover-15-bits"),
    pytest.param({"server_max_window_bits": 12, "client_max_window_bits": 12},
                 {}, id="websockets-default-12-bits"),
    pytest.param({"server_no_context_takeover": True, "client_no_context_takeover": True},
                 {"server_no_context_takeover": True, "client_no_context_takeover": True},
                 id="no-context-takeover"),
    pytest.param({"server_no_context_takeover": True, "client_max_window_bits": 9,
                  "server_max_window_bits": 10},
                 {"server_no_context_takeover": True, "server_max_window_bits": 10},
                 id="mixed-takeover-small-windows"),
])
def test_inflated_messages_match_what_each_side_sent(server_params, client_params):
    server = serve(echo, "127.0.0.1", 0, compression=None,
                   extensions=[ServerPerMessageDeflateFactory(**server_params)])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    relay = Relay(server.socket.getsockname()[1])
    try:
        with connect(f"ws://127.0.0.1:{relay.port}/echo", compression=None, proxy=None,
                     extensions=[ClientPerMessageDeflateFactory(**client_params)]) as ws:
            for text in TEXTS:
                ws.send(text)
                assert ws.recv() == text
            # A fragmented message: RSV1 on its first frame only.
            ws.send(iter(["frag", "mented ", "hello realtime " * 5]))
            ws.recv()
        relay.close()
    finally:
        server.shutdown()
    sent = [t.encode() for t in TEXTS] + [b"fragmented " + b"hello realtime " * 5]
    handshake = relay.chunks[1][1].decode("latin-1").lower()
    assert "sec-websocket-extensions: permessage-deflate" in handshake
    for pieces in (None, random.Random(1)):
        records = route(relay.chunks, pieces)
        for side in (True, False):
            got = messages(records, side)
            assert [m["data"] for m in got] == [s[:SAMPLE] for s in sent]
            assert [m["length"] for m in got] == [len(s) for s in sent]
            assert all(m["compressed"] and "problem" not in m for m in got)


def test_messages_without_the_extension_are_read_as_they_are():
    server = serve(echo, "127.0.0.1", 0, compression=None)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    relay = Relay(server.socket.getsockname()[1])
    try:
        with connect(f"ws://127.0.0.1:{relay.port}/", compression=None, proxy=None) as ws:
            ws.send("plain")
            ws.recv()
        relay.close()
    finally:
        server.shutdown()
    got = messages(route(relay.chunks))
    assert [(m["data"], m["compressed"]) for m in got] == [(b"plain", False)] * 2


def deflate_frames(texts, no_context_takeover=False, final_block=False):
    """Unmasked server frames of `texts` compressed as RFC 7692 says."""
    import zlib
    out = b""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    for text in texts:
        if no_context_takeover:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
        if final_block:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            payload = c.compress(text) + c.flush(zlib.Z_FINISH)
        else:
            payload = c.compress(text) + c.flush(zlib.Z_SYNC_FLUSH)
            assert payload.endswith(b"\x00\x00\xff\xff")
            payload = payload[:-4]
        assert len(payload) < 126
        out += bytes([0xC1, len(payload)]) + payload
    return out


@pytest.mark.parametrize("extensions, frames, expect", [
    # A server that sends a final block per message: each one reads alone.
    ("permessage-deflate", deflate_frames([b"one", b"two"], final_block=True),
     [(b"one", None), (b"two", None)]),
    # Quoted and upper-case parameters are the same parameters.
    ('Permessage-Deflate; SERVER_NO_CONTEXT_TAKEOVER; server_max_window_bits="15"',
     deflate_frames([b"abcabc", b"abcabc"], no_context_takeover=True),
     [(b"abcabc", None), (b"abcabc", None)]),
    # Corrupt data: the message and, with the window lost, every later one.
    ("permessage-deflate", b"\xc1\x02\xff\xff" + deflate_frames([b"after"]),
     [(b"", "inflate_failed"), (b"", "inflate_stopped")]),
    # Without context takeover only the corrupt message is lost.
    ("permessage-deflate; server_no_context_takeover",
     b"\xc1\x02\xff\xff" + deflate_frames([b"after"], no_context_takeover=True),
     [(b"", "inflate_failed"), (b"after", None)]),
    # The first permessage-deflate element counts, after other extensions.
    ("x-webkit-deflate-frame, permessage-deflate; server_no_context_takeover",
     deflate_frames([b"abcabc", b"abcabc"], no_context_takeover=True),
     [(b"abcabc", None), (b"abcabc", None)]),
    # Acceptances the peers could not have used: read in the wire form.
    ("permessage-deflate; server_max_window_bits=7", b"\x81\x02hi", [(b"hi", None)]),
    ("permessage-deflate; server_max_window_bits=abc", b"\x81\x02hi", [(b"hi", None)]),
    ("permessage-deflate; server_no_context_takeover; server_no_context_takeover",
     b"\x81\x02hi", [(b"hi", None)]),
])
def test_inflation_edges(extensions, frames, expect):
    reader = _ws_session.WsReader(False, extensions)
    _, got = reader.feed(frames)
    assert [(m[0], m[4]) for m in got] == expect


def test_a_deflate_bomb_stops_at_the_decoded_cap():
    import zlib
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    payload = c.compress(b"\x00" * (9 << 20)) + c.flush(zlib.Z_SYNC_FLUSH)
    frame = bytes([0xC2, 126]) + len(payload[:-4]).to_bytes(2, "big") + payload[:-4]
    reader = _ws_session.WsReader(False, "permessage-deflate")
    _, [(sample, _, compressed, length, problem)] = reader.feed(frame)
    assert (len(sample), compressed, problem) == (SAMPLE, True, "decoded_cap_exceeded")
    assert length <= (8 << 20) + 16384


# ---- OpenAI Realtime sessions ------------------------------------------------

def parts(text):
    return json.loads(text) if text else None


def audio_part(n):
    return {"modality": "audio", "size_bytes": n, "type": "audio"}


@pytest.fixture(scope="module", params=["ga", "beta"])
def session_chunks(request):
    with recorded_session(request.param) as chunks:
        yield chunks


def test_openai_realtime_session_gives_one_llm_call_per_response(session_chunks):
    records = route(session_chunks, random.Random(3))
    assert any(m["compressed"] for m in messages(records)), "the client negotiated no deflate"
    calls = [r for r in records if r["type"] == "llm"]
    assert [c["transport"] for c in calls] == ["websocket"] * 3
    for c in calls:
        assert (c["provider"], c["operation"], c["request_model"], c["response_model"]) == \
            ("openai", "chat", "gpt-realtime", MODEL)
        assert parts(c["system_instructions"]) == [{"content": "Answer in one sentence.",
                                                     "type": "text"}]
    spoken, tool, text = calls
    assert (spoken["input_tokens"], spoken["output_tokens"], spoken["cache_read_input_tokens"]) == \
        (120, 60, 0)
    assert parts(spoken["input_messages"]) == [{"role": "user", "parts": [
        {"content": "What is the capital of France?", "type": "text"},
        audio_part(sum(map(len, INPUT_AUDIO)))]}]
    # The last delta's event is longer than the sample: its size is still counted.
    assert parts(spoken["output_messages"]) == [{"role": "assistant", "finish_reason": "stop",
                                                 "parts": [{"content": ANSWER, "type": "text"},
                                                           audio_part(sum(map(len, AUDIO_DELTAS)))]}]
    assert spoken["output_type"] == "speech" and spoken["finish_reasons"] == ["completed"]

    assert parts(tool["input_messages"]) == [{"role": "user", "parts": [
        {"content": "And the weather there?", "type": "text"}]}]
    assert parts(tool["output_messages"]) == [{"role": "assistant", "finish_reason": "tool_call",
                                               "parts": [{"arguments": {"city": "Paris"},
                                                          "id": "call_1", "name": "get_weather",
                                                          "type": "tool_call"}]}]
    assert tool["cache_read_input_tokens"] == 128

    assert parts(text["input_messages"]) == [{"role": "tool", "parts": [
        {"id": "call_1", "response": '{"temp_c": 18}', "type": "tool_call_response"}]}]
    assert parts(text["output_messages"])[0]["parts"] == [
        {"content": "It is 18 degrees in Paris.", "type": "text"}]
    assert (text["input_tokens"], text["output_tokens"], text["cache_read_input_tokens"]) == \
        (210, 20, 192)


def test_audio_never_leaves_in_the_calls(session_chunks):
    calls = [r for r in route(session_chunks) if r["type"] == "llm"]
    audio = [base64.b64encode(a)[:64] for a in AUDIO_DELTAS + INPUT_AUDIO]
    for c in calls:
        for value in c.values():
            blob = value if isinstance(value, bytes) else str(value).encode()
            assert not any(a in blob for a in audio)
    spoken = calls[0]
    events = [json.loads(line) for line in spoken["decoded_response"].splitlines()]
    deltas = [e for e in events if e["type"].endswith("audio.delta")]
    # Every delta is kept, the one cut by the sample too, with its audio emptied.
    assert len(deltas) == len(AUDIO_DELTAS) and {d["delta"] for d in deltas} == {""}
    sent = [json.loads(line) for line in spoken["client_events"].splitlines()]
    assert [e["audio"] for e in sent if e["type"] == "input_audio_buffer.append"] == ["", ""]
    assert events[-1]["type"] == "response.done"


@pytest.mark.parametrize("host, target, provider, model", [
    ("api.openai.com", "/v1/realtime?model=gpt-realtime", "openai", "gpt-realtime"),
    ("my.openai.azure.com", "/openai/realtime?api-version=2025-04-01-preview&deployment=rt-dep",
     "azure.ai.openai", "rt-dep"),
    ("my.cognitiveservices.azure.com", "/openai/v1/realtime?model=rt-v1", "azure.ai.openai",
     "rt-v1"),
    # Any other target: recognised by the shape of its events.
    ("voice.example.com", "/agent/socket", "openai", None),
])
def test_session_targets_and_providers(host, target, provider, model):
    session = _ws_session.RealtimeSession(host, target)
    events = [
        (False, {"type": "session.created", "session": {"instructions": "Be brief."}}),
        (True, {"type": "conversation.item.create", "item": {
            "type": "message", "role": "user", "content": [{"type": "input_text", "text": "Hi"}]}}),
        (False, {"type": "response.done", "response": {
            "id": "r1", "status": "incomplete", "status_details": {"reason": "max_output_tokens"},
            "output": [], "usage": {"input_tokens": 3, "output_tokens": 1}}}),
    ]
    calls = []
    for from_client, event in events:
        data = json.dumps(event).encode()
        calls += session.feed(from_client, data, len(data))
    [call] = calls
    assert (call["provider"], call["request_model"], call["finish_reasons"]) == \
        (provider, model, ["max_output_tokens"])
    assert parts(call["output_messages"]) == [{"finish_reason": "length", "parts": [],
                                               "role": "assistant"}]
    assert parts(call["input_messages"]) == [{"parts": [{"content": "Hi", "type": "text"}],
                                              "role": "user"}]
    assert session.recognised()


@pytest.mark.parametrize("event, size", [
    # The sample cuts the audio: its size comes from the message's length.
    ({"type": "response.output_audio.delta", "item_id": "i", "content_index": 0,
      "delta": "A" * 100_000}, 75_000),
    # The sample cuts another member after whole audio: the audio is what it is.
    ({"type": "response.output_audio.delta", "delta": "AAAA", "item_id": "i",
      "content_index": 0, "note": "n" * 100_000}, 3),
])
def test_audio_size_of_an_event_longer_than_the_sample(event, size):
    session = _ws_session.RealtimeSession("api.openai.com", "/v1/realtime")
    data = json.dumps(event, separators=(",", ":")).encode()
    session.feed(False, data[:SAMPLE], len(data))
    done = b'{"type":"response.done","response":{"id":"r","status":"completed"}}'
    [call] = session.feed(False, done, len(done))
    assert audio_part(size) in parts(call["output_messages"])[0]["parts"]


def test_instructions_given_for_one_response_apply_to_it_alone():
    session = _ws_session.RealtimeSession("api.openai.com", "/v1/realtime")
    done = b'{"type":"response.done","response":{"id":"r","status":"completed","output":[]}}'
    said = []
    for event in ({"type": "session.update", "session": {"instructions": "Be brief."}},
                  {"type": "response.create", "response": {"instructions": "Shout."}}, None,
                  {"type": "response.create"}, None):
        data = json.dumps(event).encode() if event else done
        for call in session.feed(event is not None, data, len(data)):
            said.append(parts(call["system_instructions"])[0]["content"])
    assert said == ["Shout.", "Be brief."]


def test_a_websocket_of_other_json_is_not_a_session():
    session = _ws_session.RealtimeSession("chat.example.com", "/socket")
    for event in ({"op": "hello"}, {"type": "response.done", "response": {"id": "r"}}):
        data = json.dumps(event).encode()
        assert session.feed(False, data, len(data)) == []
    assert not session.recognised()


def test_a_failed_response_reports_its_error_type():
    session = _ws_session.RealtimeSession("api.openai.com", "/v1/realtime")
    data = json.dumps({"type": "response.done", "response": {
        "id": "r", "status": "failed",
        "status_details": {"type": "failed", "error": {"type": "server_error", "code": None}}}}).encode()
    [call] = session.feed(False, data, len(data))
    assert call["error_type"] == "server_error" and call["finish_reasons"] == ["failed"]


def test_deltas_of_endless_new_items_are_gathered_up_to_the_bound():
    session = _ws_session.RealtimeSession("api.openai.com", "/v1/realtime")
    for i in range(1500):
        data = json.dumps({"type": "response.output_text.delta", "item_id": f"i{i}",
                           "content_index": 0, "delta": "x"}).encode()
        session.feed(False, data, len(data))
    # A response.done cut before its output falls back on what was gathered.
    done = b'{"type":"response.done","response":{"id":"r","status":"completed"}}'
    [call] = session.feed(False, done, len(done))
    assert len(parts(call["output_messages"])[0]["parts"]) == 1024


@pytest.mark.parametrize("cut", [10, 40, 57, 58, 59, 75, 99])
def test_events_cut_by_the_sample_are_read_as_far_as_they_go(cut):
    # Every prefix of an event reads to the same call, never as a corrupt one:
    # the transcript delta's text is whatever the sample kept of it.
    session = _ws_session.RealtimeSession("api.openai.com", "/v1/realtime")
    delta = json.dumps({"type": "response.output_audio_transcript.delta", "item_id": "i",
                        "content_index": 0, "delta": "caf\u00e9 \\ \"quoted\" \u2713 ok"},
                       ensure_ascii=False).encode()
    assert session.feed(False, delta[:cut], len(delta)) == []
    done = json.dumps({"type": "response.done", "response": {"id": "r", "status": "completed"}})
    [call] = session.feed(False, done.encode(), len(done))
    said = parts(call["output_messages"])[0]["parts"]
    text = said[0]["content"] if said else ""
    full = "caf\u00e9 \\ \"quoted\" \u2713 ok"
    assert full.startswith(text)


# ---- replay and export of a capture holding one Realtime session -------------

def run_inspect(*argv):
    result = subprocess.run([sys.executable, "-m", "nimbet_sdk.inspect", *argv],
                            capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout + result.stderr


def test_replay_prints_and_exports_each_realtime_call(session_chunks, tmp_path):
    capture = tmp_path / "realtime.pcap"
    capture.write_bytes(pcap_of(session_chunks))
    code, out = run_inspect("replay", str(capture))
    assert code == 0, out
    lines = [line for line in out.splitlines() if " llm " in line]
    assert len(lines) == 3 and all(f"model gpt-realtime → {MODEL}" in line for line in lines)
    assert "tokens 190 in / 10 out (128 cached)" in lines[1]

    code, out = run_inspect("replay", str(capture), "--otlp", "http://127.0.0.1:9/", "--dry-run",
                            str(tmp_path / "bodies"))
    assert code == 0, out
    spans = []
    for body in sorted((tmp_path / "bodies").iterdir()):
        request = native.codec.decode_otlp_traces(gzip.decompress(body.read_bytes()))
        spans += [s for r in request["resource_spans"] for sc in r["scope_spans"]
                  for s in sc["spans"]]
    chats = [s for s in spans if s["name"] == "chat gpt-realtime"]
    assert len(chats) == 3
    a = chats[0]["attributes"]
    assert (a["gen_ai.provider.name"], a["gen_ai.operation.name"], a["gen_ai.response.model"]) == \
        ("openai", "chat", MODEL)
    assert (a["gen_ai.usage.input_tokens"], a["gen_ai.usage.output_tokens"]) == (120, 60)
    assert a["network.protocol.name"] == "websocket"
    assert a["url.full"].startswith("ws://127.0.0.1:") and a["url.full"].endswith("/v1/realtime")
    assert json.loads(a["gen_ai.output.messages"])[0]["parts"][0]["content"] == ANSWER
    assert json.loads(a["gen_ai.system_instructions"])[0]["content"] == "Answer in one sentence."
    assert "size_bytes" in a["gen_ai.input.messages"]
    audio = base64.b64encode(AUDIO_DELTAS[0])[:64].decode()
    assert not any(audio in str(v) for s in chats for v in s["attributes"].values())
    tool = json.loads(chats[1]["attributes"]["gen_ai.output.messages"])
    assert tool[0]["parts"][0]["name"] == "get_weather"
    for s in chats:
        assert s["start_time_unix_nano"] <= s["end_time_unix_nano"]


# ---- live capture of the openai client's realtime session --------------------

def test_live_capture_of_a_realtime_session(tmp_path):
    pytest.importorskip("opentelemetry.proto")
    import os

    from otlp_receiver import Receiver
    from realtime_peer import RealtimeServer

    server, receiver = RealtimeServer("ga"), Receiver()
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "NIMBET_"))}
        here = os.path.dirname(os.path.abspath(__file__))
        env["PYTHONPATH"] = os.pathsep.join(
            [here] + [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        agent = f"from realtime_peer import run_openai_session; run_openai_session({server.port})"
        result = subprocess.run(
            [sys.executable, "-m", "nimbet_sdk", "run", "--otlp",
             f"http://127.0.0.1:{receiver.port}", "--", sys.executable, "-c", agent],
            env=env, capture_output=True, text=True, timeout=240, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        spans = receiver.wait_spans(3)
        raw = b"".join(r["request"].SerializeToString() for r in receiver.requests)
    finally:
        server.close()
        receiver.close()
    chats = sorted((s for s in spans if s["name"] == "chat gpt-realtime"),
                   key=lambda s: s["start"])
    assert [s["attributes"]["gen_ai.usage.input_tokens"] for s in chats] == [120, 190, 210]
    for s in chats:
        a = s["attributes"]
        assert (a["gen_ai.provider.name"], a["network.protocol.name"]) == ("openai", "websocket")
        assert a["gen_ai.response.model"] == MODEL
    assert json.loads(chats[1]["attributes"]["gen_ai.output.messages"])[0]["parts"][0]["name"] == \
        "get_weather"
    assert not any(base64.b64encode(a)[:64] in raw for a in AUDIO_DELTAS + INPUT_AUDIO)
