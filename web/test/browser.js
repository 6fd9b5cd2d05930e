// What the browser tests share: a server for the repository with the
// headers that make pages cross-origin isolated, fixtures built with the
// native tools, and headless Chromium (Debian's) with fake audio capture.
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const earshotTool = process.env.EARSHOT_PROGRAM ?? join(root, 'build/tools/earshot');
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const firefox = process.env.FIREFOX ?? '/usr/bin/firefox-esr';

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.wasm': 'application/wasm',
                '.wav': 'audio/wav', '.json': 'application/json' };

// Serves the repository, and `fixtures` under /fixtures/. With `isolated`
// false the isolation headers are left out.
export async function serve(fixtures, { isolated = true } = {}) {
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path.endsWith('/')) path += 'index.html';
    const base = path.startsWith('/fixtures/') ? fixtures : root;
    const file = normalize(join(base, path.replace(/^\/fixtures\//, '/')));
    if (!file.startsWith(base) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
                      'Content-Length': statSync(file).size, 'Cache-Control': 'no-store' };
    if (isolated) {
      headers['Cross-Origin-Opener-Policy'] = 'same-origin';
      headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
    }
    res.writeHead(200, headers);
    createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// A scratch directory with the example model built from its JSON form,
// and bodies that are no model.
export function fixtures() {
  if (!existsSync(earshotTool)) {
    throw new Error(`the browser tests need the native tool ${earshotTool} to build their fixtures: ` +
                    'build it first (cmake --build build --target earshot), or set EARSHOT_PROGRAM');
  }
  if (!existsSync(join(root, 'web/dist/earshot-wasm.js'))) {
    throw new Error('the browser tests need the module built for browsers in web/dist/: run scripts/build-web first');
  }
  const dir = mkdtempSync(join(tmpdir(), 'earshot-web-'));
  execFileSync(earshotTool, ['model', 'build', join(root, 'models/example.json'), '-o',
                             join(dir, 'example.model'), '--checksum'], { stdio: 'ignore' });
  // The same phrase as the second of two, after its reverse: a model of
  // several phrases.
  const example = JSON.parse(readFileSync(join(root, 'models/example.json'), 'utf8'));
  const [entry] = example.config.keyword.entries;
  example.config.keyword.entries = [{ ...entry, indices: [...entry.indices].reverse() }, entry];
  writeFileSync(join(dir, 'two-phrase.json'), JSON.stringify(example));
  execFileSync(earshotTool, ['model', 'build', join(dir, 'two-phrase.json'), '-o',
                             join(dir, 'two-phrase.model'), '--checksum'], { stdio: 'ignore' });
  // What is not a model: a page, and a body larger than the module's heap.
  writeFileSync(join(dir, 'not-a.model'), '<!doctype html><title>Moved</title><p>This model has moved.');
  writeFileSync(join(dir, 'big.model'), Buffer.alloc(48 * 1024 * 1024));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function earshot(args) {
  return execFileSync(earshotTool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
}

// Headless Chromium whose microphone plays `audio` (a WAV file) once.
export async function launch({ audio, profile } = {}) {
  const args = ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--autoplay-policy=no-user-gesture-required',
                '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'];
  if (audio) args.push(`--use-file-for-fake-audio-capture=${audio}%noloop`);
  const userDataDir = profile ?? mkdtempSync(join(tmpdir(), 'earshot-chromium-'));
  const browser = await puppeteer.launch({ executablePath: chromium, args, userDataDir });
  return {
    browser,
    async open(url) {
      const page = await browser.newPage();
      page.on('console', (m) => { if (process.env.EARSHOT_TEST_LOG) console.log('[page]', m.text()); });
      await page.goto(url);
      await page.waitForFunction(() => window.harnessReady === true);
      return page;
    },
    async close() {
      await browser.close();
      if (!profile) rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Headless Firefox ESR (Debian's), driven over WebDriver BiDi; no
// microphone, for the paths that need none.
export async function launchFirefox() {
  if (!existsSync(firefox)) throw new Error(`no Firefox at ${firefox}: install firefox-esr (scripts/setup) or set FIREFOX`);
  const userDataDir = mkdtempSync(join(tmpdir(), 'earshot-firefox-'));
  const browser = await puppeteer.launch({ browser: 'firefox', executablePath: firefox, headless: true, userDataDir });
  return {
    browser,
    async open(url) {
      const page = await browser.newPage();
      await page.goto(url);
      await page.waitForFunction(() => window.harnessReady === true);
      return page;
    },
    async close() {
      await browser.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// The samples of a 16-bit PCM WAV file (mono, or the first channel).
export function readWav(path) {
  const b = readFileSync(path);
  let at = 12, rate = 0, channels = 1, data = null;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4), size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      channels = b.readUInt16LE(at + 10);
      rate = b.readUInt32LE(at + 12);
    } else if (id === 'data') {
      data = b.subarray(at + 8, at + 8 + size);
    }
    at += 8 + size + (size & 1);
  }
  const samples = [];
  for (let i = 0; data && i + 2 * channels <= data.length; i += 2 * channels) samples.push(data.readInt16LE(i));
  return { rate, samples };
}

// Writes 16-bit mono PCM as a WAV file.
export function writeWav(path, rate, samples) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(s))), i * 2));
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8);
  head.write('fmt ', 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24); head.writeUInt32LE(rate * 2, 28); head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34); head.write('data', 36); head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}
