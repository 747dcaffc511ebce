// The page in headless Chromium (the system's, driven by puppeteer-core): it loads with no console errors; an
// OfflineAudioContext renders examples/voice.json with the tune through the worklet, and Render WAV renders it in the
// page, both bit for bit as vxhost rendered it at 128-sample blocks; a key of the computer keyboard makes the meter move in a real-time AudioContext; and a
// screenshot is written.   usage: node page_test.js SITE VXHOST_WAV SCREENSHOT
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const puppeteer = require('puppeteer-core');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
                '.json': 'application/json', '.mid': 'audio/midi' };

function serve(site) {
  const server = http.createServer((request, response) => {
    const file = path.join(site, decodeURIComponent(new URL(request.url, 'http://localhost').pathname));
    if (!file.startsWith(site) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      const index = path.join(file, 'index.html');
      if (fs.existsSync(index)) return response.end(fs.readFileSync(index));
      response.statusCode = 404;
      return response.end();
    }
    response.setHeader('Content-Type', types[path.extname(file)] || 'application/octet-stream');
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// SHA-256 of a float WAV's data chunk, the interleaved samples, and its frames and rate.
function wavDigest(bytes) {
  let at = 12, rate = 0, channels = 0;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4), size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') { channels = bytes.readUInt16LE(at + 10); rate = bytes.readUInt32LE(at + 12); }
    if (id === 'data') {
      const data = bytes.subarray(at + 8, at + 8 + size);
      return { digest: crypto.createHash('sha256').update(data).digest('hex'), frames: size / (4 * channels), rate };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

async function main() {
  const [site, wavPath, screenshot] = process.argv.slice(2);
  const expected = wavDigest(fs.readFileSync(wavPath));
  const server = await serve(path.resolve(site));
  const args = ['--autoplay-policy=no-user-gesture-required', '--mute-audio'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox'); // Chromium's sandbox refuses root
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                           headless: 'new', args });
  const problems = [];
  try {
    const page = await browser.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console error: ' + m.text()); });
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    await page.setViewport({ width: 800, height: 640 });
    await page.goto(`http://localhost:${server.address().port}/`, { waitUntil: 'load' });
    await page.waitForFunction('window.vxReady === true || document.getElementById("status").textContent.includes("Error")');

    const digest = await page.evaluate((f, r) => window.vxTest.renderOffline('voice.json', f, r), expected.frames, expected.rate);
    if (digest !== expected.digest)
      throw new Error(`the worklet's render of voice.json differs from vxhost's (SHA-256 ${digest}, vxhost ${expected.digest})`);
    console.log(`OfflineAudioContext: ${expected.frames} frames equal to vxhost's, bit for bit`);
    const wav = await page.evaluate(() => window.vxTest.renderWavDigest());
    if (wav !== expected.digest) throw new Error(`Render WAV of voice.json differs from vxhost's (SHA-256 ${wav})`);
    console.log('Render WAV: equal to vxhost\'s, bit for bit');

    await page.keyboard.down('a');
    await page.waitForFunction('window.vxTest.peak() > 0.01', { timeout: 20000 });
    console.log(`a key moved the meter: peak ${await page.evaluate('window.vxTest.peak()')}`);
    // Eight voices (a, then seven keys more) for two whole seconds of the worklet's timing: its load, for the record.
    for (const key of 'sdfghjk') await page.keyboard.down(key);
    const loads = [];
    for (let second = 0; second < 4; ++second) {
      const from = await page.evaluate('window.vxTest.timings()');
      await page.waitForFunction(`window.vxTest.timings() > ${from}`, { timeout: 20000 });
      if (second > 0) loads.push((100 * await page.evaluate('window.vxTest.load()')).toFixed(2) + '%');
    }
    console.log(`worklet with eight voices, three seconds: ${loads.join(', ')} of one core`);
    await page.screenshot({ path: screenshot });
    for (const key of 'asdfghjk') await page.keyboard.up(key);

    // Every patch with a MIDI section and every preset the page lists opens without error and sounds from a key.
    const options = await page.evaluate('window.vxTest.options()');
    const played = [];
    for (const value of options) {
      const error = await page.evaluate((v) => window.vxTest.choose(v), value);
      if (error) throw new Error(`${value}: ${error}`);
      if (!(await page.evaluate('Boolean(document.getElementById("knobs").childElementCount)'))) continue; // no MIDI
      await page.keyboard.down('g');
      await page.waitForFunction('window.vxTest.peak() > 0.001', { timeout: 20000 });
      await page.keyboard.up('g');
      played.push(value);
    }
    console.log(`played from the keyboard: ${played.join(', ')}`);
    await page.evaluate((v) => window.vxTest.choose(v), 'instrument/vx_voice.json');
    const choices = await page.evaluate('window.vxTest.choices()');
    if (choices.sort().join() !== 'filter Cascade,filter Filter Choice,oscA Wave Mode,oscA Waveform A,oscA Waveform B,oscB Waveform A')
      throw new Error(`VX Voice's choices on the page: ${choices.join(', ')}`);
    if (played.filter((v) => v.startsWith('voice-presets/')).length < 16)
      throw new Error("VX Voice's presets are not all in the list, or some stay silent");
    console.log('screenshot: ' + screenshot);
  } finally {
    await browser.close();
    server.close();
  }
  if (problems.length) throw new Error(problems.join('\n'));
}
main().catch((e) => { console.error('page_test: ' + e.message); process.exit(1); });
