"""A recording TCP relay and a local OpenAI Realtime server that plays a
recorded-shaped session, for the WebSocket session tests."""
from __future__ import annotations

import base64
import heapq
import json
import socket
import threading
import time
from contextlib import contextmanager

from websockets.sync.server import serve

from pcap_frames import ipv4_tcp, write_pcap


class Relay:
    """Forwards one connection to `upstream` and records every chunk each side
    sent, in the order the relay received them."""

    def __init__(self, upstream_port: int):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.chunks: list[tuple[bool, bytes, float]] = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        client, _ = self.listener.accept()
        upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        pumps = [threading.Thread(target=self._pump, args=(client, upstream, True)),
                 threading.Thread(target=self._pump, args=(upstream, client, False))]
        for p in pumps:
            p.start()
        for p in pumps:
            p.join()
        client.close()
        upstream.close()
        self.done.set()

    def _pump(self, src: socket.socket, dst: socket.socket, from_client: bool) -> None:
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            with self.lock:
                self.chunks.append((from_client, data, time.time()))
            dst.sendall(data)

    def close(self) -> None:
        self.done.wait(10)
        self.listener.close()


def pcap_of(chunks: list[tuple[bool, bytes, float]], mss: int = 1400) -> bytes:
    """A pcap of one TCP connection carrying `chunks` in their order, with
    their times."""
    return pcap_of_connections([(("10.0.0.2", 443), chunks)], mss)


def pcap_of_connections(connections: list[tuple[tuple[str, int], list[tuple[bool, bytes, float]]]],
                        mss: int = 1400) -> bytes:
    """A pcap of several TCP connections, each (server address, chunks), from
    client ports of their own. Packets of all connections are interleaved by
    time; each connection's keep their order whatever the clocks said."""
    def frames_of(n, server, chunks):
        client = ("10.0.0.1", 40000 + n)
        start = chunks[0][2] if chunks else 0.0
        seq = {True: 1001, False: 5001}
        frames = [(start, ipv4_tcp(client, server, 1000, 0x02)),
                  (start, ipv4_tcp(server, client, 5000, 0x12))]
        for from_client, data, t in chunks:
            src, dst = (client, server) if from_client else (server, client)
            for i in range(0, len(data), mss):
                frames.append((t, ipv4_tcp(src, dst, seq[from_client], 0x18, data[i:i + mss])))
                seq[from_client] += len(data[i:i + mss])
        end = chunks[-1][2] if chunks else start
        frames += [(end, ipv4_tcp(client, server, seq[True], 0x11)),
                   (end, ipv4_tcp(server, client, seq[False], 0x11))]
        return frames

    # merge() takes the head of each list in turn, so no connection is reordered.
    return write_pcap(list(heapq.merge(*(frames_of(n, server, chunks)
                                         for n, (server, chunks) in enumerate(connections)),
                                       key=lambda f: f[0])))


# ---- the recorded-shaped Realtime session -----------------------------------

# Event names and content types of the current API and of the older beta.
NAMES = {
    "ga": {"item_added": "conversation.item.added", "text_delta": "response.output_text.delta",
           "transcript_delta": "response.output_audio_transcript.delta",
           "audio_delta": "response.output_audio.delta", "text": "output_text",
           "audio": "output_audio"},
    "beta": {"item_added": "conversation.item.created", "text_delta": "response.text.delta",
             "transcript_delta": "response.audio_transcript.delta",
             "audio_delta": "response.audio.delta", "text": "text", "audio": "audio"},
}

MODEL = "gpt-realtime-2025-08-28"
# Audio deltas: two small ones and one whose event is longer than the 64 KiB
# sample.
AUDIO_DELTAS = [b"\x01\x02" * 2400, b"\x03\x04" * 2400, b"\x05" * 90000]
ANSWER = "Paris is the capital of France."


class RealtimeServer:
    """Answers the openai client's events the way the Realtime API does, with
    the current or the beta event names."""

    def __init__(self, naming: str):
        self.names = NAMES[naming]
        self.server = serve(self.handle, "127.0.0.1", 0)
        self.port = self.server.socket.getsockname()[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.ids = 0
        self.target = None

    def close(self) -> None:
        self.server.shutdown()

    def next_id(self, prefix: str) -> str:
        self.ids += 1
        return f"{prefix}_{self.ids}"

    def handle(self, ws) -> None:
        n = self.names
        self.target = ws.request.path
        session = {"id": "sess_1", "object": "realtime.session", "model": MODEL,
                   "instructions": "You are a helpful assistant.", "output_modalities": ["audio"]}

        def send(event: dict) -> None:
            event.setdefault("event_id", self.next_id("event"))
            # The audio delta is the last member, as the API writes it.
            ws.send(json.dumps(event))

        send({"type": "session.created", "session": session})
        turn = 0
        appended = 0
        for raw in ws:
            event = json.loads(raw)
            kind = event["type"]
            if kind == "session.update":
                session.update(event["session"])
                send({"type": "session.updated", "session": session})
            elif kind == "input_audio_buffer.append":
                appended += len(base64.b64decode(event["audio"]))
            elif kind == "input_audio_buffer.commit":
                item_id = self.next_id("item")
                send({"type": "input_audio_buffer.committed", "previous_item_id": None,
                      "item_id": item_id})
                send({"type": n["item_added"], "previous_item_id": None, "item": {
                    "id": item_id, "type": "message", "role": "user", "status": "completed",
                    "content": [{"type": "input_audio", "transcript": None}]}})
                send({"type": "conversation.item.input_audio_transcription.completed",
                      "item_id": item_id, "content_index": 0,
                      "transcript": "What is the capital of France?"})
            elif kind == "conversation.item.create":
                item = dict(event["item"], id=self.next_id("item"), status="completed")
                send({"type": n["item_added"], "previous_item_id": None, "item": item})
            elif kind == "response.create":
                turn += 1
                [self.spoken_turn, self.tool_turn, self.text_turn][turn - 1](send)

    def response(self, send, output: list[dict], usage: dict) -> None:
        send({"type": "response.done", "response": {
            "id": f"resp_{self.ids}", "object": "realtime.response", "status": "completed",
            "status_details": None, "output": output, "usage": usage}})

    def spoken_turn(self, send) -> None:
        n = self.names
        item_id = self.next_id("item")
        send({"type": "response.created", "response": {"id": "resp_a", "status": "in_progress",
                                                         "output": []}})
        send({"type": "response.output_item.added", "response_id": "resp_a", "output_index": 0,
              "item": {"id": item_id, "type": "message", "role": "assistant", "content": []}})
        send({"type": n["item_added"], "previous_item_id": None,
              "item": {"id": item_id, "type": "message", "role": "assistant", "content": []}})
        for piece in ("Paris is ", "the capital ", "of France."):
            send({"type": n["transcript_delta"], "response_id": "resp_a", "item_id": item_id,
                  "output_index": 0, "content_index": 0, "delta": piece})
        for chunk in AUDIO_DELTAS:
            send({"type": n["audio_delta"], "event_id": self.next_id("event"),
                  "response_id": "resp_a", "item_id": item_id, "output_index": 0,
                  "content_index": 0, "delta": base64.b64encode(chunk).decode()})
        self.response(send, [{"id": item_id, "type": "message", "role": "assistant",
                              "status": "completed",
                              "content": [{"type": n["audio"], "transcript": ANSWER}]}],
                      {"total_tokens": 180, "input_tokens": 120, "output_tokens": 60,
                       "input_token_details": {"cached_tokens": 0, "text_tokens": 20,
                                               "audio_tokens": 100},
                       "output_token_details": {"text_tokens": 12, "audio_tokens": 48}})

    def tool_turn(self, send) -> None:
        item_id = self.next_id("item")
        call = {"id": item_id, "type": "function_call", "status": "completed", "call_id": "call_1",
                "name": "get_weather", "arguments": '{"city": "Paris"}'}
        send({"type": "response.output_item.added", "response_id": "resp_b", "output_index": 0,
              "item": dict(call, arguments="")})
        send({"type": "response.function_call_arguments.delta", "response_id": "resp_b",
              "item_id": item_id, "output_index": 0, "call_id": "call_1",
              "delta": '{"city": "Paris"}'})
        send({"type": "response.output_item.done", "response_id": "resp_b", "output_index": 0,
              "item": call})
        self.response(send, [call], {"total_tokens": 200, "input_tokens": 190,
                                     "output_tokens": 10,
                                     "input_token_details": {"cached_tokens": 128}})

    def text_turn(self, send) -> None:
        n = self.names
        item_id = self.next_id("item")
        send({"type": "response.output_item.added", "response_id": "resp_c", "output_index": 0,
              "item": {"id": item_id, "type": "message", "role": "assistant", "content": []}})
        for piece in ("It is 18 ", "degrees in Paris."):
            send({"type": n["text_delta"], "response_id": "resp_c", "item_id": item_id,
                  "output_index": 0, "content_index": 0, "delta": piece})
        self.response(send, [{"id": item_id, "type": "message", "role": "assistant",
                              "content": [{"type": n["text"], "text": "It is 18 degrees in Paris."}]}],
                      {"total_tokens": 230, "input_tokens": 210, "output_tokens": 20,
                       "input_token_details": {"cached_tokens": 192}})


INPUT_AUDIO = [b"\x10\x11\x12" * 8000, b"\x13\x14\x15" * 8000]


def run_openai_session(port: int) -> None:
    """The openai client's realtime connection, through whatever listens on
    `port`: a spoken question, a tool call and its result, a text answer."""
    import openai

    client = openai.OpenAI(api_key="sk-test-realtime", base_url=f"http://127.0.0.1:{port}/v1")
    # The client negotiates permessage-deflate once a message size bound is
    # set (without one it turns compression off).
    with client.realtime.connect(model="gpt-realtime",
                                 websocket_connection_options={"max_size": 16 << 20}) as conn:

        def until_done() -> None:
            while json.loads(conn.recv_bytes())["type"] != "response.done":
                pass

        conn.session.update(session={"type": "realtime", "instructions": "Answer in one sentence."})
        for chunk in INPUT_AUDIO:
            conn.input_audio_buffer.append(audio=base64.b64encode(chunk).decode())
        conn.input_audio_buffer.commit()
        conn.response.create()
        until_done()
        conn.conversation.item.create(item={
            "type": "message", "role": "user",
            "content": [{"type": "input_text", "text": "And the weather there?"}]})
        conn.response.create()
        until_done()
        conn.conversation.item.create(item={
            "type": "function_call_output", "call_id": "call_1", "output": '{"temp_c": 18}'})
        conn.response.create()
        until_done()


@contextmanager
def recorded_session(naming: str):
    """Runs the openai client against the local server through the relay;
    yields the relay's chunks."""
    server = RealtimeServer(naming)
    relay = Relay(server.port)
    try:
        run_openai_session(relay.port)
        relay.close()
        yield relay.chunks
    finally:
        server.close()
