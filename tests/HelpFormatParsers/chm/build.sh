#!/usr/bin/env bash
# Compiles the CHM fixtures of the tests with chmcmd (Debian package fp-utils) into the
# folder given as the first argument:
#   small.chm  from the project in small/ (contents, index, window, pages in folders)
#   many.chm   from 400 generated pages: a directory of several chunks and a
#              compressed section of many LZX frames and resets
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$(mkdir -p "$1" && cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cp -r "$here/small" "$work/small"
(cd "$work/small" && chmcmd small.hhp >/dev/null && mv small.chm "$out/small.chm")

mkdir -p "$work/many/pages"
{
  echo "[OPTIONS]"
  echo "Compiled file=many.chm"
  echo "Default topic=pages/page0.htm"
  echo "Title=Many Pages"
  echo
  echo "[FILES]"
} > "$work/many/many.hhp"
for i in $(seq 0 399); do
  {
    echo "<html><head><title>Page $i</title></head><body><h1>Page $i</h1>"
    for j in $(seq 1 $((5 + i % 20))); do
      echo "<p>Paragraph $j of page $i: $(( (i * 7919 + j * 104729) % 1000003 )) words about topic $((i % 37)).</p>"
    done
    echo "</body></html>"
  } > "$work/many/pages/page$i.htm"
  echo "pages/page$i.htm" >> "$work/many/many.hhp"
done
(cd "$work/many" && chmcmd many.hhp >/dev/null && mv many.chm "$out/many.chm")
