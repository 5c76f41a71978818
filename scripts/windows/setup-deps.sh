#!/bin/bash
# Prepares the 32-bit Windows build: installs the i686 mingw-w64 toolchain,
# meson and Wine, and cross-builds the libraries Debian does not ship for
# mingw (libffi, pcre2, c-ares, GLib, a pass-through libintl, GoogleTest) into
# a static prefix inside the build tree, from Debian's source packages (and
# the GoogleTest sources of Debian's googletest package).
#
#   scripts/windows/setup-deps.sh [DEPS_DIR]      (or KT_WIN_DEPS=DEPS_DIR)
#
# DEPS_DIR defaults to build-win32/deps in the repository. Under it:
#   prefix/   the installed libraries (lib/pkgconfig for pkg-config)
#   src/      source packages; build/ build trees; logs/ one log per step
#   stamps/   one file per dependency holding the version it was built from
#   wine/     the WINEPREFIX used by meson's checks and by the smoke program
# Idempotent; prints nothing when everything is in place. Runs as root (or
# with sudo for the apt steps). Never removes a package.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
deps=${1:-${KT_WIN_DEPS:-$top/build-win32/deps}}
deps=$(realpath -m "$deps")
# The prefix is a build product: inside the repository it must be ignored.
case $deps/ in
  "$top"/*)
    if git -C "$top" rev-parse --git-dir >/dev/null 2>&1 && ! git -C "$top" check-ignore -q "$deps"; then
      echo "setup-deps: error: $deps is in the repository but not ignored; use a build directory" >&2
      exit 1
    fi ;;
esac
mkdir -p "$deps"
# One run at a time per prefix: two builds of the same library into it would
# corrupt it.
exec 9>"$deps/.lock"
flock 9
prefix=$deps/prefix
srcdir=$deps/src
blddir=$deps/build
logdir=$deps/logs
stampdir=$deps/stamps
host=i686-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)

# Bump a recipe number when the way a dependency is built changes, so that
# the next run rebuilds it even though its source version did not change.
recipe_libintl=1
recipe_libffi=1
recipe_pcre2=1
recipe_cares=1
recipe_glib=1
recipe_gtest=1

if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
export DEBIAN_FRONTEND=noninteractive

say() { printf '%s\n' "setup-deps: $*"; }
die() { printf '%s\n' "setup-deps: error: $*" >&2; exit 1; }

# run LOGNAME CMD...: runs a build step with its output in a log file, and
# shows the end of that log when the step fails.
run() {
  local log=$logdir/$1.log
  shift
  if ! "$@" >>"$log" 2>&1; then
    printf '%s\n' "setup-deps: failed: $*" >&2
    tail -n 40 "$log" >&2
    printf '%s\n' "setup-deps: full log: $log" >&2
    exit 1
  fi
}

# ---------------------------------------------------------------- packages
mkdir -p "$prefix" "$srcdir" "$blddir" "$logdir" "$stampdir"

# apt-get update runs at most once, and only when something is missing.
updated=0
apt_update_once() {
  [ $updated -eq 1 ] && return 0
  $sudo apt-get update -qq >"$logdir/apt-update.log" 2>&1 ||
    { cat "$logdir/apt-update.log" >&2; die "apt-get update failed"; }
  updated=1
}

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)" = installed ]
}

# The mirror this machine already uses for bookworm, from a deb822 .sources
# file or else a one-line sources.list entry.
debian_mirror() {
  local f
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk '
        function flush() { if (deb && suite && uri != "") { print uri; found = 1; exit } deb = suite = 0; uri = "" }
        /^[[:space:]]*$/ { flush(); next }
        /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite = 1 }
        /^URIs:/ { uri = $2 }
        END { if (!found) flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 == "deb" { u = $2; if (u ~ /^\[/) { for (i = 2; i <= NF; i++) if ($i ~ /\]$/) break; u = $(i + 1) }
                         for (j = 3; j <= NF; j++) if ($j == "bookworm") { print u; exit } }' "$f"
    done
  } | head -n 1
}

srclist=/etc/apt/sources.list.d/didodozovi-deb-src.sources
need_update=0

# The deb-src entry for bookworm main, in its own file, on this machine's mirror.
ensure_deb_src() {
  [ -f "$srclist" ] && return 0
  local mirror
  mirror=$(debian_mirror)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  say "adding deb-src for bookworm main ($mirror) in $srclist"
  $sudo tee "$srclist" >/dev/null <<SRC
# Source packages for the cross-built Windows dependencies (scripts/windows).
Types: deb-src
URIs: $mirror
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
}

ensure_i386() {
  dpkg --print-foreign-architectures | grep -qx i386 && return 0
  say "adding the i386 architecture"
  $sudo dpkg --add-architecture i386
  need_update=1
}

ensure_packages() {
  local missing=() p plan
  for p in g++-mingw-w64-i686 meson ninja-build pkg-config libz-mingw-w64-dev \
           dpkg-dev cmake make patch xz-utils googletest wine wine32:i386; do
    installed "$p" || missing+=("$p")
  done
  if [ $need_update -eq 1 ] || [ ${#missing[@]} -gt 0 ]; then apt_update_once; fi
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing: ${missing[*]}"
  # Wine's i386 half upgrades some amd64 libraries to the same version; that
  # is expected. Removing packages is not: refuse rather than do it.
  plan=$($sudo apt-get -s install --no-install-recommends "${missing[@]}" 2>&1) ||
    { printf '%s\n' "$plan" >&2; die "apt-get cannot install: ${missing[*]}"; }
  if grep -q '^Remv ' <<<"$plan"; then
    grep '^Remv ' <<<"$plan" >&2
    die "installing ${missing[*]} would remove the packages above; not doing that"
  fi
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >"$logdir/apt-install.log" 2>&1 ||
    { tail -n 40 "$logdir/apt-install.log" >&2; die "apt-get install failed (log: $logdir/apt-install.log)"; }
}

ensure_i386
ensure_deb_src
ensure_packages
for tool in $host-gcc-posix $host-g++-posix $host-objdump meson ninja pkg-config wine wineserver; do
  command -v "$tool" >/dev/null || die "$tool not found after installing the packages"
done

# ---------------------------------------------------------------- sources
# source_version PKG: the version `apt-get source` fetches for PKG. apt is
# asked once about all four packages, which keeps a run with nothing to do short.
source_packages=(libffi pcre2 c-ares glib2.0)
declare -A source_versions=()
source_uris() { apt-get source --print-uris -qq "${source_packages[@]}" 2>/dev/null; }
load_source_versions() {
  local uris dsc
  if ! uris=$(source_uris); then
    apt_update_once
    uris=$(source_uris) ||
      die "apt-get source knows none of ${source_packages[*]} (is $srclist reachable?)"
  fi
  for dsc in $(awk '$2 ~ /\.dsc$/ { print $2 }' <<<"$uris"); do
    dsc=${dsc%.dsc}
    source_versions[${dsc%%_*}]=${dsc#*_}
  done
}
source_version() {
  [ -n "${source_versions[$1]:-}" ] || die "no source package $1"
  printf '%s\n' "${source_versions[$1]}"
}

# fetch_source PKG VERSION: downloads the source package into src/PKG/ without
# unpacking it. The download goes to a scratch directory first, so that an
# interrupted one is never taken for complete; the _apt sandbox user cannot
# write there, so apt fetches as root.
fetch_source() {
  local dir=$srcdir/$1 part=$srcdir/$1/.part
  [ -f "$dir/${1}_$2.dsc" ] && return 0
  rm -rf "$part" && mkdir -p "$part"
  (cd "$part" && apt-get -o APT::Sandbox::User=root source --download-only -qq "$1=$2" >/dev/null) ||
    die "apt-get source $1=$2 failed"
  mv "$part"/* "$dir"/ && rmdir "$part"
}

# unpack_debian PKG VERSION: the Debian source tree (with Debian's patches) in
# a fresh directory; prints its path. apt already checked the files against
# the signed index, so dpkg-source need not look for the signer's key.
unpack_debian() {
  local tree=$srcdir/$1/tree-$2
  rm -rf "$tree"
  dpkg-source --no-check -q -x "$srcdir/$1/${1}_$2.dsc" "$tree" >>"$logdir/$1.log" 2>&1 ||
    die "dpkg-source -x $1 failed (see $logdir/$1.log)"
  printf '%s\n' "$tree"
}

# built NAME KEY: true when NAME is installed in the prefix from KEY.
built() { [ "$(cat "$stampdir/$1" 2>/dev/null || true)" = "$2" ]; }
stamp() { printf '%s\n' "$2" >"$stampdir/$1"; }

# Wine for meson's run checks and the smoke program: its own prefix inside
# the build tree, quiet, no display, no offer to install .NET or Gecko.
export WINEPREFIX=$deps/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Whatever happens, no wineserver of this prefix outlives the script.
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT

cross_cmake=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.toolchain.cmake"
             -DKT_WIN_DEPS="$deps" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release)

# ---------------------------------------------------------------- libintl
build_libintl() {
  local key
  key="libintl r$recipe_libintl $(cat "$here/libintl/libintl.h" "$here/libintl/libintl.c" | sha256sum | cut -c1-16)"
  built libintl "$key" && return 0
  say "building libintl (pass-through)"
  local b=$blddir/libintl
  : >"$logdir/libintl.log"
  rm -rf "$b" && mkdir -p "$b" "$prefix/include" "$prefix/lib"
  run libintl $host-gcc-posix -std=c11 -O2 -Wall -Wextra -Werror -c "$here/libintl/libintl.c" -o "$b/libintl.o"
  rm -f "$prefix/lib/libintl.a"
  run libintl $host-gcc-ar-posix rcs "$prefix/lib/libintl.a" "$b/libintl.o"
  install -m 644 "$here/libintl/libintl.h" "$prefix/include/libintl.h"
  stamp libintl "$key"
}

# ---------------------------------------------------------------- libffi
build_libffi() {
  local v key tree b
  v=$(source_version libffi)
  key="libffi $v r$recipe_libffi"
  built libffi "$key" && return 0
  say "building libffi $v"
  : >"$logdir/libffi.log"
  fetch_source libffi "$v"
  tree=$(unpack_debian libffi "$v")
  b=$blddir/libffi
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && run libffi "$tree/configure" --host=$host --prefix="$prefix" \
     --libdir="$prefix/lib" --disable-shared --enable-static --disable-docs \
     --disable-multi-os-directory CC=$host-gcc-posix CXX=$host-g++-posix)
  run libffi make -C "$b" -j"$jobs"
  run libffi make -C "$b" install
  stamp libffi "$key"
}

# ---------------------------------------------------------------- pcre2
build_pcre2() {
  local v key tree b pc
  v=$(source_version pcre2)
  key="pcre2 $v r$recipe_pcre2"
  built pcre2 "$key" && return 0
  say "building pcre2 $v"
  : >"$logdir/pcre2.log"
  fetch_source pcre2 "$v"
  tree=$(unpack_debian pcre2 "$v")
  b=$blddir/pcre2
  rm -rf "$b"
  run pcre2 cmake -S "$tree" -B "$b" "${cross_cmake[@]}" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF \
    -DPCRE2_SUPPORT_LIBREADLINE=OFF
  run pcre2 cmake --build "$b"
  run pcre2 cmake --install "$b"
  # Users of the static library must see its declarations without dllimport.
  for pc in "$prefix"/lib/pkgconfig/libpcre2-*.pc; do
    grep -q -- '-DPCRE2_STATIC' "$pc" || sed -i 's/^Cflags:.*/& -DPCRE2_STATIC/' "$pc"
  done
  stamp pcre2 "$key"
}

# ---------------------------------------------------------------- c-ares
build_cares() {
  local v key tree b
  v=$(source_version c-ares)
  key="c-ares $v r$recipe_cares"
  built c-ares "$key" && return 0
  say "building c-ares $v"
  : >"$logdir/c-ares.log"
  fetch_source c-ares "$v"
  tree=$(unpack_debian c-ares "$v")
  # Debian's fix for CVE-2023-31130 says INADDRSZ, a BSD name Windows lacks,
  # where the NS_INADDRSZ that c-ares defines everywhere is meant.
  sed -i -E 's/(^|[^_[:alnum:]])INADDRSZ/\1NS_INADDRSZ/g' "$tree/src/lib/inet_net_pton.c"
  b=$blddir/c-ares
  rm -rf "$b"
  run c-ares cmake -S "$tree" -B "$b" "${cross_cmake[@]}" -DCARES_STATIC=ON \
    -DCARES_SHARED=OFF -DCARES_STATIC_PIC=OFF -DCARES_BUILD_TESTS=OFF \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_CONTAINER_TESTS=OFF
  run c-ares cmake --build "$b"
  run c-ares cmake --install "$b"
  grep -q -- '-DCARES_STATICLIB' "$prefix/lib/pkgconfig/libcares.pc" ||
    die "libcares.pc lacks -DCARES_STATICLIB"
  stamp c-ares "$key"
}

# ---------------------------------------------------------------- GLib
build_glib() {
  local v key upstream tree b
  v=$(source_version glib2.0)
  # GLib's configure checks probe the libraries below it: rebuild with them.
  key="glib2.0 $v r$recipe_glib $(cat "$stampdir"/libintl "$stampdir"/libffi "$stampdir"/pcre2 | sha256sum | cut -c1-16)"
  built glib "$key" && return 0
  say "building GLib $v"
  : >"$logdir/glib.log"
  fetch_source glib2.0 "$v"
  # Upstream's tarball alone: Debian's patch series breaks the Windows build.
  upstream=${v%-*}
  upstream=${upstream#*:}
  tree=$srcdir/glib2.0/glib-$upstream
  rm -rf "$tree"
  run glib tar -xf "$srcdir/glib2.0/glib2.0_$upstream.orig.tar.xz" -C "$srcdir/glib2.0"
  [ -f "$tree/meson.build" ] || die "glib2.0_$upstream.orig.tar.xz has no glib-$upstream/"
  sed "s|@PREFIX@|$prefix|g" "$here/meson-cross-i686.ini.in" >"$deps/meson-cross-i686.ini"
  b=$blddir/glib
  rm -rf "$b"
  run glib meson setup "$b" "$tree" --cross-file "$deps/meson-cross-i686.ini" \
    --prefix "$prefix" --libdir lib --buildtype release --default-library static \
    --wrap-mode nodownload -Dtests=false -Dinstalled_tests=false -Dgtk_doc=false \
    -Dman=false -Dnls=disabled -Dsysprof=disabled -Dlibmount=disabled \
    -Dselinux=disabled -Dxattr=false -Dlibelf=disabled
  run glib meson compile -C "$b" -j "$jobs"
  run glib meson install -C "$b" --quiet
  stamp glib "$key"
}

# ---------------------------------------------------------------- GoogleTest
# For the test programs: the sources Debian's googletest package ships.
build_gtest() {
  local v key b
  v=$(dpkg-query -W -f='${Version}' googletest)
  key="googletest $v r$recipe_gtest"
  built googletest "$key" && return 0
  say "building GoogleTest $v"
  : >"$logdir/googletest.log"
  b=$blddir/googletest
  rm -rf "$b"
  run googletest cmake -S /usr/src/googletest -B "$b" "${cross_cmake[@]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF
  run googletest cmake --build "$b"
  run googletest cmake --install "$b"
  stamp googletest "$key"
}

# ---------------------------------------------------------------- smoke
# A static i686 program using Winsock, GLib and c-ares, built with the
# toolchain file and run under Wine; it must import system DLLs only.
run_smoke() {
  local key b exe dll
  key="smoke $(cat "$here"/smoke/* "$top/cmake/mingw-i686.toolchain.cmake" "$stampdir"/libintl \
    "$stampdir"/libffi "$stampdir"/pcre2 "$stampdir"/c-ares "$stampdir"/glib "$stampdir"/googletest | sha256sum | cut -c1-16)"
  built smoke "$key" && return 0
  say "checking the toolchain with a smoke program under Wine"
  : >"$logdir/smoke.log"
  b=$blddir/smoke
  rm -rf "$b"
  run smoke cmake -S "$here/smoke" -B "$b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.toolchain.cmake" -DKT_WIN_DEPS="$deps" \
    -DKT_WINEPREFIX="$WINEPREFIX"
  run smoke cmake --build "$b"
  for exe in "$b"/*.exe "$b"/*.dll; do
    for dll in $($host-objdump -p "$exe" | awk '/DLL Name:/ { print $3 }'); do
      case ${dll,,} in
        lib*.dll | zlib*.dll) die "${exe##*/} imports $dll; the runtime must be linked statically" ;;
      esac
    done
  done
  run smoke ctest --test-dir "$b" --output-on-failure -V
  grep -q '^[0-9]*: OK' "$logdir/smoke.log" || die "the smoke program did not print OK (log: $logdir/smoke.log)"
  stamp smoke "$key"
}

load_source_versions
build_libintl
build_libffi
build_pcre2
build_cares
build_glib
build_gtest
run_smoke
