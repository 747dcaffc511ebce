// The engine's time per 128-frame quantum under Node with eight voices of a patch held (default
// examples/voice.json), as a share of the quantum's duration at 48 kHz.   usage: node web/bench_load.js SITE [PATCH] (make web-bench)
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const site = path.resolve(process.argv[2]);
  const patchPath = process.argv[3] || path.join(site, 'examples', 'voice.json');
  const { vxOpen } = require(path.join(site, 'render_support.js'));
  const engine = await require(path.join(site, 'vx_engine.js'))({ wasmBinary: fs.readFileSync(path.join(site, 'vx_engine.wasm')) });
  vxOpen(engine, fs.readFileSync(patchPath, 'utf8'), path.basename(patchPath), 48000, 128, -1);
  for (let i = 0; i < 8; ++i) engine._vx_midi(0x90, 48 + 3 * i, 100);
  for (let q = 0; q < 375; ++q) engine._vx_render(); // a second to warm up and to reach the sustained level
  const quanta = 3750, start = process.hrtime.bigint();
  for (let q = 0; q < quanta; ++q) engine._vx_render();
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / quanta;
  const quantumMs = 128000 / 48000;
  console.log(`${path.basename(patchPath)}, eight voices: ${ms.toFixed(4)} ms per quantum of ${quantumMs.toFixed(3)} ms, ` +
              `${(100 * ms / quantumMs).toFixed(2)}% of one core`);
}
main().catch((e) => { console.error('bench_load: ' + e.message); process.exit(1); });
