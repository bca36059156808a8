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
source scripts/env.sh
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

# clang 16 and nothing else: its ASan and UBSan runtimes are the ones checked
# here, and a build that quietly fell back to another compiler would pass
# without them. scripts/setup.sh --tests installs it.
fail() { echo "sanitize.sh: $*" >&2; exit 1; }
cxx=$(command -v clang++-16) ||
  fail "clang++-16 is missing (apt-get install clang-16 libclang-rt-16-dev, or scripts/setup.sh --tests)"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' >"$probe/probe.cc"
"$cxx" -fsanitize=address,undefined "$probe/probe.cc" -o "$probe/probe" >"$probe/log" 2>&1 &&
  "$probe/probe" >>"$probe/log" 2>&1 ||
  fail "$cxx cannot build and run a sanitized program: $(head -c 2000 "$probe/log")"
runtime="$($cxx -print-runtime-dir)/libclang_rt.asan-x86_64.so"
[ -f "$runtime" ] || fail "the ASan runtime $runtime that pytest preloads is missing (libclang-rt-16-dev)"

# A build directory left by another compiler is set up afresh.
if [ -f $dir/CMakeCache.txt ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=$cxx\$" $dir/CMakeCache.txt; then
  rm -rf $dir
fi
if [ ! -f $dir/build.ninja ]; then
  CXX=$cxx cmake -S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBET_SANITIZE=ON \
    -DNIMBET_TESTS=ON -DNIMBET_FUZZ=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
if [ $replay_only = 1 ]; then nice cmake --build $dir -j2 --target nimbet_fuzz
else nice cmake --build $dir -j2; fi

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if [ $replay_only = 1 ]; then
  ASAN_OPTIONS=abort_on_error=1 ctest --test-dir $dir --output-on-failure -j2 -R '^fuzz_replay_'
  exit 0
fi
ASAN_OPTIONS=abort_on_error=1 ctest --test-dir $dir --output-on-failure -j2

[ $# -gt 0 ] || set -- tests
LD_PRELOAD="$runtime" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  PYTHONPATH=$dir/python python3 -m pytest -q -p no:cacheprovider "$@"
