#!/bin/sh
# Cross-builds (after scripts/setup-windows.sh has made or found the sync
# stack's libraries in its cache: its output says "cached" or "built" for
# each) quiral.exe, the simulators beside it, the program loader
# ZVLoader.exe with its support DLLs and test body, and the tests that make
# sense on Windows (cmake/mingw-w64.cmake) into build-win, and the 32-bit
# build of the loader, the tools and the layers under them with their tests
# (cmake/mingw-w64-i686.cmake) into build-win32, and runs both under Wine,
# side by side, each in a Wine prefix of its own made afresh each run (64-bit
# Wine hands the 32-bit programs to 32-bit Wine in the same prefix); as root
# each test program gets a private network (cmake/wine-isolado.sh). Exits
# non-zero on any failure.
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
  cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_BENCH=OFF
  cmake --build build-win32 -j "$JOBS"
fi
[ "$MODE" != --build ] || exit 0

# One Wine server per prefix holds a descriptor for every open handle of
# every test program running beside the others: the usual soft limit of 1024
# runs out (seen as "Too many open files" in any of them). Wine's own
# processes raise theirs, the server does not, so the servers start with the
# hard limit, raised first where we may.
want=65536
hard=$(ulimit -H -n)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ] && ulimit -H -n "$want" 2>/dev/null; then hard=$want; fi
ulimit -S -n "$hard" 2>/dev/null || true

# suite <build folder> [ctest options]: runs the build's tests in a prefix
# of its own, build folder/wineprefix.
suite() {
  dir="$1"
  shift
  WINEPREFIX="$ROOT/$dir/wineprefix"
  rm -rf "$WINEPREFIX"
  export WINEPREFIX WINEDEBUG=-all
  # One Wine server for the whole run, started apart from every test program
  # (so none inherits a test's output pipes) and kept alive through lulls, and
  # the prefix made once before the test programs start in parallel.
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  /usr/lib/wine/wine64 cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
  if [ "$dir" = build-win32 ]; then
    # The 32-bit programs' unwinder and the thread library under it, where
    # every 32-bit program finds them (the tests run programs with an
    # environment of their own).
    for dll in libgcc_s_dw2-1.dll libwinpthread-1.dll; do
      cp "$(i686-w64-mingw32-g++-posix -print-file-name=$dll)" "$WINEPREFIX/drive_c/windows/syswow64/"
    done
  fi
  rc=0
  (cd "$dir" && ctest -j "$JOBS" "$@" --no-tests=error --output-on-failure --timeout 600) || rc=1
  # Nothing of Wine's stays behind.
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  return $rc
}

status=0
(suite build-win32 >"$ROOT/build-win32/ctest.log" 2>&1) &
suite32=$!
# painel_test's local server hands its socket over through Asio, which cannot
# do that on Windows: it runs on Linux only for now.
(suite build-win -E '^painel_test$') || status=1
wait "$suite32" || status=1
echo "=== the 32-bit build's tests (build-win32)"
cat "$ROOT/build-win32/ctest.log"
exit $status
