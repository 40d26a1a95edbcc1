#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh normal|asan [cmake options...]
# into build/<configuration>.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
config="${1:-normal}"
shift || true
case "$config" in
  normal) flags=(-DKV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)   flags=(-DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKV_BUILD_BENCH=OFF) ;;
  *) echo "unknown configuration: $config (normal or asan)" >&2; exit 2 ;;
esac
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build/$config" -G Ninja "${flags[@]}" "$@" >/dev/null
cmake --build "$root/build/$config" -j "${KV_JOBS:-$(nproc)}"
