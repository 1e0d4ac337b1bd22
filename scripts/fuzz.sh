#!/bin/sh
# The fuzz lane: builds every fuzz target with clang in build-fuzz (each
# library they link instrumented for the fuzzer and built with
# AddressSanitizer + UndefinedBehaviorSanitizer, cmake/QuiralFuzz.cmake) and
# runs each for FUZZ_SECONDS (default 60) from its corpora, FUZZ_JOBS
# (default half the cores) at a time. New inputs go to build-fuzz/fuzz-work,
# the inputs of faults to build-fuzz/fuzz-faults; the corpora in the tree are
# not changed. Exits non-zero when a target finds a fault (a crash, undefined
# behaviour, a leak, an input that takes over 60 s or 2 GB; the time limit
# leaves room for a long but legitimate expansion, such as a daily rule over
# three centuries, on a busy machine).
#   scripts/fuzz.sh              all targets
#   scripts/fuzz.sh NAME...      only these
#   scripts/fuzz.sh --build      build them, run none
#   scripts/fuzz.sh --run [NAME...]
#                                run what an earlier --build made
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="$ROOT/build-fuzz"
SECONDS_EACH="${FUZZ_SECONDS:-60}"

if [ "${1:-}" = "--one" ]; then
  name="$2"
  line="$(grep "^$name	" "$BUILD/fuzz-targets.txt")"
  program="$(printf '%s\n' "$line" | cut -f2)"
  # shellcheck disable=SC2046
  set -- $(printf '%s\n' "$line" | cut -f3- | tr '\t' ' ')
  mkdir -p "$BUILD/fuzz-work/$name" "$BUILD/fuzz-faults"
  log="$BUILD/fuzz-work/$name.log"
  if "$program" -max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$BUILD/fuzz-faults/$name-" "$BUILD/fuzz-work/$name" "$@" >"$log" 2>&1; then
    printf '%-28s %s\n' "$name" "$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed 's/  */ /g')"
    exit 0
  fi
  printf '%s: FAULT (input under %s)\n' "$name" "$BUILD/fuzz-faults/" >&2
  grep -v -E '^#[0-9]+' "$log" | tail -n 60 >&2
  exit 1
fi

MODE=all
case "${1:-}" in
  --build) MODE=build; shift ;;
  --run) MODE=run; shift ;;
esac

JOBS="$(nproc)"
PARALLEL="${FUZZ_JOBS:-$((JOBS / 2))}"
[ "$PARALLEL" -ge 1 ] || PARALLEL=1
if [ "$MODE" != run ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUIRAL_FUZZ=ON -DQUIRAL_TESTS=OFF -DQUIRAL_BENCH=OFF >/dev/null
  cmake --build "$BUILD" -j "$JOBS" --target fuzz
fi
[ "$MODE" != build ] || exit 0
if [ "$#" -gt 0 ]; then
  targets="$*"
else
  targets="$(cut -f1 "$BUILD/fuzz-targets.txt")"
fi
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$PARALLEL" -I{} sh "$ROOT/scripts/fuzz.sh" --one {}
