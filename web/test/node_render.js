// The engine under Node: renders a patch with a MIDI file at 128-sample blocks and compares every sample, bit for
// bit, with the float WAV vxhost rendered of it.   usage: node node_render.js SITE PATCH MIDI WAV
'use strict';
const fs = require('fs');
const path = require('path');
const { readFloatWav, renderPatch, vxOpen } = require(require('path').resolve(process.argv[2], 'render_support.js'));

async function main() {
  const [site, patchPath, midiPath, wavPath] = process.argv.slice(2);
  const VxEngine = require(path.resolve(site, 'vx_engine.js'));
  const engine = await VxEngine({ wasmBinary: fs.readFileSync(path.join(site, 'vx_engine.wasm')) });
  const broken = '{"modules": [{"id": "osc", "plugin": "audio_osc_b"}], "outputs": ["osc:Wave.Out"], "length": 64}';
  try {
    vxOpen(engine, broken, 'broken.json', 48000, 128, -1);
    throw new Error('a patch naming an unknown module opened');
  } catch (e) {
    if (!/^broken.json: modules\[0\]\.plugin: unknown module "audio_osc_b".*did you mean "audio_osc_a/.test(e.message))
      throw new Error('the message of a patch naming an unknown module: ' + e.message);
  }
  const expected = readFloatWav(fs.readFileSync(wavPath));
  const got = renderPatch(engine, fs.readFileSync(patchPath, 'utf8'), path.basename(patchPath), expected.rate, 128,
                          expected.frames, new Uint8Array(fs.readFileSync(midiPath)));
  if (got.length !== expected.channels.length) throw new Error(`${got.length} channels, vxhost wrote ${expected.channels.length}`);
  for (let c = 0; c < got.length; ++c) {
    const a = new Uint32Array(got[c].buffer), b = new Uint32Array(expected.channels[c].buffer);
    for (let i = 0; i < expected.frames; ++i)
      if (a[i] !== b[i])
        throw new Error(`channel ${c} sample ${i}: ${got[c][i]} in WebAssembly, ${expected.channels[c][i]} from vxhost`);
  }
  console.log(`${expected.frames} frames x ${got.length} channels equal to vxhost's, bit for bit`);
}
main().catch((e) => { console.error('node_render: ' + e.message); process.exit(1); });
