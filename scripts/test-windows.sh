#!/bin/sh
# Cross-builds the parts that build for Windows (cmake/mingw-w64.cmake) into
# build-win and runs their checks under 64-bit Wine, in a Wine prefix of its
# own that is made afresh each run. Exits non-zero on any failure.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
./scripts/setup.sh
./scripts/setup-windows.sh

JOBS="$(nproc)"
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_BENCH=OFF
cmake --build build-win -j "$JOBS"

WINEPREFIX="$ROOT/build-win/wineprefix"
rm -rf "$WINEPREFIX"
export WINEPREFIX WINEDEBUG=-all
status=0
(cd build-win && ctest --output-on-failure --timeout 300) || status=1
# Nothing of Wine's stays behind.
/usr/lib/wine/wineserver -k 2>/dev/null || true
exit $status
