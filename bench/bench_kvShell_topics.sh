#!/usr/bin/env bash
# Topic requests of kvShell through kvhost: requests per second and latency for the same
# 2,000 random topics of a chmcmd-compiled help file of 5,000 topics, at 1, 16 and 256
# connections, beside the same files extracted from the help file (7z) and
# served by nginx; the runs of the two servers alternate. Prints the ratio to nginx and,
# where perf can count them, futex calls and context switches per request of each
# server. The script checks a sample of the files against kvShell's answers. Measured
# by wrk. Then rounds of topic requests and searches over the same help file, each
# followed by kvhost's resident memory, which is to settle.
#
#   bench/bench_kvShell_topics.sh [build/normal/bin]
#
# KV_BENCH_DURATION sets the length of each run (default 5s), KV_BENCH_TOPICS the
# number of topics (default 5000), KV_BENCH_CONNECTIONS the connection counts (default
# "1 16 256"), KV_BENCH_ROUNDS the number of rounds of topics and searches (default 4).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/kvBenchServers.sh"
bin="$(cd "${1:-$root/build/normal/bin}" && pwd)"
duration="${KV_BENCH_DURATION:-5s}"
topics="${KV_BENCH_TOPICS:-5000}"
connections="${KV_BENCH_CONNECTIONS:-1 16 256}"
rounds="${KV_BENCH_ROUNDS:-4}"
kv_require_tools bench_kvShell_topics wrk nginx curl 7z
for file in kvhost kvShell.so kvBenchChm; do
  [[ -e "$bin/$file" ]] || { echo "bench_kvShell_topics: $bin/$file is missing; build first" >&2; exit 1; }
done

kv_make_work

# The help file, and an installation of kvShell with one site "bench" that holds it.
chm="$("$bin/kvBenchChm" "$work/chm" "$topics")"
kv_install_kvshell "$work/install" "$bin/kvShell.so" "$chm"

kv_start_kvhost "$work" "$bin/kvhost" "$work/install/kvShell.so" || exit 1
pids+=("$KV_HOST_PID")
kvorigin="$KV_HOST_ORIGIN"
kvprefix="/kvShell.dll/bench/__kvTopics"

# The same files, extracted from the help file (by 7z: extract_chmLib 0.40 leaves some of
# them out), behind nginx on a free port from 18200 on.
www="$work/extracted"
7z x -o"$www" "$chm" >/dev/null
kv_start_nginx "$work" "$www" /f0/t0.htm 18200 ||
  { echo "bench_kvShell_topics: nginx did not start" >&2; exit 1; }
pids+=("$KV_STATIC_PID")
static="$KV_STATIC_URL"

# Both answer the same bytes (the first request also opens the help file).
for n in 0 1 99 100 1234 $((topics / 2)) $((topics - 2)) $((topics - 1)); do
  path="/f$((n / 100))/t$n.htm"
  cmp -s <(curl -sf "$kvorigin$kvprefix$path") <(curl -sf "$static$path") ||
    { echo "bench_kvShell_topics: the two servers differ for $path" >&2; exit 1; }
done

# wrk asks each server for the same 2,000 random topics, in turn.
{
  echo "local prefix = os.getenv(\"KV_PREFIX\")"
  echo "local topics = {"
  shuf -i 0-$((topics - 1)) -n 2000 --random-source=<(yes 12345) | awk '{printf "%d,", $1}'
  echo "}"
  cat <<'LUA'
local i = 0
request = function()
  i = i % #topics + 1
  local n = topics[i]
  return wrk.format(nil, prefix .. "/f" .. math.floor(n / 100) .. "/t" .. n .. ".htm")
end
LUA
} >"$work/random.lua"

# One run against a server: "requests/s|p50|p99|futex calls per request|context
# switches per request" (the last two "-" when perf cannot count them).
perf_ok=0
perf stat -e syscalls:sys_enter_futex,context-switches -x, -o /dev/null -- true 2>/dev/null && perf_ok=1
measure() {
  local origin="$1" prefix="$2" pid="$3" c="$4" threads=$(($4 < 4 ? $4 : 4)) perfpid=""
  if ((perf_ok)); then
    perf stat -e syscalls:sys_enter_futex,context-switches -x, -o "$work/perf.txt" \
      -p "$(kv_process_ids "$pid")" 2>/dev/null &
    perfpid=$!
    sleep 0.2
  fi
  KV_PREFIX="$prefix" wrk -t"$threads" -c"$c" -d"$duration" --latency -s "$work/random.lua" "$origin/" >"$work/wrk.txt"
  local summary requests futex="-" switches="-"
  summary="$(kv_wrk_summary <"$work/wrk.txt")"
  requests="$(kv_wrk_requests <"$work/wrk.txt")"
  if [[ -n "$perfpid" ]]; then
    kill -INT "$perfpid" 2>/dev/null || true
    wait "$perfpid" 2>/dev/null || true
    futex="$(awk -F, -v n="$requests" '$3 ~ /futex/ && n > 0 {printf "%.1f", $1 / n}' "$work/perf.txt")"
    switches="$(awk -F, -v n="$requests" '$3 ~ /context-switches/ && n > 0 {printf "%.1f", $1 / n}' "$work/perf.txt")"
  fi
  echo "$summary|${futex:--}|${switches:--}"
}

echo "2,000 random topics of a help file of $topics topics ($(stat -c %s "$chm") bytes), $duration per run;"
echo "nginx with 4 worker processes; futex calls and context switches are per request (perf)"
printf "%-5s | %-40s | %-40s | %s\n" "" "kvhost + kvShell" "nginx, extracted files" "ratio"
printf "%-5s | %12s %7s %7s %6s %5s | %12s %7s %7s %6s %5s | %s\n" "conn" "requests/s" "p50" "p99" "futex" "cs" \
  "requests/s" "p50" "p99" "futex" "cs" "kvhost/nginx"
for c in $connections; do
  IFS='|' read -r krps kp50 kp99 kfutex kcs <<<"$(measure "$kvorigin" "$kvprefix" "$KV_HOST_PID" "$c")"
  IFS='|' read -r nrps np50 np99 nfutex ncs <<<"$(measure "$static" "" "$KV_STATIC_PID" "$c")"
  ratio="$(awk -v k="${krps%% *}" -v n="${nrps%% *}" 'BEGIN {if (n > 0) printf "%.2fx", k / n; else print "-"}')"
  printf "%-5s | %12s %7s %7s %6s %5s | %12s %7s %7s %6s %5s | %s\n" "$c" "$krps" "$kp50" "$kp99" "$kfutex" "$kcs" \
    "$nrps" "$np50" "$np99" "$nfutex" "$ncs" "$ratio"
done

# Resident memory of kvhost in MiB.
rss() { awk '/^VmRSS:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$KV_HOST_PID/status"; }

# Rounds: random topics for one run at 16 connections, then two searches at once (they
# take turns over the file; each lists nearly every topic).
echo
echo "resident memory of kvhost after rounds of topics (one run at 16 connections) and of two searches"
printf "%-6s | %-12s | %-12s | %s\n" "round" "topics" "searches" "topics requests/s"
printf "%-6s | %-12s | %-12s |\n" "start" "$(rss)" ""
search="$kvorigin/kvShell.dll/bench/__kvSearch?keywords="
for round in $(seq "$rounds"); do
  IFS='|' read -r rps _ <<<"$(measure "$kvorigin" "$kvprefix" "$KV_HOST_PID" 16)"
  after_topics="$(rss)"
  curl -sf -o /dev/null "${search}the" & first=$!
  curl -sf -o /dev/null "${search}of+to" & second=$!
  wait "$first" "$second" || { echo "bench_kvShell_topics: a search failed" >&2; exit 1; }
  printf "%-6s | %-12s | %-12s | %s\n" "$round" "$after_topics" "$(rss)" "$rps"
done
