#!/bin/sh
# Installs what is missing, builds and runs every test: the native build, then
# its AddressSanitizer+UBSan and ThreadSanitizer builds.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

jobs=$(nproc 2>/dev/null || echo 2)
status=0
for variant in plain address thread; do
  case $variant in
    plain) dir="$top/build"; san="" ;;
    *) dir="$top/build-$variant"; san=$variant ;;
  esac
  echo "== $variant build"
  "$top/scripts/build.sh" "$dir" "$san"
  echo "== $variant tests"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300) || status=1
done
exit $status
