#!/bin/sh
# The main job: installs what is missing, builds, and runs a program through
# the library the way an injector does, with the agent serving it (both in
# their own network namespace).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build"
exec "$top/tests/support/netns-run" "$top/scripts/with-agent.sh" \
  "$top/build/src/agent/didodozovi-agent" "$top/build/examples/didodozovi-demo" "$@"
