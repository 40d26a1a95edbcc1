#!/usr/bin/env bash
# Builds and runs every test: scripts/test.sh [normal|asan|tsan...]; without an argument
# all three, in that order. The tsan configuration runs the help-format engine's tests
# (those labelled "tsan") under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
configs=("$@")
((${#configs[@]})) || configs=(normal asan tsan)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
for config in "${configs[@]}"; do
  "$root/scripts/build.sh" "$config"
  select=()
  [[ "$config" == tsan ]] && select=(-L tsan)
  ctest --test-dir "$root/build/$config" --output-on-failure -j "${KV_JOBS:-$(nproc)}" "${select[@]}"
done
