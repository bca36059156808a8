"""Threads: encoders that release the interpreter lock run on eight threads at
once while other threads parse; every result must equal the single-threaded
one. Under scripts/sanitize.sh this also runs under ASan."""
import gzip
import json
import threading

import pytest

import envelope_host as h
from lock_release import counter_moves_during

ROUNDS = 40
ENCODER_THREADS = 8
PARSER_THREADS = 3


def _encoders(native):
    codec = native.codec
    envelope = h.rich_envelope()
    small = native.Limits(max_otlp_request_bytes=2048)
    return [
        lambda: codec.encode_envelope_py(envelope, pii_mode="mask"),
        lambda: codec.encode_otlp_requests(envelope, pii_mode="mask", limits=small),
        lambda: codec.encode_otlp_traces(envelope, pii_mode="mask"),
    ]


def _parsers(native):
    p = native.protocol
    http1 = (b"POST /v1/chat/completions HTTP/1.1\r\nContent-Type: application/json\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n" + b"10\r\n" + b"a" * 16 + b"\r\n" + b"0\r\n\r\n") * 20
    rpc = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"x":[1,2,3]}}\n' * 50
    chat = (b'data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"hi"}}]}\n\n' * 50
            + b"data: [DONE]\n\n")

    def snap_http1():
        return [(m.method, m.body, m.headers) for m in p.Http1Parser(True).feed(http1)]

    def snap_rpc():
        return [(m.kind, m.id, m.method, m.params) for m in p.JsonRpcParser().feed(rpc)]

    def snap_llm():
        r = p.parse_llm_semantics("api.openai.com", "/v1/chat/completions", b'{"model":"m"}', chat)
        return (r.response_model, r.output_messages, r.decoded_response)

    return [snap_http1, snap_rpc, snap_llm]


def test_concurrent_encoders_and_parsers_match_single_thread(native):
    encoders = _encoders(native)
    parsers = _parsers(native)
    expected_enc = [job() for job in encoders]
    expected_parse = [job() for job in parsers]
    failures = []
    barrier = threading.Barrier(ENCODER_THREADS + PARSER_THREADS)

    def run(jobs, expected, offset):
        barrier.wait()
        try:
            for r in range(ROUNDS):
                i = (r + offset) % len(jobs)
                if jobs[i]() != expected[i]:
                    failures.append((jobs[i], r))
        except BaseException as e:  # reported below, never swallowed
            failures.append(e)

    threads = [threading.Thread(target=run, args=(encoders, expected_enc, t)) for t in range(ENCODER_THREADS)]
    threads += [threading.Thread(target=run, args=(parsers, expected_parse, t)) for t in range(PARSER_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_decoding_concurrently_with_encoding(native):
    codec = native.codec
    envelope = h.rich_envelope()
    data = codec.encode_envelope_py(envelope)
    expected = codec.decode_envelope_py(data)
    results = []

    def worker():
        for _ in range(ROUNDS):
            results.append(codec.decode_envelope_py(codec.encode_envelope_py(envelope)) == expected)

    threads = [threading.Thread(target=worker) for _ in range(ENCODER_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * (ENCODER_THREADS * ROUNDS)


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_other_threads_run_while_llm_bodies_are_read(native, compress):
    parse = native.protocol.parse_llm_semantics
    words = " ".join(f"w{i}" for i in range(200_000))
    request = json.dumps({"model": "m", "messages": [{"role": "user", "content": words}] * 8}).encode()
    response = json.dumps({"id": "r", "model": "m", "choices": [
        {"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": words}}]}).encode()
    if compress:
        response = gzip.compress(response, 1)
    expected = parse("api.openai.com", "/v1/chat/completions", request, response)
    results = []
    assert counter_moves_during(
        lambda: results.append(parse("api.openai.com", "/v1/chat/completions", request, response)))
    # The record read off the lock is the same record.
    for r in results:
        assert (r.input_messages, r.output_messages, r.decoded_response) == (
            expected.input_messages, expected.output_messages, expected.decoded_response)
