#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# Builds the extension, the C++ tests and the fuzz targets (as replay drivers)
# with both sanitizers in build/asan, runs ctest (C++ tests plus a replay of
# every committed fuzz corpus and regression input), then pytest in an
# interpreter with the ASan runtime preloaded and Python's allocator switched
# to malloc so ASan sees every object.
#   scripts/sanitize.sh [PYTEST ARGS...]   everything (pytest defaults to tests/)
#   scripts/sanitize.sh --replay           only the fuzz corpus replay
#   scripts/sanitize.sh --thread [FILTER]  the C++ thread stress tests under
#                                          ThreadSanitizer (build/tsan)
# Leak detection is on for the C++ binaries and off under pytest, where the
# interpreter itself keeps memory until exit.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/asan

replay_only=0
[ "${1:-}" = "--replay" ] && { replay_only=1; shift; }
if [ "${1:-}" = "--thread" ]; then
  tsan=build/tsan
  if [ ! -f $tsan/build.ninja ]; then
    CXX=g++ cmake -S . -B $tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBET_SANITIZE_THREAD=ON \
      -DNIMBET_TESTS=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
  fi
  nice cmake --build $tsan -j2 --target native_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    $tsan/tests/native/native_tests --gtest_filter="${2:-*Stress*}"
  exit 0
fi

# clang 16 when installed (scripts/setup.sh --tests installs it); g++ otherwise.
compiler() {
  for c in clang++-16 g++; do
    command -v "$c" >/dev/null && { echo "$c"; return; }
  done
}

configure() {
  [ -f $dir/build.ninja ] && return 0
  CXX=$1 cmake -S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBET_SANITIZE=ON \
    -DNIMBET_TESTS=ON -DNIMBET_FUZZ=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
}

build() {
  if [ $replay_only = 1 ]; then nice cmake --build $dir -j2 --target nimbet_fuzz
  else nice cmake --build $dir -j2; fi
}

cxx=$(compiler)
configure "$cxx"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $dir/CMakeCache.txt)
if ! build; then
  case "$cxx" in
    *clang*)  # a construct clang cannot compile must not cost the whole run
      echo "sanitize.sh: the clang build failed; building with g++ instead" >&2
      rm -rf $dir
      cxx=g++
      configure g++
      build ;;
    *) exit 1 ;;
  esac
fi

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if [ $replay_only = 1 ]; then
  ASAN_OPTIONS=abort_on_error=1 ctest --test-dir $dir --output-on-failure -j2 -R '^fuzz_replay_'
  exit 0
fi
ASAN_OPTIONS=abort_on_error=1 ctest --test-dir $dir --output-on-failure -j2

case "$cxx" in
  *clang*) runtime="$($cxx -print-runtime-dir)/libclang_rt.asan-x86_64.so" ;;
  *) runtime="$($cxx -print-file-name=libasan.so)" ;;
esac
[ $# -gt 0 ] || set -- tests
LD_PRELOAD="$runtime" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  PYTHONPATH=$dir/python python3 -m pytest -q -p no:cacheprovider "$@"
