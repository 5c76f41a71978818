#!/bin/sh
# The agent for the Windows test programs: the native didodozovi-agent, on
# 127.0.0.1:5555 with its admin channel on 127.0.0.1:ADMIN_PORT, running
# while the programs run one after another under Wine.
#   agent-fixture.sh start AGENT ADMIN_PORT STATE_DIR
#   agent-fixture.sh stop STATE_DIR
set -eu
action=$1
case $action in
  start)
    agent=$2 admin_port=$3 state=$4
    mkdir -p "$state"
    if [ -f "$state/agent.pid" ]; then
      kill "$(cat "$state/agent.pid")" 2>/dev/null || true
      rm -f "$state/agent.pid"
    fi
    [ -x "$agent" ] || { echo "agent-fixture: no native agent at $agent" >&2; exit 1; }
    # Detached from our output: CTest waits for whoever holds its pipes.
    "$agent" --admin-port "$admin_port" --log "$state/agent.log" </dev/null >/dev/null 2>&1 &
    echo $! >"$state/agent.pid"
    i=0
    while [ $i -lt 100 ]; do
      if timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "ping\n" >&3 && head -n1 <&3' \
           ping "$admin_port" 2>/dev/null | grep -q '^ok'; then
        exit 0
      fi
      if ! kill -0 "$(cat "$state/agent.pid")" 2>/dev/null; then
        echo "agent-fixture: the agent ended at start:" >&2
        cat "$state/agent.log" >&2 || true
        exit 1
      fi
      sleep 0.1
      i=$((i + 1))
    done
    echo "agent-fixture: the agent's admin channel does not answer" >&2
    exit 1
    ;;
  stop)
    state=$2
    if [ -f "$state/agent.pid" ]; then
      kill "$(cat "$state/agent.pid")" 2>/dev/null || true
      rm -f "$state/agent.pid"
    fi
    ;;
  *)
    echo "usage: $0 start AGENT ADMIN_PORT STATE_DIR | stop STATE_DIR" >&2
    exit 2
    ;;
esac
