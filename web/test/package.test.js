// The page library as a web developer gets it: the packed package installed
// into a project of its own, a page bundled with esbuild, served, and
// hearing the phrase in headless Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'esbuild';
import { launch, root, serve } from './browser.js';

const PAGE = `import { Earshot } from 'earshot-web';

const earshot = await Earshot.create({ model: 'hey_computer.model', wasmUrl: 'node_modules/earshot-web/dist/earshot-wasm.js' });
earshot.addEventListener('hotword', () => { document.title = 'heard it'; });
await earshot.listen();
`;

test('the packed library installs, bundles and hears the phrase', async () => {
  const web = join(root, 'web');
  const version = /#define EARSHOT_VERSION "(.*)"/.exec(readFileSync(join(root, 'detector/earshot.h'), 'utf8'))[1];
  assert.equal(JSON.parse(readFileSync(join(web, 'package.json'), 'utf8')).version, version);
  const dir = mkdtempSync(join(tmpdir(), 'earshot-package-'));
  try {
    const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund'], { cwd, encoding: 'utf8' });
    const tarball = join(dir, npm(['pack', '--pack-destination', dir], web).trim().split('\n').pop());
    const project = join(dir, 'project');
    execFileSync('mkdir', ['-p', project]);
    writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'a-page', private: true, type: 'module' }));
    npm(['install', '--offline', tarball], project);
    // Only the library, its types and the built module were shipped.
    const shipped = JSON.parse(npm(['pack', '--dry-run', '--json'], web))[0].files.map((f) => f.path).sort();
    assert.deepEqual(shipped, ['dist/earshot-wasm.js', 'dist/earshot-wasm.wasm', 'dist/earshot-wasm.worker.js',
                               'earshot.d.ts', 'earshot.js', 'package.json']);

    assert.ok(PAGE.split('\n').filter((l) => l.trim()).length <= 5);
    writeFileSync(join(project, 'page.js'), PAGE);
    writeFileSync(join(project, 'index.html'), '<!doctype html><title>listening</title><script type="module" src="bundle.js"></script>');
    copyFileSync(join(root, 'models/hey_computer.model'), join(project, 'hey_computer.model'));
    await build({ entryPoints: [join(project, 'page.js')], bundle: true, format: 'esm', target: 'es2022',
                  outfile: join(project, 'bundle.js'), absWorkingDir: project, logLevel: 'silent' });

    const server = await serve(project);
    const chrome = await launch({ audio: join(root, 'models/hey-computer-demo.wav') });
    try {
      const page = await chrome.browser.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(`${server.url}/fixtures/index.html`);
      await page.waitForFunction(() => document.title === 'heard it', { timeout: 20000 })
        .catch(() => assert.fail(`no detection; page errors: ${errors.join('; ') || 'none'}`));
    } finally {
      await chrome.close();
      await server.close();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
