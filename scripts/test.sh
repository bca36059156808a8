#!/usr/bin/env bash
# Every test: set up with test dependencies, then the C++ unit tests (ctest)
# and the Python tests (pytest) against the installed module, then the same
# wheel on every CPython 3.10-3.13 the machine has (scripts/interpreters.sh),
# then all of it again under ASan+UBSan with a replay of every fuzz corpus
# (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
source scripts/env.sh
ctest --test-dir build/wheel --output-on-failure -j2
python3 -m pytest -q tests
scripts/interpreters.sh
scripts/sanitize.sh
