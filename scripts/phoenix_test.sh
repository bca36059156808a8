#!/usr/bin/env bash
# The OTLP round trip against a real receiver: Arize Phoenix from PyPI, in its
# own virtual environment (build/phoenix-venv) so its large dependency tree
# stays out of the test environment. Expects the module installed
# (scripts/test.sh or scripts/setup.sh ran first).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
venv=build/phoenix-venv
if [ ! -x "$venv/bin/phoenix" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q --disable-pip-version-check "arize-phoenix==20.26.1"
fi
NIMBET_PHOENIX_PYTHON="$PWD/$venv/bin/python" python3 -m pytest -q tests/test_phoenix.py
