#!/usr/bin/env bash
# Load on the public site over loopback with wrk: requests per second and p99
# of "/", "/docs.md" and an asset beside "/health" in one run, then "/" with
# web analytics on against off. Bounded in time; the servers it starts are
# stopped at the end.
set -euo pipefail
bin=${1:-build/bench/vask-server}
seconds=${SECONDS_PER_RUN:-10}
dir=$(mktemp -d)
pids=()
# A killed relay's status is not zero: under set -e the trap would end at the
# first one it waits for.
stop_all() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap stop_all EXIT

# start NAME ANALYTICS: starts a relay and sets addr to its address. Not run
# in a command substitution: its subshell would keep the pid from the trap.
start() {
  local log="$dir/$1.log"
  addr=""
  VASK_DEV_MODE=true VASK_LISTEN=127.0.0.1:0 VASK_DATA_PATH=:memory: VASK_ANALYTICS="$2" "$bin" serve >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    addr=$(grep -o '"msg":"relay_listening","address":"[^"]*"' "$log" | sed 's/.*"address":"\([^"]*\)"/\1/' || true)
    [ -n "$addr" ] && break
    sleep 0.1
  done
  [ -n "$addr" ] || { echo "vask-server did not start" >&2; cat "$log" >&2; exit 1; }
}

# run LABEL URL [HEADER]: one wrk run, printing requests/s and p99.
run() {
  local label=$1 out
  shift
  if [ $# -gt 1 ]; then
    out=$(wrk -t4 -c64 -d"${seconds}s" --latency -H "$2" "$1")
  else
    out=$(wrk -t4 -c64 -d"${seconds}s" --latency "$1")
  fi
  printf '%-28s %12s req/s   p99 %s\n' "$label" \
    "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" "$(echo "$out" | awk '$1 == "99%" {print $2}')"
}

echo "cores: $(nproc), ${seconds}s per run, 64 connections"
start off false
off=$addr
run "GET /health" "http://$off/health"
run "GET /" "http://$off/"
run "GET /docs.md" "http://$off/docs.md"
run "GET /site.css" "http://$off/site.css"
start on true
on=$addr
browser="User-Agent: Mozilla/5.0 Firefox/133.0"
run "GET / analytics off" "http://$off/" "$browser"
run "GET / analytics on" "http://$on/" "$browser"
