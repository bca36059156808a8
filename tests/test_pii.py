"""PII masking end to end: host envelope objects through
encode_envelope_py(pii_mode="mask"), read back with the reference protobuf
runtime."""

import json
import threading

import pytest
import zstandard

import envelope_host as h

KNOWN = " (known: email, phone_number, credit_card, us_ssn, ip_address, us_bank_routing, iban, secret)"
BEARER = "Bearer abcdefghij0123456789"


def decode(pb, frame):
    return pb.Envelope.FromString(zstandard.ZstdDecompressor().decompressobj().decompress(frame))


def masked_span(codec, pb, **changes):
    env = h.HostEnvelope(spans=[h.HostSpan(**changes)])
    return decode(pb, codec.encode_envelope_py(env, pii_mode="mask")).items[0].span


def test_email_in_span_name_marks_the_span_redacted(codec, pb):
    span = masked_span(codec, pb, name="send to jane.doe@example.com now")
    assert span.name == "send to [EMAIL] now"
    assert span.HasField("capture_integrity")
    ci = span.capture_integrity
    assert ci.redacted
    assert not (ci.request_headers_captured or ci.request_body_captured
                or ci.response_headers_captured or ci.response_body_captured or ci.truncated)
    assert ci.dropped_chunk_count == 0 and list(ci.limitation_codes) == []


def test_existing_integrity_keeps_its_fields(codec, pb):
    span = masked_span(codec, pb, name="10.0.0.1",
                       capture_integrity=h.Integrity(truncated=True, limitations=["body_cap_exceeded"]))
    assert span.name == "[IP_ADDRESS]"
    ci = span.capture_integrity
    assert ci.redacted and ci.truncated and ci.request_body_captured
    assert list(ci.limitation_codes) == [21]


def test_envelope_without_findings_is_unchanged(codec):
    env = h.rich_envelope()
    assert codec.encode_envelope_py(env, pii_mode="mask") == codec.encode_envelope_py(env)


def test_fields_masked_and_kept(codec, pb):
    email = "owner a@b.io"
    span = h.HostSpan(
        name="chat",
        status=h.StatusCode.ERROR,
        status_message="failed for 123-45-6789",
        extra=[(email, email), ("n", 7)],
        error_type="card 4111 1111 1111 1111",
        workflow_name=email,
        input_data=b'{"messages":[{"role":"user","content":"my IBAN is DE89370400440532013000"}]}',
        output_data=b"\xff not utf-8 but mentions a@b.io",
        gen_ai=h.GenAi(stop_sequences=["a@b.io", "plain"]),
        transport=h.Transport(http=h.Http(url="https://x.io/u?email=a%40b.io&ip=10.1.2.3")),
        correlation=h.Correlation(request_id=email),
        events=[h.Event(name="call 415-555-0132", attributes=[(email, email)])],
        links=[h.Link(trace_id=h.Id(b"a@b.io-a@b.io-ab"))],
    )
    header = h.Header(event_id=BEARER, api_key=BEARER, resource=h.Resource(service_name=email))
    out = decode(pb, codec.encode_envelope_py(h.HostEnvelope(spans=[span], header=header),
                                              pii_mode="mask"))
    assert out.header.event_id == "[SECRET]"
    assert out.header.api_key == BEARER
    assert out.header.resource.service_name == "owner [EMAIL]"
    s = out.items[0].span
    assert s.status.message == "failed for [SSN]"
    extra = {kv.key: kv.value for kv in s.extra}
    assert extra[email].string_value == "owner [EMAIL]"  # the key is never masked
    assert extra["n"].int_value == 7
    stops = [v.string_value for v in extra["gen_ai.request.stop_sequences"].array_value.values]
    assert stops == ["[EMAIL]", "plain"]
    assert s.error_type == "card ****-****-****-1111"
    assert s.workflow_name == "owner [EMAIL]"
    assert s.input_data == b'{"messages":[{"role":"user","content":"my IBAN is [IBAN]"}]}'
    assert s.output_data == b"\xff not utf-8 but mentions a@b.io"
    assert s.transport.http.url == "https://x.io/u?email=a%40b.io&ip=[IP_ADDRESS]"
    assert s.correlation.request_id == "owner [EMAIL]"
    assert s.events[0].name == "call [PHONE]"
    assert s.events[0].attributes[0].key == email
    assert s.events[0].attributes[0].value.string_value == "owner [EMAIL]"
    assert s.links[0].trace_id == b"a@b.io-a@b.io-ab"
    assert s.capture_integrity.redacted


def test_invalid_utf8_payload_alone_does_not_mark(codec, pb):
    span = masked_span(codec, pb, input_data=b"\x80 a@b.io", output_data=b"")
    assert span.input_data == b"\x80 a@b.io"
    assert not span.HasField("capture_integrity")


def test_state_snapshot_texts(codec, pb):
    snap = h.Snapshot(
        attributes=[("user", "a@b.io")],
        conversation_state=b'{"note":"call 415-555-0132"}',
        input_refs=[h.InputRef(key="a@b.io")],
        tool_definitions=h.ToolDefs(tools=[h.ToolDef(description="mail a@b.io",
                                                      parameters_schema=b'{"default":"10.0.0.1"}')]),
    )
    out = decode(pb, codec.encode_envelope_py(h.HostEnvelope(state_snapshots=[snap]),
                                              pii_mode="mask"))
    s = out.items[0].state_snapshot
    assert s.attributes[0].key == "user" and s.attributes[0].value.string_value == "[EMAIL]"
    assert s.conversation_state == b'{"note":"call [PHONE]"}'
    assert s.input_refs[0].key == "[EMAIL]"
    assert s.tool_definitions.tools[0].description == "mail [EMAIL]"
    assert s.tool_definitions.tools[0].parameters_schema == b'{"default":"[IP_ADDRESS]"}'


def test_realistic_secrets_in_payloads(codec, pb):
    pem = ("-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\\n"
           "-----END OPENSSH PRIVATE KEY-----")
    body = ('{"headers":{"authorization":"Bearer sk-proj-AbCdEfGh1234567890xyz"},'
            '"env":{"AWS_ACCESS_KEY_ID":"AKIAIOSFODNN7EXAMPLE",'
            '"GITHUB_TOKEN":"ghp_aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3fG5",'
            '"SLACK":"xoxb-123456789012-abcdefghijkl",'
            '"GOOGLE":"AIzaSyA1b2C3d4E5f6G7h8I9j0K_lMnOpQrStUv"},"key":"' + pem + '"}')
    span = masked_span(codec, pb, input_data=body.encode())
    assert span.input_data == (
        b'{"headers":{"authorization":"[SECRET]"},"env":{"AWS_ACCESS_KEY_ID":"[SECRET]",'
        b'"GITHUB_TOKEN":"[SECRET]","SLACK":"[SECRET]","GOOGLE":"[SECRET]"},"key":"[SECRET]"}')


def test_disabled_categories_and_their_errors(codec, pb):
    span = masked_span(codec, pb, name="a@b.io 10.0.0.1")
    assert span.name == "[EMAIL] [IP_ADDRESS]"
    env = h.HostEnvelope(spans=[h.HostSpan(name="a@b.io 10.0.0.1")])
    out = decode(pb, codec.encode_envelope_py(env, pii_mode="mask", pii_disabled=("ip_address",)))
    assert out.items[0].span.name == "[EMAIL] 10.0.0.1"
    with pytest.raises(ValueError) as err:
        codec.encode_envelope_py(env, pii_mode="mask", pii_disabled=["zzz", "email", "aaa"])
    assert str(err.value) == 'unknown PII category: "aaa"' + KNOWN
    with pytest.raises(ValueError) as err:
        codec.encode_envelope_py(env, pii_mode="mask", pii_disabled=["Email"])
    assert str(err.value) == 'unknown PII category: "Email"' + KNOWN
    # "off" never looks at the names.
    assert codec.encode_envelope_py(env, pii_mode="off", pii_disabled=["zzz"]) == \
        codec.encode_envelope_py(env)


def test_host_objects_are_not_modified_by_masking(codec):
    env = h.rich_envelope()
    env.spans[0].name = "a@b.io"
    before = repr(env)
    codec.encode_envelope_py(env, pii_mode="mask")
    assert repr(env) == before


def test_threads_masking_at_once_agree(codec):
    env = h.HostEnvelope(spans=[
        h.HostSpan(name=f"user{i}@example.com from 10.0.{i}.1",
                   input_data=(b"card 4111 1111 1111 1111 " * 200) + b"ssn 123-45-6789")
        for i in range(20)
    ])
    disabled_orders = [["iban", "email"], ["email", "iban", "email"], ["iban", "email", "iban"]]
    expected = codec.encode_envelope_py(env, pii_mode="mask", pii_disabled=["email", "iban"])
    results = []
    lock = threading.Lock()
    start = threading.Barrier(8)

    def work(k):
        start.wait()
        for _ in range(5):
            out = codec.encode_envelope_py(env, pii_mode="mask",
                                           pii_disabled=disabled_orders[k % 3])
            with lock:
                results.append(out)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 40 and all(r == expected for r in results)


def _embedding_values(rng):
    """Floats as provider APIs print them: shortest round-trip text of float32
    values, exponents for small ones, and the values that used to be masked."""
    import struct

    out = ["0.021000021", "0.4111111111111111", "0.078051120", "-0.0023064255", "1.123456789e-05"]
    while len(out) < 1536:
        v = struct.unpack("f", struct.pack("f", rng.gauss(0, 0.05)))[0]
        out.append(repr(v) if rng.random() < 0.9 else f"{v:.9e}")
    return out


def test_provider_responses_full_of_numbers_stay_byte_identical(codec, pb):
    import random

    import openai

    import llm_peer

    rng = random.Random(29)
    vectors = [_embedding_values(rng) for _ in range(2)]
    embeddings = ('{"object":"list","data":['
                  + ",".join('{"object":"embedding","index":%d,"embedding":[%s]}' % (i, ",".join(v))
                             for i, v in enumerate(vectors))
                  + '],"model":"text-embedding-3-small","usage":{"prompt_tokens":8,"total_tokens":8}}')
    tokens = [" Unfortunately", ",", " the", " score", " is", " 0", ".", "021", "000", "021", " (", "1", ".",
              "123", "-45", "-6789", ")."]
    content = [{"token": t, "logprob": -rng.random() * 3, "bytes": list(t.encode()),
                "top_logprobs": [{"token": u, "logprob": -rng.random() * 9, "bytes": list(u.encode())}
                                 for u in (" Sorry", " I", " 4111")]} for t in tokens]
    chat = json.dumps({
        "id": "chatcmpl-9x8y7z", "object": "chat.completion", "created": 1718900000,
        "model": "gpt-4o-mini-2024-07-18", "system_fingerprint": "fp_0123456789",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "".join(tokens)},
                     "logprobs": {"content": content}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 21, "completion_tokens": 8, "total_tokens": 29},
    }, separators=(",", ":"))
    server = llm_peer.RecordingServer()
    try:
        client = openai.OpenAI(base_url=server.base_url, api_key="k", max_retries=0)
        server.answer(embeddings.encode())
        got = client.embeddings.create(model="text-embedding-3-small", input=["a", "b"],
                                       encoding_format="float")
        assert got.data[0].embedding[:2] == [0.021000021, 0.4111111111111111]
        embed_request = server.last_request()[1]
        server.answer(chat.encode())
        reply = client.chat.completions.create(model="gpt-4o-mini", logprobs=True, top_logprobs=3,
                                               messages=[{"role": "user", "content": "hi"}])
        assert reply.choices[0].logprobs.content[0].token == " Unfortunately"
        chat_request = server.last_request()[1]
    finally:
        server.close()
    for request, response in ((embed_request, embeddings.encode()), (chat_request, chat.encode())):
        span = masked_span(codec, pb, input_data=request, output_data=response)
        assert span.output_data == response
        assert span.input_data == request
        assert not span.HasField("capture_integrity")


def test_phone_table_is_what_the_pinned_metadata_gives():
    pytest.importorskip("phonenumbers", reason="phonenumbers (tests/requirements.txt) is not installed")
    import pathlib
    import subprocess
    import sys

    script = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "gen_phone_numbering.py"
    done = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


# Lines where detect-secrets' keyword detector reports a secret, in the file
# types agents read through their tools; each secret must be masked.
DETECT_SECRETS_LINES = [
    ("config.yaml", "password: hunter2hunter2"),
    ("config.yaml", "  db_password: 'p4ss-w0rd-123'"),
    ("app.py", 'api_key = "AbCdEf123456"'),
    ("app.py", 'self.client_secret = "a1b2c3d4e5f6g7"'),
    ("settings.ini", "secret = abcdefgh1234"),
    ("a.json", '{"client_secret": "a1b2c3d4e5f6"}'),
    ("main.go", 'apikey := "m0nk3yBus1ness"'),
    ("App.java", 'private String password = "s3cr3tP4ss";'),
    ("deploy.sh", 'export API_KEY="z9y8x7w6v5u4"'),
    ("values.yaml", "secret_key: Zm9vYmFyYmF6cXV4"),
]


def test_keyword_secrets_detect_secrets_reports_are_masked(codec, pb):
    keyword = pytest.importorskip("detect_secrets.plugins.keyword",
                                  reason="detect-secrets (tests/requirements.txt) is not installed")
    from detect_secrets.settings import default_settings

    with default_settings():
        detector = keyword.KeywordDetector()
        for filename, line in DETECT_SECRETS_LINES:
            found = [s.secret_value for s in detector.analyze_line(filename=filename, line=line,
                                                                     line_number=1)]
            assert found, (filename, line)
            masked = masked_span(codec, pb, name=line).name
            assert "[SECRET]" in masked and not any(f in masked for f in found), (line, masked)


def test_url_passwords_detect_secrets_reports_are_masked_and_hosts_kept(codec, pb):
    basic_auth = pytest.importorskip("detect_secrets.plugins.basic_auth",
                                     reason="detect-secrets (tests/requirements.txt) is not installed")
    detector = basic_auth.BasicAuthDetector()
    for url, host in [("https://username:password@yelp.com", "@yelp.com"),
                      ("postgres://app:s3cr3t@db.example.com:5432/app", "@db.example.com:5432/app"),
                      ("redis://:hunter2@cache.internal:6379", "@cache.internal:6379"),
                      ("mongodb+srv://admin:p%40ss@cluster0.ab1cd.mongodb.net/", "@cluster0.ab1cd.mongodb.net/")]:
        # detect-secrets wants a user name; "redis://:pw@" has none and is masked all the same.
        found = [s.secret_value for s in detector.analyze_line(filename="a.env", line=url, line_number=1)]
        assert found or url.startswith("redis://:"), url
        masked = masked_span(codec, pb, name=url).name
        assert masked.endswith(":[SECRET]" + host), masked
        assert not any(f in masked for f in found)
    # A template is no password, and no URL loses its host.
    plain = "http://localhost:5000/<%= @variable %>"
    assert masked_span(codec, pb, name=plain).name == plain
