#!/bin/sh
# Builds the Windows build and runs its tests under Wine: the export check of
# didodozovi.dll and every portable test program, one CTest test per program,
# in one Wine prefix whose wineserver the test fixtures start and stop.
#   scripts/windows/test.sh [BUILD_DIR]       (default build-win32/dll)
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-"$top/build-win32/dll"}
# The test programs talk to the native agent of the native build.
"$top/scripts/build.sh" "$top/build"
"$top/scripts/windows/build.sh" "$dir"
cd "$dir"
# The programs share one prefix and fixed ports: one at a time.
ctest --output-on-failure --timeout 600
