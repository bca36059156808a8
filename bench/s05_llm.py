"""Scenario 5, LLM semantics: the whole `parse_llm_semantics` call (which returns the
record; its attributes build their objects when read) against `json.loads` of the same
request and response bodies alone, without extracting anything.

Where the response is gzip-compressed the peer must inflate it before it can load it
(`zlib.decompress`); for event streams the peer splits the `data:` lines and loads
every event, the least any Python extractor has to do.
"""
from __future__ import annotations

import gzip
import json
import random
import sys
import zlib

import gen
import harness

SCENARIO = "5 llm semantics"
GEMINI_MODEL = "/v1beta/models/gemini-2.5-flash"
HOSTS = {"openai": ("api.openai.com", "/v1/chat/completions"),
         "anthropic": ("api.anthropic.com", "/v1/messages"),
         "openai responses": ("api.openai.com", "/v1/responses"),
         "gemini": ("generativelanguage.googleapis.com", GEMINI_MODEL + ":generateContent")}
SHAPED = {"openai": (gen.shaped_openai_request, gen.shaped_openai_response),
          "anthropic": (gen.shaped_anthropic_request, gen.shaped_anthropic_response)}
# Gemini streams on its own method, as events with alt=sse, else as one JSON array.
STREAM_PATHS = {"gemini": GEMINI_MODEL + ":streamGenerateContent?alt=sse"}
ARRAY_STREAM_PATH = GEMINI_MODEL + ":streamGenerateContent"
# Request, plain response and event-stream makers per API.
MAKERS = {"openai": (gen.openai_request, gen.openai_response, gen.openai_stream_events),
          "anthropic": (gen.anthropic_request, gen.anthropic_response, gen.anthropic_stream_events),
          "openai responses": (gen.responses_request, gen.responses_response, gen.responses_stream_events),
          "gemini": (gen.gemini_request, gen.gemini_response, gen.gemini_stream_events)}


def request_model(path, req):
    # Gemini names the model in the path, the others in the body.
    return path.rsplit("/", 1)[1].split(":")[0] if "models/" in path else req["model"]


def load_plain(req, resp):
    return json.loads(req), json.loads(resp)


def load_gzip(req, resp):
    return json.loads(req), json.loads(zlib.decompress(resp, 47))


def load_stream(req, resp):
    loads = json.loads
    events = [loads(line[6:]) for line in resp.split(b"\n")
              if line.startswith(b"data: ") and line != b"data: [DONE]"]
    return loads(req), events


def cases(smoke: bool):
    harness.require("protocol.parse_llm_semantics")
    parse = harness.native().protocol.parse_llm_semantics
    rng = random.Random(5)
    out = []
    sizes = [("2 KB", 2048)] if smoke else [("2 KB", 2048), ("90 KB", 90 * 1024), ("900 KB", 900 * 1024)]
    streams = [200] if smoke else [200, 2000]
    for provider in ("openai", "anthropic", "openai responses", "gemini"):
        host, plain_path = HOSTS[provider]
        stream_path = STREAM_PATHS.get(provider, plain_path)
        make_req, make_resp, make_stream = MAKERS[provider]
        workloads = []
        # The Responses API and Gemini rows: plain 2 KB and 90 KB; no gzip twins
        # for the Responses API.
        responses = provider == "openai responses"
        for label, size in sizes[:2] if responses or provider == "gemini" else sizes:
            req, resp = make_req(rng, size), make_resp(rng, size)
            # Long chat conversations (90 KB and up) must be well ahead of json.loads.
            target = 1.5 if size >= 90 * 1024 and not responses else 1.0
            workloads.append((f"{provider} {label} plain", plain_path, req, resp, load_plain, target))
            if not responses:
                workloads.append((f"{provider} {label} gzip", plain_path, req, gzip.compress(resp, 6),
                                  load_gzip, target))
        for n in streams:
            req = make_req(rng, 2048, stream=True)
            resp = make_stream(rng, 20 if smoke else n)
            workloads.append((f"{provider} streamed, {n} events", stream_path, req, resp, load_stream, 3.0))
            if provider == "gemini":
                # The same answer as one JSON array, which the peer loads in one
                # call as it does a plain body, hence the plain target.
                array = gen.gemini_stream_array(rng, 20 if smoke else n)
                workloads.append((f"{provider} array stream, {n} events", ARRAY_STREAM_PATH, req, array,
                                  load_plain, 1.0))

        if provider in SHAPED:
            # Conversations of other shapes than mid-sized English turns; long ones, so
            # the long-conversation target holds on each.
            make_req, make_resp = SHAPED[provider]
            for shape in gen.LLM_SHAPES:
                srng = random.Random(f"5 {provider} {shape}")
                req, resp = make_req(srng, shape), make_resp(srng, shape)
                if smoke:
                    req = req if len(req) < 200_000 else make_req(srng, "tool-heavy")
                workloads.append((f"{provider} {shape}", plain_path, req, resp, load_plain, 1.5))

        for name, path, req, resp, peer_fn, target in workloads:
            def check(req=req, resp=resp, peer_fn=peer_fn, host=host, path=path):
                sem = parse(host, path, req, resp)
                assert sem is not None, "not recognised"
                preq, presp = peer_fn(req, resp)
                assert sem.request_model == request_model(path, preq), (sem.request_model, path)
                first = presp[0] if isinstance(presp, list) else presp
                model = (first.get("model") or first.get("message", {}).get("model")
                         or first.get("response", {}).get("model") or first.get("modelVersion"))
                assert sem.response_model == model, (sem.response_model, model)

            size = f"{len(req) / 1024:.0f} + {len(resp) / 1024:.0f} KB"
            out.append(harness.Case(
                SCENARIO, name, size, "json.loads",
                harness.simple(lambda req=req, resp=resp, host=host, path=path: parse(host, path, req, resp)),
                harness.simple(lambda req=req, resp=resp, peer_fn=peer_fn: peer_fn(req, resp)),
                target, check, "peer inflates first" if "gzip" in name else "",
                mem_basis=len(req) + len(resp), mem_basis_name="in+out", mem_target=3.0))
    return out


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
