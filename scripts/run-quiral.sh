#!/bin/sh
# Sets up the machine with what quiral needs, builds quiral alone (its own
# folders, no tests) and starts it. The panel opens in a browser window
# unless QUIRAL_SEM_JANELA is set to a non-empty value.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
./scripts/setup.sh
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_TESTS=OFF -DQUIRAL_BENCH=OFF \
  -DQUIRAL_MIRROR_ONLY=ON
cmake --build build-app -j "$(nproc)" --target quiral
exec ./build-app/cmd/quiral/quiral
