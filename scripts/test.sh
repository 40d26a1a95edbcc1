#!/usr/bin/env bash
# Builds and runs every test: scripts/test.sh [normal|asan]; without an argument both
# configurations, the normal one first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
configs=("$@")
((${#configs[@]})) || configs=(normal asan)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for config in "${configs[@]}"; do
  "$root/scripts/build.sh" "$config"
  ctest --test-dir "$root/build/$config" --output-on-failure -j "${KV_JOBS:-$(nproc)}"
done
