// The engine under Node: renders patches at 128-sample blocks (a patch with a MIDI section plays the MIDI file) and
// compares every sample, bit for bit, with the float WAV vxhost rendered of each, and the page's length for it with
// vxhost's; a patch that cannot be opened
// answers its message and leaves the engine working.   usage: node node_render.js SITE MIDI PATCH WAV [PATCH WAV]...
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [site, midiPath, ...pairs] = process.argv.slice(2);
  const { readFloatWav, renderLength, renderPatch, vxOpen, vxScheduleMidi } = require(path.resolve(site, 'render_support.js'));
  const engine = await require(path.resolve(site, 'vx_engine.js'))({ wasmBinary: fs.readFileSync(path.join(site, 'vx_engine.wasm')) });
  const broken = '{"modules": [{"id": "osc", "plugin": "audio_osc_b"}], "outputs": ["osc:Wave.Out"], "length": 64}';
  try {
    vxOpen(engine, broken, 'broken.json', 48000, 128, -1);
    throw new Error('a patch naming an unknown module opened');
  } catch (e) {
    if (!/^broken.json: modules\[0\]\.plugin: unknown module "audio_osc_b".*did you mean "audio_osc_a/.test(e.message))
      throw new Error('the message of a patch naming an unknown module: ' + e.message);
  }
  // A note-on choice the page offers acts on the voices: the same item leaves the samples as they were, another
  // changes them.
  const voicePatch = fs.readFileSync(path.join(site, 'examples', 'instrument', 'vx_voice.json'), 'utf8');
  const playWith = (setting, value) => {
    vxOpen(engine, voicePatch, 'vx_voice.json', 48000, 128, 4800);
    if (setting) engine._vx_note_setting(setting.setting, value);
    engine._vx_midi(0x90, 60, 100);
    const out = [];
    for (let b = 0; b < 20; ++b) { engine._vx_render(); out.push(...engine.HEAPF32.subarray(engine._vx_output(0) >> 2, (engine._vx_output(0) >> 2) + 128)); }
    return out.join();
  };
  vxOpen(engine, voicePatch, 'vx_voice.json', 48000, 128, 4800);
  const waveformA = JSON.parse(engine.UTF8ToString(engine._vx_note_settings())).find((s) => s.pin === 'oscA:Waveform A');
  if (!waveformA) throw new Error('VX Voice offers no choice of Waveform A');
  const other = waveformA.items.find(([, value]) => value !== waveformA.value)[1];
  if (playWith(waveformA, waveformA.value) !== playWith(null)) throw new Error('choosing the same Waveform A changed the samples');
  if (playWith(waveformA, other) === playWith(null)) throw new Error('choosing another Waveform A left the samples as they were');
  const midi = new Uint8Array(fs.readFileSync(midiPath));
  for (let p = 0; p < pairs.length; p += 2) {
    const [patchPath, wavPath] = [pairs[p], pairs[p + 1]];
    const text = fs.readFileSync(patchPath, 'utf8');
    const expected = readFloatWav(fs.readFileSync(wavPath));
    const json = JSON.parse(text);
    // The page renders as long as vxhost does: a patch's own length, or its MIDI until the last release is over.
    vxOpen(engine, text, path.basename(patchPath), expected.rate, 128, -1);
    const length = renderLength(engine, json, expected.rate, json.midi ? vxScheduleMidi(engine, midi) : 0);
    if (length !== expected.frames) throw new Error(`${patchPath}: the page renders ${length} frames, vxhost ${expected.frames}`);
    const got = renderPatch(engine, text, path.basename(patchPath), expected.rate, 128, expected.frames,
                            json.midi ? midi : null);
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
