#!/bin/sh
# Installs the Debian packages that building and running quiral need. With
# --tests, also everything the rest of the tree and its tests need (the sync
# stack's libraries, the test and benchmark libraries, the oracles, the
# browser tools, clang for the fuzz lane): what ./scripts/test.sh runs.
# Safe to run again.
set -eu

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# quiral: the build tools, its header-only libraries, the hash library, and
# a browser for the panel window.
PACKAGES="
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libboost-dev nlohmann-json3-dev libssl-dev
  chromium
"
TESTS=""
if [ "${1:-}" = "--tests" ]; then
  TESTS=1
  PACKAGES="$PACKAGES
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 bsdextrautils libicu-dev openssl libcurl4-openssl-dev libpugixml-dev rsync
  libturbojpeg0-dev
  tzdata iproute2 util-linux procps psmisc zip unzip curl gdb
  python3 python3-dateutil python3-vobject libical-dev
  clang libclang-rt-14-dev
"
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$TESTS" ] && ! command -v npm >/dev/null 2>&1; then
  missing="$missing nodejs npm"
fi

if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y --no-install-recommends $missing
fi

# playwright-core drives Debian's chromium in the panel page tests; it never downloads a browser.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "$TESTS" ] && [ -f "$ROOT/tests/browser/package.json" ] && [ ! -d "$ROOT/tests/browser/node_modules/playwright-core" ]; then
  (cd "$ROOT/tests/browser" && npm install --no-audit --no-fund)
fi
