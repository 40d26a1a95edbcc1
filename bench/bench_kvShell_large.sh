#!/usr/bin/env bash
# Topic requests of kvShell for a help file whose content is far larger than the
# section cache's budget: 20,000 topics of about 8 KB (160 MB of content), compiled by
# chmcmd (kvBenchChm). Three kvhost servers over the same file: one as installed (the
# budget of KV_BENCH_BUDGET_MB, with its spool), the same without the spool
# (SectionSpool 0), and the same with no bound (SectionCacheMB 0: every interval stays
# once decoded, as the whole decoded section once did); beside them nginx serving the
# files extracted by 7z. Every topic is requested once from each server first, then
# uniformly random topics at 1, 16 and 256 connections, the servers in turn. Prints
# requests/s and latencies, the ratios to the unbounded server, the cache's hit rate for
# such topics (kvBenchSectionCache replays them in process, without the spool), each
# kvhost's resident memory after the runs, and the time of the first topic of a fresh
# server, beside a kvhost built from another tree when KV_BENCH_BASE names its bin
# folder (for example the main branch before a change).
#
#   bench/bench_kvShell_large.sh [build/normal/bin]
#
# KV_BENCH_DURATION sets the length of each run (default 10s), KV_BENCH_TOPICS the
# number of topics (20000), KV_BENCH_PAGE_BYTES the size of a page (8000),
# KV_BENCH_CONNECTIONS the connection counts ("1 16 256"), KV_BENCH_BUDGET_MB the budget
# (64), KV_BENCH_FRESH the fresh starts of each server for the first topic (5),
# KV_BENCH_REPEAT the runs of each server at each connection count, of which the best
# is shown (2: the machine may be shared).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/kvBenchServers.sh"
bin="$(cd "${1:-$root/build/normal/bin}" && pwd)"
duration="${KV_BENCH_DURATION:-10s}"
topics="${KV_BENCH_TOPICS:-20000}"
page_bytes="${KV_BENCH_PAGE_BYTES:-8000}"
connections="${KV_BENCH_CONNECTIONS:-1 16 256}"
budget="${KV_BENCH_BUDGET_MB:-64}"
fresh="${KV_BENCH_FRESH:-5}"
repeat="${KV_BENCH_REPEAT:-2}"
base="${KV_BENCH_BASE:-}"
kv_require_tools bench_kvShell_large wrk nginx curl 7z
for file in kvhost kvShell.so kvBenchChm kvBenchSectionCache; do
  [[ -e "$bin/$file" ]] || { echo "bench_kvShell_large: $bin/$file is missing; build first" >&2; exit 1; }
done
if [[ -n "$base" ]]; then
  base="$(cd "$base" && pwd)"
  [[ -e "$base/kvhost" && -e "$base/kvShell.so" ]] || { echo "bench_kvShell_large: $base holds no kvhost" >&2; exit 1; }
fi

kv_make_work
chm="$("$bin/kvBenchChm" "$work/chm" "$topics" "$page_bytes")"
content="$(du -sb "$work/chm/generated" | cut -f 1)"

kv_install_kvshell "$work/budget" "$bin/kvShell.so" "$chm" "SectionCacheMB=$budget"
kv_install_kvshell "$work/nospool" "$bin/kvShell.so" "$chm" "SectionCacheMB=$budget" "SectionSpool=0"
kv_install_kvshell "$work/whole" "$bin/kvShell.so" "$chm" "SectionCacheMB=0"
[[ -n "$base" ]] && kv_install_kvshell "$work/base" "$base/kvShell.so" "$chm"
prefix="/kvShell.dll/bench/__kvTopics"
topic_path() { echo "/f$(($1 / 100))/t$1.htm"; }

# The first topic of fresh servers: seconds from the request to the answer (the request
# opens the help file), median of the fresh starts; the servers alternate.
first_topic() {
  local kvhost="$1" dir="$2" n="$3" t
  kv_start_kvhost "$work" "$kvhost" "$dir/kvShell.so" || return 1
  t="$(curl -sf -o /dev/null -w '%{time_total}' "$KV_HOST_ORIGIN$prefix$(topic_path "$n")")"
  kill "$KV_HOST_PID"
  wait "$KV_HOST_PID" 2>/dev/null || true
  echo "$t"
}
median() { sort -g | awk '{v[NR] = $1} END {printf "%.1f ms", 1000 * v[int((NR + 1) / 2)]}'; }
declare -A first
for kind in budget ${base:+base}; do : >"$work/first-$kind"; done
for i in $(seq "$fresh"); do
  n=$(((i * 7919) % topics))
  first_topic "$bin/kvhost" "$work/budget" "$n" >>"$work/first-budget"
  [[ -n "$base" ]] && first_topic "$base/kvhost" "$work/base" "$n" >>"$work/first-base"
done
first[budget]="$(median <"$work/first-budget")"
[[ -n "$base" ]] && first[base]="$(median <"$work/first-base")"

# The three servers of the runs, and nginx on a free port from 18300 on.
declare -A origin pid
for kind in budget nospool whole; do
  kv_start_kvhost "$work" "$bin/kvhost" "$work/$kind/kvShell.so" || exit 1
  pids+=("$KV_HOST_PID")
  origin[$kind]="$KV_HOST_ORIGIN"
  pid[$kind]="$KV_HOST_PID"
done
www="$work/extracted"
7z x -o"$www" "$chm" >/dev/null
kv_start_nginx "$work" "$www" /f0/t0.htm 18300 || { echo "bench_kvShell_large: nginx did not start" >&2; exit 1; }
pids+=("$KV_STATIC_PID")
origin[nginx]="$KV_STATIC_URL"
pid[nginx]="$KV_STATIC_PID"
declare -A prefixes=([budget]="$prefix" [nospool]="$prefix" [whole]="$prefix" [nginx]="")

for n in 0 1 $((topics / 2)) $((topics - 1)); do
  for kind in budget nospool whole; do
    cmp -s <(curl -sf "${origin[$kind]}$prefix$(topic_path "$n")") <(curl -sf "${origin[nginx]}$(topic_path "$n")") ||
      { echo "bench_kvShell_large: $kind and nginx differ for $(topic_path "$n")" >&2; exit 1; }
  done
done

# Uniformly random topics, each thread of wrk its own sequence.
cat >"$work/random.lua" <<LUA
local prefix = os.getenv("KV_PREFIX")
local threads, id = 0, 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
function init(args) math.randomseed(4242 + id) end
request = function()
  local n = math.random(0, $((topics - 1)))
  return wrk.format(nil, prefix .. "/f" .. math.floor(n / 100) .. "/t" .. n .. ".htm")
end
LUA
# Every topic once from each server, in a random order, by 16 clients at once (curl,
# 250 topics a connection); each must answer 200.
shuf -i 0-$((topics - 1)) --random-source=<(yes 12345) >"$work/order"
for kind in budget nospool whole nginx; do
  awk -v o="${origin[$kind]}${prefixes[$kind]}" '{printf "-o\n/dev/null\n%s/f%d/t%d.htm\n", o, int($1 / 100), $1}' \
    "$work/order" | xargs -P 16 -n 750 curl -s -w '%{http_code}\n' >"$work/codes"
  bad="$(grep -vc '^200$' "$work/codes" || true)"
  [[ "$bad" == 0 && "$(wc -l <"$work/codes")" == "$topics" ]] ||
    { echo "bench_kvShell_large: $kind did not answer every topic ($bad failed)" >&2; exit 1; }
done

# The spool of the first server: its unlinked file in .cache/ of the data folder, full
# once its size stays the same (the section is decoded in order); at most two minutes.
spool_size() {
  local fd
  for fd in /proc/"${pid[budget]}"/fd/*; do
    [[ "$(readlink "$fd")" == "$work/budget/Data/.cache/"* ]] && { stat -L -c %s "$fd"; return; }
  done
  echo 0
}
spool_start=$SECONDS
last=-1
for _ in $(seq 120); do
  size="$(spool_size)"
  ((size > 0 && size == last)) && break
  last=$size
  sleep 1
done
spool_line="spool file of the first server: $((size / 1000000)) MB, complete $((SECONDS - spool_start)) s after the warm-up"
((size > 0 && size == last)) || spool_line="spool file of the first server: not complete after two minutes ($size bytes)"

# The CPU time (clock ticks) that a server's processes have used.
cpu_ticks() {
  local id sum=0
  for id in ${1//,/ }; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$id/stat"))); done
  echo "$sum"
}
ticks_per_second="$(getconf CLK_TCK)"
# One run: "requests/s|p50|p99|CPU microseconds of the server per request".
measure() {
  local kind="$1" c="$2" threads=$(($2 < 4 ? $2 : 4)) ids before requests
  ids="$(kv_process_ids "${pid[$kind]}")"
  before="$(cpu_ticks "$ids")"
  KV_PREFIX="${prefixes[$kind]}" wrk -t"$threads" -c"$c" -d"$duration" --latency -s "$work/random.lua" \
    "${origin[$kind]}/" >"$work/wrk.txt"
  requests="$(kv_wrk_requests <"$work/wrk.txt")"
  echo "$(kv_wrk_summary <"$work/wrk.txt")|$(awk -v t=$(($(cpu_ticks "$ids") - before)) -v n="$requests" \
    -v hz="$ticks_per_second" 'BEGIN {if (n > 0) printf "%.0f", t * 1000000 / hz / n; else print "-"}')"
}
# The run with the most requests/s of those given.
best() {
  local run top="" rate
  for run in "$@"; do
    rate="${run%%|*}"
    [[ -z "$top" ]] || awk -v a="${rate%% *}" -v b="${top%%|*}" 'BEGIN {exit !(a > b + 0)}' && top="$run"
  done
  echo "$top"
}
ratio() { awk -v a="${1%% *}" -v b="${2%% *}" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else print "-"}'; }
rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

echo "uniformly random topics of a help file of $topics topics, $((content / 1000000)) MB of content" \
  "($(stat -c %s "$chm") bytes), $duration per run, the best of $repeat runs (the servers in turn, the order" \
  "rotating); budget $budget MiB; cpu: CPU microseconds of the server per request"
column() { printf ' %12s %7s %7s %5s |' "$@"; }
printf "%-5s | %-35s | %-35s | %-35s | %-35s | %s\n" "" "kvhost, budget + spool" "kvhost, budget, no spool" \
  "kvhost, no bound (whole)" "nginx, extracted files" "ratios to whole: spool, no spool; spool/nginx"
printf "%-5s |%s%s%s%s\n" "conn" "$(column requests/s p50 p99 cpu)" "$(column requests/s p50 p99 cpu)" \
  "$(column requests/s p50 p99 cpu)" "$(column requests/s p50 p99 cpu)"
declare -A result runs
kinds=(budget nospool whole nginx)
for c in $connections; do
  for kind in "${kinds[@]}"; do runs[$kind]=""; done
  for round in $(seq "$repeat"); do
    for k in 0 1 2 3; do
      kind="${kinds[$(((k + round - 1) % 4))]}"
      runs[$kind]+="$(measure "$kind" "$c")"$'\n'
    done
  done
  line="$(printf "%-5s |" "$c")"
  for kind in "${kinds[@]}"; do
    mapfile -t all <<<"${runs[$kind]%$'\n'}"
    result[$kind]="$(best "${all[@]}")"
    IFS='|' read -r rps p50 p99 cpu <<<"${result[$kind]}"
    line+="$(column "$rps" "$p50" "$p99" "$cpu")"
  done
  echo "$line $(ratio "${result[budget]}" "${result[whole]}") $(ratio "${result[nospool]}" "${result[whole]}");" \
    "$(ratio "${result[budget]}" "${result[nginx]}")"
  [[ "$c" == 16 ]] && at16="$(ratio "${result[budget]}" "${result[whole]}")"
  [[ "$c" == 1 ]] && at1="$(ratio "${result[budget]}" "${result[whole]}")"
done

echo
echo "hit rate of the cache for uniformly random topics (in process, without the spool):"
echo "  budget $budget MiB: $("$bin/kvBenchSectionCache" "$chm" "$budget" "$topics" 200000)"
echo "resident memory of kvhost after the runs: budget + spool $(rss_mib "${pid[budget]}") MiB," \
  "budget without spool $(rss_mib "${pid[nospool]}") MiB, no bound $(rss_mib "${pid[whole]}") MiB" \
  "(target for the budget: at most $((budget + 40)) MiB)"
echo "$spool_line"
echo "first topic of a fresh server (median of $fresh): this tree ${first[budget]}${base:+, $base ${first[base]}}"
echo "at 16 connections budget + spool / whole: ${at16:--} (target 0.80x); at 1 connection: ${at1:--} (target 1.00x)"
