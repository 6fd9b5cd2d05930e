import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { fixtures, launch, root, serve } from './browser.js';

test('smoke', async () => {
  const fx = fixtures();
  const server = await serve(fx.dir);
  const chrome = await launch({ audio: join(root, 'models/example-demo.wav') });
  try {
    const page = await chrome.open(`${server.url}/web/test/harness.html`);
    const messages = await page.evaluate(async () => {
      const e = await Earshot.create({ model: '/fixtures/example.model', captureSeconds: 2 });
      const heard = e.waitFor('hotword', 15000);
      await e.listen();
      await heard;
      return e.messages.map((m) => typeof m === 'string' ? m : `{${Object.keys(m).join(',')}}`);
    });
    console.log(messages);
  } finally {
    await chrome.close();
    await server.close();
    fx.remove();
  }
});
