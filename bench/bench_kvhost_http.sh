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
bin="$(cd "${1:-$root/build/normal/bin}" && pwd)"
duration="${KV_BENCH_DURATION:-5s}"
for tool in wrk lighttpd curl; do
  command -v "$tool" >/dev/null || { echo "bench_kvhost_http: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
[[ -x "$bin/kvhost" && -f "$bin/kvTestExtension.so" ]] || { echo "bench_kvhost_http: build kvhost and the tests first" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# kvhost with the test extension, on a free loopback port.
KVTEST_DIR="$work" "$bin/kvhost" --port 0 --port-file "$work/port" --no-access-log "$bin/kvTestExtension.so" \
  >"$work/kvhost.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [[ -s "$work/port" ]] && break; sleep 0.05; done
[[ -s "$work/port" ]] || { cat "$work/kvhost.out" >&2; exit 1; }
kvport="$(cat "$work/port")"
kvurl="http://127.0.0.1:$kvport/kvTestExtension.dll/small"

# lighttpd serving the same bytes from a file; the first free port from 18100 on.
mkdir -p "$work/www"
curl -sf "$kvurl" -o "$work/www/small.html"
static=""
for port in $(seq 18100 18199); do
  cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.log"
server.max-keep-alive-requests = 100000
server.max-fds = 4096
mimetype.assign = (".html" => "text/html")
CONF
  lighttpd -D -f "$work/lighttpd.conf" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 40); do
    if curl -sf "http://127.0.0.1:$port/small.html" -o /dev/null; then static="http://127.0.0.1:$port/small.html"; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -n "$static" ]]; then pids+=("$pid"); break; fi
  kill "$pid" 2>/dev/null || true
done
[[ -n "$static" ]] || { echo "bench_kvhost_http: lighttpd did not start" >&2; exit 1; }
cmp -s "$work/www/small.html" <(curl -sf "$static") || { echo "bench_kvhost_http: the two servers differ" >&2; exit 1; }

# Requests per second, then the median and the 99th percentile latency.
measure() {
  local url="$1" connections="$2" threads=$(($2 < 4 ? $2 : 4))
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url" |
    awk '/Requests\/sec:/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=$NF}
         END {if (bad != "") rps = rps " (" bad " non-2xx)"; printf "%s|%s|%s\n", rps, p50, p99}'
}

printf "%-11s | %-28s | %-28s\n" "" "kvhost + test extension" "lighttpd, static file"
printf "%-11s | %12s %7s %7s | %12s %7s %7s\n" "connections" "requests/s" "p50" "p99" "requests/s" "p50" "p99"
for c in 1 16 256; do
  IFS='|' read -r krps kp50 kp99 <<<"$(measure "$kvurl" "$c")"
  IFS='|' read -r srps sp50 sp99 <<<"$(measure "$static" "$c")"
  printf "%-11s | %12s %7s %7s | %12s %7s %7s\n" "$c" "$krps" "$kp50" "$kp99" "$srps" "$sp50" "$sp99"
done
