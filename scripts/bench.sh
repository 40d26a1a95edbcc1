#!/usr/bin/env bash
# Builds the normal configuration and runs every benchmark program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" normal
status=0
for b in "$root"/build/normal/bin/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
exit $status
