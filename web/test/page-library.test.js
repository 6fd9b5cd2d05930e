// The module on WebAssembly in headless Chromium, driven through the page
// library as a page would drive it: a microphone (Chromium's fake capture
// playing a WAV file), audio posted from JavaScript, enrollment across a
// reload, and the errors a page must be told about.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { earshot, fixtures, launch, launchFirefox, readWav, root, serve, writeWav } from './browser.js';

let fx, server;
before(async () => {
  fx = fixtures();
  server = await serve(fx.dir);
});
after(async () => {
  await server.close();
  fx.remove();
});

const harness = () => `${server.url}/web/test/harness.html`;
const describe = (m) => (typeof m === 'string' ? m : `{${Object.keys(m).join(',')}}`);

// Listens to the fake microphone until `seconds` pass or the first
// detection; returns the messages and when the detection came.
async function listenOnce(page, seconds, options = {}) {
  return page.evaluate(async (seconds, options) => {
    const e = await Earshot.create({ model: '/fixtures/example.model', ...options });
    const heard = e.waitFor('stopped', seconds * 1000).then(() => true, () => false);
    const start = performance.now();
    await e.listen({ continuous: false });
    const detected = await heard;
    const after = (performance.now() - start) / 1000;
    const messages = e.messages.map((m) => (typeof m === 'string' ? m : m));
    const dict = messages.find((m) => typeof m === 'object');
    e.dispose();
    return { detected, after, messages: messages.map((m) => (typeof m === 'string' ? m : `{${Object.keys(m).join(',')}}`)),
             audio: dict ? { channels: dict.channels, rate: dict.sample_rate, bytes: dict.buffer.byteLength } : null };
  }, seconds, options);
}

test('the microphone: the phrase is reported, and nothing without it', async () => {
  const chrome = await launch({ audio: join(root, 'models/example-demo.wav') });
  try {
    const run = await listenOnce(await chrome.open(harness()), 15, { captureSeconds: 2 });
    assert.ok(run.detected);
    assert.deepEqual(run.messages, ['model', 'model_loaded', 'ms_configured', 'audio',
                                    '{channels,bytes_per_sample,sample_rate,buffer}', 'hotword', 'stopped']);
    assert.ok(run.audio.channels === 1 || run.audio.channels === 2, `channels ${run.audio.channels}`);
    assert.ok(run.audio.rate >= 16000, `rate ${run.audio.rate}`);
    assert.ok(run.audio.bytes > 0 && run.audio.bytes <= 2 * 2 * run.audio.rate);
  } finally {
    await chrome.close();
  }
  const quiet = join(fx.dir, 'hiss.wav');
  writeWav(quiet, 16000, Array.from({ length: 16000 * 3 }, () => (Math.random() - 0.5) * 60));
  const chrome2 = await launch({ audio: quiet });
  try {
    const run = await listenOnce(await chrome2.open(harness()), 4);
    assert.equal(run.detected, false);
    assert.deepEqual(run.messages, ['model', 'model_loaded', 'ms_configured', 'audio']);
  } finally {
    await chrome2.close();
  }
});

test('listen() goes on after each detection and loses no audio between runs', async () => {
  // The demo recording twice over: the second phrase is heard only if
  // listening resumed by itself, and whole only if no audio went missing.
  const { rate, samples } = readWav(join(root, 'models/example-demo.wav'));
  const twice = join(fx.dir, 'twice.wav');
  writeWav(twice, rate, samples.concat(samples));
  const chrome = await launch({ audio: twice });
  try {
    const page = await chrome.open(harness());
    const messages = await page.evaluate(async () => {
      const e = await Earshot.create({ model: '/fixtures/example.model' });
      let heard = 0;
      const both = new Promise((resolve) => e.addEventListener('hotword', () => { if (++heard === 2) resolve(); }));
      await e.listen();
      await Promise.race([both, new Promise((r) => setTimeout(r, 12000))]);
      await new Promise((r) => setTimeout(r, 300));
      const out = e.messages.slice(2);
      e.dispose();
      return out;
    });
    assert.deepEqual(messages, ['ms_configured', 'audio', 'hotword', 'stopped', 'audio', 'hotword', 'stopped', 'audio']);
  } finally {
    await chrome.close();
  }
});

// The posted path in both browsers: Debian's Chromium and Firefox ESR.
for (const [name, open] of [['Chromium', () => launch()], ['Firefox ESR', launchFirefox]]) {
  test(`audio posted from JavaScript fires where the native host fires (${name})`, async () => {
    const file = join(root, 'models/example-voices.wav');
    const native = earshot(['host', '--model', join(fx.dir, 'example.model'), '--post-audio', file,
                            '--fast', '--listen', '--timestamps', '--persistent', join(fx.dir, 'store')])
      .split('\n').filter((l) => l.endsWith('hotword')).map((l) => Number(l.match(/\[\s*([\d.]+) s\]/)[1]));
    assert.deepEqual(native, [1.0, 3.3]);
    // earshot scan finds the same two phrases, each ending before the
    // buffer that fired.
    const scanned = earshot(['scan', '--model', join(fx.dir, 'example.model'), file]).trim().split('\n')
      .map((l) => l.match(/: ([\d.]+)-([\d.]+) s/).slice(1).map(Number));
    assert.equal(scanned.length, native.length);
    scanned.forEach(([start, end], i) => assert.ok(start < native[i] && native[i] - 0.1 <= end, `${start}-${end} vs ${native[i]}`));

    const { rate, samples } = readWav(file);
    const chrome = await open();
    try {
      const page = await chrome.open(harness());
      // The model of two phrases (the example's after its reverse) fires
      // where the example does, and says it was its second phrase.
      const result = await page.evaluate(async (samples, rate) => {
        const e = await Earshot.create({ model: '/fixtures/two-phrase.model' });
        e.setSampleRate(rate);
        e.send('r');
        await e.waitFor('audio');
        const base = e.counts();
        const times = [];
        const phrases = [];
        let posted = 0;
        e.addEventListener('hotword', (ev) => {
          times.push(Math.round((posted / rate) * 100) / 100);
          phrases.push(ev.detail.phrase);
        });
        e.addEventListener('stopped', () => e.resume());
        for (let i = 0; i < samples.length; i += rate / 10) {
          const block = Int16Array.from(samples.slice(i, i + rate / 10));
          e.postAudio(block);
          posted += block.length;
          await e.settled();
        }
        // Nothing held on to: the vars and resources are those of the start.
        return { times, phrases, base, end: e.counts() };
      }, samples, rate);
      assert.deepEqual(result.times, native);
      assert.deepEqual(result.phrases, [1, 1]);
      assert.equal(result.end.vars, result.base.vars);
      assert.equal(result.end.resources, result.base.resources);
    } finally {
      await chrome.close();
    }
  });
}

test('an enrollment lasts across a reload and keeps other voices out', async () => {
  const profile = join(fx.dir, 'profile');
  const chrome = await launch({ audio: join(root, 'models/example-enroll.wav'), profile });
  try {
    const page = await chrome.open(harness());
    const steps = await page.evaluate(async () => {
      const e = await Earshot.create({ model: '/fixtures/example.model' });
      await e.listen();
      const progress = [];
      await e.enroll({ onProgress: (n) => progress.push(n) });
      await e.save();
      const tail = e.messages.slice(-2);
      e.dispose();
      return { progress, tail };
    });
    assert.deepEqual(steps.progress, [1, 2, 3]);
    assert.deepEqual(steps.tail, ['stopped', 'sm_saved']);
  } finally {
    await chrome.close();
  }
  // A new browser on the same profile: voice B speaks first (0.5 s), the
  // enrolled voice A at 2.8 s; only A is reported.
  const chrome2 = await launch({ audio: join(root, 'models/example-voices.wav'), profile });
  try {
    const run = await listenOnce(await chrome2.open(harness()), 10);
    assert.ok(run.detected);
    assert.ok(run.after > 2.5, `reported after ${run.after} s`);
  } finally {
    await chrome2.close();
  }
});

test('a page is told what went wrong', async () => {
  const chrome = await launch();
  try {
    const page = await chrome.open(harness());
    const missing = await page.evaluate(() =>
      Earshot.create({ model: '/fixtures/missing.model' }).then(() => 'created', (e) => `${e.code}: ${e.message}`));
    assert.match(missing, /^model-download: the model .*missing\.model could not be downloaded: HTTP 404$/);
    const refused = await page.evaluate(() =>
      Earshot.create({ model: 'http://127.0.0.1:9/x.model' }).then(() => 'created', (e) => e.code));
    assert.equal(refused, 'model-download');
    // A body that is no model: never announced as loaded.
    const invalid = await page.evaluate(() =>
      Earshot.create({ model: '/fixtures/not-a.model' }).then(() => 'created', (e) => `${e.code}: ${e.message}`));
    assert.match(invalid, /^model-invalid: .*not-a\.model is not a model file/);

    // What does not fit the module's memory is refused, and the module
    // lives on: a body larger than the heap, audio posted in one huge
    // piece, a ring of five minutes at the microphone's rate.
    const oom = await page.evaluate(async () => {
      const code = (p) => p.then(() => 'ok', (e) => e.code);
      const e = await Earshot.create();
      const body = await code(e.loadModel('/fixtures/big.model'));
      let posted;
      try { e.postAudio(new Int16Array(20 * 1024 * 1024)); posted = 'ok'; } catch (x) { posted = x.code; }
      e.postAudio(new Int16Array(1600));
      const alive = e.counts().resources >= 0;
      const ring = await Earshot.create({ model: '/fixtures/example.model', captureSeconds: 300 });
      const listened = await code(ring.listen({ continuous: false }));
      ring.send('l 1');
      const scoring = ring.waitFor('audio', 5000);
      ring.resume();
      const after = await code(scoring);
      ring.dispose();
      e.dispose();
      return { body, posted, alive, listened, after };
    });
    assert.deepEqual(oom, { body: 'model-download', posted: 'send', alive: true, listened: 'not-ready', after: 'ok' });
  } finally {
    await chrome.close();
  }
  // A browser that keeps audio suspended (as some do outside a user's
  // gesture, where resume() never settles): listen() gives up with a reason
  // and leaves nothing behind; once audio starts, it listens.
  const strict = await launch();
  try {
    const page = await strict.open(harness());
    const run = await page.evaluate(async () => {
      const e = await Earshot.create({ model: '/fixtures/example.model' });
      const base = e.counts().resources;
      const resume = AudioContext.prototype.resume;
      AudioContext.prototype.resume = () => new Promise(() => {});
      const start = performance.now();
      const suspended = await e.listen().then(() => 'listening', (x) => x.code);
      const waited = performance.now() - start;
      AudioContext.prototype.resume = resume;
      const left = e.counts().resources - base;
      const later = await e.listen().then(() => 'listening', (x) => x.code);
      e.dispose();
      return { suspended, waited, left, later };
    });
    assert.equal(run.suspended, 'audio-suspended');
    assert.ok(run.waited >= 2900, `gave up after ${run.waited} ms, before its time limit`);
    assert.equal(run.left, 0);
    assert.equal(run.later, 'listening');
  } finally {
    await strict.close();
  }
  const plain = await serve(fx.dir, { isolated: false });
  const chrome2 = await launch();
  try {
    const page = await chrome2.open(`${plain.url}/web/test/harness.html`);
    const error = await page.evaluate(() =>
      Earshot.create({ model: '/fixtures/example.model' }).then(() => 'created', (e) => `${e.code}: ${e.message}`));
    assert.match(error, /^not-isolated: Earshot needs a cross-origin isolated page/);
  } finally {
    await chrome2.close();
    await plain.close();
  }
});
