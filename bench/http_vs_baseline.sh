#!/usr/bin/env bash
# GET /health of vask-server beside a minimal Go net/http server that sends
# the same headers (bench/baseline). Both servers share one half of the CPUs
# this script may use, wrk runs on the other half; rounds alternate between
# the two. Prints requests/s, p50 and p99 of each round, CPU microseconds per
# request from /proc/<pid>/stat, the medians and their ratios.
#
#   bash bench/http_vs_baseline.sh [vask-server binary]
#   ROUNDS=3 SECONDS_PER_ROUND=5 CONNECTIONS=64
#
# Go comes from Debian's golang-go, installed here if missing (only here: no
# other build or test needs it). The relay logs to a file, as in production
# its standard output goes to a collector; the baseline logs nothing.
set -euo pipefail
bin=${1:-build/bench/vask-server}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-5}
conns=${CONNECTIONS:-64}
here=$(cd "$(dirname "$0")" && pwd)

[ -x "$bin" ] || { echo "no vask-server at $bin (make bench builds build/bench/vask-server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: bash scripts/install-deps.sh" >&2; exit 1; }
if ! command -v go >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing golang-go for the baseline" >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends golang-go >/dev/null ||
    { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends golang-go >/dev/null; }
fi

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# The CPUs we may use, split in two halves.
cpus=($(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'))
half=$(( ${#cpus[@]} / 2 ))
[ "$half" -ge 1 ] || { echo "need at least 2 CPUs" >&2; exit 1; }
servers=$(IFS=,; echo "${cpus[*]:0:$half}")
clients=$(IFS=,; echo "${cpus[*]:$half}")
echo "servers on CPUs $servers, wrk on CPUs $clients; $rounds rounds of ${seconds}s, $conns connections"

cp "$here/baseline/main.go" "$here/baseline/go.mod" "$dir/"
(cd "$dir" && GOFLAGS=-mod=mod GOPROXY=off GOCACHE="$dir/gocache" GOPATH="$dir/gopath" go build -o baseline . )

VASK_DEV_MODE=true VASK_LISTEN=127.0.0.1:0 VASK_DATA_PATH=:memory: VASK_ANALYTICS=false \
  taskset -c "$servers" "$bin" serve >"$dir/relay.log" 2>&1 &
relay=$!
pids+=("$relay")
taskset -c "$servers" "$dir/baseline" >"$dir/baseline.addr" 2>&1 &
base=$!
pids+=("$base")
relayAddr=""
baseAddr=""
for _ in $(seq 100); do
  relayAddr=$(grep -o '"msg":"relay_listening","address":"[^"]*"' "$dir/relay.log" | sed 's/.*"address":"\([^"]*\)"/\1/' || true)
  baseAddr=$(head -n1 "$dir/baseline.addr" 2>/dev/null || true)
  [ -n "$relayAddr" ] && [ -n "$baseAddr" ] && break
  sleep 0.1
done
[ -n "$relayAddr" ] && [ -n "$baseAddr" ] || { echo "a server did not start" >&2; cat "$dir"/*.log "$dir/baseline.addr" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# wrk's latency figures in microseconds.
toMicros() {
  awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n *= 1; else if (u == "ms") n *= 1000; else if (u == "s") n *= 1000000; else if (u == "m") n *= 60000000;
    printf "%.0f", n }'
}

round() {  # name pid addr
  local name=$1 pid=$2 addr=$3
  local before after out rps reqs p50 p99
  taskset -c "$clients" wrk -t2 -c"$conns" -d1s "http://$addr/health" >/dev/null  # warm up
  before=$(cpuTicks "$pid")
  out=$(taskset -c "$clients" wrk -t"$half" -c"$conns" -d"${seconds}s" --latency "http://$addr/health")
  after=$(cpuTicks "$pid")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  p50=$(toMicros "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(toMicros "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  local cpu
  cpu=$(awk -v t=$((after - before)) -v hz="$ticks" -v n="$reqs" 'BEGIN { printf "%.1f", t * 1000000 / hz / n }')
  printf "%-8s %12s req/s   p50 %6s us   p99 %6s us   cpu %6s us/req\n" "$name" "$rps" "$p50" "$p99" "$cpu"
  echo "$name $rps $p50 $p99 $cpu" >>"$dir/results"
}

for r in $(seq "$rounds"); do
  echo "== round $r"
  if [ $((r % 2)) -eq 1 ]; then
    round go "$base" "$baseAddr"
    round vask "$relay" "$relayAddr"
  else
    round vask "$relay" "$relayAddr"
    round go "$base" "$baseAddr"
  fi
done

median() {  # name column
  awk -v n="$1" -v c="$2" '$1 == n {print $c}' "$dir/results" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
echo "== medians of $rounds rounds"
for col in 2:req/s 3:p50_us 4:p99_us 5:cpu_us_per_req; do
  c=${col%%:*}
  label=${col#*:}
  g=$(median go "$c")
  v=$(median vask "$c")
  ratio=$(awk -v a="$v" -v b="$g" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf "%-16s go %12s   vask %12s   vask/go %s\n" "$label" "$g" "$v" "$ratio"
done
