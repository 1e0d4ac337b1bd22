#!/bin/sh
# Sets up the machine, builds everything twice (normal, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test suite
# on each build, then runs the tests of the concurrency layers under
# ThreadSanitizer, then the fuzz lane (scripts/fuzz.sh), then the Windows
# build under Wine (scripts/test-windows.sh).
# Exits non-zero on any failure.
#
# Test runs leave most cores idle (their programs wait on each other), so
# the next lane's build runs beside each run at a low priority: the tests
# keep the processor they ask for and the builds take what is left. A
# background step's output is kept in build-logs/ and printed when it ends.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
./scripts/setup.sh --tests

JOBS="$(nproc)"
LOGS="$ROOT/build-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
status=0

# start NAME COMMAND...: runs the command in the background at a low
# priority (NICE, 10 by default), its output in build-logs/NAME.log.
start() {
  name="$1"
  shift
  nice -n "${NICE:-10}" "$@" >"$LOGS/$name.log" 2>&1 &
  eval "pid_$name=\$!"
}
# finish NAME: waits for it and prints its output; fails as it failed.
finish() {
  pid=""
  eval "pid=\$pid_$1"
  rc=0
  wait "$pid" || rc=$?
  echo "=== $1 (exit $rc, ended by $(date +%T))"
  cat "$LOGS/$1.log"
  return "$rc"
}

have_clang() { command -v clang++ >/dev/null 2>&1; }

# The Windows lane's libraries (cached after the first run) and its two
# cross builds run from the start at the lowest priority, on what every
# other step leaves idle; its tests run last, under Wine.
NICE=19 start windows_build ./scripts/test-windows.sh --build

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"

start asan_build sh -c "cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIRAL_SANITIZE=ON -DQUIRAL_BENCH=OFF &&
  cmake --build build-asan -j $JOBS"
(cd build && ctest -j "$JOBS" --output-on-failure --timeout 300) || status=1

# The README's main command builds quiral alone, its folders only, without
# tests: keep that true.
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_TESTS=OFF -DQUIRAL_BENCH=OFF \
  -DQUIRAL_MIRROR_ONLY=ON >/dev/null
cmake --build build-app -j "$JOBS" --target quiral || status=1

# ThreadSanitizer: the test programs marked THREADED in their CMakeLists
# (quiral_gtest's option) are built through the target threaded_tests and
# run by their CTest label "threads", so a new threaded test is never left out.
# The Python tests labelled "threads" (the sync-run tests, the helper's
# client-request test, the backup tool test) drive instrumented programs
# (helper, tools): a race they report ends those with a non-zero code,
# which the tests see.
asan_ok=1
finish asan_build || { status=1; asan_ok=0; }
start tsan_build sh -c "cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_TSAN=ON -DQUIRAL_BENCH=OFF &&
  cmake --build build-tsan -j $JOBS --target threaded_tests"
if [ "$asan_ok" = 1 ]; then
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest -j "$JOBS" --output-on-failure --timeout 600) || status=1
fi

# Without address-space randomisation: some kernels randomise more than
# ThreadSanitizer's memory layout allows.
NO_ASLR=""
if setarch "$(uname -m)" -R true 2>/dev/null; then NO_ASLR="setarch $(uname -m) -R"; fi
tsan_ok=1
finish tsan_build || { status=1; tsan_ok=0; }
# The fuzz lane, when clang is there (setup.sh installs it): every fuzz target
# for a minute from its corpus, each library it links instrumented; a fault
# fails the run.
if have_clang; then start fuzz_build ./scripts/fuzz.sh --build; fi
if [ "$tsan_ok" = 1 ]; then
  # shellcheck disable=SC2086
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
     $NO_ASLR ctest -j "$JOBS" -L '^threads$' --no-tests=error --output-on-failure --timeout 600) || status=1
fi

# The fuzzers run for a fixed time on half the cores; the Windows build
# (quiral.exe, the simulators and the tests that make sense there,
# cross-built with MinGW-w64) takes what is left if it has not ended yet;
# its tests then run under Wine on a quiet machine.
if have_clang; then
  if finish fuzz_build; then
    ./scripts/fuzz.sh --run || status=1
  else
    status=1
  fi
else
  echo "test.sh: no clang, the fuzz lane is skipped" >&2
fi
if finish windows_build; then
  ./scripts/test-windows.sh --run || status=1
else
  status=1
fi

exit $status
