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
