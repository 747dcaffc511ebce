#!/bin/sh
# The installed tree as a user and a module developer meet it: install the build into a temporary DESTDIR, move
# the tree elsewhere (so nothing can lean on the build folder), render the demo with the installed vxhost, build
# examples/module-template against the installed kit with find_package(VxKit) and with pkg-config, and render the
# template's patch with it; then move the tree back, uninstall it, and check the staging folder holds nothing.
#                                      usage: tools/test-install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/stage"
DESTDIR="$work/stage" sh "$source/tools/install.sh" install "$build" /opt/vx "$work/record.txt" > "$work/install.log"
mv "$work/stage/opt/vx" "$work/moved"
prefix="$work/moved"

"$prefix/bin/vxhost" --version
"$prefix/bin/vxhost" demo -o "$work/demo.wav"
"$prefix/bin/vxhost" list | grep -q "x_mix  *VX_X_Mix"
test -f "$prefix/lib/lv2/vx-modules.lv2/manifest.ttl"
for command in info list render play demo validate; do
  grep -q "^\.SS $command" "$prefix/share/man/man1/vxhost.1"
done

# The template through the CMake package.
cmake -S "$source/examples/module-template" -B "$work/template" -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log"
cmake --build "$work/template" > "$work/build.log" || { cat "$work/build.log"; exit 1; }
"$prefix/bin/vxhost" render "$source/examples/module-template/patch.json" --modules "$work/template" -o "$work/gain.wav"
nm -D --defined-only "$work/template/gain.so" | awk '{print $3}' | sort | tr '\n' ' ' | grep -qx "getModuleProperties makeModule "

# The same module through pkg-config.
mkdir "$work/pc"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" sh -c \
  "g++ -shared -O2 -o '$work/pc/gain.so' '$source/examples/module-template/gain_module.cpp' \$(pkg-config --cflags --libs vx-kit)"
"$prefix/bin/vxhost" render "$source/examples/module-template/patch.json" --modules "$work/pc" -o "$work/gain-pc.wav"
cmp "$work/gain.wav" "$work/gain-pc.wav"

# Uninstall leaves the staging folder as it was: empty.
mv "$prefix" "$work/stage/opt/vx"
DESTDIR="$work/stage" sh "$source/tools/install.sh" uninstall "$work/record.txt"
left=$(cd "$work/stage" && find . -mindepth 1)
[ -z "$left" ] || { echo "uninstall left behind in the staging folder:"; echo "$left"; exit 1; }
echo "installed tree, template module (CMake package and pkg-config), uninstall: all good"
