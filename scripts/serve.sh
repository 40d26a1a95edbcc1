#!/usr/bin/env bash
# Builds the normal configuration and starts kvhost on 127.0.0.1:8080 with the web
# extensions that are built (kvShell, kvAdmin), under its supervisor. Options are
# passed on to kvhost: scripts/serve.sh --port 9000
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" normal
bin="$root/build/normal/bin"
extensions=()
for name in kvShell kvAdmin; do
  [[ -f "$bin/$name.so" ]] && extensions+=("$bin/$name.so")
done
((${#extensions[@]})) || echo "serve: no web extension is built yet; kvhost answers 404 to everything" >&2
exec "$bin/kvhost" --supervise "$@" "${extensions[@]}"
