#!/usr/bin/env bash
# Builds the normal configuration and starts kvhost on 127.0.0.1:8080 with the web
# extensions that are built (kvShell, kvAdmin), under its supervisor. Options are
# passed on to kvhost: scripts/serve.sh --port 9000
#
# A fresh data folder beside the modules gets the demo help site "guide" (the user
# guide that the build compiles into build/normal/demo/kvguide.chm) as the main help
# site, so that http://127.0.0.1:8080/kvShell.dll/default/ shows it. A data folder that
# holds kvNodes.xml already is left as it is. Both extensions share this folder; the
# administration is at http://127.0.0.1:8080/kvAdmin.dll/ once scripts/admin-user.sh
# has made an administrator.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" normal
bin="$root/build/normal/bin"

data="$bin/Data"
# The demo site goes in only on a fresh data folder: a site deleted in the
# administration stays deleted.
if [[ ! -e "$data/kvNodes.xml" ]]; then
  mkdir -p "$data/guide/en-us"
  cp "$root/build/normal/demo/kvguide.chm" "$data/guide/en-us/kvguide.chm"
  cat >"$data/kvNodes.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<nodes>
  <node id="00001000" name="guide" locale="en-us" isDefault="TRUE" folder="guide\en-us" fileName="kvguide.chm" skin="0" view="0"/>
</nodes>
XML
  if [[ ! -e "$data/kvSettings.xml" ]]; then
    cat >"$data/kvSettings.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<settings>
  <setting id="MainHelpSite" value="guide"/>
</settings>
XML
  fi
fi
if [[ -f "$bin/kvAdmin.so" ]] && ! grep -q 'isAdmin="TRUE"' "$data/kvUsers.xml" 2>/dev/null; then
  echo "serve: no administrator yet; make one with: scripts/admin-user.sh NAME" >&2
fi
extensions=()
for name in kvShell kvAdmin; do
  [[ -f "$bin/$name.so" ]] && extensions+=("$bin/$name.so")
done
((${#extensions[@]})) || echo "serve: no web extension is built yet; kvhost answers 404 to everything" >&2
exec "$bin/kvhost" --supervise "$@" "${extensions[@]}"
