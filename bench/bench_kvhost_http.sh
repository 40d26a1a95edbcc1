#!/usr/bin/env bash
# The HTTP path of kvhost: requests per second and latency of a small page (128 bytes)
# served by the test extension through kvhost, beside the same bytes served as a
# static file by lighttpd, measured by wrk at 1, 16 and 256 connections.
#
#   bench/bench_kvhost_http.sh [build/normal/bin]
#
# KV_BENCH_DURATION sets the length of each run (default 5s).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/kvBenchServers.sh"
bin="$(cd "${1:-$root/build/normal/bin}" && pwd)"
duration="${KV_BENCH_DURATION:-5s}"
kv_require_tools bench_kvhost_http wrk lighttpd curl
[[ -x "$bin/kvhost" && -f "$bin/kvTestExtension.so" ]] || { echo "bench_kvhost_http: build kvhost and the tests first" >&2; exit 1; }

kv_make_work

# kvhost with the test extension, on a free loopback port.
KVTEST_DIR="$work" kv_start_kvhost "$work" "$bin/kvhost" "$bin/kvTestExtension.so" || exit 1
pids+=("$KV_HOST_PID")
kvurl="$KV_HOST_ORIGIN/kvTestExtension.dll/small"

# lighttpd serving the same bytes from a file; the first free port from 18100 on.
mkdir -p "$work/www"
curl -sf "$kvurl" -o "$work/www/small.html"
kv_start_lighttpd "$work" "$work/www" /small.html 18100 ||
  { echo "bench_kvhost_http: lighttpd did not start" >&2; exit 1; }
pids+=("$KV_STATIC_PID")
static="$KV_STATIC_URL/small.html"
cmp -s "$work/www/small.html" <(curl -sf "$static") || { echo "bench_kvhost_http: the two servers differ" >&2; exit 1; }

# Requests per second, then the median and the 99th percentile latency.
measure() {
  local url="$1" connections="$2" threads=$(($2 < 4 ? $2 : 4))
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url" | kv_wrk_summary
}

printf "%-11s | %-28s | %-28s\n" "" "kvhost + test extension" "lighttpd, static file"
printf "%-11s | %12s %7s %7s | %12s %7s %7s\n" "connections" "requests/s" "p50" "p99" "requests/s" "p50" "p99"
for c in 1 16 256; do
  IFS='|' read -r krps kp50 kp99 <<<"$(measure "$kvurl" "$c")"
  IFS='|' read -r srps sp50 sp99 <<<"$(measure "$static" "$c")"
  printf "%-11s | %12s %7s %7s | %12s %7s %7s\n" "$c" "$krps" "$kp50" "$kp99" "$srps" "$sp50" "$sp99"
done
