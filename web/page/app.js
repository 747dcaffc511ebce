// The page: loads the example patches and presets as they are, runs the chosen one in the worklet, plays it from
// the keyboard (on screen, the computer's keys, Web MIDI), turns its controllers with knobs, shows its level, scope
// and spectrum and the worklet's time, and renders it to a WAV download. window.vxTest is the hook of the tests.
'use strict';
const $ = (id) => document.getElementById(id);
let wasmBytes, tuneBytes, patches = {}, context = null, node = null, current = null, openedWaiters = [];
let level = { peak: [0, 0], scope: new Float32Array(1024), msPerQuantum: 0, quantumMs: 128000 / 48000 };
let octave = 5, velocity = 100, lastError = null;
const held = new Set();

function status(text) { $('status').textContent = text; }

async function fetchBytes(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

// The patch's text, name and parsed JSON.
async function loadPatch(file) {
  const text = await (await fetch('examples/' + file)).text();
  return { file, name: file.split('/').pop(), text, json: JSON.parse(text) };
}

// A module's preset as a patch to play: on the voice patch's copy of that module (pins the MIDI section drives are
// left to it; a controller's pin takes the value as its initial volts). Null for the presets of the DAW faces and of
// modules the voice patch has not. (VX Voice's presets are patch files, listed with the patches.)
async function presetPatch(file) {
  const preset = JSON.parse(await (await fetch('examples/' + file)).text());
  const base = await loadPatch('voice.json');
  const j = base.json, midi = j.midi;
  const module = j.modules.find((m) => m.plugin === preset.plugin ||
                                       (preset.plugin === 'audio_osc_a_hq' && m.plugin === 'audio_osc_a'));
  if (!module || !preset.pins) return null;
  module.plugin = preset.plugin;
  const driven = new Set([midi.note, midi.gate && midi.gate.pin, ...Object.keys(midi.on_note || {}),
                          ...Object.keys(midi.on_silent || {})]);
  for (const [pin, value] of Object.entries(preset.pins)) {
    const ref = module.id + ':' + pin;
    const cc = (midi.cc || []).find((c) => c.pin === ref);
    if (cc) cc.initial = value;
    else if (!driven.has(ref)) (module.pins = module.pins || {})[pin] = value;
  }
  base.json._note = `${preset.label} (${file})`;
  return { file, name: file, text: JSON.stringify(base.json, null, 1), json: base.json, label: preset.label };
}

async function chosenPatch(value) {
  return value.startsWith('preset:') ? presetPatch(value.slice(7)) : loadPatch(value);
}

// Opens `patch` in the worklet of `ctx`'s node `target` and waits for its answer.
function openIn(target, patch, length, midi) {
  return new Promise((resolve, reject) => {
    openedWaiters.push({ target, resolve, reject });
    target.port.postMessage({ type: 'open', text: patch.text, name: patch.name, length, midi });
  });
}

function makeNode(ctx) {
  const n = new AudioWorkletNode(ctx, 'vx-engine', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
                                                     processorOptions: { wasm: wasmBytes.buffer.slice(0) } });
  n.port.onmessage = (e) => {
    const m = e.data;
    if (m.type === 'level') level = m;
    if (m.type === 'opened') {
      const i = openedWaiters.findIndex((w) => w.target === n);
      if (i < 0) return;
      const [w] = openedWaiters.splice(i, 1);
      if (m.error) w.reject(new Error(m.error)); else w.resolve(m);
    }
  };
  return n;
}

async function startAudio() {
  if (context) { await context.resume(); return; }
  context = new AudioContext({ latencyHint: 'interactive' });
  await context.audioWorklet.addModule('vx_worklet.js');
  node = makeNode(context);
  node.connect(context.destination);
  await context.resume();
  await choosePatch();
}

async function choosePatch() {
  const patch = await chosenPatch($('patch').value);
  current = patch;
  lastError = null;
  buildKnobs(patch);
  if (!node) return;
  try {
    const opened = await openIn(node, patch, -1, null);
    level.peak = [0, 0];
    buildChoices(opened.noteSettings);
    status(`${patch.label || patch.file} at ${context.sampleRate} Hz` + (patch.json.midi ? ': play the keyboard' : ''));
  } catch (error) {
    lastError = error.message;
    status(error.message);
  }
}

// Knobs: the MIDI section's controllers (in its volts), the pitch bend and the keyboard's velocity.
function buildKnobs(patch) {
  const box = $('knobs');
  box.textContent = '';
  const midi = patch.json.midi;
  if (!midi) return;
  (midi.cc || []).forEach((cc, index) => {
    const [lo, hi] = cc.volts || [0, 10];
    const initial = cc.initial !== undefined ? cc.initial : lo;
    knob(box, `CC ${cc.number}\n${(cc.pin || '').split(':').pop().split(' ')[0]}`, (initial - lo) / (hi - lo),
         (v) => node && node.port.postMessage({ type: 'controller', index, volts: lo + v * (hi - lo) }));
  });
  if (midi.gate) {
    // As VX Voice's: up to 2 s of attack and 5 s of release, finer at the short end.
    const gate = { attack: midi.gate.attack_ms || 0, release: midi.gate.release_ms || 0 };
    const send = () => node && node.port.postMessage({ type: 'gate', attackMs: gate.attack, releaseMs: gate.release });
    knob(box, 'Attack', Math.sqrt(gate.attack / 2000), (v) => { gate.attack = 2000 * v * v; send(); });
    knob(box, 'Release', Math.sqrt(gate.release / 5000), (v) => { gate.release = 5000 * v * v; send(); });
  }
  knob(box, 'Bend', 0.5, (v) => sendMidi([0xE0, 0, Math.round(v * 127)]));
  knob(box, 'Velocity', velocity / 127, (v) => { velocity = Math.max(1, Math.round(v * 127)); });
}

// The MIDI section's note-on choices (VX Voice's waveforms, wave mode, filter response and stages) as menus; the section's own
// Active switch is left to it.
function buildChoices(settings) {
  const box = $('choices');
  box.textContent = '';
  for (const s of settings || []) {
    if (s.pin.endsWith(':Active')) continue;
    const label = document.createElement('label');
    label.textContent = s.pin.replace(':', ' ') + ' '; // the module too: VX Voice has two oscillators
    const select = document.createElement('select');
    for (const [text, value] of s.items) {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = text;
      select.append(option);
    }
    select.value = s.value;
    select.addEventListener('change', () => {
      node.port.postMessage({ type: 'noteSetting', setting: s.setting, value: Number(select.value) });
      select.blur(); // the computer's keys play again
    });
    label.append(select);
    box.append(label);
  }
}

function knob(box, label, value, changed) {
  const wrap = document.createElement('div');
  wrap.className = 'knob';
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 48;
  const text = document.createElement('div');
  text.textContent = label.split('\n')[0] + (label.includes('\n') ? ' ' + label.split('\n')[1] : '');
  wrap.append(canvas, text);
  box.append(wrap);
  const draw = () => {
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, 48, 48);
    g.lineWidth = 5;
    g.strokeStyle = '#3b404c';
    g.beginPath(); g.arc(24, 24, 18, 0.75 * Math.PI, 2.25 * Math.PI); g.stroke();
    g.strokeStyle = '#e8a23a';
    g.beginPath(); g.arc(24, 24, 18, 0.75 * Math.PI, (0.75 + 1.5 * value) * Math.PI); g.stroke();
  };
  let from = null;
  canvas.addEventListener('pointerdown', (e) => { from = { y: e.clientY, value }; canvas.setPointerCapture(e.pointerId); });
  canvas.addEventListener('pointermove', (e) => {
    if (!from) return;
    value = Math.min(1, Math.max(0, from.value + (from.y - e.clientY) / 150));
    draw();
    changed(value);
  });
  canvas.addEventListener('pointerup', () => { from = null; });
  draw();
}

function sendMidi(bytes) { if (node) node.port.postMessage({ type: 'midi', bytes }); }

async function noteOn(note) {
  if (held.has(note)) return;
  held.add(note);
  if (!context) await startAudio();
  sendMidi([0x90, note, velocity]);
  markKey(note, true);
}
function noteOff(note) {
  if (!held.delete(note)) return;
  sendMidi([0x80, note, 0]);
  markKey(note, false);
}
function markKey(note, down) {
  const key = document.querySelector(`.key[data-note="${note}"]`);
  if (key) key.classList.toggle('down', down);
}

// Two octaves on screen from C of the current octave.
function buildKeyboard() {
  const board = $('keyboard');
  board.textContent = '';
  let x = 0;
  for (let i = 0; i < 25; ++i) {
    const note = 12 * octave + i, step = i % 12;
    const white = [0, 2, 4, 5, 7, 9, 11].includes(step);
    const key = document.createElement('div');
    key.className = 'key ' + (white ? 'white' : 'black');
    key.dataset.note = note;
    key.style.left = (white ? x : x - 12) + 'px';
    if (white) x += 36;
    key.addEventListener('pointerdown', (e) => { key.setPointerCapture(e.pointerId); noteOn(note); });
    key.addEventListener('pointerup', () => noteOff(note));
    key.addEventListener('pointercancel', () => noteOff(note));
    board.append(key);
  }
}

const keyMap = 'awsedftgyhujkolp;';
document.addEventListener('keydown', (e) => {
  if (e.repeat || e.target.tagName === 'SELECT') return;
  const k = e.key.toLowerCase();
  if (k === 'z' || k === 'x') {
    octave = Math.min(8, Math.max(1, octave + (k === 'x' ? 1 : -1)));
    buildKeyboard();
    return;
  }
  const i = keyMap.indexOf(k);
  if (i >= 0) noteOn(12 * octave + i);
});
document.addEventListener('keyup', (e) => {
  const i = keyMap.indexOf(e.key.toLowerCase());
  if (i >= 0) noteOff(12 * octave + i);
});

function listenToMidi() {
  if (!navigator.requestMIDIAccess) return;
  navigator.requestMIDIAccess().then((access) => {
    const attach = () => access.inputs.forEach((input) => {
      input.onmidimessage = (e) => {
        const [s, a, b] = e.data;
        if ((s & 0xF0) === 0x90 && b > 0) markKey(a, true);
        if ((s & 0xF0) === 0x80 || ((s & 0xF0) === 0x90 && b === 0)) markKey(a, false);
        if (!context) startAudio();
        sendMidi([s, a, b]);
      };
    });
    attach();
    access.onstatechange = attach;
  }, () => {});
}

// The meter (peak, dB), the scope (top) and the spectrum (bottom), and the worklet's time per quantum.
function draw() {
  const m = $('meter').getContext('2d');
  m.clearRect(0, 0, 60, 160);
  level.peak.forEach((p, c) => {
    const db = 20 * Math.log10(Math.max(p, 1e-6));
    const h = Math.max(0, Math.min(1, (db + 60) / 60)) * 156;
    m.fillStyle = db > -1 ? '#e0533a' : '#4cc38a';
    m.fillRect(6 + c * 26, 158 - h, 20, h);
  });
  const s = $('scope').getContext('2d'), w = 520, half = 80, x = level.scope;
  s.clearRect(0, 0, w, 160);
  s.strokeStyle = '#6cb6ff';
  s.beginPath();
  for (let i = 0; i < 512; ++i) s.lineTo(i * w / 512, half / 2 - x[i + 512] * half / 2);
  s.stroke();
  const spectrum = magnitudes(x);
  s.fillStyle = '#e8a23a';
  for (let k = 1; k < spectrum.length; ++k) {
    const db = 20 * Math.log10(spectrum[k] + 1e-9);
    const h = Math.max(0, (db + 90) / 90) * (half - 4);
    const x0 = Math.log(k) / Math.log(spectrum.length) * w;
    s.fillRect(x0, 160 - h, 2, h);
  }
  const load = level.msPerQuantum / level.quantumMs;
  $('cpu').textContent = `worklet: ${level.msPerQuantum.toFixed(3)} ms per 128-frame quantum of ${level.quantumMs.toFixed(2)} ms` +
                         ` (${(100 * load).toFixed(1)}% of one core; mean over a second` +
                         (level.clock ? `, timed with ${level.clock}()` : '') + ')';
  requestAnimationFrame(draw);
}

// The magnitude spectrum of 1024 samples (Hann window, radix-2 FFT), bins 0 .. 511.
function magnitudes(x) {
  const n = 1024, re = new Float64Array(n), im = new Float64Array(n);
  for (let i = 0; i < n; ++i) re[i] = x[i] * (0.5 - 0.5 * Math.cos(2 * Math.PI * i / n));
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const a = -2 * Math.PI / len;
    for (let i = 0; i < n; i += len)
      for (let k = 0; k < len / 2; ++k) {
        const c = Math.cos(a * k), s = Math.sin(a * k);
        const ur = re[i + k], ui = im[i + k];
        const vr = re[i + k + len / 2] * c - im[i + k + len / 2] * s, vi = re[i + k + len / 2] * s + im[i + k + len / 2] * c;
        re[i + k] = ur + vr; im[i + k] = ui + vi; re[i + k + len / 2] = ur - vr; im[i + k + len / 2] = ui - vi;
      }
  }
  const out = new Float64Array(n / 2);
  for (let k = 0; k < n / 2; ++k) out[k] = Math.hypot(re[k], im[k]) / (n / 4);
  return out;
}

// Renders the current patch in the page (a MIDI patch plays the example tune) at 128-sample blocks.
async function renderCurrent() {
  const patch = current || await chosenPatch($('patch').value);
  const engine = {};
  engine.instantiateWasm = (imports, receive) => {
    WebAssembly.instantiate(wasmBytes, imports).then((r) => receive(r.instance, r.module));
    return {};
  };
  await VxEngine(engine);
  const rate = patch.json.sample_rate || 44100; // vxhost's default
  const midi = patch.json.midi ? tuneBytes : null;
  let tuneEnd = 0;
  if (midi) { vxOpen(engine, patch.text, patch.name, rate, 128, -1); tuneEnd = vxScheduleMidi(engine, midi); }
  return { patch, rate, channels: renderPatch(engine, patch.text, patch.name, rate, 128, renderLength(engine, patch.json, rate, tuneEnd), midi) };
}

// The current patch rendered to a WAV download.
async function renderWav() {
  status('rendering…');
  const { patch, rate, channels } = await renderCurrent();
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([writeFloatWav(channels, rate)], { type: 'audio/wav' }));
  link.download = patch.name.split('/').pop().replace(/\.json$/, '') + '.wav';
  document.body.append(link);
  link.click();
  link.remove();
  status(`${link.download}: ${channels[0].length} frames at ${rate} Hz`);
}

async function sha256(floats) {
  const digest = await crypto.subtle.digest('SHA-256', floats);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The tests' hook: the patch with the tune through the worklet of an OfflineAudioContext, as SHA-256 of its
// interleaved float samples (what a float WAV's data chunk holds), and the meter's last peak.
window.vxTest = {
  async renderOffline(file, frames, rate) {
    const patch = await loadPatch(file);
    const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate: rate });
    await ctx.audioWorklet.addModule('vx_worklet.js');
    const n = makeNode(ctx);
    await openIn(n, patch, frames, patch.json.midi ? tuneBytes : null);
    n.connect(ctx.destination);
    const buffer = await ctx.startRendering();
    const interleaved = new Float32Array(frames * 2);
    for (let c = 0; c < 2; ++c) {
      const data = buffer.getChannelData(c);
      for (let i = 0; i < frames; ++i) interleaved[2 * i + c] = data[i];
    }
    return sha256(interleaved);
  },
  // What Render WAV writes of the chosen patch: the SHA-256 of its data chunk.
  async renderWavDigest() {
    const { channels } = await renderCurrent();
    return sha256(new Float32Array(writeFloatWav(channels, 1), 44));
  },
  peak: () => Math.max(...level.peak),
  options: () => Array.from($('patch').options, (o) => o.value),
  choices: () => Array.from(document.querySelectorAll('#choices select'), (c) => c.parentNode.firstChild.textContent.trim()),
  async choose(value) { $('patch').value = value; await choosePatch(); return lastError; },
  start: () => startAudio(),
  timings: () => level.timings || 0,
  load: () => level.msPerQuantum / level.quantumMs,
};

async function main() {
  [wasmBytes, tuneBytes] = await Promise.all([fetchBytes('vx_engine.wasm'), fetchBytes('examples/tune.mid')]);
  patches = await (await fetch('examples/index.json')).json();
  const select = $('patch');
  const group = (label, entries) => {
    const g = document.createElement('optgroup');
    g.label = label;
    for (const [value, text] of entries) {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = text;
      g.append(option);
    }
    select.append(g);
  };
  group('Patches', [...patches.patches, 'instrument/vx_voice.json'].map((f) => [f, f === 'instrument/vx_voice.json' ? 'VX Voice (the instrument)' : f]));
  const presets = [];
  for (const file of patches.presets) {
    const patch = await presetPatch(file);
    if (patch) presets.push(['preset:' + file, patch.label]);
  }
  group('Presets', presets);
  select.value = 'voice.json';
  select.addEventListener('change', choosePatch);
  $('start').addEventListener('click', startAudio);
  $('render').addEventListener('click', () => renderWav().catch((e) => status(e.message)));
  buildKeyboard();
  listenToMidi();
  current = await loadPatch(select.value);
  buildKnobs(current);
  status('press Start audio or a key');
  requestAnimationFrame(draw);
  window.vxReady = true;
}
main().catch((e) => { status(e.message); console.error(e); });
