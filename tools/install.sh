#!/bin/sh
# `make install` and `make uninstall`, so that an uninstall takes away exactly what the install put there.
#   tools/install.sh install BUILD PREFIX RECORD     installs BUILD under $DESTDIR/PREFIX, writes RECORD
#   tools/install.sh uninstall RECORD                removes what RECORD lists, below $DESTDIR
# RECORD lists the installed files ("f PATH") and the folders the install made ("d PATH"), deepest first, without
# DESTDIR: as with `make install`, the same DESTDIR is given again to uninstall (packagers stage that way).
# cmake's own install_manifest.txt is not enough: it has no final newline, lists no folders, and any
# `cmake --install` of the same build (the install test does one) overwrites it.
set -eu
export LC_ALL=C
destdir=${DESTDIR:-}

case $1 in
install)
  build=$2 prefix=$3 record=$4
  # The folders there before: the first existing ancestor of PREFIX, and every folder below PREFIX.
  before=$(mktemp)
  trap 'rm -f "$before" "$before.after"' EXIT
  top=$prefix
  while [ "$top" != / ] && [ ! -d "$destdir$top" ]; do top=$(dirname "$top"); done
  { echo "$top"; [ -d "$destdir$prefix" ] && (cd "$destdir$prefix" && find . -type d) | sed "s|^\.|$prefix|"; } \
    | sort > "$before"
  DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix" > "$build/install.log" \
    || { cat "$build/install.log"; exit 1; }
  # The folders now: PREFIX's ancestors up to the one that existed, and every folder below PREFIX.
  {
    dir=$prefix
    while [ "$dir" != "$top" ]; do echo "$dir"; dir=$(dirname "$dir"); done
    (cd "$destdir$prefix" && find . -type d) | sed "s|^\.|$prefix|"
  } | sort -u > "$before.after"
  {
    # cmake writes the manifest without a final newline: awk gives every line one.
    awk "{ print }" "$build/install_manifest.txt" | sed -e "/^$/d" -e "s/^/f /"
    comm -13 "$before" "$before.after" | sort -r | sed 's/^/d /'
  } > "$record"
  echo "installed $(grep -c '^f ' "$record") files under $destdir$prefix"
  ;;
uninstall)
  record=$2
  [ -f "$record" ] || { echo "nothing installed from this build (no $record)" >&2; exit 1; }
  files=0 folders=0
  while IFS= read -r line || [ -n "$line" ]; do
    path=$destdir${line#? }
    case $line in
    "f "*) if [ -e "$path" ] || [ -L "$path" ]; then rm -f "$path"; files=$((files + 1)); fi ;;
    "d "*) if [ -d "$path" ] && rmdir "$path" 2>/dev/null; then folders=$((folders + 1)); fi ;;
    esac
  done < "$record"
  echo "removed $files files and $folders folders${destdir:+ from $destdir}"
  rm -f "$record"
  ;;
*)
  echo "usage: tools/install.sh install BUILD PREFIX RECORD | uninstall RECORD" >&2
  exit 2
  ;;
esac
