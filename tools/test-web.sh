#!/bin/sh
# The tests of the WebAssembly build (make web), run by ctest:
#   tools/test-web.sh build WEB_BUILD              configures and builds the page into WEB_BUILD/site
#   tools/test-web.sh node WEB_BUILD VXHOST        the engine under Node renders every example patch (and the
#                                                  tour's) at 128-sample blocks, a MIDI one with the tune, bit for
#                                                  bit as vxhost does
#   tools/test-web.sh chromium WEB_BUILD VXHOST    the page in headless Chromium (web/test/page_test.js)
# Without emscripten, Node (or for the page Chromium and puppeteer-core) the test is skipped (exit 77), the reason
# printed as tools/skip-reasons.sh reads it.
set -eu
what=$1 web=$2
source=$(cd "$(dirname "$0")/.." && pwd)
case $what in
build) name=Web.Build ;;
node) name=Web.NodeRendersTheVoicePatchAsVxhost ;;
*) name=Web.ThePagePlaysInHeadlessChromium ;;
esac
skip() {
  printf '[ RUN      ] %s\n%s Skipped\n%s\n' "$name" "$name" "$1"
  exit 77
}
command -v emcmake >/dev/null 2>&1 || skip "no emscripten (make web installs Debian's emscripten)"
command -v node >/dev/null 2>&1 || skip "no node (Debian's nodejs)"
# Debian's emscripten runs its JavaScript tools with the node on the path; Debian keeps their modules here. Its
# cache of built system libraries is root's: others get one of their own (built once, a few minutes).
export NODE_PATH=/usr/share/nodejs
[ -w /usr/share/emscripten/cache ] || export EM_CACHE="${EM_CACHE:-$HOME/.cache/vx-emscripten}"
case $what in
build)
  emcmake cmake -S "$source" -B "$web" -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF -DVX_BUILD_LV2=OFF >/dev/null
  cmake --build "$web" -j "${JOBS:-4}" -- --no-print-directory
  ;;
node)
  vxhost=$3
  [ -f "$web/site/vx_engine.wasm" ] || skip "the web build did not finish"
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  set --
  # With a preset whose filter envelope outlasts the gate's release: the render lasts to the longer one.
  for patch in "$source"/examples/*.json "$source"/examples/tour/*.json "$source"/examples/voice-presets/airy-highpass.json; do
    wav=$out/$(basename "$patch" .json).wav
    midi=""
    grep -q '"midi"' "$patch" && midi="--midi $source/examples/tune.mid"
    # shellcheck disable=SC2086
    "$vxhost" render "$patch" $midi --block 128 -o "$wav" >/dev/null
    set -- "$@" "$patch" "$wav"
  done
  node "$source/web/test/node_render.js" "$web/site" "$source/examples/tune.mid" "$@"
  ;;
chromium)
  vxhost=$3
  [ -f "$web/site/vx_engine.wasm" ] || skip "the web build did not finish"
  command -v chromium >/dev/null 2>&1 || skip "no chromium (Debian's chromium)"
  [ -d "$web/node_modules/puppeteer-core" ] || skip "no puppeteer-core in $web/node_modules (npm install --prefix $web puppeteer-core)"
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  "$vxhost" render "$source/examples/voice.json" --midi "$source/examples/tune.mid" --block 128 -o "$out/voice.wav" >/dev/null
  NODE_PATH="$web/node_modules" node "$source/web/test/page_test.js" "$web/site" "$out/voice.wav" "$web/screenshot.png"
  ;;
esac
