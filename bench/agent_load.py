"""One run of the benchmark agent (scenario 12), in a fresh interpreter so
that no mode leaves taps or wrappers behind for the next:

    python agent_load.py MODE PORT CERT OTLP_URL PLAIN STREAMED

MODE is "off" (the agent alone), "nimbet" (live capture exporting to
OTLP_URL) or "otel" (the OpenTelemetry SDK with the openai-v2
instrumentation, a batch span processor and OTLP/HTTP protobuf export to
OTLP_URL). The agent makes PLAIN plain chat calls and STREAMED streamed ones
through the official openai client; prints one JSON line: the wall time of
the calls, and the process CPU time of the calls plus the final flush (the
exporter's thread included).
"""
from __future__ import annotations

import gzip
import json
import sys
import time


def otel_peer(url: str):  # type: ignore[no-untyped-def]
    import requests
    from opentelemetry.exporter.otlp.proto.common.trace_encoder import encode_spans
    from opentelemetry.instrumentation.openai_v2 import OpenAIInstrumentor
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import BatchSpanProcessor, SpanExporter, SpanExportResult

    class ProtobufHttpExporter(SpanExporter):
        """What the SDK's OTLPSpanExporter does (its package cannot be
        installed beside the pinned protobuf encoder): encode_spans,
        serialize, gzip, POST over a requests session."""

        def __init__(self) -> None:
            self.session = requests.Session()
            self.session.headers.update({"Content-Type": "application/x-protobuf",
                                         "Content-Encoding": "gzip"})

        def export(self, spans):  # type: ignore[no-untyped-def]
            body = gzip.compress(encode_spans(spans).SerializePartialToString())
            ok = self.session.post(url, data=body, timeout=10).ok
            return SpanExportResult.SUCCESS if ok else SpanExportResult.FAILURE

        def shutdown(self) -> None:
            self.session.close()

    provider = TracerProvider()
    provider.add_span_processor(BatchSpanProcessor(ProtobufHttpExporter()))
    OpenAIInstrumentor().instrument(tracer_provider=provider)
    return lambda: provider.force_flush(30_000)


def main() -> None:
    mode, port, cert, otlp, plain, streamed = sys.argv[1:7]
    if mode == "nimbet":
        from nimbet_sdk import capture

        running = capture.start(otlp, service_name="bench-agent")
        flush = lambda: running.flush(30.0)  # noqa: E731
    elif mode == "otel":
        flush = otel_peer(otlp)
    else:
        flush = lambda: True  # noqa: E731

    import httpx2
    import openai

    client = openai.OpenAI(base_url=f"https://localhost:{port}/v1", api_key="sk-bench-not-a-key",
                           http_client=httpx2.Client(verify=cert), max_retries=0)
    messages = [{"role": "system", "content": "Answer briefly."},
                {"role": "user", "content": "What is the capital of France?"}]
    client.chat.completions.create(model="gpt-4o-mini", messages=messages)  # connect, warm up
    cpu0, wall0 = time.process_time(), time.perf_counter()
    for _ in range(int(plain)):
        client.chat.completions.create(model="gpt-4o-mini", messages=messages)
    for _ in range(int(streamed)):
        stream = client.chat.completions.create(model="gpt-4o-mini", messages=messages,
                                                stream=True,
                                                stream_options={"include_usage": True})
        for _chunk in stream:
            pass
    wall = time.perf_counter() - wall0
    flushed = flush()
    cpu = time.process_time() - cpu0
    print(json.dumps({"wall": wall, "cpu": cpu, "flushed": bool(flushed)}), flush=True)


if __name__ == "__main__":
    main()
