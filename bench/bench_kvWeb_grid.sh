#!/usr/bin/env bash
# The page framework through kvhost: requests per second and latency of the test
# application's "Grid" page (a scripted template that writes 100 rows) served by the
# page framework's test extension, measured by wrk at 16 connections.
#
#   bench/bench_kvWeb_grid.sh [build/normal/bin]
#
# KV_BENCH_DURATION sets the length of the run (default 5s).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/kvBenchServers.sh"
bin="$(cd "${1:-$root/build/normal/bin}" && pwd)"
duration="${KV_BENCH_DURATION:-5s}"
kv_require_tools bench_kvWeb_grid wrk curl
[[ -x "$bin/kvhost" && -f "$bin/kvWebTestExtension.so" ]] ||
  { echo "bench_kvWeb_grid: build kvhost and the tests first" >&2; exit 1; }

kv_make_work

kv_start_kvhost "$work" "$bin/kvhost" "$bin/kvWebTestExtension.so" || exit 1
pids+=("$KV_HOST_PID")
url="$KV_HOST_ORIGIN/kvWebTestExtension.dll/Grid"

# The page answers its 100 rows before it is measured.
rows="$(curl -sf "$url" | grep -c '<tr class="row' || true)"
[[ "$rows" == 100 ]] || { echo "bench_kvWeb_grid: the grid page answered $rows rows, not 100" >&2; exit 1; }

printf "%-11s | %12s %7s %7s\n" "connections" "requests/s" "p50" "p99"
IFS='|' read -r rps p50 p99 <<<"$(wrk -t4 -c16 -d"$duration" --latency "$url" | kv_wrk_summary)"
printf "%-11s | %12s %7s %7s\n" 16 "$rps" "$p50" "$p99"
