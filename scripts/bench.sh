#!/bin/sh
# Builds and runs the benchmarks, each in its own network namespace (they
# start the agent on its fixed ports).  Arguments go to Google Benchmark.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/build"
exec "$top/tests/support/netns-run" "$top/build/bench/kt_relay_bench" "$@"
