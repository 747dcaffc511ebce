// Shared by the page, the worklet's tests and the Node test: driving the engine over a whole patch, and reading and
// writing float WAV files. A classic script in the page, a CommonJS module under Node.
'use strict';

// Copies `text` into the engine's memory as a C string; the caller frees it.
function vxString(engine, text) {
  const size = engine.lengthBytesUTF8(text) + 1;
  const at = engine._malloc(size);
  engine.stringToUTF8(text, at, size);
  return at;
}

// Opens a patch (length < 0: endless); throws the engine's message.
function vxOpen(engine, text, name, rate, block, length) {
  const t = vxString(engine, text), n = vxString(engine, name);
  const ok = engine._vx_open(t, n, rate, block, length);
  engine._free(t);
  engine._free(n);
  if (!ok) throw new Error(engine.UTF8ToString(engine._vx_error()));
}

function vxScheduleMidi(engine, bytes) {
  const at = engine._malloc(bytes.length);
  engine.HEAPU8.set(bytes, at);
  const end = engine._vx_schedule_midi_file(at, bytes.length);
  engine._free(at);
  if (end < 0) throw new Error(engine.UTF8ToString(engine._vx_error()));
  return end;
}

// The output channels of the block just rendered.
function vxOutputs(engine) {
  const channels = [];
  const block = engine._vx_block_size();
  for (let c = 0; c < engine._vx_channels(); ++c) {
    const at = engine._vx_output(c) >> 2;
    channels.push(engine.HEAPF32.subarray(at, at + block));
  }
  return channels;
}

// How long `vxhost render` renders a patch (`json`, the patch open in the engine with its MIDI file scheduled, one
// that ends at `tuneEnd`): its length or seconds, or with a MIDI section until its last release has ended, and a
// second more (the engine's own rule).
function renderLength(engine, json, rate, tuneEnd) {
  if (json.length) return json.length;
  if (json.seconds) return Math.round(json.seconds * rate);
  return engine._vx_render_length(tuneEnd);
}

// Renders `frames` samples of a patch, with a MIDI file's messages when given; answers a Float32Array a channel.
function renderPatch(engine, text, name, rate, block, frames, midi) {
  vxOpen(engine, text, name, rate, block, frames);
  if (midi) vxScheduleMidi(engine, midi);
  const out = [];
  for (let c = 0; c < engine._vx_channels(); ++c) out.push(new Float32Array(frames));
  for (let at = 0; at < frames;) {
    const n = engine._vx_render();
    if (n <= 0) break;
    vxOutputs(engine).forEach((channel, c) => out[c].set(channel.subarray(0, n), at));
    at += n;
  }
  return out;
}

// The samples of a 32-bit float WAV file (as vxhost writes them), a Float32Array a channel.
function readFloatWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 12, channels = 0, rate = 0, bits = 0, format = 0;
  while (at + 8 <= view.byteLength) {
    const id = String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
    const size = view.getUint32(at + 4, true);
    if (id === 'fmt ') {
      format = view.getUint16(at + 8, true);
      channels = view.getUint16(at + 10, true);
      rate = view.getUint32(at + 12, true);
      bits = view.getUint16(at + 22, true);
      if (format === 0xFFFE) format = view.getUint16(at + 32, true);
    } else if (id === 'data') {
      if (format !== 3 || bits !== 32) throw new Error('not a 32-bit float WAV file');
      const frames = Math.floor(size / (4 * channels));
      const out = [];
      for (let c = 0; c < channels; ++c) out.push(new Float32Array(frames));
      for (let i = 0; i < frames; ++i)
        for (let c = 0; c < channels; ++c) out[c][i] = view.getFloat32(at + 8 + 4 * (i * channels + c), true);
      return { rate, frames, channels: out };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// A 32-bit float WAV file of the channels.
function writeFloatWav(channels, rate) {
  const frames = channels[0].length, n = channels.length, size = 4 * frames * n;
  const view = new DataView(new ArrayBuffer(44 + size));
  const text = (at, s) => { for (let i = 0; i < s.length; ++i) view.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); view.setUint32(4, 36 + size, true); text(8, 'WAVE');
  text(12, 'fmt '); view.setUint32(16, 16, true); view.setUint16(20, 3, true); view.setUint16(22, n, true);
  view.setUint32(24, rate, true); view.setUint32(28, rate * 4 * n, true); view.setUint16(32, 4 * n, true);
  view.setUint16(34, 32, true);
  text(36, 'data'); view.setUint32(40, size, true);
  for (let i = 0; i < frames; ++i)
    for (let c = 0; c < n; ++c) view.setFloat32(44 + 4 * (i * n + c), channels[c][i], true);
  return view.buffer;
}

if (typeof module === 'object' && module.exports)
  module.exports = { vxOpen, vxScheduleMidi, vxOutputs, renderLength, renderPatch, readFloatWav, writeFloatWav };
