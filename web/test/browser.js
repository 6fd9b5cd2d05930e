// What the browser tests share: a server for the repository with the
// headers that make pages cross-origin isolated, fixtures built with the
// native tools, and headless Chromium (Debian's) with fake audio capture.
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const earshotTool = process.env.EARSHOT_PROGRAM ?? join(root, 'build/tools/earshot');
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm',
                '.wav': 'audio/wav', '.json': 'application/json' };

// Serves the repository, and `fixtures` under /fixtures/. With `isolated`
// false the isolation headers are left out.
export async function serve(fixtures, { isolated = true } = {}) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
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

// A scratch directory with the example model built from its JSON form.
export function fixtures() {
  const dir = mkdtempSync(join(tmpdir(), 'earshot-web-'));
  execFileSync(earshotTool, ['model', 'build', join(root, 'models/example.json'), '-o',
                             join(dir, 'example.model'), '--checksum'], { stdio: 'ignore' });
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
