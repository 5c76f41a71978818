#!/bin/sh
# Installs what is missing, builds and runs every test: the native build, then
# its AddressSanitizer+UBSan and ThreadSanitizer builds, then the Windows build
# under Wine.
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
# The product: didodozovi.dll for 32-bit Windows, its tests under Wine.
echo "== windows build and tests"
"$top/scripts/windows/test.sh" || status=1
# Fuzzers: a short fixed-time run of every libFuzzer target over its starting
# corpus (new inputs go to a scratch directory); a crash fails the script.
echo "== fuzz"
fuzzdir="$top/build-fuzz"
if CC=clang CXX=clang++ cmake -S "$top" -B "$fuzzdir" -G Ninja -DKT_BUILD_FUZZ=ON \
     -DKT_BUILD_TESTS=OFF -DKT_BUILD_BENCH=OFF >/dev/null &&
   cmake --build "$fuzzdir" --target kt_fuzz_targets; then
  for seeds in "$top"/fuzz/corpus/*/; do
    name=$(basename "$seeds")
    scratch=$(mktemp -d)
    "$fuzzdir/fuzz/kt_$(echo "$name" | tr - _)_fuzz" -max_total_time=20 -print_final_stats=1 \
      "$scratch" "$seeds" || status=1
    rm -rf "$scratch"
  done
else
  status=1
fi
exit $status
