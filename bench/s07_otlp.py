"""Scenario 7, OTLP export: `encode_otlp_traces`, `encode_otlp_requests` and
`decode_otlp_traces` on one envelope of LLM-call spans with GenAI attributes.

The peer is what a Python exporter does with the official `opentelemetry-proto`
classes (upb runtime): build the `ExportTraceServiceRequest` from the same host
objects (tests/envelope_host.py) by the same mapping, payload bytes turned into
text, then `SerializeToString`; for the requests `gzip` at level 6 on top; for
decoding `ExportTraceServiceRequest.FromString` and a walk to dicts of the shape
`decode_otlp_traces` returns. The checks require our encoding byte-identical to
the peer's, our gzip body to inflate to it, and the two dicts to be equal.
"""
from __future__ import annotations

import pathlib
import random
import re
import sys
import zlib

import gen
import harness
import span_shapes

SCENARIO = "7 otlp"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

# The host's GenAI record, in the order its fields become span attributes.
GEN_AI_FIELDS = (
    ("operation", "gen_ai.operation.name"), ("provider", "gen_ai.provider.name"),
    ("request_model", "gen_ai.request.model"), ("response_model", "gen_ai.response.model"),
    ("response_id", "gen_ai.response.id"), ("prompt_name", "gen_ai.prompt.name"),
    ("input_tokens", "gen_ai.usage.input_tokens"), ("output_tokens", "gen_ai.usage.output_tokens"),
    ("cache_read_input_tokens", "gen_ai.usage.cache_read.input_tokens"),
    ("cache_creation_input_tokens", "gen_ai.usage.cache_creation.input_tokens"),
    ("reasoning_output_tokens", "gen_ai.usage.reasoning.output_tokens"),
    ("max_tokens", "gen_ai.request.max_tokens"), ("seed", "gen_ai.request.seed"),
    ("choice_count", "gen_ai.request.choice.count"), ("temperature", "gen_ai.request.temperature"),
    ("top_p", "gen_ai.request.top_p"), ("top_k", "gen_ai.request.top_k"),
    ("frequency_penalty", "gen_ai.request.frequency_penalty"),
    ("presence_penalty", "gen_ai.request.presence_penalty"),
    ("time_to_first_chunk_s", "gen_ai.response.time_to_first_chunk"),
    ("stream", "gen_ai.request.stream"), ("stop_sequences", "gen_ai.request.stop_sequences"),
    ("finish_reasons", "gen_ai.response.finish_reasons"),
    ("encoding_formats", "gen_ai.request.encoding_formats"), ("output_type", "gen_ai.output.type"),
)
FLOAT_FIELDS = {"temperature", "top_p", "top_k", "frequency_penalty", "presence_penalty",
                "time_to_first_chunk_s"}
NAMED_OPERATIONS = {"chat", "text_completion", "embeddings", "generate_content"}
# Bytes that keep a payload from being sent as text (tab, LF and CR are fine).
CONTROL = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f]")


def host_envelope(h, rng: random.Random, n_spans: int, request_range: tuple[int, int],
                  response_range: tuple[int, int]):
    """Chat spans as an LLM adapter records them: a GenAI record, an HTTP transport,
    the request and response bodies as payloads, and a few extra attributes."""
    spans = []
    for i in range(n_spans):
        openai = rng.random() < 0.6
        model = rng.choice(gen.MODELS_OPENAI if openai else gen.MODELS_ANTHROPIC)
        size_in = rng.randint(*request_range)
        size_out = rng.randint(*response_range)
        request = (gen.openai_request if openai else gen.anthropic_request)(rng, size_in)
        response = (gen.openai_response if openai else gen.anthropic_response)(rng, size_out)
        host = "api.openai.com" if openai else "api.anthropic.com"
        tokens_in, tokens_out = size_in // 4, size_out // 4
        spans.append(h.HostSpan(
            context=h.Context(h.Id(rng.randbytes(16)), h.Id(rng.randbytes(8))),
            name="llm.request",
            kind=h.SpanKind.CLIENT,
            start_time_ns=1_750_000_000_000_000_000 + i * 1_000_000,
            end_time_ns=1_750_000_000_800_000_000 + i * 1_000_000,
            status=h.StatusCode.OK,
            input_data=request,
            output_data=response,
            parent_span_id=h.Id(rng.randbytes(8)),
            server_address=host,
            server_port=443,
            extra=[("nimbet.adapter", "openai" if openai else "anthropic"),
                   ("app.conversation.turn", i), ("app.user.tier", rng.choice(["free", "pro", "team"]))],
            gen_ai=h.GenAi(
                operation="chat",
                provider="openai" if openai else "anthropic",
                request_model=model,
                response_model=model,
                response_id=("chatcmpl-" if openai else "msg_") + gen.b62_id(rng, 24),
                input_tokens=tokens_in,
                output_tokens=tokens_out,
                cache_read_input_tokens=rng.randint(0, tokens_in),
                max_tokens=1024,
                temperature=0.2,
                top_p=0.9,
                stream=False,
                finish_reasons=["stop"],
            ),
            transport=h.Transport(
                timing=h.Timing(3.5, 12.0, rng.uniform(200, 900), rng.uniform(5, 60), 0.0),
                request_size=len(request), response_size=len(response),
                http=h.Http("POST", f"https://{host}/v1/{'chat/completions' if openai else 'messages'}",
                            200),
            ),
            capture_integrity=h.Integrity(),
        ))
    header = h.Header(resource=h.Resource(service_name="support-agent", release="2026.12.1",
                                          environment="prod"))
    return h.HostEnvelope(spans=spans, header=header)


class Peer:
    """The OTLP request built with the opentelemetry-proto classes from the host objects."""

    def __init__(self):
        svc = harness.peer("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
        self.trace = harness.peer("opentelemetry.proto.trace.v1.trace_pb2")
        self.common = harness.peer("opentelemetry.proto.common.v1.common_pb2")
        self.resource = harness.peer("opentelemetry.proto.resource.v1.resource_pb2")
        self.Request = svc.ExportTraceServiceRequest

    def value(self, v):
        AnyValue = self.common.AnyValue
        t = type(v)
        if t is str:
            return AnyValue(string_value=v)
        if t is bool:
            return AnyValue(bool_value=v)
        if t is int:
            return AnyValue(int_value=v)
        if t is float:
            return AnyValue(double_value=v)
        if t is bytes:
            return AnyValue(bytes_value=v)
        if t is list:
            return AnyValue(array_value=self.common.ArrayValue(values=[self.value(x) for x in v]))
        raise TypeError(t)

    def kv(self, key, v):
        return self.common.KeyValue(key=key, value=self.value(v))

    @staticmethod
    def payload(out, key, data):
        """A payload attribute: text when it is UTF-8 without control bytes, else Base64."""
        if not data:
            return
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        if text is None or CONTROL.search(data):
            import base64

            out.append((key, base64.b64encode(data).decode("ascii")))
            return key + ".encoding"
        out.append((key, text))
        return None

    @classmethod
    def attributes(cls, sp):
        """The span's attributes by the mapping, as (key, Python value) pairs in order, and
        the span name."""
        attrs = list(sp.extra)
        g = sp.gen_ai
        operation = model = None
        if g is not None:
            for field, key in GEN_AI_FIELDS:
                v = getattr(g, field)
                if v is None:
                    continue
                v = getattr(v, "value", v) if field in ("operation", "provider", "output_type") else v
                if field in FLOAT_FIELDS:
                    v = float(v)
                attrs.append((key, v))
            operation = getattr(g.operation, "value", g.operation)
            model = g.request_model or g.response_model
        if sp.server_address:
            attrs.append(("server.address", sp.server_address))
        if sp.server_port:
            attrs.append(("server.port", sp.server_port))
        t = sp.transport
        if t is not None:
            attrs.append(("network.protocol.name", "http"))
            if t.protocol.value == "sse":
                attrs.append(("nimbet.transport.protocol", "sse"))
            if t.http is not None:
                attrs.append(("http.request.method", t.http.method))
                attrs.append(("http.response.status_code", t.http.status_code))
                url = t.http.url.split("?", 1)[0].split("#", 1)[0]
                if url:
                    attrs.append(("url.full", url))
        tool = operation == "execute_tool"
        markers = [cls.payload(attrs, "gen_ai.tool.call.arguments" if tool else "nimbet.input_data",
                               sp.input_data),
                   cls.payload(attrs, "gen_ai.tool.call.result" if tool else "nimbet.output_data",
                               sp.output_data)]
        ci = sp.capture_integrity
        if ci is not None:
            assert not ci.limitations, "the peer maps no limitation vocabulary"
            attrs.append(("nimbet.capture.request_headers", ci.request_headers_captured))
            attrs.append(("nimbet.capture.request_body", ci.request_body_captured))
            attrs.append(("nimbet.capture.response_headers", ci.response_headers_captured))
            attrs.append(("nimbet.capture.response_body", ci.response_body_captured))
            if ci.truncated:
                attrs.append(("nimbet.capture.truncated", True))
            if ci.redacted:
                attrs.append(("nimbet.capture.redacted", True))
            if ci.dropped_chunk_count > 0:
                attrs.append(("nimbet.capture.dropped_chunks", ci.dropped_chunk_count))
        if sp.error_type:
            attrs.append(("error.type", sp.error_type))
        for m in markers:
            if m:
                attrs.append((m, "base64"))
        name = sp.name
        if operation and operation.lower() in NAMED_OPERATIONS and model:
            name = f"{operation} {model}"
        return attrs, name

    @staticmethod
    def resource_attributes(env):
        """The resource attributes by the mapping, as (key, value) pairs in order."""
        hd = env.header
        res = hd.resource
        attrs = [("service.name", res.service_name or "unknown_service:python"),
                 ("telemetry.sdk.name", "nimbet"), ("telemetry.sdk.version", hd.sdk.version),
                 ("telemetry.sdk.language", "python")]
        if res.release:
            attrs.append(("service.version", res.release))
        if res.environment:
            attrs.append(("deployment.environment.name", res.environment))
        return attrs

    def span(self, sp):
        pairs, name = self.attributes(sp)
        attrs = [self.kv(k, v) for k, v in pairs]
        Span = self.trace.Span
        events = [Span.Event(time_unix_nano=e.timestamp_ns, name=e.name,
                             attributes=[self.kv(k, v) for k, v in e.attributes]) for e in sp.events]
        for lk in sp.links:
            assert lk.reason is None, "the peer maps no link reasons"
        links = [Span.Link(trace_id=lk.trace_id.value, span_id=lk.span_id.value) for lk in sp.links]
        return Span(
            trace_id=sp.context.trace_id.value, span_id=sp.context.span_id.value,
            parent_span_id=sp.parent_span_id.value if sp.parent_span_id is not None else b"",
            name=name, kind={"internal": 1, "client": 3, "server": 2}[sp.kind.value],
            start_time_unix_nano=sp.start_time_ns, end_time_unix_nano=sp.end_time_ns,
            attributes=attrs, events=events, links=links,
            status=self.trace.Status(code={"unset": 0, "ok": 1, "error": 2}[sp.status.value],
                                     message=sp.status_message))

    def request(self, env):
        version = env.header.sdk.version
        rattrs = [self.kv(k, v) for k, v in self.resource_attributes(env)]
        scope = self.common.InstrumentationScope(name="nimbet.python", version=version)
        spans = [self.span(sp) for sp in env.spans]
        return self.Request(resource_spans=[self.trace.ResourceSpans(
            resource=self.resource.Resource(attributes=rattrs),
            scope_spans=[self.trace.ScopeSpans(scope=scope, spans=spans)])])


def sdk_spans(env):
    """The envelope's spans as the OpenTelemetry SDK holds them when its exporter runs
    (ReadableSpan, with the SDK's resource and scope objects), carrying the names, ids,
    times, status and attributes (payloads as their text) the mapping gives; or None when
    opentelemetry-sdk is not installed."""
    try:
        from opentelemetry import trace as api
        from opentelemetry.sdk.resources import Resource
        from opentelemetry.sdk.trace import Event, ReadableSpan
        from opentelemetry.sdk.util.instrumentation import InstrumentationScope
        from opentelemetry.trace.status import Status, StatusCode
    except ImportError:
        return None
    resource = Resource(dict(Peer.resource_attributes(env)))
    scope = InstrumentationScope("nimbet.python", env.header.sdk.version)
    kinds = {"internal": api.SpanKind.INTERNAL, "client": api.SpanKind.CLIENT,
             "server": api.SpanKind.SERVER}
    codes = {"unset": StatusCode.UNSET, "ok": StatusCode.OK, "error": StatusCode.ERROR}
    out = []
    for sp in env.spans:
        pairs, name = Peer.attributes(sp)
        trace_id = int.from_bytes(sp.context.trace_id.value, "big")
        parent = (api.SpanContext(trace_id, int.from_bytes(sp.parent_span_id.value, "big"), False)
                  if sp.parent_span_id is not None else None)
        code = codes[sp.status.value]
        out.append(ReadableSpan(
            name=name,
            context=api.SpanContext(trace_id, int.from_bytes(sp.context.span_id.value, "big"), False),
            parent=parent, resource=resource, attributes=dict(pairs), kind=kinds[sp.kind.value],
            status=Status(code, sp.status_message if code is StatusCode.ERROR else None),
            start_time=sp.start_time_ns, end_time=sp.end_time_ns, instrumentation_scope=scope,
            events=[Event(e.name, dict(e.attributes), e.timestamp_ns) for e in sp.events],
            links=[api.Link(api.SpanContext(int.from_bytes(lk.trace_id.value, "big"),
                                            int.from_bytes(lk.span_id.value, "big"), False))
                   for lk in sp.links]))
    return out


def sdk_encoder():
    """encode_spans of opentelemetry-exporter-otlp-proto-common, or None."""
    try:
        from opentelemetry.exporter.otlp.proto.common.trace_encoder import encode_spans
    except ImportError:
        return None
    return encode_spans


def essentials(msg) -> dict:
    """What the SDK's request and ours must share: the resource attributes, the scope, and
    per span its ids, name, kind, times, status code and attributes (the SDK adds span
    flags and needs no marker of its own, so whole bytes are not compared)."""
    out = []
    for rs in msg.resource_spans:
        for ss in rs.scope_spans:
            for sp in ss.spans:
                out.append((sp.trace_id, sp.span_id, sp.parent_span_id, sp.name, sp.kind,
                            sp.start_time_unix_nano, sp.end_time_unix_nano, sp.status.code,
                            attrs_to_py(sp.attributes), ss.scope.name, ss.scope.version,
                            attrs_to_py(rs.resource.attributes)))
    return out


def any_to_py(v):
    kind = v.WhichOneof("value")
    if kind is None or kind == "kvlist_value":
        return None
    if kind == "array_value":
        return [any_to_py(x) for x in v.array_value.values]
    return getattr(v, kind)


def attrs_to_py(kvs):
    return {kv.key: any_to_py(kv.value) if kv.HasField("value") else None for kv in kvs}


def walk(msg) -> dict:
    """The peer's decode: the parsed message as dicts of the shape decode_otlp_traces returns."""
    out = []
    for rs in msg.resource_spans:
        r = rs.resource
        resource = ({"attributes": attrs_to_py(r.attributes), "dropped_attributes_count": r.dropped_attributes_count}
                    if rs.HasField("resource") else {})
        scopes = []
        for ss in rs.scope_spans:
            s = ss.scope
            scope = ({"name": s.name, "version": s.version, "attributes": attrs_to_py(s.attributes),
                      "dropped_attributes_count": s.dropped_attributes_count} if ss.HasField("scope") else {})
            spans = []
            for sp in ss.spans:
                st = sp.status
                spans.append({
                    "name": sp.name, "trace_id": sp.trace_id.hex(), "span_id": sp.span_id.hex(),
                    "parent_span_id": sp.parent_span_id.hex(), "trace_state": sp.trace_state,
                    "kind": sp.kind, "start_time_unix_nano": sp.start_time_unix_nano,
                    "end_time_unix_nano": sp.end_time_unix_nano,
                    "dropped_attributes_count": sp.dropped_attributes_count,
                    "dropped_events_count": sp.dropped_events_count,
                    "dropped_links_count": sp.dropped_links_count,
                    "status": {"code": st.code, "message": st.message} if sp.HasField("status") else {},
                    "attributes": attrs_to_py(sp.attributes),
                    "events": [{"name": e.name, "time_unix_nano": e.time_unix_nano,
                                "attributes": attrs_to_py(e.attributes)} for e in sp.events],
                    "links": [{"trace_id": lk.trace_id.hex(), "span_id": lk.span_id.hex(),
                               "attributes": attrs_to_py(lk.attributes)} for lk in sp.links],
                })
            scopes.append({"scope": scope, "spans": spans})
        out.append({"resource": resource, "scope_spans": scopes})
    return {"resource_spans": out}


def gzip6(data: bytes) -> bytes:
    """gzip at level 6 (zlib's deflate, gzip wrapper with its CRC-32)."""
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


WORKLOADS = [
    # (name, spans, request body bytes, response body bytes)
    ("chat spans, 1-16 KB bodies", 100, (1024, 16 * 1024), (256, 4096)),
    ("chat spans, 200-2000 B bodies", 200, (200, 2000), (100, 800)),
]


def cases(smoke: bool):
    harness.require("codec.encode_otlp_traces", "codec.encode_otlp_requests", "codec.decode_otlp_traces")
    codec = harness.native().codec
    encode, requests, decode = codec.encode_otlp_traces, codec.encode_otlp_requests, codec.decode_otlp_traces
    peer = Peer()
    h = harness.peer("envelope_host")
    out = []
    for n, (label, n_spans, req_range, resp_range) in enumerate(WORKLOADS):
        rng = random.Random(7 + n)
        if smoke:
            n_spans = 3
        env = host_envelope(h, rng, n_spans, req_range, resp_range)
        out += otlp_cases(codec, peer, env, f"{n_spans} {label}")
    # The shapes that cost differently per byte hold the same encode and decode targets
    # (the gzip rows measure deflate, which scenario 9 holds on its own).
    for shape in span_shapes.SHAPES:
        out += otlp_cases(codec, peer, span_shapes.envelope(h, shape, smoke), span_shapes.LABELS[shape],
                          with_requests=False)
    return out


def otlp_cases(codec, peer, env, what, with_requests=True):
    encode, requests, decode = codec.encode_otlp_traces, codec.encode_otlp_requests, codec.decode_otlp_traces
    out = []
    body = encode(env)
    size = f"{len(body) / 1024:.0f} KB"

    def check_encode(env=env):
        ours, theirs = encode(env), peer.request(env).SerializeToString()
        assert ours == theirs, f"encodings differ ({len(ours)} vs {len(theirs)} bytes)"

    def check_requests(env=env):
        bodies, dropped = requests(env)
        assert dropped == 0 and len(bodies) == 1, f"{len(bodies)} bodies, {dropped} dropped"
        assert zlib.decompress(bodies[0], 31) == peer.request(env).SerializeToString()

    def check_decode(body=body):
        assert decode(body) == walk(peer.Request.FromString(body)), "decoded dicts differ"

    out.append(harness.Case(SCENARIO, f"encode_otlp_traces: {what}", size, "opentelemetry-proto",
                            harness.simple(lambda env=env: encode(env)),
                            harness.simple(lambda env=env: peer.request(env).SerializeToString()),
                            20.0, check_encode, mem_basis=len(body), mem_basis_name="output", mem_target=2.0))
    spans = sdk_spans(env)
    encode_spans = sdk_encoder()
    sdk_row = f"encode_otlp_traces vs the OTel SDK exporter: {what}"
    if spans is None or encode_spans is None:
        out.append(harness.skipped(SCENARIO, sdk_row, "opentelemetry-sdk or "
                                   "opentelemetry-exporter-otlp-proto-common not installed"))
    else:
        def check_sdk(env=env, spans=spans, encode_spans=encode_spans):
            ours = peer.Request.FromString(encode(env))
            theirs = peer.Request.FromString(encode_spans(spans).SerializeToString())
            assert essentials(ours) == essentials(theirs), "the SDK's spans carry other values"

        out.append(harness.Case(
            SCENARIO, sdk_row, size,
            "opentelemetry-sdk encode_spans", harness.simple(lambda env=env: encode(env)),
            harness.simple(lambda spans=spans, encode_spans=encode_spans:
                           encode_spans(spans).SerializeToString()),
            20.0, check_sdk))
    if with_requests:
        out.append(harness.Case(SCENARIO, f"encode_otlp_requests (gzip): {what}", size,
                                "opentelemetry-proto + gzip 6",
                                harness.simple(lambda env=env: requests(env)),
                                harness.simple(lambda env=env: gzip6(peer.request(env).SerializeToString())),
                                20.0, check_requests))
    out.append(harness.Case(SCENARIO, f"decode_otlp_traces: {what}", size, "FromString + walk",
                            harness.simple(lambda body=body: decode(body)),
                            harness.simple(lambda body=body: walk(peer.Request.FromString(body))),
                            4.0, check_decode, mem_basis=len(body)))
    return out


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
