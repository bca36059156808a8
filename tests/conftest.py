import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


def corpora_path() -> pathlib.Path:
    """Where the shared public test corpora are looked for: the folder named by
    NIMBET_CORPORA when it is set, else ../shared/corpora beside the project."""
    configured = os.environ.get("NIMBET_CORPORA")
    return pathlib.Path(configured) if configured else REPO.parent / "shared" / "corpora"


def corpora_dir() -> pathlib.Path | None:
    """The shared public test corpora, or None when this machine lacks them."""
    path = corpora_path()
    return path if path.is_dir() else None


@pytest.fixture
def corpora() -> pathlib.Path:
    path = corpora_dir()
    if path is None:
        pytest.skip(f"shared test corpora absent at {corpora_path()} "
                    "(set NIMBET_CORPORA or place them at ../shared/corpora)")
    return path


@pytest.fixture(scope="session")
def native():
    import nimbet_sdk._nimbet_native as m

    return m


@pytest.fixture(scope="module")
def codec(native):
    return native.codec


@pytest.fixture(scope="module")
def pb():
    """The nimbet.v1 messages of the reference protobuf runtime (proto/
    compiled by protoc)."""
    from _proto_support import nimbet_pb2

    return nimbet_pb2()[1]


# --- LLM exchanges with the official clients (tests/llm_peer.py) ---------------


@pytest.fixture(scope="module")
def server():
    """A local server the official clients talk to, recording what they send."""
    from llm_peer import RecordingServer

    s = RecordingServer()
    yield s
    s.close()


@pytest.fixture(scope="module")
def oa(server):
    """The official OpenAI client, pointed at the recording server."""
    import openai

    return openai.OpenAI(base_url=server.base_url + "/v1", api_key="test", max_retries=0)


@pytest.fixture(scope="module")
def parse(native):
    """parse_llm_semantics with the limits argument optional."""
    def call(host, path, req, resp, limits=None):
        return native.protocol.parse_llm_semantics(host, path, req, resp, limits)

    return call
