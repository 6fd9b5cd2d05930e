// scripts/serve, the demo's server: only what the demo needs comes back,
// never a listing, and only to requests that name this machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));

function get(port, path, host = `127.0.0.1:${port}`) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, headers: { Host: host } }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the demo server serves the demo alone, to this machine alone', async () => {
  // A checkout with what the demo needs and what it must never hand out.
  const dir = mkdtempSync(join(tmpdir(), 'earshot-serve-'));
  const files = { 'web/demo/index.html': 'demo', 'web/earshot.js': 'library', 'web/dist/earshot-wasm.js': 'module',
                  'models/hey_computer.model': 'model', '.git/config': 'secret', 'out/heard.wav': 'microphone',
                  'out/demo-storage/speaker_model.data': 'voice', 'web/package.json': '{}', 'README.md': 'readme' };
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(join(dir, name, '..'), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  symlinkSync(join(dir, 'out/heard.wav'), join(dir, 'web/demo/heard.wav'));
  const server = spawn('python3', [join(root, 'scripts/serve'), '--port', '0', '--root', dir],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const port = await new Promise((resolve, reject) => {
      server.stdout.on('data', (d) => {
        const m = /:(\d+)\//.exec(String(d));
        if (m) resolve(Number(m[1]));
      });
      server.on('exit', () => reject(new Error('scripts/serve ended')));
    });
    for (const [path, body] of [['/web/demo/', 'demo'], ['/web/demo/index.html', 'demo'], ['/web/earshot.js', 'library'],
                                ['/web/dist/earshot-wasm.js', 'module'], ['/models/hey_computer.model', 'model']])
      assert.deepEqual(await get(port, path), { status: 200, body }, path);
    for (const path of ['/.git/config', '/out/heard.wav', '/out/demo-storage/speaker_model.data', '/README.md',
                        '/web/package.json', '/web/demo/../../.git/config', '/web/demo/%2e%2e/%2e%2e/out/heard.wav',
                        '/web/demo/heard.wav', '/models/', '/web/dist/', '/out/'])
      assert.equal((await get(port, path)).status, 404, path);
    assert.equal((await get(port, '/')).status, 302);
    // A rebinding page reaches the loopback address under its own name.
    for (const host of ['evil.example', `evil.example:${port}`, 'localhost.evil.example'])
      assert.equal((await get(port, '/web/demo/', host)).status, 403, host);
    for (const host of [`localhost:${port}`, `[::1]:${port}`, '127.0.0.1'])
      assert.equal((await get(port, '/web/demo/', host)).status, 200, host);
  } finally {
    server.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
