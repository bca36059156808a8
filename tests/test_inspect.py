"""The inspector command: envelope and OTLP decoding to JSON, and replay of
pcap/pcapng captures through our own TCP reassembly and the parsers."""
import base64
import gzip
import io
import json
import random
import struct
import subprocess
import sys
from pathlib import Path

import h2.config
import h2.connection
import pytest
import wsproto

from envelope_host import rich_envelope
from pcap_frames import ipv4_tcp
from nimbet_sdk import inspect as inspector
import nimbet_sdk._nimbet_native as native

REPO = Path(__file__).resolve().parent.parent
SAMPLE = REPO / "examples" / "capture" / "sample.pcap"


def run(*argv: str) -> tuple[int, str]:
    out = io.StringIO()
    code = inspector.main(list(argv), out)
    return code, out.getvalue()


def json_lines(text: str) -> list[dict]:
    return [json.loads(line) for line in text.splitlines()]


def test_help_lists_the_three_commands():
    result = subprocess.run([sys.executable, "-m", "nimbet_sdk.inspect", "--help"],
                            capture_output=True, text=True, check=True)
    for command in ("envelope", "otlp", "replay"):
        assert command in result.stdout


# ---- envelope and otlp ----------------------------------------------------

def test_envelope_prints_bytes_as_base64_and_identifiers_as_hex(tmp_path):
    host = rich_envelope()
    path = tmp_path / "one.env"
    path.write_bytes(native.codec.encode_envelope_py(host))
    code, out = run("envelope", "--json", str(path))
    assert code == 0
    [line] = json_lines(out)
    decoded = native.codec.decode_envelope_py(path.read_bytes())
    span = decoded["items"][0]["span"]
    shown = line["decoded"]["items"][0]["span"]
    assert shown["trace_id"] == span["trace_id"].hex()
    assert shown["span_id"] == span["span_id"].hex()
    assert base64.b64decode(shown["input_data"]) == span["input_data"]
    assert shown["name"] == span["name"]
    # The readable form is the same document, indented.
    code, text = run("envelope", str(path))
    assert code == 0 and json.loads(text) == line["decoded"]


def test_envelope_reports_undecodable_files_and_keeps_going(tmp_path, capsys):
    good = tmp_path / "good.env"
    good.write_bytes(native.codec.encode_envelope_py(rich_envelope()))
    bad = tmp_path / "bad.env"
    bad.write_bytes(b"not zstd at all")
    code, out = run("envelope", "--json", str(bad), str(good))
    assert code == 1
    assert [r["file"] for r in json_lines(out)] == [str(good)]
    assert "zstd decompress failed" in capsys.readouterr().err


@pytest.mark.parametrize("compress", [True, False])
def test_otlp_decodes_request_bodies_plain_or_gzip(tmp_path, compress):
    bodies, dropped = native.codec.encode_otlp_requests(rich_envelope(), compress=compress)
    assert dropped == 0
    files = []
    for i, body in enumerate(bodies):
        files.append(tmp_path / f"req{i}.bin")
        files[-1].write_bytes(body)
        assert (body[:2] == b"\x1f\x8b") == compress
    code, out = run("otlp", "--json", *map(str, files))
    assert code == 0
    raw = gzip.decompress(bodies[0]) if compress else bodies[0]
    expected = native.codec.decode_otlp_traces(raw)
    assert json_lines(out)[0]["decoded"] == inspector.to_json_value(expected)


def test_gunzip_refuses_truncated_bodies():
    body = gzip.compress(b"x" * 1000)
    with pytest.raises(ValueError, match="truncated"):
        inspector.gunzip_if_gzip(body[:-12])
    assert inspector.gunzip_if_gzip(b"\x0a\x02ab") == b"\x0a\x02ab"


# ---- replay of the shipped sample -----------------------------------------

def test_replay_of_the_sample_capture():
    code, out = run("replay", "--json", str(SAMPLE))
    assert code == 0
    records = json_lines(out)
    connections = [r for r in records if r["type"] == "connection"]
    assert [c["protocol"] for c in connections] == ["http/1.x", "http/1.x", "json-rpc"]
    llm = [r for r in records if r["type"] == "llm"]
    assert [(r["provider"], r["operation"]) for r in llm] == [
        ("openai", "chat"), ("openai", "chat"), ("openai", "embeddings")]
    plain, streamed, embeddings = llm
    assert (plain["request_model"], plain["response_model"]) == ("gpt-4o-mini", "gpt-4o-mini-2024-07-18")
    assert (plain["input_tokens"], plain["output_tokens"], plain["finish_reasons"]) == (21, 8, ["stop"])
    assert plain["temperature"] == pytest.approx(0.2) and plain["max_tokens"] == 64
    assert "Paris" in plain["output_messages"]
    assert not plain["reassembled_from_stream"] and streamed["reassembled_from_stream"]
    assert "Bonjour, Alice!" in streamed["output_messages"]
    assert (streamed["input_tokens"], streamed["output_tokens"]) == (17, 4)
    assert embeddings["response_model"] == "text-embedding-3-small"
    rpc = [(r["from_client"], r["kind"], r["method"]) for r in records if r["type"] == "jsonrpc"]
    assert rpc == [(True, "request", "tools/list"), (False, "response", None),
                   (True, "notification", "notifications/progress"),
                   (True, "request", "tools/call"), (False, "response", None)]
    assert records[-1] == {"type": "summary", "connections": 3, "messages": 11, "gaps": 0}


def test_replay_text_output_names_calls_and_models():
    code, out = run("replay", str(SAMPLE))
    assert code == 0
    assert "→ POST /v1/chat/completions" in out
    assert "llm openai chat  model gpt-4o-mini → gpt-4o-mini-2024-07-18" in out
    assert "json-rpc request tools/call id=2" in out
    assert out.rstrip().endswith("3 connection(s), 11 message(s)")


def test_replay_refuses_files_that_are_no_capture(tmp_path, capsys):
    path = tmp_path / "x.pcap"
    path.write_bytes(b"GET / HTTP/1.1\r\n\r\n")
    assert run("replay", str(path))[0] == 1
    assert "not a pcap or pcapng file" in capsys.readouterr().err


# ---- reassembly on synthetic captures ---------------------------------------

CLIENT = ("10.0.0.1", 40000)
SERVER = ("10.0.0.2", 80)


def conversation(client_bytes, server_bytes, isn_c=1000, isn_s=5000, mss=7, rng=None,
                 client=CLIENT):
    """Frames of one connection: handshake, both directions in `mss`-byte
    segments (client first), FINs. With `rng`, segments within each
    direction are shuffled and some are sent twice."""
    frames = [ipv4_tcp(client, SERVER, isn_c, 0x02), ipv4_tcp(SERVER, client, isn_s, 0x12)]
    for src, dst, isn, data in ((client, SERVER, isn_c, client_bytes),
                                (SERVER, client, isn_s, server_bytes)):
        segments = [ipv4_tcp(src, dst, isn + 1 + i, 0x18, data[i:i + mss])
                    for i in range(0, len(data), mss)]
        if rng:
            segments += rng.sample(segments, len(segments) // 3)  # retransmissions
            rng.shuffle(segments)
        frames += segments
        frames.append(ipv4_tcp(src, dst, isn + 1 + len(data), 0x11))
    return frames


def write_pcap(frames) -> bytes:
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for i, frame in enumerate(frames):
        out += struct.pack("<IIII", 1700000000, i, len(frame), len(frame)) + frame
    return out


def write_pcapng(frames) -> bytes:
    def block(kind, body):
        body += b"\x00" * (-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)

    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", 1, 0, 65535))
    for i, frame in enumerate(frames):
        out += block(6, struct.pack("<IIIII", 0, 0, i, len(frame), len(frame)) + frame)
    return out


REQUEST_BODY = json.dumps({"model": "gpt-4o-mini", "messages": [
    {"role": "user", "content": "hello"}]}).encode()
RESPONSE_BODY = json.dumps({
    "id": "chatcmpl-9", "model": "gpt-4o-mini-2024-07-18",
    "choices": [{"index": 0, "finish_reason": "length",
                 "message": {"role": "assistant", "content": "Hi"}}],
    "usage": {"prompt_tokens": 5, "completion_tokens": 1}}).encode()
HTTP_CLIENT = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n"
               b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(REQUEST_BODY)
               + REQUEST_BODY)
HTTP_SERVER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % len(RESPONSE_BODY) + RESPONSE_BODY)


def replay_records(capture: bytes, tmp_path) -> list[dict]:
    path = tmp_path / "c.cap"
    path.write_bytes(capture)
    code, out = run("replay", "--json", str(path))
    assert code == 0
    return [{k: v for k, v in r.items() if k != "time"} for r in json_lines(out)]


@pytest.mark.parametrize("case", [
    {"mss": 1400},                                # whole messages
    {"mss": 1},                                   # one byte per segment
    {"mss": 7, "seed": 1},                        # shuffled with retransmissions
    {"mss": 13, "seed": 2, "isn_c": 0xFFFFFFF0},  # sequence numbers wrap around
    {"mss": 5, "seed": 3, "isn_s": 0xFFFFFFFF},
])
def test_reassembly_gives_the_same_messages_however_segments_arrive(tmp_path, case):
    rng = random.Random(case["seed"]) if "seed" in case else None
    frames = conversation(HTTP_CLIENT, HTTP_SERVER, case.get("isn_c", 1000),
                          case.get("isn_s", 5000), case["mss"], rng)
    records = replay_records(write_pcap(frames), tmp_path)
    http = [r for r in records if r["type"] == "http1"]
    assert [base64.b64decode(r["body"]) for r in http] == [REQUEST_BODY, RESPONSE_BODY]
    [llm] = [r for r in records if r["type"] == "llm"]
    assert (llm["provider"], llm["finish_reasons"], llm["output_tokens"]) == ("openai", ["length"], 1)
    assert records[-1]["gaps"] == 0


def test_gemini_array_stream_over_chunked_http_is_named_and_merged(tmp_path):
    # Without alt=sse Gemini streams one JSON array in chunks; the replay sees the
    # whole body and prints the merged call.
    request = json.dumps({"contents": [{"role": "user", "parts": [{"text": "hi"}]}]}).encode()
    chunks = [
        {"candidates": [{"content": {"role": "model", "parts": [{"text": "Let me think.", "thought": True}]}, "index": 0}]},
        {"candidates": [{"content": {"role": "model", "parts": [{"text": "Hello"}]}, "finishReason": "STOP", "index": 0}],
         "usageMetadata": {"promptTokenCount": 9, "candidatesTokenCount": 4, "thoughtsTokenCount": 6},
         "modelVersion": "gemini-2.5-flash-001", "responseId": "r1"},
    ]
    body = ("[" + ",\r\n".join(json.dumps(c) for c in chunks) + "]").encode()
    client = (b"POST /v1beta/models/gemini-2.5-flash:streamGenerateContent HTTP/1.1\r\n"
              b"Host: generativelanguage.googleapis.com\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % len(request) + request)
    server = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
              + b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 50]), body[i:i + 50]) for i in range(0, len(body), 50))
              + b"0\r\n\r\n")
    path = tmp_path / "g.pcap"
    path.write_bytes(write_pcap(conversation(client, server, mss=60)))
    code, out = run("replay", str(path))
    assert code == 0
    assert ("llm gcp.gemini generate_content  model gemini-2.5-flash → gemini-2.5-flash-001  "
            "tokens 9 in / 4 out (6 reasoning)  finish STOP  (stream)") in out
    assert 'output_messages: [{"finish_reason":"stop","parts":[{"content":"Let me think.","type":"reasoning"}' in out


def test_pcapng_and_pcap_of_the_same_packets_replay_alike(tmp_path):
    frames = conversation(HTTP_CLIENT, HTTP_SERVER, mss=50)
    assert replay_records(write_pcapng(frames), tmp_path) == replay_records(write_pcap(frames), tmp_path)


def test_a_lost_segment_is_skipped_and_counted(tmp_path):
    frames = conversation(b"", HTTP_SERVER, mss=10)
    del frames[5]  # a server segment inside the head
    records = replay_records(write_pcap(frames), tmp_path)
    assert records[-1]["gaps"] == 1


def test_capture_that_missed_the_handshake_starts_at_the_first_segment(tmp_path):
    frames = conversation(HTTP_CLIENT, HTTP_SERVER, mss=1400)[2:]
    records = replay_records(write_pcap(frames), tmp_path)
    assert [r["type"] for r in records if r["type"] in ("http1", "llm")] == ["http1", "http1", "llm"]


# An answer whose client hung up before the last chunk, as the mcp client does
# once it has read its result.
CUT_SERVER = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
              b"a\r\ndata: {}\n\n\r\n")


@pytest.mark.parametrize("case, ends_at_close", [
    ("in order", True),
    ("FIN before the last segment", True),   # ends once the segment before it arrives
    ("retransmitted after the FINs", True),  # the late copy changes nothing
    ("only the server closed", False),       # still open: the capture's end settles it
])
def test_a_connection_ends_when_both_sides_closed_it(tmp_path, case, ends_at_close):
    frames = conversation(HTTP_CLIENT, CUT_SERVER, mss=20)
    last_data = len(frames) - 2
    if case == "FIN before the last segment":
        frames[last_data], frames[-1] = frames[-1], frames[last_data]
    elif case == "retransmitted after the FINs":
        frames.append(frames[last_data])
    elif case == "only the server closed":
        frames.remove(next(f for f in frames if f[47] == 0x11))  # the client's FIN
    frames += conversation(HTTP_CLIENT, HTTP_SERVER, mss=1400, client=("10.0.0.1", 40001))
    records = replay_records(write_pcap(frames), tmp_path)
    [answer] = [r for r in records if r["type"] == "http1" and not r["from_client"]
                and r["connection"] == 1]
    assert answer["truncated"] and base64.b64decode(answer["body"]) == b"data: {}\n\n"
    second = next(i for i, r in enumerate(records) if r["connection"] == 2)
    assert (records.index(answer) < second) == ends_at_close


def websocket_exchange():
    """A wsproto client and server: the upgrade request, the 101 answer, and
    the frames each side sends after it."""
    from wsproto.events import AcceptConnection, BytesMessage, CloseConnection, Request, TextMessage

    client = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
    server = wsproto.WSConnection(wsproto.ConnectionType.SERVER)
    upgrade = client.send(Request(host="example.com", target="/ws"))
    server.receive_data(upgrade)
    list(server.events())
    accept = server.send(AcceptConnection())
    client.receive_data(accept)
    list(client.events())
    c_frames = (client.send(TextMessage(data="hello agent")) + client.send(BytesMessage(data=b"\x01\x02"))
                + client.send(CloseConnection(code=1000)))
    s_frames = server.send(TextMessage(data="hello client"))
    return upgrade, accept, c_frames, s_frames


WS_MESSAGES = [(True, b"hello agent"), (True, b"\x01\x02"), (False, b"hello client")]


def ws_messages(records):
    return [(r["from_client"], base64.b64decode(r["data"])) for r in records if r["type"] == "ws_message"]


def test_websocket_upgrade_switches_the_connection_to_frames(tmp_path):
    upgrade, accept, c_frames, s_frames = websocket_exchange()
    records = replay_records(write_pcap(conversation(upgrade + c_frames, accept + s_frames, mss=9)),
                             tmp_path)
    assert [r["protocol"] for r in records if r["type"] == "connection"] == ["http/1.x"]
    assert ws_messages(records) == WS_MESSAGES
    closes = [r["close_code"] for r in records if r["type"] == "ws_frame" and r["opcode"] == "close"]
    assert closes == [1000]


def test_http2_connection_is_replayed_by_transaction(tmp_path):

    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    client.initiate_connection()
    client.send_headers(1, [(":method", "POST"), (":path", "/v1/chat/completions"),
                            (":scheme", "http"), (":authority", "api.openai.com"),
                            ("content-type", "application/json")])
    client.send_data(1, REQUEST_BODY, end_stream=True)
    c2s = client.data_to_send()
    server.initiate_connection()
    server.receive_data(c2s)
    server.send_headers(1, [(":status", "200"), ("content-type", "application/json")])
    server.send_data(1, RESPONSE_BODY, end_stream=True)
    s2c = server.data_to_send()
    records = replay_records(write_pcap(conversation(c2s, s2c, mss=100)), tmp_path)
    assert [r["protocol"] for r in records if r["type"] == "connection"] == ["http/2"]
    [tx] = [r for r in records if r["type"] == "http2"]
    assert (tx["method"], tx["path"], tx["status"]) == ("POST", "/v1/chat/completions", 200)
    [llm] = [r for r in records if r["type"] == "llm"]
    assert llm["finish_reasons"] == ["length"]


def test_refused_upgrade_keeps_parsing_http(tmp_path):
    upgrade = (b"GET /ws HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\n"
               b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               b"Sec-WebSocket-Version: 13\r\n\r\n")
    follow_up = b"GET /health HTTP/1.1\r\nHost: example.com\r\n\r\n"
    refused = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\n\r\nnope"
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    # The follow-up request shares segments with the upgrade request.
    frames = conversation(upgrade + follow_up, refused + ok, mss=len(upgrade) + 10)
    records = replay_records(write_pcap(frames), tmp_path)
    http = [(r["method"], r["path"], r["status"]) for r in records if r["type"] == "http1"]
    # Bytes after an upgrade request wait for the answer, so the follow-up
    # shows after the refusal.
    assert http == [("GET", "/ws", None), (None, None, 400), ("GET", "/health", None),
                    (None, None, 200)]


# The handoff to WebSocket takes the bytes after the upgrade from the parsers
# themselves, so it holds wherever the upgrade sits in the connection and
# however its bytes are cut into segments.
@pytest.mark.parametrize("mss, seed", [(1400, None), (1, None), (9, None), (5, 4), (11, 5)])
def test_upgrade_after_other_messages_hands_over_the_right_bytes(tmp_path, mss, seed):
    upgrade, accept, c_frames, s_frames = websocket_exchange()
    frames = conversation(HTTP_CLIENT + upgrade + c_frames, HTTP_SERVER + accept + s_frames, mss=mss,
                          rng=random.Random(seed) if seed else None)
    records = replay_records(write_pcap(frames), tmp_path)
    http = [(r["method"], r["status"]) for r in records if r["type"] == "http1"]
    assert http == [("POST", None), ("GET", None), (None, 200), (None, 101)]
    assert [r["type"] for r in records].count("llm") == 1
    assert ws_messages(records) == WS_MESSAGES
    assert not [r for r in records if r["type"] == "note"]


@pytest.mark.parametrize("mss", [1400, 13])
def test_upgrade_with_a_capped_body_hands_over_the_right_bytes(tmp_path, mss):
    upgrade, accept, c_frames, s_frames = websocket_exchange()
    # 300000 bytes of octet-stream are stored as 262144: the frames start
    # after all of them, not after what was stored.
    body = bytes(range(256)) * 1172
    upgrade = upgrade.replace(b"\r\n\r\n", b"\r\nContent-Type: application/octet-stream\r\n"
                              b"Content-Length: %d\r\n\r\n" % len(body), 1) + body
    frames = conversation(upgrade + c_frames, accept + s_frames, mss=mss)
    records = replay_records(write_pcap(frames), tmp_path)
    [request, _] = [r for r in records if r["type"] == "http1"]
    assert (request["truncated"], request["body_len"]) == (True, 262144)
    assert ws_messages(records) == WS_MESSAGES


def test_switch_to_another_protocol_is_not_read_as_websocket(tmp_path):
    h2c = (b"GET / HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade, HTTP2-Settings\r\n"
           b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n")
    switch = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"
    settings = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    frames = conversation(h2c + b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings, switch + settings,
                          mss=1400)
    records = replay_records(write_pcap(frames), tmp_path)
    assert [r["status"] for r in records if r["type"] == "http1"] == [None, 101]
    assert not [r for r in records if r["type"].startswith("ws_")]
    assert [r["text"] for r in records if r["type"] == "note"] == [
        "switched protocols; the rest is not followed"]


# ---- credentials and personal data in replay output ------------------------

API_KEY = "sk-proj-" + "Q7x9" * 12               # 56 characters
GOOGLE_KEY = "AIzaSy" + "D3m0k3y" * 4 + "xyz1a"  # the vendor prefix and 35 characters
SESSION = "sess-" + "4f1c" * 8
CREDENTIALS = [API_KEY, GOOGLE_KEY, SESSION, "tok-77aa88bb99cc", "hunter2-proxy-pass", "s3cr3t-q"]
PERSONAL = ["alice@example.org", "4111 1111 1111 1111", "123-45-6789"]
PII_BODY = json.dumps({"model": "gpt-4o-mini", "messages": [
    {"role": "user", "content": "I am alice@example.org, card 4111 1111 1111 1111, SSN 123-45-6789"}]}
).encode()


def credential_capture() -> bytes:
    """HTTP/1.1 with credentials in every place the inspector prints, personal
    data in bodies, a JSON-RPC exchange and a WebSocket message."""
    request = (b"POST /v1/chat/completions?api_key=%s&alt=sse HTTP/1.1\r\nHost: api.openai.com\r\n"
               b"Authorization: Bearer %s\r\nProxy-Authorization: Basic %s\r\n"
               b"Cookie: session=%s\r\nX-Goog-Api-Key: %s\r\nX-Auth-Token: %s\r\n"
               b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % (b"s3cr3t-q", API_KEY.encode(), b"hunter2-proxy-pass", SESSION.encode(),
                  GOOGLE_KEY.encode(), b"tok-77aa88bb99cc", len(PII_BODY)) + PII_BODY)
    response = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nSet-Cookie: session=%s; "
                b"HttpOnly\r\nContent-Length: %d\r\n\r\n" % (SESSION.encode(), len(RESPONSE_BODY))
                + RESPONSE_BODY)
    rpc_call = json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {
        "name": "mail", "arguments": {"to": "alice@example.org"}}}).encode() + b"\n"
    rpc_result = (b'{"jsonrpc":"2.0","id":3,"result":{"text":"sent to alice@example.org"}}\n')
    return write_pcap(conversation(request, response, mss=200)
                      + conversation(rpc_call, rpc_result, mss=200, client=("10.0.0.1", 40001)))


def replay_out(path, *options):
    code, out = run("replay", *options, str(path))
    assert code == 0
    return out


@pytest.mark.parametrize("options,secret_shown", [
    ((), False), (("--json",), False), (("--json", "--show-secrets"), True),
    (("--json", "--mask"), False), (("--mask",), False), (("--json", "--mask", "--show-secrets"), True),
])
def test_sample_capture_shows_its_api_key_only_when_asked(options, secret_shown):
    out = replay_out(SAMPLE, *options)
    assert ("sk-sample" in out) == secret_shown
    # The engine finds the loopback addresses (Host header, endpoints).
    assert ("[IP_ADDRESS]" in out) == ("--mask" in options)
    if "--json" in options and not secret_shown:
        assert '["authorization", "Bearer …[masked, 9 chars]"]' in out


@pytest.mark.parametrize("options", [(), ("--json",)])
def test_replay_never_prints_a_credential_unless_asked(tmp_path, options):
    path = tmp_path / "creds.pcap"
    path.write_bytes(credential_capture())
    hidden = replay_out(path, *options)
    for secret in CREDENTIALS if options else ["s3cr3t-q"]:  # text shows no headers
        assert secret not in hidden
    if options:
        records = json_lines(hidden)
        assert [r["type"] for r in records].count("jsonrpc") == 2  # both connections read
        request, response = [r for r in records if r["type"] == "http1"]
        headers = dict(request["headers"])
        # The scheme and a short hint stay, so calls can be told apart.
        assert headers["Authorization"] == "Bearer sk-…[masked, 56 chars]"
        assert headers["Proxy-Authorization"] == "Basic hun…[masked, 18 chars]"
        assert headers["Cookie"] == f"ses…[masked, {len(SESSION) + 8} chars]"
        assert headers["X-Goog-Api-Key"].startswith("AIz…[masked")
        assert headers["X-Auth-Token"] == "tok…[masked, 16 chars]"
        assert (headers["Host"], headers["Content-Type"]) == ("api.openai.com", "application/json")
        assert request["path"] == "/v1/chat/completions?api_key=…[masked, 8 chars]&alt=sse"
        assert dict(response["headers"])["Set-Cookie"] == f"ses…[masked, {len(SESSION) + 18} chars]"
    shown = replay_out(path, "--show-secrets", *options)
    for secret in CREDENTIALS if options else ["s3cr3t-q"]:
        assert secret in shown


def test_replay_masks_personal_data_with_the_module_engine(tmp_path):
    path = tmp_path / "creds.pcap"
    path.write_bytes(credential_capture())
    plain = replay_out(path, "--json")
    masked = replay_out(path, "--json", "--mask")
    text = replay_out(path, "--mask")
    for output in (masked, text):
        for value in PERSONAL:
            assert value not in output
    assert "alice@example.org" in plain  # in the JSON-RPC members
    records = json_lines(masked)
    request = next(r for r in records if r["type"] == "http1")
    assert json.loads(base64.b64decode(request["body"]))["messages"][0]["content"] == (
        "I am [EMAIL], card ****-****-****-1111, SSN [SSN]")
    [llm] = [r for r in records if r["type"] == "llm"]
    assert "[EMAIL]" in llm["input_messages"] and "[SSN]" in llm["input_messages"]
    rpc = [r for r in records if r["type"] == "jsonrpc"]
    assert json.loads(rpc[0]["params"])["arguments"]["to"] == "[EMAIL]"
    assert json.loads(rpc[1]["result"])["text"] == "sent to [EMAIL]"
    # Header names stay; a credential the engine knows is masked even when shown.
    both = json_lines(replay_out(path, "--json", "--mask", "--show-secrets"))
    headers = dict(next(r for r in both if r["type"] == "http1")["headers"])
    assert headers["Authorization"] == "[SECRET]" and headers["X-Goog-Api-Key"] == "[SECRET]"


def test_replay_masks_websocket_samples(tmp_path):
    from wsproto.events import AcceptConnection, Request, TextMessage

    client = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
    server = wsproto.WSConnection(wsproto.ConnectionType.SERVER)
    c2s = client.send(Request(host="example.com", target="/ws?token=abc123"))
    server.receive_data(c2s)
    list(server.events())
    s2c = server.send(AcceptConnection())
    client.receive_data(s2c)
    list(client.events())
    c2s += client.send(TextMessage(data="call me at alice@example.org"))
    path = tmp_path / "ws.pcap"
    path.write_bytes(write_pcap(conversation(c2s, s2c, mss=50)))
    records = json_lines(replay_out(path, "--json", "--mask"))
    [message] = [r for r in records if r["type"] == "ws_message"]
    assert base64.b64decode(message["data"]) == b"call me at [EMAIL]"
    upgrade = next(r for r in records if r["type"] == "http1")
    assert upgrade["path"] == "/ws?token=…[masked, 6 chars]"
    assert dict(upgrade["headers"])["Sec-WebSocket-Key"].endswith("[masked, 24 chars]")


def test_replay_masks_http2_query_and_bodies(tmp_path):

    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    client.initiate_connection()
    client.send_headers(1, [(":method", "POST"), (":path", f"/v1beta/models/x:generate?key={GOOGLE_KEY}"),
                            (":scheme", "http"), (":authority", "example.com")])
    client.send_data(1, PII_BODY, end_stream=True)
    server.initiate_connection()
    c2s = client.data_to_send()
    server.receive_data(c2s)
    server.send_headers(1, [(":status", "200")], end_stream=True)
    s2c = server.data_to_send()
    path = tmp_path / "h2.pcap"
    path.write_bytes(write_pcap(conversation(c2s, s2c, mss=100)))
    [tx] = [r for r in json_lines(replay_out(path, "--json")) if r["type"] == "http2"]
    assert tx["path"] == "/v1beta/models/x:generate?key=AIz…[masked, 39 chars]"
    [tx] = [r for r in json_lines(replay_out(path, "--json", "--mask")) if r["type"] == "http2"]
    assert b"[EMAIL]" in base64.b64decode(tx["request_body"])


@pytest.mark.parametrize("name,value,shown", [
    ("Authorization", "Bearer " + API_KEY, "Bearer sk-…[masked, 56 chars]"),
    ("authorization", "Basic dXNlcjpw", "Basic …[masked, 8 chars]"),
    ("Authorization", "opaque-credential-value", "opa…[masked, 23 chars]"),
    ("API-KEY", "k1", "…[masked, 2 chars]"),
    ("x-amz-security-token", "t", "…[masked, 1 chars]"),
    ("X_Client_Secret", "s", "…[masked, 1 chars]"),
    ("Keep-Alive", "timeout=5", "timeout=5"),     # "keep" is no "key"
    ("X-Monkey", "banana", "banana"),              # nor is a word ending in it
    ("Content-Type", "application/json", "application/json"),
])
def test_credential_header_rule(name, value, shown):
    from nimbet_sdk._redact import mask_header
    assert mask_header(name, value) == shown


def test_closed_pipe_ends_quietly_and_errors_stay_one_line(tmp_path):
    # A body big enough that the output outgrows any pipe buffer, so the
    # inspector is still writing when the reader goes away.
    big = b"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + b"x" * 300000
    path = tmp_path / "big.pcap"
    path.write_bytes(write_pcap(conversation(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n", big, mss=1400)))
    proc = subprocess.Popen([sys.executable, "-m", "nimbet_sdk.inspect", "replay", "--json",
                             str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.readline()
    proc.stdout.close()
    assert proc.wait(timeout=60) == 0
    assert proc.stderr.read() == b""
    proc.stderr.close()
    missing = subprocess.run([sys.executable, "-m", "nimbet_sdk.inspect", "replay",
                              str(tmp_path / "absent.pcap")], capture_output=True, text=True)
    assert missing.returncode == 1 and len(missing.stderr.splitlines()) == 1
    assert "absent.pcap" in missing.stderr and "Traceback" not in missing.stderr


def test_replay_of_a_streamed_responses_call(tmp_path):
    """The OpenAI Responses API, gzip'd and chunked: the record, and the text
    line with its token details, notes and response id."""
    request_body = json.dumps({"model": "gpt-4.1", "input": "hi", "stream": True}).encode()
    final = {"id": "resp_7", "object": "response", "status": "incomplete", "model": "gpt-4.1-2025-04-14",
             "incomplete_details": {"reason": "max_output_tokens"},
             "output": [{"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Hel"}]},
                        {"type": "item_reference", "id": "x"}],
             "usage": {"input_tokens": 9, "output_tokens": 3, "input_tokens_details": {"cached_tokens": 4},
                       "output_tokens_details": {"reasoning_tokens": 2}}}
    stream = (b'event: response.created\ndata: {"type":"response.created","response":{"id":"resp_7"}}\n\n'
              b"event: response.incomplete\ndata: " + json.dumps({"type": "response.incomplete", "response": final}).encode()
              + b"\n\n")
    packed = gzip.compress(stream)
    client = (b"POST /v1/responses HTTP/1.1\r\nHost: api.openai.com\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % len(request_body)) + request_body
    server = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Encoding: gzip\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(packed)) + packed + b"\r\n0\r\n\r\n"
    capture = write_pcap(conversation(client, server, mss=40))
    [llm] = [r for r in replay_records(capture, tmp_path) if r["type"] == "llm"]
    assert (llm["provider"], llm["operation"], llm["response_id"]) == ("openai", "chat", "resp_7")
    assert (llm["finish_reasons"], llm["reassembled_from_stream"]) == (["max_output_tokens"], True)

    path = tmp_path / "r.cap"
    path.write_bytes(capture)
    code, out = run("replay", str(path))
    assert code == 0
    assert ("llm openai chat  model gpt-4.1 → gpt-4.1-2025-04-14  tokens 9 in / 3 out (4 cached, 2 reasoning)"
            "  finish max_output_tokens  (stream; unmapped output parts)") in out
    assert "response_id: resp_7" in out


# ---- replay into an OTLP receiver -------------------------------------------

def exported_spans(folder) -> list[dict]:
    spans = []
    for body in sorted(folder.iterdir()):
        data = body.read_bytes()
        assert data[:2] == b"\x1f\x8b"
        for resource in native.codec.decode_otlp_traces(gzip.decompress(data))["resource_spans"]:
            assert resource["resource"]["attributes"]["service.name"] == "nimbet-replay"
            spans += [s for scope in resource["scope_spans"] for s in scope["spans"]]
    return spans


def test_replay_of_the_sample_as_spans(tmp_path):
    code, out = run("replay", str(SAMPLE), "--otlp", "http://127.0.0.1:9/", "--dry-run",
                    str(tmp_path / "bodies"))
    assert code == 0 and out.startswith("wrote 8 span(s) in 3 trace(s)")
    spans = exported_spans(tmp_path / "bodies")
    roots = {s["span_id"]: s for s in spans if not s["parent_span_id"]}
    assert len(roots) == 3 and len({s["trace_id"] for s in roots.values()}) == 3
    children: dict[str, list[dict]] = {}
    for s in spans:
        if s["parent_span_id"]:
            root = roots[s["parent_span_id"]]
            assert s["trace_id"] == root["trace_id"]
            assert root["start_time_unix_nano"] <= s["start_time_unix_nano"] <= s["end_time_unix_nano"] \
                <= root["end_time_unix_nano"]
            children.setdefault(root["name"].split(" → ")[0], []).append(s)
    assert sorted(len(c) for c in children.values()) == [1, 2, 2]
    by_name = {s["name"]: s for s in spans}
    plain, streamed = [s for s in spans if s["name"] == "chat gpt-4o-mini"]
    a = plain["attributes"]
    assert (a["gen_ai.usage.input_tokens"], a["gen_ai.usage.output_tokens"]) == (21, 8)
    assert (a["http.request.method"], a["http.response.status_code"]) == ("POST", 200)
    assert a["url.full"].endswith("/v1/chat/completions") and a["gen_ai.response.model"] == \
        "gpt-4o-mini-2024-07-18"
    # The gzip response travels inflated, the request as captured.
    assert json.loads(a["nimbet.output_data"])["choices"][0]["message"]["content"] == \
        "The capital of France is Paris."
    assert json.loads(a["nimbet.input_data"])["max_tokens"] == 64
    assert streamed["attributes"]["nimbet.transport.protocol"] == "sse"
    # The conversation travels as the GenAI conventions' message JSON.
    assert json.loads(a["gen_ai.system_instructions"]) == [
        {"content": "Answer in one sentence.", "type": "text"}]
    assert json.loads(a["gen_ai.input.messages"]) == [
        {"parts": [{"content": "What is the capital of France?", "type": "text"}], "role": "user"}]
    assert json.loads(streamed["attributes"]["gen_ai.output.messages"]) == [
        {"finish_reason": "stop", "parts": [{"content": "Bonjour, Alice!", "type": "text"}],
         "role": "assistant"}]
    assert streamed["attributes"]["gen_ai.request.stream"] is True
    assert streamed["attributes"]["nimbet.limitations"] == ["reassembled_from_stream"]
    assert "nimbet.limitations" not in a
    assert "embeddings text-embedding-3-small" in by_name
    tool = by_name["tools/call weather"]["attributes"]
    assert tool["gen_ai.tool.name"] == "weather" and tool["mcp.method.name"] == "tools/call"
    assert (tool["gen_ai.operation.name"], tool["jsonrpc.request.id"]) == ("execute_tool", "2")
    assert json.loads(tool["gen_ai.tool.call.arguments"]) == {"city": "Paris"}
    assert "22 degrees" in tool["gen_ai.tool.call.result"]
    assert "tools/list" in by_name and "notifications/progress" not in by_name
    # Times are the capture's: the plain call took its 19 ms on the wire.
    assert plain["end_time_unix_nano"] - plain["start_time_unix_nano"] == pytest.approx(18.8e6, abs=1e6)


def test_replay_as_spans_masks_with_the_module_engine(tmp_path):
    path = tmp_path / "creds.pcap"
    path.write_bytes(credential_capture())
    for options, folder in (((), "plain"), (("--mask",), "masked")):
        assert run("replay", str(path), "--dry-run", str(tmp_path / folder), *options)[0] == 0
    plain = json.dumps(inspector.to_json_value(exported_spans(tmp_path / "plain")))
    masked_spans = exported_spans(tmp_path / "masked")
    masked = json.dumps(inspector.to_json_value(masked_spans))
    assert "alice@example.org" in plain and "s3cr3t-q" not in plain
    # Request headers are never exported, so no credential reaches a receiver.
    for secret in (API_KEY, SESSION, GOOGLE_KEY, "hunter2-proxy-pass", "tok-77aa88bb99cc"):
        assert secret not in plain
    # The conversation goes through the same masking as the bodies.
    assert any("alice@example.org" in s["attributes"].get("gen_ai.input.messages", "")
               for s in exported_spans(tmp_path / "plain"))
    assert any("gen_ai.input.messages" in s["attributes"] for s in masked_spans)
    for value in PERSONAL:
        assert value not in masked
    assert "[EMAIL]" in masked
    assert [s["attributes"].get("nimbet.redacted") for s in masked_spans if s["parent_span_id"]] == \
        [True, True]


class Receiver:
    """A local OTLP/HTTP endpoint that keeps what it is sent and answers `status`."""

    def __init__(self, status: int = 200):
        import http.server
        import threading

        received = self.received = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                received.append((self.path, dict(self.headers), body))
                self.send_response(status)
                self.end_headers()
                self.wfile.write(b"" if status == 200 else b"quota exceeded\n")

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_replay_posts_gzip_bodies_and_fails_clearly(capsys):
    receiver = Receiver()
    try:
        code, out = run("replay", str(SAMPLE), "--otlp", receiver.url)
    finally:
        receiver.close()
    assert code == 0 and out == f"sent 8 span(s) in 3 trace(s), 1 request body(ies) to {receiver.url}/v1/traces\n"
    [(path, headers, body)] = receiver.received
    assert path == "/v1/traces"
    assert (headers["Content-Type"], headers["Content-Encoding"]) == ("application/x-protobuf", "gzip")
    assert len(native.codec.decode_otlp_traces(gzip.decompress(body))["resource_spans"][0]
               ["scope_spans"][0]["spans"]) == 8

    refusing = Receiver(status=429)
    try:
        code, _ = run("replay", str(SAMPLE), "--otlp", refusing.url + "/custom/traces")
    finally:
        refusing.close()
    assert refusing.received[0][0] == "/custom/traces"  # a full endpoint URL is kept
    err = capsys.readouterr().err
    assert code == inspector.EXIT_EXPORT == 3
    assert err.count("\n") == 1 and "HTTP 429" in err and "quota exceeded" in err
    code, _ = run("replay", str(SAMPLE), "--otlp", refusing.url)  # nobody listens any more
    err = capsys.readouterr().err
    assert code == 3 and err.count("\n") == 1 and "cannot reach the receiver" in err
