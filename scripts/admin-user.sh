#!/usr/bin/env bash
# Makes an enabled administrator of the administration (kvAdmin), or with --reset gives
# an existing one a new password. The password is asked twice on the terminal (read
# from standard input when that is no terminal), never given on the command line.
#
#   scripts/admin-user.sh NAME [--reset] [--data FOLDER]
#
# Builds the normal configuration first. The users file is Data/kvUsers.xml beside
# kvAdmin.so (build/normal/bin/Data/), the data folder that scripts/serve.sh serves.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if (($# == 0)); then
  echo "usage: scripts/admin-user.sh NAME [--reset] [--data FOLDER]" >&2
  exit 2
fi
"$root/scripts/build.sh" normal >&2
exec "$root/build/normal/bin/kvAdminUser" "$@"
