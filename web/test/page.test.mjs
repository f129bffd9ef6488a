// The page in Debian's Chromium, headless: every file of the shared corpus
// goes into the file input, each cleaned file is downloaded through its link
// and compared with the native program's output, the archive of all of them
// is checked, and the network log must show only the page's own GET
// requests, under the page's Content-Security-Policy. Each card's findings
// are those of the native program's -info -findings -json, and values a file
// carries to attack the page or a terminal show as text. A screenshot of the
// results is written to build/web-test/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { deflateSync } from 'node:zlib';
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

// The native program's output or failure, and its findings, for each file.
function nativeResults(dir, paths) {
  const results = new Map();
  for (const path of paths) {
    const name = basename(path);
    const out = join(dir, name);
    // The page keeps the orientation unless told otherwise.
    const run = spawnSync(native, ['-keep', 'orientation', path, out], { encoding: 'utf8' });
    const told = spawnSync(native, ['-info', '-findings', '-json', path], { encoding: 'utf8', maxBuffer: 64 << 20 });
    const findings = told.status === 0 ? JSON.parse(told.stdout).findings : null;
    results.set(name, { ...(run.status === 0 ? { data: readFileSync(out) } : { error: run.stderr.trim() }), findings });
  }
  return results;
}

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const out = Buffer.alloc(body.length + 8);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), body.length + 4);
  return out;
}

// A 1x1 PNG whose text chunks hold markup that would load files from the
// page's own server if it became elements, and terminal escapes (clear the
// screen, a hyperlink, a bidirectional override).
const HOSTILE = {
  Comment: '<img src=/x onerror="window.__pwned=1">',
  Author: '\x1b[2J\x1b]8;;http://127.0.0.2/\x07click\x1b]8;;\x07 <script src=/pwned.js></script>',
  Title: 'photo\u202egpj.exe <b>bold</b>',
};
// How the page shows each, as the console program quotes it.
const HOSTILE_SHOWN = {
  comment: '<img src=/x onerror="window.__pwned=1">',
  author: String.raw`\x1b[2J\x1b]8;;http://127.0.0.2/\aclick\x1b]8;;\a <script src=/pwned.js></script>`,
  title: String.raw`photo\u202egpj.exe <b>bold</b>`,
};

function hostilePNG() {
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0])),
    pngChunk('tEXt', Buffer.from(`Comment\0${HOSTILE.Comment}`, 'latin1')),
    pngChunk('tEXt', Buffer.from(`Author\0${HOSTILE.Author}`, 'latin1')),
    pngChunk('iTXt', Buffer.concat([Buffer.from('Title\0\0\0\0\0', 'latin1'), Buffer.from(HOSTILE.Title, 'utf8')])),
    pngChunk('IDAT', deflateSync(Buffer.from([0, 0]))),
    pngChunk('IEND', Buffer.alloc(0))]);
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
  const hostile = join(work, 'zz-hostile-text.png');
  writeFileSync(hostile, hostilePNG());
  const uploads = [...corpusFiles.map((n) => join(corpus, n)), hostile];
  const names_ = uploads.map((p) => basename(p));
  const expected = nativeResults(join(work, 'native'), uploads);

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
    await input.uploadFile(...uploads);
    await tab.waitForFunction((n) => document.querySelectorAll('#results .file').length === n && document.body.dataset.busy === 'false',
      { timeout: 240_000, polling: 200 }, uploads.length);

    // What each card shows of each finding: category, key, the values as
    // shown, the plain coordinates, and whether it reads as removed.
    const cards = await tab.$$eval('#results .file', (items) => items.map((li) => ({
      name: li.querySelector('.name').textContent,
      failed: li.classList.contains('failed'),
      kind: li.dataset.kind ?? null,
      text: li.textContent,
      findings: [...li.querySelectorAll('.finding')].map((f) => ({
        category: f.closest('[data-category]').dataset.category,
        key: f.dataset.key,
        values: [...f.querySelectorAll('.value')].map((v) => v.textContent),
        latLon: f.querySelector('.latlon')?.textContent ?? null,
        removed: f.classList.contains('removed'),
      })),
    })));
    assert.deepEqual(cards.map((c) => c.name), names_);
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

    // Each card's findings are the native program's, in its order; values
    // that print as they are in a terminal read the same in the page.
    const printable = /^[\p{L}\p{M}\p{N}\p{P}\p{S} ]*$/u;
    const located = [];
    for (const card of cards) {
      const want = expected.get(card.name);
      assert.doesNotMatch(card.text, /\b(null|undefined)\b/, `${card.name}: a missing part shows as a word`);
      const native = want.findings ?? [];
      if (card.name.endsWith('.jxl')) {
        // The WebAssembly build has no Brotli: a JPEG XL file's compressed
        // EXIF and XMP are not read there. What the page does show, the
        // native program found too.
        const keys = new Set(native.map((f) => `${f.category} ${f.key}`));
        for (const f of card.findings) assert.ok(keys.has(`${f.category} ${f.key}`), `${card.name}: ${f.key}`);
        continue;
      }
      assert.deepEqual(card.findings.map((f) => `${f.category} ${f.key}`), native.map((f) => `${f.category} ${f.key}`), `${card.name}: findings`);
      for (const [i, f] of native.entries()) {
        const got = card.findings[i];
        for (const [j, value] of f.values.entries())
          if (printable.test(value) && !value.includes('\\')) assert.equal(got.values[j], value, `${card.name}: ${f.key}`);
        assert.equal(got.values.length, f.values.length, `${card.name}: ${f.key}`);
        assert.equal(got.removed, !want.error && f.removed_by === 'default', `${card.name}: whether ${f.key} reads as removed`);
        if (f.key === 'gps-position') {
          assert.equal(got.latLon, `lat, lon: ${f.values[0]}, ${f.values[1]}`, card.name);
          located.push(card.name);
        } else {
          assert.equal(got.latLon, null, `${card.name}: ${f.key}`);
        }
      }
    }
    // Phone photos known to carry their position.
    for (const name of ['mdx__heic_IMG_1034.heic', 'mdx__jpg_Apple-iPhone-4.jpg'].filter((n) => corpusFiles.includes(n)))
      assert.ok(located.includes(name), `${name}: no location shown`);

    // Hostile values are text: no element made of them, nothing run or loaded.
    const hostileCard = cards.find((c) => c.name === basename(hostile));
    assert.deepEqual(Object.fromEntries(hostileCard.findings.map((f) => [f.key, f.values[0]])), HOSTILE_SHOWN);
    assert.deepEqual(await tab.evaluate(() => ({
      elements: [...document.querySelectorAll('#results img, #results script, #results b, #results iframe, #results object')].length,
      pwned: window.__pwned ?? null,
      raw: /[\x00-\x08\x0b-\x1f\x7f\u202e]/.test(document.getElementById('results').textContent),
    })), { elements: 0, pwned: null, raw: false });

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
    const own = new Set(['/', ...readdirSync(page).map((n) => `/${n}`)]);
    assert.deepEqual(serverLog.filter((l) => !own.has(l.slice(4))), [], 'requests for files the page does not have');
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

// What the page says of the formats it takes, of what a cleaned file still
// holds, and where its results appear, at a phone's size.
const SAMPLES = { photo: 'mdx__jpg_Apple-iPhone-4.jpg', track: 'mdx__mov_with-gps.mov' };
const missingSamples = Object.values(SAMPLES).filter((n) => !corpusFiles.includes(n));
const skipPhone = missing.length ? `missing: ${missing.join(', ')}` : missingSamples.length ? `corpus lacks ${missingSamples.join(', ')}` : false;

test('the page names every format, warns of what stays, and shows results on a phone', { skip: skipPhone, timeout: 120_000 }, async () => {
  const require = createRequire(join(root, 'js/package.json'));
  const puppeteer = (await import(require.resolve('puppeteer-core'))).default;
  const { formats } = await import('../../js/src/formats.js');
  const work = mkdtempSync(join(tmpdir(), 'quorlix-phone-'));
  const text = join(work, 'notes.txt');
  writeFileSync(text, 'not a photo');
  const pdf = join(work, 'letter.pdf');
  writeFileSync(pdf, '%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n');
  const { server, url } = await serve(page);
  const browser = await launch(puppeteer, join(work, 'profile'));
  try {
    const tab = await browser.newPage();
    await tab.setViewport({ width: 390, height: 844 });
    await tab.goto(url, { waitUntil: 'load' });
    await tab.waitForSelector('body[data-ready=true]', { timeout: 30_000 });

    // The picker and the hint come from the package's list of formats.
    const shown = await tab.evaluate(() => ({
      accept: document.getElementById('files').accept.split(','),
      hint: document.getElementById('formats-hint').textContent,
      keepOrientation: document.getElementById('keep-orientation').checked,
      thorough: document.getElementById('thorough').checked,
    }));
    for (const f of formats) {
      for (const e of f.extensions) assert.ok(shown.accept.includes(`.${e}`), `accept lacks .${e}`);
      for (const m of f.mediaTypes) assert.ok(shown.accept.includes(m), `accept lacks ${m}`);
    }
    for (const name of ['JPEG', 'PNG', 'WebP', 'HEIF/HEIC', 'AVIF', 'GIF', 'JPEG XL', 'TIFF', 'DNG', 'MP4', 'MOV', '3GP', 'M4V'])
      assert.match(shown.hint, new RegExp(`\\b${name.replace('/', '\\/')}\\b`), `the hint lacks ${name}`);
    // Each kind under its own word: no recording listed among the photos.
    assert.match(shown.hint, /DNG photos; .*M4V videos; .*MP3 recordings$/);
    for (const name of ['FLAC', 'Ogg', 'Opus', 'WAV', 'AIFF'])
      assert.match(shown.hint.split('videos; ')[1], new RegExp(`\\b${name}\\b`), `the recordings lack ${name}`);
    assert.deepEqual([shown.keepOrientation, shown.thorough], [true, false]);

    const input = await tab.$('#files');
    await input.uploadFile(join(corpus, SAMPLES.photo), join(corpus, SAMPLES.track), text, pdf);
    const settled = () => tab.waitForFunction(() => document.body.dataset.busy === 'false'
      && document.querySelectorAll('#results .file').length === 4, { timeout: 60_000, polling: 100 });
    await settled();
    const cards = () => tab.$$eval('#results .file', (items) => items.map((li) => ({
      summary: li.querySelector('.findings summary')?.textContent ?? '',
      result: li.querySelector('dd.status-ok, dd.status-warn')?.className ?? null,
      resultText: li.querySelector('dd.status-ok, dd.status-warn')?.textContent ?? null,
      warning: li.querySelector('.warning')?.textContent ?? null,
      message: li.querySelector('.message')?.textContent ?? null,
    })));

    // Below the choosers on a phone: the page brings the results into view.
    const top = await tab.evaluate(() => document.getElementById('results-title').getBoundingClientRect().top);
    assert.ok(top >= 0 && top < 844, `the results' heading is at ${top}, out of view`);

    let [photo, track, notes, letter] = await cards();
    // Once cleaned, a card tells what the original gave away and what the
    // download still holds, never "Gives away" beside "Cleaned".
    assert.match(photo.summary, /^The original gave away: .*location.*\. The download (holds none of it|still holds: .*)$/);
    assert.doesNotMatch(photo.summary, /location.*still holds.*location/);
    assert.deepEqual([photo.result, photo.resultText, photo.warning], ['status-ok', 'Cleaned', null]);
    // A movie whose timed metadata track stays: a warning naming it and the
    // checkbox that removes it, not a green "Cleaned".
    assert.equal(track.result, 'status-warn');
    assert.notEqual(track.resultText, 'Cleaned');
    assert.match(track.warning, /timed metadata track 4 \(mebx\)/);
    assert.match(track.warning, /tick Thorough/);
    assert.doesNotMatch(track.warning, /-thorough|thorough: true/);
    // Refused: the message names the formats the page takes.
    for (const name of ['JPEG XL', 'TIFF', 'DNG', 'MP4', 'MOV']) assert.ok(notes.message.includes(name), `${name}: ${notes.message}`);
    // A document: said plainly that the browser leaves it to the program.
    assert.match(letter.message, /^PDF and office documents .* not cleaned in the browser/);

    // With Thorough ticked, the track goes and so does the warning.
    await tab.click('#thorough');
    await tab.waitForFunction(() => document.body.dataset.busy === 'true' || !document.querySelector('.warning'), { timeout: 10_000 });
    await settled();
    [photo, track] = await cards();
    assert.deepEqual([track.result, track.resultText, track.warning], ['status-ok', 'Cleaned', null]);
  } finally {
    await browser.close();
    server.close(() => {});
    rmSync(work, { recursive: true, force: true });
  }
});
