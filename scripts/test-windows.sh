#!/bin/sh
# Cross-builds (after scripts/setup-windows.sh has made or found the sync
# stack's libraries in its cache: its output says "cached" or "built" for
# each) quiral.exe, the simulators beside it, the program loader
# ZVLoader.exe with its support DLLs and test body, and the tests that make
# sense on Windows (cmake/mingw-w64.cmake) into build-win and runs them under
# 64-bit Wine, in a Wine prefix of its own made afresh each run; as root each
# test program gets a private network (cmake/wine-isolado.sh). Exits non-zero
# on any failure.
#   scripts/test-windows.sh           set up, build and run
#   scripts/test-windows.sh --build   set up and build only
#   scripts/test-windows.sh --run     run what an earlier --build made
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
MODE="${1:-all}"
JOBS="${QUIRAL_JOBS:-$(nproc)}"
if [ "$MODE" != --run ]; then
  ./scripts/setup.sh --tests
  ./scripts/setup-windows.sh build-win
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_BENCH=OFF
  cmake --build build-win -j "$JOBS"
fi
[ "$MODE" != --build ] || exit 0

WINEPREFIX="$ROOT/build-win/wineprefix"
rm -rf "$WINEPREFIX"
export WINEPREFIX WINEDEBUG=-all
# One Wine server for the whole run, started apart from every test program
# (so none inherits a test's output pipes) and kept alive through lulls, and
# the prefix made once before the test programs start in parallel.
mkdir -p "$WINEPREFIX"
# That one server holds a descriptor for every open handle of every test
# program running beside the others: the usual soft limit of 1024 runs out
# (seen as "Too many open files" in any of them). Wine's own processes raise
# theirs, the server does not, so it starts with the hard limit, raised
# first where we may.
want=65536
hard=$(ulimit -H -n)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ] && ulimit -H -n "$want" 2>/dev/null; then hard=$want; fi
ulimit -S -n "$hard" 2>/dev/null || true
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
status=0
# painel_test's local server hands its socket over through Asio, which cannot
# do that on Windows: it runs on Linux only for now.
(cd build-win && ctest -j "$JOBS" -E '^painel_test$' --no-tests=error --output-on-failure --timeout 600) || status=1
# Nothing of Wine's stays behind.
/usr/lib/wine/wineserver -k 2>/dev/null || true
exit $status
