// The page in Debian's Chromium, headless: every file of the shared corpus
// goes into the file input, each cleaned file is downloaded through its link
// and compared with the native program's output, the archive of all of them
// is checked, and the network log must show only the page's own GET
// requests, under the page's Content-Security-Policy. A screenshot of the
// results is written to build/web-test/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from '../serve.mjs';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const page = join(root, 'build/web');
const corpus = resolve(process.env.QUORLIX_CORPUS_DIR ?? join(root, '../shared/corpus'));
const native = resolve(process.env.QUORLIX_BINARY ?? join(root, 'build/release/quorlix'));
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const artefacts = join(root, 'build/web-test');

const missing = [[page, 'the built page (scripts/wasm.sh)'], [corpus, 'the shared corpus'], [native, 'the native program'], [chromium, 'chromium']]
  .filter(([path]) => !existsSync(path)).map(([, what]) => what);

const corpusFiles = existsSync(corpus) ? readdirSync(corpus).filter((n) => !n.startsWith('.')).sort() : [];

// The native program's output or failure for each corpus file.
function nativeResults(dir, flags = []) {
  const results = new Map();
  for (const name of corpusFiles) {
    const out = join(dir, name);
    const run = spawnSync(native, [...flags, join(corpus, name), out], { encoding: 'utf8' });
    results.set(name, run.status === 0 ? { data: readFileSync(out) } : { error: run.stderr.trim() });
  }
  return results;
}

async function launch(puppeteer, profile) {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage'],
  });
}

test('the page cleans the corpus in Chromium as the native program does, and sends nothing', { skip: missing.length ? `missing: ${missing.join(', ')}` : false, timeout: 300_000 }, async () => {
  const require = createRequire(join(root, 'js/package.json'));
  const puppeteer = (await import(require.resolve('puppeteer-core'))).default;
  const work = mkdtempSync(join(tmpdir(), 'quorlix-page-'));
  const downloads = join(work, 'downloads');
  mkdirSync(join(work, 'native'));
  mkdirSync(downloads);
  mkdirSync(artefacts, { recursive: true });
  const expected = nativeResults(join(work, 'native'));

  const serverLog = [];
  const { server, url } = await serve(page, { log: (method, path) => serverLog.push(`${method} ${path}`) });
  const browser = await launch(puppeteer, join(work, 'profile'));
  try {
    const tab = await browser.newPage();
    await tab.setViewport({ width: 900, height: 900 });
    const requests = [];
    const sockets = [];
    const errors = [];
    tab.on('request', (r) => requests.push({ method: r.method(), url: r.url() }));
    tab.on('pageerror', (e) => errors.push(String(e)));
    tab.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    const cdp = await tab.createCDPSession();
    await cdp.send('Network.enable');
    cdp.on('Network.webSocketCreated', (e) => sockets.push(e.url));
    await tab.evaluateOnNewDocument(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });

    // Downloads land under their GUID; the events give each its name.
    const browserCDP = await browser.target().createCDPSession();
    await browserCDP.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
    const names = new Map();
    const finished = new Map();
    let notify = () => {};
    browserCDP.on('Browser.downloadWillBegin', (e) => names.set(e.guid, e.suggestedFilename));
    browserCDP.on('Browser.downloadProgress', (e) => {
      if (e.state === 'completed' || e.state === 'canceled') {
        finished.set(e.guid, e.state);
        notify();
      }
    });
    const waitDownloads = async (count, what = 'downloads') => {
      const deadline = Date.now() + 30_000;
      while (finished.size < count) {
        assert.ok(Date.now() < deadline, `${what}: only ${finished.size} of ${count} downloads finished (${[...names.values()].at(-1)} began last)`);
        await new Promise((r) => { notify = r; setTimeout(r, 200); });
      }
    };

    await tab.goto(url, { waitUntil: 'load' });
    await tab.waitForSelector('body[data-ready=true]', { timeout: 30_000 });
    const input = await tab.$('#files');
    await input.uploadFile(...corpusFiles.map((n) => join(corpus, n)));
    await tab.waitForFunction((n) => document.querySelectorAll('#results .file').length === n && document.body.dataset.busy === 'false',
      { timeout: 240_000, polling: 200 }, corpusFiles.length);

    const cards = await tab.$$eval('#results .file', (items) => items.map((li) => ({
      name: li.querySelector('.name').textContent,
      failed: li.classList.contains('failed'),
      kind: li.dataset.kind ?? null,
      text: li.textContent,
    })));
    assert.deepEqual(cards.map((c) => c.name), corpusFiles);
    let wanted = 0;
    for (const card of cards) {
      const want = expected.get(card.name);
      assert.equal(card.failed, Boolean(want.error), `${card.name}: page ${card.failed ? 'failed' : 'cleaned'}, native ${want.error ?? 'cleaned'}`);
      if (want.error) {
        const kind = want.error.includes('unsupported image format') ? 'unsupported' : want.error.includes('malformed image') ? 'malformed' : card.kind;
        assert.equal(card.kind, kind, `${card.name}: ${want.error}`);
      } else {
        wanted++;
      }
    }
    await tab.screenshot({ path: join(artefacts, 'results.png'), fullPage: true });
    // A phone's width (isMobile would reload the page and lose the results).
    await tab.setViewport({ width: 390, height: 844 });
    await tab.evaluate(() => document.getElementById('results-title').scrollIntoView());
    await tab.screenshot({ path: join(artefacts, 'results-phone.png') });
    await tab.setViewport({ width: 900, height: 900 });

    // Each link downloads its file under the original name.
    // One at a time: links clicked in a burst may be dropped by the browser,
    // and now and then a click starts nothing, so it is given again.
    const links = await tab.$$('#results a.download');
    assert.equal(links.length, wanted);
    for (const [i, link] of links.entries()) {
      const name = await link.evaluate((a) => a.download);
      for (let attempt = 0; names.size <= i && attempt < 3; attempt++) {
        await link.click();
        for (let waited = 0; names.size <= i && waited < 3000; waited += 100) await new Promise((r) => setTimeout(r, 100));
      }
      await waitDownloads(i + 1, name);
    }
    const got = new Map([...finished].map(([guid, state]) => {
      assert.equal(state, 'completed');
      return [names.get(guid), readFileSync(join(downloads, guid))];
    }));
    for (const [name, want] of expected) {
      if (want.error) continue;
      assert.ok(got.has(name), `${name} was not downloaded`);
      assert.ok(got.get(name).equals(want.data), `${name}: the page's output differs from the native program's`);
    }

    // All at once: one archive holding every cleaned file.
    await tab.click('#download-all');
    await waitDownloads(wanted + 1);
    const zipGuid = [...names].find(([, n]) => n === 'cleaned-photos.zip')?.[0];
    assert.ok(zipGuid, 'no archive downloaded');
    const listing = execFileSync('python3', ['-c', `
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist(): print(i.filename, hashlib.sha256(z.read(i)).hexdigest())
`, join(downloads, zipGuid)], { encoding: 'utf8' });
    const inZip = new Map(listing.trim().split('\n').map((l) => { const at = l.lastIndexOf(' '); return [l.slice(0, at), l.slice(at + 1)]; }));
    for (const [name, want] of expected) {
      if (want.error) continue;
      const { createHash } = await import('node:crypto');
      assert.equal(inZip.get(name), createHash('sha256').update(want.data).digest('hex'), `${name} in the archive`);
    }

    // Keyboard: the first stops are the two choosers, then the options.
    const stops = [];
    await tab.click('h1');
    for (let i = 0; i < 5; i++) {
      await tab.keyboard.press('Tab');
      stops.push(await tab.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim()));
    }
    assert.deepEqual(stops.slice(0, 5).filter(Boolean), ['Choose photos…', 'folder-label', 'keep-orientation', 'keep-icc', 'thorough']);

    // Nothing but the page's own files was asked for.
    const origin = new URL(url).origin;
    for (const r of requests) {
      const at = new URL(r.url);
      if (at.protocol === 'blob:' || at.protocol === 'data:') continue;
      assert.equal(at.origin, origin, `request to another origin: ${r.method} ${r.url}`);
      assert.equal(r.method, 'GET', `${r.method} ${r.url}`);
    }
    assert.deepEqual(sockets, [], 'WebSockets opened');
    assert.ok(serverLog.every((l) => l.startsWith('GET /')), serverLog.join('\n'));
    assert.deepEqual(await tab.evaluate(() => window.__violations), [], 'Content-Security-Policy violations');
    assert.deepEqual(errors, [], 'errors in the page');

    // Once visited, the page opens with its server gone.
    await tab.evaluate(() => navigator.serviceWorker.ready);
    server.close();
    server.closeAllConnections();
    const before = serverLog.length;
    await tab.reload({ waitUntil: 'load' });
    await tab.waitForSelector('body[data-ready=true]', { timeout: 30_000 });
    assert.equal(serverLog.length, before);
  } finally {
    await browser.close();
    server.close(() => {});
    rmSync(work, { recursive: true, force: true });
  }
});
