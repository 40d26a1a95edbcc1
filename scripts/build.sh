#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh normal|asan|tsan [cmake options...]
# into build/<configuration>. The ThreadSanitizer configuration builds only the test
# programs that run under it (those of the help-format engine).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
config="${1:-normal}"
shift || true
targets=()
case "$config" in
  normal) flags=(-DKV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)   flags=(-DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKV_BUILD_BENCH=OFF) ;;
  tsan)   flags=(-DKV_SANITIZE=OFF -DKV_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_BENCH=OFF)
          targets=(--target kvTsanTests) ;;
  *) echo "unknown configuration: $config (normal, asan or tsan)" >&2; exit 2 ;;
esac
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build/$config" -G Ninja "${flags[@]}" "$@" >/dev/null
cmake --build "$root/build/$config" -j "${KV_JOBS:-$(nproc)}" "${targets[@]}"
