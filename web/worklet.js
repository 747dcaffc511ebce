// The processor: the engine (the loader above, vx_engine.js) in the audio thread, a 128-frame block per quantum at
// the context's rate. The page sends it the WebAssembly bytes and the patch; it answers each open, and about 40
// times a second the level and the last samples for the scope, and each second the mean time of its quanta.
class VxProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    const module = new WebAssembly.Module(o.wasm);
    const engine = { print: (t) => console.log(t), printErr: (t) => console.warn(t) };
    // Instantiated here and now, so the first quantum finds the engine ready.
    engine.instantiateWasm = (imports, receive) => {
      const instance = new WebAssembly.Instance(module, imports);
      receive(instance, module);
      return instance.exports;
    };
    VxEngine(engine);
    this.engine = engine;
    this.open = false;
    // The worklet scope may lack performance.now(); Date.now() summed over many quanta is unbiased anyway.
    this.clock = globalThis.performance && performance.now ? 'performance.now' : 'Date.now';
    this.now = this.clock === 'performance.now' ? () => performance.now() : () => Date.now();
    this.busy = 0;
    this.timedQuanta = 0;
    this.timings = 0; // seconds timed so far
    this.msPerQuantum = 0;
    this.quanta = 0;
    this.peak = [0, 0];
    this.scope = new Float32Array(1024);
    this.scopeAt = 0;
    this.port.onmessage = (e) => this.message(e.data);
    if (o.patch) this.message(o.patch);
  }

  message(m) {
    const e = this.engine;
    if (m.type === 'open') {
      try {
        vxOpen(e, m.text, m.name, sampleRate, 128, m.length);
        if (m.midi) vxScheduleMidi(e, m.midi);
        this.open = true;
        this.channels = null;
        this.peak = [0, 0];
        this.port.postMessage({ type: 'opened', name: m.name, channels: e._vx_channels(),
                                noteSettings: JSON.parse(e.UTF8ToString(e._vx_note_settings())) });
      } catch (error) {
        this.open = false;
        this.port.postMessage({ type: 'opened', name: m.name, error: error.message });
      }
    } else if (m.type === 'midi') {
      e._vx_midi(m.bytes[0], m.bytes[1] || 0, m.bytes[2] || 0);
    } else if (m.type === 'controller') {
      e._vx_controller(m.index, m.volts);
    } else if (m.type === 'noteSetting') {
      e._vx_note_setting(m.setting, m.value);
    } else if (m.type === 'gate') {
      e._vx_gate(m.attackMs, m.releaseMs);
    }
  }

  // The engine's output channels as views of its memory: made once a patch, again only when the memory grows (which
  // replaces the buffer every view is of), not in every quantum.
  outputs() {
    const heap = this.engine.HEAPF32.buffer;
    if (!this.channels || this.heap !== heap) {
      this.channels = vxOutputs(this.engine);
      this.heap = heap;
    }
    return this.channels;
  }

  process(inputs, outputs) {
    const out = outputs[0];
    if (!this.open) return true;
    const start = this.now();
    const frames = this.engine._vx_render();
    this.busy += this.now() - start;
    const channels = this.outputs();
    for (let c = 0; c < out.length; ++c) {
      const from = channels[Math.min(c, channels.length - 1)];
      if (frames > 0) out[c].set(from.subarray(0, Math.min(frames, out[c].length)));
      let peak = this.peak[c] || 0;
      for (let i = 0; i < frames; ++i) peak = Math.max(peak, Math.abs(from[i]));
      this.peak[c] = peak;
    }
    if (channels.length > 0 && frames > 0) {
      this.scope.set(channels[0].subarray(0, 128), this.scopeAt);
      this.scopeAt = (this.scopeAt + 128) % this.scope.length;
    }
    // The time is summed over about a second of quanta, so that Date.now()'s milliseconds average out.
    if (++this.timedQuanta >= 375) {
      this.msPerQuantum = this.busy / this.timedQuanta;
      this.busy = 0;
      this.timedQuanta = 0;
      ++this.timings;
    }
    if (++this.quanta === 8) {
      const ordered = new Float32Array(this.scope.length);
      ordered.set(this.scope.subarray(this.scopeAt));
      ordered.set(this.scope.subarray(0, this.scopeAt), this.scope.length - this.scopeAt);
      this.port.postMessage({ type: 'level', peak: this.peak.slice(0, out.length), scope: ordered,
                              msPerQuantum: this.msPerQuantum, timings: this.timings, clock: this.clock,
                              quantumMs: 128000 / sampleRate });
      this.quanta = 0;
      this.peak = [0, 0];
    }
    return true;
  }
}
registerProcessor('vx-engine', VxProcessor);
