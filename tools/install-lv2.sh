#!/bin/sh
# `make install-lv2`: copies the bundle into the first folder of $LV2_PATH, or ~/.lv2. An LV2 host scans every
# folder of its search path ($LV2_PATH, or lilv's default places) and warns about each plug-in it finds twice, so
# a copy of the bundle elsewhere on that path (from `make install`) makes this refuse; a copy in the target
# folder itself is replaced.                    usage: tools/install-lv2.sh BUNDLE
set -eu
bundle=$1
name=$(basename "$bundle")
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
search=${LV2_PATH:-$HOME/.lv2:/usr/local/lib/$arch/lv2:/usr/local/lib/lv2:/usr/lib/$arch/lv2:/usr/lib/lv2}
target=${LV2_PATH:-}; target=${target%%:*}
target=${target:-$HOME/.lv2}
old_ifs=$IFS
IFS=:
for folder in $search; do
  [ -n "$folder" ] && [ -d "$folder/$name" ] || continue
  [ "$folder" -ef "$target" ] && continue
  echo "not installing $name into $target: $folder/$name is on the LV2 search path already, and" >&2
  echo "hosts would see every plug-in twice; remove that copy first (make uninstall, if make install put it there)" >&2
  exit 1
done
IFS=$old_ifs
mkdir -p "$target"
rm -rf "${target:?}/$name"
cp -r "$bundle" "$target/"
echo "installed $target/$name"
