import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


def corpora_dir() -> pathlib.Path | None:
    """The shared public test corpora, or None when this machine lacks them."""
    for candidate in (REPO.parent / "shared" / "corpora", pathlib.Path("/work/shared/corpora")):
        if candidate.is_dir():
            return candidate
    return None


@pytest.fixture
def corpora() -> pathlib.Path:
    path = corpora_dir()
    if path is None:
        pytest.skip("shared test corpora folder (../shared/corpora) is absent on this machine")
    return path


@pytest.fixture(scope="session")
def native():
    import nimbet_sdk._nimbet_native as m

    return m
