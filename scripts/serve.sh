#!/usr/bin/env bash
# Builds the normal configuration and starts kvhost, under its supervisor, with the web
# extensions that are built: the help sites (kvShell) on 127.0.0.1:8080 and the
# administration (kvAdmin) on 127.0.0.1:8081, so that no script of a published help
# file runs on the administration's origin. Options are passed on to kvhost
# (scripts/serve.sh --no-access-log); KV_HELP_LISTEN and KV_ADMIN_LISTEN change the
# addresses (KV_ADMIN_LISTEN=0.0.0.0:8081 scripts/serve.sh).
#
# A fresh data folder beside the modules gets the demo help site "guide" (the user
# guide that the build compiles into build/normal/demo/kvguide.chm) as the main help
# site, so that http://127.0.0.1:8080/kvShell.dll/default/ shows it. A data folder that
# holds kvNodes.xml already is left as it is. Both extensions share this folder; the
# administration is at http://127.0.0.1:8081/kvAdmin.dll/ once scripts/admin-user.sh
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
listeners=()
[[ -f "$bin/kvShell.so" ]] && listeners+=(--listen "${KV_HELP_LISTEN:-127.0.0.1:8080}" "$bin/kvShell.so")
[[ -f "$bin/kvAdmin.so" ]] && listeners+=(--listen "${KV_ADMIN_LISTEN:-127.0.0.1:8081}" "$bin/kvAdmin.so")
((${#listeners[@]})) || echo "serve: no web extension is built yet; kvhost answers 404 to everything" >&2
# The options come first: the extensions after a --listen belong to it.
exec "$bin/kvhost" --supervise "$@" "${listeners[@]}"
