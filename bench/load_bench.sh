#!/usr/bin/env bash
# Load on the relay's status routes over loopback with wrk: requests per
# second and latency percentiles at 64 connections. Bounded in time; the
# server it starts is stopped at the end.
set -euo pipefail
bin=${1:-build/bench/vask-server}
seconds=${SECONDS_PER_RUN:-10}
dir=$(mktemp -d)
log="$dir/log"
VASK_DEV_MODE=true VASK_LISTEN=127.0.0.1:0 VASK_DATA_PATH=:memory: VASK_ANALYTICS=false "$bin" serve >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  addr=$(grep -o '"msg":"relay_listening","address":"[^"]*"' "$log" | sed 's/.*"address":"\([^"]*\)"/\1/' || true)
  [ -n "$addr" ] && break
  sleep 0.1
done
[ -n "$addr" ] || { echo "vask-server did not start" >&2; cat "$log" >&2; exit 1; }
echo "cores: $(nproc)"
for path in /health /api/v1/meta; do
  echo "== GET $path, 64 connections, ${seconds}s"
  wrk -t4 -c64 -d"${seconds}s" --latency "http://$addr$path" | grep -E "Requests/sec|Latency|50%|75%|90%|99%|requests in"
done
