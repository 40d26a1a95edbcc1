#!/usr/bin/env bash
# Topic requests of kvShell through kvhost: requests per second and latency for random
# topics of a chmcmd-compiled help file of 5,000 topics, at 16 and 256 connections,
# beside the same files served as static files by lighttpd (the project's files, which
# the help file stores unchanged; the script checks a sample of them against kvShell's
# answers). Measured by wrk. Then rounds of topic requests and searches over the same
# help file, each followed by kvhost's resident memory, which is to settle.
#
#   bench/bench_kvShell_topics.sh [build/normal/bin]
#
# KV_BENCH_DURATION sets the length of each run (default 5s), KV_BENCH_TOPICS the
# number of topics (default 5000), KV_BENCH_ROUNDS the number of rounds of topics and
# searches (default 4).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/kvBenchServers.sh"
bin="$(cd "${1:-$root/build/normal/bin}" && pwd)"
duration="${KV_BENCH_DURATION:-5s}"
topics="${KV_BENCH_TOPICS:-5000}"
rounds="${KV_BENCH_ROUNDS:-4}"
kv_require_tools bench_kvShell_topics wrk lighttpd curl
for file in kvhost kvShell.so kvBenchChm; do
  [[ -e "$bin/$file" ]] || { echo "bench_kvShell_topics: $bin/$file is missing; build first" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The help file, and an installation of kvShell with one site "bench" that holds it.
chm="$("$bin/kvBenchChm" "$work/chm" "$topics")"
mkdir -p "$work/install/Data/bench"
cp "$bin/kvShell.so" "$work/install/"
cp "$chm" "$work/install/Data/bench/generated.chm"
cat >"$work/install/Data/kvNodes.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<nodes>
  <node id="00001000" name="bench" locale="" isDefault="TRUE" folder="bench" fileName="generated.chm" skin="0" view="0"/>
</nodes>
XML

kv_start_kvhost "$work" "$bin/kvhost" "$work/install/kvShell.so" || exit 1
pids+=("$KV_HOST_PID")
kvorigin="$KV_HOST_ORIGIN"
kvprefix="/kvShell.dll/bench/__kvTopics"

# The same files behind lighttpd on a free port from 18200 on: the project
# folder that kvBenchChm compiled.
www="$work/chm/generated"
kv_start_lighttpd "$work" "$www" /f0/t0.htm 18200 ||
  { echo "bench_kvShell_topics: lighttpd did not start" >&2; exit 1; }
pids+=("$KV_STATIC_PID")
static="$KV_STATIC_URL"

# Both answer the same bytes (the first request also opens the help file).
for n in 0 1 99 100 1234 $((topics / 2)) $((topics - 2)) $((topics - 1)); do
  path="/f$((n / 100))/t$n.htm"
  cmp -s <(curl -sf "$kvorigin$kvprefix$path") <(curl -sf "$static$path") ||
    { echo "bench_kvShell_topics: the two servers differ for $path" >&2; exit 1; }
done

# wrk asks for a random topic in every request.
cat >"$work/random.lua" <<LUA
local prefix = os.getenv("KV_PREFIX")
local topics = $topics
math.randomseed(12345)
request = function()
  local n = math.random(0, topics - 1)
  return wrk.format(nil, prefix .. "/f" .. math.floor(n / 100) .. "/t" .. n .. ".htm")
end
LUA

# Requests per second, then the median and the 99th percentile latency.
measure() {
  local origin="$1" prefix="$2" connections="$3" threads=$(($3 < 4 ? $3 : 4))
  KV_PREFIX="$prefix" wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/random.lua" "$origin/" |
    kv_wrk_summary
}

size=$(du -sh --apparent-size --exclude='*.hh?' "$www" | cut -f1)
echo "random topics of a help file of $topics topics ($(stat -c %s "$chm") bytes compiled, $size as files), $duration per run"
printf "%-11s | %-28s | %-28s\n" "" "kvhost + kvShell" "lighttpd, static files"
printf "%-11s | %12s %7s %7s | %12s %7s %7s\n" "connections" "requests/s" "p50" "p99" "requests/s" "p50" "p99"
for c in 16 256; do
  IFS='|' read -r krps kp50 kp99 <<<"$(measure "$kvorigin" "$kvprefix" "$c")"
  IFS='|' read -r srps sp50 sp99 <<<"$(measure "$static" "" "$c")"
  printf "%-11s | %12s %7s %7s | %12s %7s %7s\n" "$c" "$krps" "$kp50" "$kp99" "$srps" "$sp50" "$sp99"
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
  IFS='|' read -r rps _ _ <<<"$(measure "$kvorigin" "$kvprefix" 16)"
  after_topics="$(rss)"
  curl -sf -o /dev/null "${search}the" & first=$!
  curl -sf -o /dev/null "${search}of+to" & second=$!
  wait "$first" "$second" || { echo "bench_kvShell_topics: a search failed" >&2; exit 1; }
  printf "%-6s | %-12s | %-12s | %s\n" "$round" "$after_topics" "$(rss)" "$rps"
done
