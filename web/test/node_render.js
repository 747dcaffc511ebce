// The engine under Node: renders patches at 128-sample blocks (a patch with a MIDI section plays the MIDI file) and
// compares every sample, bit for bit, with the float WAV vxhost rendered of each; a patch that cannot be opened
// answers its message and leaves the engine working.   usage: node node_render.js SITE MIDI PATCH WAV [PATCH WAV]...
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [site, midiPath, ...pairs] = process.argv.slice(2);
  const { readFloatWav, renderPatch, vxOpen } = require(path.resolve(site, 'render_support.js'));
  const engine = await require(path.resolve(site, 'vx_engine.js'))({ wasmBinary: fs.readFileSync(path.join(site, 'vx_engine.wasm')) });
  const broken = '{"modules": [{"id": "osc", "plugin": "audio_osc_b"}], "outputs": ["osc:Wave.Out"], "length": 64}';
  try {
    vxOpen(engine, broken, 'broken.json', 48000, 128, -1);
    throw new Error('a patch naming an unknown module opened');
  } catch (e) {
    if (!/^broken.json: modules\[0\]\.plugin: unknown module "audio_osc_b".*did you mean "audio_osc_a/.test(e.message))
      throw new Error('the message of a patch naming an unknown module: ' + e.message);
  }
  const midi = new Uint8Array(fs.readFileSync(midiPath));
  for (let p = 0; p < pairs.length; p += 2) {
    const [patchPath, wavPath] = [pairs[p], pairs[p + 1]];
    const text = fs.readFileSync(patchPath, 'utf8');
    const expected = readFloatWav(fs.readFileSync(wavPath));
    const got = renderPatch(engine, text, path.basename(patchPath), expected.rate, 128, expected.frames,
                            JSON.parse(text).midi ? midi : null);
    if (got.length !== expected.channels.length)
      throw new Error(`${patchPath}: ${got.length} channels, vxhost wrote ${expected.channels.length}`);
    for (let c = 0; c < got.length; ++c) {
      const a = new Uint32Array(got[c].buffer), b = new Uint32Array(expected.channels[c].buffer);
      for (let i = 0; i < expected.frames; ++i)
        if (a[i] !== b[i])
          throw new Error(`${patchPath}: channel ${c} sample ${i}: ${got[c][i]} in WebAssembly, ${expected.channels[c][i]} from vxhost`);
    }
    console.log(`${patchPath}: ${expected.frames} frames x ${got.length} channels equal to vxhost's, bit for bit`);
  }
}
main().catch((e) => { console.error('node_render: ' + e.message); process.exit(1); });
