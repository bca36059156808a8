#!/usr/bin/env bash
# Developer loop: configure once, build incrementally into build/dev, and run
# the C++ tests and pytest against the freshly built extension (no install).
#   scripts/dev.sh            build + ctest + pytest
#   scripts/dev.sh build      build only
#   scripts/dev.sh pytest ARGS...   build, then pytest with ARGS
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
if [ ! -f build/dev/build.ninja ]; then
  cmake -S . -B build/dev -G Ninja -DNIMBET_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
nice cmake --build build/dev -j2
case "${1:-all}" in
  build) ;;
  pytest) shift; PYTHONPATH=build/dev/python python3 -m pytest -q "$@" ;;
  *) ctest --test-dir build/dev --output-on-failure -j2
     PYTHONPATH=build/dev/python python3 -m pytest -q tests ;;
esac
