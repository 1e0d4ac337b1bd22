#!/bin/sh
# Installs what the Windows cross build needs on top of setup.sh (MinGW-w64
# with the POSIX thread model for x86_64 and i686, 64- and 32-bit Wine to run
# its programs), then cross-builds, for each of the two, the libraries the
# sync stack links and Debian ships for Linux only: SQLite, ICU (common, i18n and the full data library), pugixml,
# OpenSSL (its two libraries) and libcurl (HTTP and HTTPS over that OpenSSL),
# each from Debian's own source package of the version installed on this
# machine, as static libraries with nothing else (no tools, tests, samples or
# documents). Each goes into a prefix under the user's cache folder named by
# the package's Debian version, the recipe and the cross toolchain's
# versions, and is reused while that name holds: a second run builds nothing.
# Safe to run again.
#
#   scripts/setup-windows.sh [build folder]   set up; the private apt set-up
#                                             and the source trees go into
#                                             <build folder>/deps (build-win)
#   scripts/setup-windows.sh --prefixes [i686]
#                                             print the prefixes (one a line)
#                                             the toolchain file reads, of the
#                                             x86_64 build or the i686 one
#
# QUIRAL_MINGW_DEPS moves the cache (default $XDG_CACHE_HOME or ~/.cache,
# then quiral/mingw-deps); QUIRAL_DEPS_JOBS sets the parallel jobs (nproc).
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

# name of the source package, a -dev package built from it (its version is
# the one fetched), and the recipe number: raise it when a build below changes.
# Entries joined by "+" build one after another (libcurl links the OpenSSL
# before it, whose version is then part of libcurl's prefix name).
DEPS="sqlite3:libsqlite3-dev:1 icu:libicu-dev:1 pugixml:libpugixml-dev:1 openssl:libssl-dev:1+curl:libcurl4-openssl-dev:1"
ARCHES="x86_64 i686"
CACHE="${QUIRAL_MINGW_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/quiral/mingw-deps}"

version_of() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true
}
source_version_of() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}
# toolchain_key <arch>: the x86_64 prefixes keep the names they had before
# there was an i686 build.
toolchain_key() {
  case "$1" in
    x86_64) echo "gcc$(version_of g++-mingw-w64-x86-64-posix)-crt$(version_of mingw-w64-x86-64-dev)" ;;
    i686) echo "i686-gcc$(version_of g++-mingw-w64-i686-posix)-crt$(version_of mingw-w64-i686-dev)" ;;
  esac | tr ':~' '__'
}
# prefix_of <source package> <dev package> <recipe> <arch>
prefix_of() {
  v="$(source_version_of "$2")"
  if [ -z "$v" ]; then
    echo "setup-windows: $2 is not installed (scripts/setup.sh installs it)" >&2
    return 1
  fi
  extra=""
  if [ "$1" = curl ]; then extra="-ssl$(source_version_of libssl-dev | tr ':~' '__')"; fi
  echo "$CACHE/$1-$(echo "$v" | tr ':~' '__')-r$3$extra-$(toolchain_key "$4")"
}
# the entries one a line, a chain's members apart
entries() {
  for d in $DEPS; do echo "$d" | tr '+' '\n'; done
}

if [ "${1:-}" = "--prefixes" ]; then
  for d in $(entries); do
    IFS=: read -r src dev recipe <<EOF
$d
EOF
    prefix_of "$src" "$dev" "$recipe" "${2:-x86_64}"
  done
  exit 0
fi

BUILD="$(cd "$ROOT" && mkdir -p "${1:-build-win}" && cd "${1:-build-win}" && pwd)"
WORK="$BUILD/deps"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# dpkg-dev unpacks source packages; tcl runs SQLite's amalgamation script;
# icu-devtools are ICU's host tools, of the same version as the sources.
# 32-bit Wine is Debian's i386 build (multiarch), run by wine64 for 32-bit
# programs in the same prefix.
PACKAGES="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev mingw-w64-tools wine64 wine32:i386 googletest
  dpkg-dev tcl icu-devtools libsqlite3-dev libicu-dev libpugixml-dev libssl-dev libcurl4-openssl-dev perl tzdata"

# i386_pins <scratch> <package>...: the i386 libraries installing these brings, each
# at the version its installed amd64 half has, where the mirrors still hold
# it. A library of both architectures must be of one version in both; left to
# itself apt would upgrade the amd64 half (the C library among them) under
# the builds that run beside this script.
i386_pins() { # <scratch file prefix> <package>...
  scratch="$1"
  shift
  list="$(apt-get install -s --no-install-recommends "$@" 2>/dev/null | sed -n 's/^Inst \([^ ]*\):i386 .*/\1/p')"
  [ -n "$list" ] || return 0
  # shellcheck disable=SC2086
  dpkg-query -W -f='${Package}|${Architecture}|${db:Status-Abbrev}|${Version}\n' $list 2>/dev/null |
    awk -F'|' '$2 == "amd64" && $3 ~ /^ii/ { print $1 ":i386|" $4 }' | sort > "$scratch.installed" || true
  # shellcheck disable=SC2046
  apt-cache madison $(sed 's/|.*//' "$scratch.installed") 2>/dev/null |
    awk -F'|' '{ gsub(/ /, ""); print $1 "|" $2 }' | sort -u > "$scratch.available" || true
  comm -12 "$scratch.installed" "$scratch.available" | sed 's/|/=/'
  rm -f "$scratch.installed" "$scratch.available"
}

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update
  start=$(date +%s)
  mkdir -p "$WORK"
  # shellcheck disable=SC2086
  pins="$(i386_pins "$WORK/i386-pins" $missing)"
  # shellcheck disable=SC2086
  $SUDO apt-get install -y --no-install-recommends $missing $pins ||
    $SUDO apt-get install -y --no-install-recommends $missing
  echo "setup-windows: packages installed in $(( $(date +%s) - start )) s"
fi

JOBS="${QUIRAL_DEPS_JOBS:-$(nproc)}"
# use_arch <arch>: the cross tools of one of the two builds.
use_arch() {
  ARCH="$1"
  MINGW="$1-w64-mingw32"
  TOOLKEY="$(toolchain_key "$1")"
  case "$1" in
    x86_64) CMAKE_PROCESSOR=x86_64 OPENSSL_TARGET=mingw64 OPENSSL_EXTRA="" ;;
    i686) CMAKE_PROCESSOR=x86 OPENSSL_TARGET=mingw OPENSSL_EXTRA=no-asm ;;
  esac
  export CC="$MINGW-gcc-posix" CXX="$MINGW-g++-posix" AR="$MINGW-ar" RANLIB="$MINGW-ranlib"
}

# apt of our own: the machine's mirrors as deb-src, lists and downloads in
# the build folder; the machine's apt set-up is not touched.
APTDIR="$WORK/apt"
apt_private() {
  apt-get -q -o Dir::Etc::SourceList="$APTDIR/sources.list" -o Dir::Etc::SourceParts="$APTDIR/sources.list.d" \
    -o Dir::State::Lists="$APTDIR/lists" -o Dir::Cache="$APTDIR/cache" \
    -o APT::Sandbox::User=root -o Debug::NoLocking=true "$@"
}
apt_private_cache() {
  apt-cache -o Dir::Etc::SourceList="$APTDIR/sources.list" -o Dir::Etc::SourceParts="$APTDIR/sources.list.d" \
    -o Dir::State::Lists="$APTDIR/lists" -o Dir::Cache="$APTDIR/cache" "$@"
}
apt_ready=""
apt_prepare() {
  [ -n "$apt_ready" ] && return 0
  mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$APTDIR/sources.list.d"
  : > "$APTDIR/sources.list"
  rm -f "$APTDIR/sources.list.d/"*
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      { deb = 0; out = ""
        for (i = 1; i <= NF; i++) {
          l = $i
          if (l ~ /^#/) continue
          if (l ~ /^Types:/) { if (l ~ /[ \t]deb([ \t]|$)/) deb = 1; out = out "Types: deb-src\n"; continue }
          if (l ~ /^(URIs|Suites|Components|Signed-By|Enabled):/) out = out l "\n"
        }
        if (deb) printf "%s\n", out }' "$f" > "$APTDIR/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$APTDIR/sources.list"
  done
  echo "setup-windows: reading the source lists of the machine's mirrors"
  if ! apt_private update >"$APTDIR/update.log" 2>&1; then
    cat "$APTDIR/update.log" >&2
    echo "setup-windows: apt-get update of the source lists failed" >&2
    exit 1
  fi
  apt_ready=1
}

# fetch <source package> <version>: unpacked into $WORK/src; prints its
# folder and the version fetched. The mirrors keep only the newest builds of
# a package: when the machine's version is gone from them, the newest one
# they still deliver is taken (the prefix keeps the machine's version in its
# name, its .complete says which sources it holds).
fetch() {
  mkdir -p "$WORK/src"
  mark="$WORK/src/.$1-$2"
  if [ -f "$mark" ] && [ -d "$(cut -d' ' -f1 "$mark")" ]; then
    cat "$mark"
    return 0
  fi
  others="$(apt_private_cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | grep -vxF "$2" | sort -rV)"
  for v in "$2" $others; do
    dir="$WORK/src/$1-$(echo "$v" | sed 's/^[0-9]*://; s/-[^-]*$//')"
    rm -rf "$dir"
    if (cd "$WORK/src" && apt_private source "$1=$v") >"$WORK/src/$1.log" 2>&1; then
      [ "$v" = "$2" ] || echo "setup-windows: $1 $2 is gone from the mirrors; building $v" >&2
      echo "$dir $v" > "$mark"
      cat "$mark"
      return 0
    fi
    cat "$WORK/src/$1.log" >&2
    echo "setup-windows: apt-get source $1=$v failed" >&2
  done
  echo "setup-windows: no sources of $1 could be fetched" >&2
  return 1
}

build_sqlite3() { # <source folder> <build folder> <prefix>
  # The configure run only makes the amalgamation (sqlite3.c), which is then
  # compiled once with the cross compiler: no shell, no tests.
  (cd "$2" && CC=cc AR=ar RANLIB=ranlib "$1/configure" --disable-tcl --disable-readline >configure.log 2>&1 &&
     make sqlite3.c >make.log 2>&1) || return 1
  "$CC" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_FOREIGN_KEYS=0 \
    -c "$2/sqlite3.c" -o "$2/sqlite3.o" || return 1
  mkdir -p "$3/lib" "$3/include"
  "$AR" rcs "$3/lib/libsqlite3.a" "$2/sqlite3.o" || return 1
  cp "$2/sqlite3.h" "$1/src/sqlite3ext.h" "$3/include/" || return 1
}

build_icu() {
  # ICU's cross build runs its tools on this machine: the host's own
  # (icu-devtools), of the same Debian version as these sources.
  hv="$(version_of icu-devtools)"
  if [ "$hv" != "$ICU_VERSION" ]; then
    echo "setup-windows: icu-devtools $hv differs from the icu sources $ICU_VERSION" >&2
    return 1
  fi
  host="$2/host"
  mkdir -p "$host/config" "$host/bin" "$2/target"
  for t in $(dpkg -L icu-devtools | grep -E '/s?bin/[^/]+$'); do ln -sf "$t" "$host/bin/"; done
  upstream="$(echo "$ICU_VERSION" | sed 's/^[0-9]*://; s/-[^-]*$//')"
  printf 'CROSS_ICU_VERSION=%s\nTOOLEXEEXT=\nTOOLBINDIR=$(cross_buildroot)/bin\nTOOLLIBDIR=$(cross_buildroot)/lib\nINVOKE=\nPKGDATA_INVOKE=\n' \
    "$upstream" > "$host/config/icucross.mk"
  : > "$host/config/icucross.inc"
  (cd "$2/target" &&
     CFLAGS="-O2" CXXFLAGS="-O2 -std=c++17" "$1/source/configure" --host=$MINGW --build="$(gcc -dumpmachine)" \
       --with-cross-build="$host" --prefix="$3" --enable-static --disable-shared --disable-tools \
       --disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex \
       --disable-dyload --with-data-packaging=static >configure.log 2>&1 &&
     make -j"$JOBS" >make.log 2>&1 &&
     make -C common install >install.log 2>&1 && make -C i18n install >>install.log 2>&1) || return 1
  # The names FindICU looks for; the data library is the full one that the
  # data step packaged (the one under "stubdata" is empty), named with the
  # "lib" prefix in the i686 build only.
  mv "$3/lib/libsicuuc.a" "$3/lib/libicuuc.a" || return 1
  mv "$3/lib/libsicuin.a" "$3/lib/libicuin.a" || return 1
  data="$2/target/lib/sicudt.a"
  [ -f "$data" ] || data="$2/target/lib/libsicudt.a"
  cp "$data" "$3/lib/libicudt.a" || return 1
  rm -rf "$3/lib/pkgconfig" "$3/lib/icu" "$3/share" "$3/bin" "$3/sbin"
}

build_pugixml() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=$CMAKE_PROCESSOR \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$3" -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF >"$2.configure.log" 2>&1 || return 1
  cmake --build "$2" -j "$JOBS" >"$2.build.log" 2>&1 || return 1
  cmake --install "$2" >"$2.install.log" 2>&1 || return 1
  rm -rf "$3/lib/pkgconfig"
}

build_openssl() {
  # The two libraries and their headers only: no programs, tests, documents
  # or loadable modules. Some of OpenSSL's x86 assembly asks for GOT
  # relocations, which 32-bit Windows objects cannot hold: the i686 build
  # takes the C code throughout.
  (cd "$2" && RC="$MINGW-windres" "$1/Configure" "$OPENSSL_TARGET" $OPENSSL_EXTRA no-shared no-module no-dso no-engine no-tests \
       --prefix="$3" --libdir=lib >configure.log 2>&1 &&
     make -j"$JOBS" build_libs >make.log 2>&1 &&
     make install_dev >install.log 2>&1) || return 1
  rm -rf "$3/lib/pkgconfig"
}

build_curl() {
  # HTTP and HTTPS only, over the OpenSSL just built; nothing else of the
  # host's is looked at.
  ssl="$(prefix_of openssl libssl-dev "$(entries | sed -n 's/^openssl:[^:]*://p')" "$ARCH")"
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=$CMAKE_PROCESSOR \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_RC_COMPILER="$MINGW-windres" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_FIND_ROOT_PATH="/usr/$MINGW;$ssl" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_INSTALL_PREFIX="$3" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$ssl" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF >"$2.configure.log" 2>&1 || return 1
  cmake --build "$2" -j "$JOBS" >"$2.build.log" 2>&1 || return 1
  cmake --install "$2" >"$2.install.log" 2>&1 || return 1
  rm -rf "$3/lib/pkgconfig" "$3/bin" "$3/share"
}

# dep <source package> <dev package> <recipe>: reuses the cached prefix or
# builds it (into a temporary prefix renamed when complete).
dep() {
  version="$(source_version_of "$2")"
  prefix="$(prefix_of "$1" "$2" "$3" "$ARCH")"
  if [ -f "$prefix/.complete" ]; then
    echo "setup-windows: $1 $version: cached ($prefix)"
    return 0
  fi
  mkdir -p "$CACHE"
  # One builder per prefix, across work trees sharing the cache.
  exec 9>"$prefix.lock"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    echo "setup-windows: $1 $version: cached ($prefix)"
    return 0
  fi
  echo "setup-windows: $1 $version: building for $MINGW ($TOOLKEY)"
  start=$(date +%s)
  fetched="$(fetch "$1" "$version")" || return 1
  src="${fetched%% *}"
  work="$WORK/build/$ARCH/$1"
  rm -rf "$work" "$prefix.tmp" "$prefix"
  mkdir -p "$work"
  if ! ICU_VERSION="${fetched#* }" "build_$1" "$src" "$work" "$prefix.tmp"; then
    for log in "$work"/*.log "$work"/*/*.log "$work".*.log; do
      [ -f "$log" ] && { echo "--- $log (last lines)" >&2; tail -n 30 "$log" >&2; }
    done
    echo "setup-windows: building $1 $version failed (logs in $work)" >&2
    return 1
  fi
  echo "$1 $version (sources ${fetched#* }) $TOOLKEY recipe $3" > "$prefix.tmp/.complete"
  mv "$prefix.tmp" "$prefix"
  echo "setup-windows: $1 $version: built in $(( $(date +%s) - start )) s ($prefix)"
}

# Sources first (one apt set-up and one source tree for both builds), then
# the builds side by side, a chain's members one after another.
for d in $(entries); do
  IFS=: read -r src dev recipe <<EOF
$d
EOF
  for arch in $ARCHES; do
    prefix="$(prefix_of "$src" "$dev" "$recipe" "$arch")"
    if [ ! -f "$prefix/.complete" ]; then
      apt_prepare
      fetch "$src" "$(source_version_of "$dev")" >/dev/null
      break
    fi
  done
done
chain() { # <entry>[+<entry>...] <arch>
  use_arch "$2"
  for d in $(echo "$1" | tr '+' ' '); do
    IFS=: read -r src dev recipe <<EOF
$d
EOF
    dep "$src" "$dev" "$recipe" || return 1
  done
}
pids=""
for arch in $ARCHES; do
  for d in $DEPS; do
    chain "$d" "$arch" &
    pids="$pids $!:$(echo "$d" | sed 's/:[^+]*//g')($arch)"
  done
done
failed=""
for p in $pids; do
  wait "${p%%:*}" || failed="$failed ${p#*:}"
done
if [ -n "$failed" ]; then
  echo "setup-windows: failed:$failed" >&2
  exit 1
fi
