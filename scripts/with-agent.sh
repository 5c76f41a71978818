#!/bin/bash
# Runs a command while didodozovi-agent serves 127.0.0.1:5555, then stops the
# agent; exits with the command's status.
#   scripts/with-agent.sh AGENT COMMAND [ARGS...]
set -eu
agent=$1
shift
"$agent" &
agent_pid=$!
trap 'kill $agent_pid 2>/dev/null; wait $agent_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/5555) 2>/dev/null; then
    break
  fi
  kill -0 $agent_pid 2>/dev/null || { echo "with-agent: the agent ended at start" >&2; exit 1; }
  sleep 0.05
done
status=0
"$@" || status=$?
exit $status
