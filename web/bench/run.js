// Runs web/bench/ in headless Chromium on DIR/representative.model and
// DIR/ten_minutes.wav; prints "seconds firings".
import { launch, serve } from '../test/browser.js';

const dir = process.argv[2];
const server = await serve(dir);
const chrome = await launch();
try {
  const page = await chrome.browser.newPage();
  await page.goto(`${server.url}/web/bench/index.html?model=/fixtures/representative.model&audio=/fixtures/ten_minutes.wav`);
  await page.waitForFunction(() => window.benchResult, { timeout: 300000 });
  const r = await page.evaluate(() => window.benchResult);
  console.log(`${r.seconds} ${r.firings}`);
} finally {
  await chrome.close();
  await server.close();
}
