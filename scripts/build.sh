#!/bin/sh
# Configures and builds one native build.
#   scripts/build.sh [BUILD_DIR] [SANITIZER]   SANITIZER: "", address or thread
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$top/build"}
san=${2:-}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$top" -B "$dir" -G Ninja -DKT_SANITIZE="$san" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
fi
# Quiet when it succeeds; the compiler's messages when it fails.
log="$dir.build.log"
cmake --build "$dir" >"$log" 2>&1 || { cat "$log"; exit 1; }
