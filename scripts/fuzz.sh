#!/usr/bin/env bash
# Fuzzing the core (fuzz/).
#   scripts/fuzz.sh replay            build the targets as replay drivers under
#                                     ASan+UBSan (build/asan, scripts/sanitize.sh) and
#                                     replay every committed corpus and regression input
#   scripts/fuzz.sh build             build the libFuzzer targets (clang, build/fuzz)
#   scripts/fuzz.sh run NAME [SECS]   one campaign (default 600 s) under nice; new
#                                     inputs are merged, minimised, into fuzz/corpus/NAME
#                                     and crashes land in build/fuzz/artifacts/NAME
# Run campaigns one at a time: each one takes a whole core.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

# clang 16 is the oldest Debian clang that builds the C++23 core against
# Debian 12's libstdc++.
pick_clang() { command -v clang++-16 || true; }

configure() {  # dir compiler extra-args...
  local dir=$1 cxx=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBET_SANITIZE=ON \
      -DNIMBET_FUZZ=ON -DPython_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
  fi
  nice cmake --build "$dir" -j2 --target nimbet_fuzz
}

case "${1:-replay}" in
  replay) exec scripts/sanitize.sh --replay ;;
  build)
    cxx=$(pick_clang)
    [ -n "$cxx" ] || { echo "fuzz.sh: libFuzzer needs clang (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 1; }
    configure build/fuzz "$cxx" -DNIMBET_FUZZ_LIBFUZZER=ON
    ;;
  run)
    name=${2:?usage: scripts/fuzz.sh run NAME [SECONDS]}
    secs=${3:-600}
    bin=build/fuzz/fuzz/fuzz_$name
    [ -x "$bin" ] || "$0" build
    work=build/fuzz/work/$name
    artifacts=build/fuzz/artifacts/$name
    mkdir -p "$work" "$artifacts" "fuzz/corpus/$name"
    cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
    [ -d "fuzz/regressions/$name" ] && cp -n fuzz/regressions/"$name"/* "$work"/ 2>/dev/null || true
    # Leaks are checked by the replay under ASan; here they would stop the
    # campaign at the first one, so they are reported once at exit instead.
    nice -n 19 "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
      -timeout=10 -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      2>&1 | tee "build/fuzz/$name.log" | grep -E '^#[0-9]+ +(DONE|pulse)|ERROR|stat::' || true
    # Keep the smallest set of inputs that covers what the campaign reached.
    nice -n 19 "$bin" -merge=1 "fuzz/corpus/$name" "$work" >/dev/null 2>&1
    ls "$artifacts"
    ;;
  *) echo "usage: scripts/fuzz.sh replay|build|run NAME [SECONDS]" >&2; exit 2 ;;
esac
