#!/bin/sh
# Builds didodozovi.dll and its Windows test programs (i686, mingw-w64):
# prepares the toolchain and dependencies when missing, configures once, then
# builds.  Quiet when nothing changed.
#   scripts/windows/build.sh [BUILD_DIR]      (default build-win32/dll)
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-"$top/build-win32/dll"}
"$top/scripts/windows/setup-deps.sh"
mkdir -p "$dir"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$top" -B "$dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.toolchain.cmake" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
fi
cmake --build "$dir" -- --quiet
