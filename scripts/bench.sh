#!/usr/bin/env bash
# Builds the normal configuration and runs every benchmark program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" "$root/scripts/packages.txt" "$root/scripts/bench-packages.txt"
"$root/scripts/build.sh" normal
status=0
for b in "$root"/build/normal/bin/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
# Benchmark scripts (those that drive whole programs, such as kvhost under wrk).
for s in "$root"/bench/bench_*.sh; do
  [[ -x "$s" ]] || continue
  echo "== $(basename "$s")"
  "$s" "$root/build/normal/bin" || status=1
done
exit $status
