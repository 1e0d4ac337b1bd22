#!/bin/sh
# Sets up the machine, builds everything twice (normal, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test suite
# on each build, then runs the tests of the concurrency layers under
# ThreadSanitizer, then the fuzz lane (scripts/fuzz.sh), then the Windows
# build under Wine (scripts/test-windows.sh).
# Exits non-zero on any failure.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
./scripts/setup.sh --tests

JOBS="$(nproc)"
status=0

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
(cd build && ctest -j "$JOBS" --output-on-failure --timeout 300) || status=1

# The README's main command builds quiral alone, its folders only, without
# tests: keep that true.
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_TESTS=OFF -DQUIRAL_BENCH=OFF \
  -DQUIRAL_MIRROR_ONLY=ON >/dev/null
cmake --build build-app -j "$JOBS" --target quiral || status=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIRAL_SANITIZE=ON -DQUIRAL_BENCH=OFF
cmake --build build-asan -j "$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest -j "$JOBS" --output-on-failure --timeout 600) || status=1

# ThreadSanitizer: the test programs marked THREADED in their CMakeLists
# (quiral_gtest's option) are built through the target threaded_tests and
# run by their CTest label "threads", so a new threaded test is never left out.
# The Python tests labelled "threads" (the sync-run tests, the helper's
# client-request test, the backup tool test) drive instrumented programs
# (helper, tools): a race they report ends those with a non-zero code,
# which the tests see.
# Without address-space randomisation: some kernels randomise more than
# ThreadSanitizer's memory layout allows.
NO_ASLR=""
if setarch "$(uname -m)" -R true 2>/dev/null; then NO_ASLR="setarch $(uname -m) -R"; fi
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_TSAN=ON -DQUIRAL_BENCH=OFF
cmake --build build-tsan -j "$JOBS" --target threaded_tests
# shellcheck disable=SC2086
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   $NO_ASLR ctest -j "$JOBS" -L '^threads$' --no-tests=error --output-on-failure --timeout 600) || status=1

# The fuzz lane, when clang is there (setup.sh installs it): every fuzz target
# for a minute from its corpus, each library it links instrumented; a fault
# fails the run.
if command -v clang++ >/dev/null 2>&1; then
  ./scripts/fuzz.sh || status=1
else
  echo "test.sh: no clang, the fuzz lane is skipped" >&2
fi

# The Windows build (quiral.exe, the simulators and the tests that make sense
# there), cross-built with MinGW-w64 and run under Wine.
./scripts/test-windows.sh || status=1

exit $status
