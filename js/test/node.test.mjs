// The Node build against the native console program: for every file of the
// shared corpus the same cleaned bytes and the same -json report (with and
// without options), the same -info -json and -info -v -json, and the same
// kind of failure; then inputs that must fail with the right kind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { init, clean, info, findings, version, formats, QuorlixError, QuorlixWorkers } from 'quorlix';
import createModule from '../dist/quorlix-glue.js';
import { camelKeys, makeBridge } from '../src/bridge.js';
import { javascriptWords } from '../src/options.js';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const corpus = resolve(process.env.QUORLIX_CORPUS_DIR ?? join(root, '../shared/corpus'));
const native = resolve(process.env.QUORLIX_BINARY ?? join(root, 'build/release/quorlix'));
const corpusFiles = existsSync(corpus) ? readdirSync(corpus).filter((n) => !n.startsWith('.')).sort() : [];
const skipNative = !existsSync(native) ? `no native program at ${native}` : corpusFiles.length === 0 ? 'no shared corpus' : false;

const KIND_OF_MESSAGE = [['unsupported image format', 'unsupported'], ['malformed image', 'malformed'],
  ['privacy metadata remains', 'metadata-remains']];

function runNative(args) {
  const run = spawnSync(native, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

// The native report as the package gives it: what stays told with the
// package's option names.
function asJavaScript(report) {
  if (Array.isArray(report.notRemoved)) report.notRemoved = report.notRemoved.map(javascriptWords);
  return report;
}

const OPTION_SETS = [
  { name: 'default', flags: [], options: undefined },
  { name: 'keep orientation and ICC', flags: ['-keep', 'orientation,icc'], options: { keepOrientation: true, keepIcc: true } },
  { name: 'thorough', flags: ['-thorough'], options: { thorough: true } },
];

test('cleaning equals the native program on every corpus file', { skip: skipNative }, async (t) => {
  const out = mkdtempSync(join(tmpdir(), 'quorlix-node-'));
  t.after(() => rmSync(out, { recursive: true, force: true }));
  for (const name of corpusFiles) {
    const input = await readFile(join(corpus, name));
    for (const set of OPTION_SETS) {
      const target = join(out, `${set.name}-${name}`);
      const want = runNative(['-json', ...set.flags, join(corpus, name), target]);
      const label = `${name} (${set.name})`;
      if (want.status === 0) {
        const got = await clean(input, set.options);
        assert.ok(Buffer.from(got.data).equals(readFileSync(target)), `${label}: bytes differ`);
        assert.deepEqual(got.report, asJavaScript(camelKeys(JSON.parse(want.stdout))), `${label}: report differs`);
      } else {
        const message = JSON.parse(want.stdout).error;
        const kind = KIND_OF_MESSAGE.find(([m]) => message.startsWith(m))?.[1] ?? 'internal';
        await assert.rejects(clean(input, set.options), (err) => {
          assert.ok(err instanceof QuorlixError, `${label}: ${err}`);
          assert.equal(err.kind, kind, `${label}: ${err.message}`);
          assert.equal(err.message, message, label);
          return true;
        });
      }
    }
  }
});

test('inspection equals the native program on every corpus file', { skip: skipNative }, async () => {
  for (const name of corpusFiles) {
    const input = await readFile(join(corpus, name));
    for (const verbose of [false, true]) {
      const want = runNative(['-info', ...(verbose ? ['-v'] : []), '-json', join(corpus, name)]);
      const label = `${name}${verbose ? ' (verbose)' : ''}`;
      if (want.status === 0) {
        assert.deepEqual(await info(input, { verbose }), camelKeys(JSON.parse(want.stdout)), label);
      } else {
        await assert.rejects(info(input, { verbose }), (err) => err instanceof QuorlixError && err.message === JSON.parse(want.stdout).error, label);
      }
    }
  }
});

test('findings equal the native program on every corpus file', { skip: skipNative }, async () => {
  for (const name of corpusFiles) {
    const input = await readFile(join(corpus, name));
    const want = runNative(['-info', '-findings', '-json', join(corpus, name)]);
    if (want.status === 0) {
      const expected = camelKeys(JSON.parse(want.stdout));
      const got = await findings(input);
      if (expected.format === 'jxl' && got.notes.some((n) => n.includes('compressed, not read'))) {
        // The WebAssembly build has no Brotli: compressed EXIF and XMP boxes
        // are not read there, and a note says so. Everything else is the
        // same, and what EXIF and XMP the module did read the native program
        // read too.
        const compressed = (f) => f.container === 'EXIF' || f.container === 'XMP';
        const rest = (list) => list.filter((f) => !compressed(f));
        assert.deepEqual(rest(got.findings), rest(expected.findings), name);
        for (const f of got.findings.filter(compressed)) assert.ok(expected.findings.some((e) => JSON.stringify(e) === JSON.stringify(f)), name);
        assert.deepEqual(got.notes.filter((n) => !n.includes('compressed, not read')), expected.notes, name);
      } else {
        assert.deepEqual(got, expected, name);
      }
    } else {
      await assert.rejects(findings(input), (err) => err instanceof QuorlixError && err.message === JSON.parse(want.stdout).error, name);
    }
  }
});

// A small JPEG with EXIF: SOI, APP1 "Exif" with an empty little-endian TIFF, a
// minimal frame and scan, EOI.
const JPEG = Uint8Array.from([
  0xff, 0xd8,
  0xff, 0xe1, 0x00, 0x16, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0xff, 0xdb, 0x00, 0x43, 0x00, ...new Array(64).fill(1),
  0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00,
  0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, ...new Array(15).fill(0), 0x00,
  0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00,
  0x00,
  0xff, 0xd9,
]);

test('inputs of every accepted type give the same result', async () => {
  const want = await clean(JPEG);
  assert.equal(want.report.format, 'jpeg');
  assert.equal(want.report.removed.exif, true);
  for (const input of [JPEG.buffer.slice(0), new Blob([JPEG]), new DataView(JPEG.buffer), Buffer.from(JPEG)]) {
    const got = await clean(input);
    assert.deepEqual(got, want, input.constructor.name);
  }
  assert.match(version(), /^\d+\.\d+\.\d+$/);
});

test('broken inputs fail with the right kind', async () => {
  const cases = [
    { name: 'empty', input: new Uint8Array(0), kind: 'malformed' },
    { name: 'text', input: new TextEncoder().encode('hello, this is not an image'), kind: 'unsupported' },
    { name: 'JPEG cut inside a segment', input: JPEG.subarray(0, 20), kind: 'malformed' },
    { name: 'PNG cut inside its header chunk',
      input: Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 0, 1]), kind: 'malformed' },
    { name: 'RIFF that is no WebP', input: new TextEncoder().encode('RIFF\x04\x00\x00\x00AVI '), kind: 'unsupported' },
    { name: 'WAV without a fmt chunk', input: new TextEncoder().encode('RIFF\x04\x00\x00\x00WAVE'), kind: 'malformed' },
  ];
  for (const c of cases) {
    for (const call of [() => clean(c.input), () => info(c.input)]) {
      await assert.rejects(call(), (err) => {
        assert.ok(err instanceof QuorlixError, `${c.name}: ${err}`);
        assert.equal(err.kind, c.kind, `${c.name}: ${err.message}`);
        return true;
      });
    }
  }
  for (const bad of [null, 'a string', 42, [1, 2, 3]]) {
    await assert.rejects(clean(bad), (err) => err instanceof QuorlixError && err.kind === 'invalid-argument', String(bad));
  }
  // Still usable after the failures.
  assert.equal((await clean(JPEG)).report.format, 'jpeg');
});

test('init takes bytes or a compiled module, and the single-file build works alone', async () => {
  const bytes = await readFile(new URL('../dist/quorlix.wasm', import.meta.url));
  assert.ok(gzipSync(bytes, { level: 9 }).length < 300 * 1024, 'the gzipped .wasm is under 300 KB');
  await init(bytes);  // already loaded: the same module
  const single = await import('quorlix/single');
  await single.init();
  assert.deepEqual(await single.clean(JPEG), await clean(JPEG));
  const viaModule = await import(`../src/node.js?fresh=${Date.now()}`);
  await viaModule.init(await WebAssembly.compile(bytes));
  assert.deepEqual(await viaModule.clean(JPEG), await clean(JPEG));
});

test('the package holds only what it needs', () => {
  const run = spawnSync('npm', ['pack', '--dry-run', '--json'], { cwd: join(root, 'js'), encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const files = JSON.parse(run.stdout)[0].files.map((f) => f.path).sort();
  assert.deepEqual(files, ['README.md', 'dist/quorlix-glue.js', 'dist/quorlix.single.js', 'dist/quorlix.wasm', 'index.d.ts', 'package.json',
    'src/bridge.js', 'src/browser.js', 'src/core.js', 'src/errors.js', 'src/formats.js', 'src/input.js', 'src/jobs.js', 'src/node-worker.js',
    'src/node.js', 'src/options.js', 'src/worker.js', 'src/workers.js', 'worker.d.ts']);
});

test('the format list is the library\'s, and the types name every format', async () => {
  const wasm = await readFile(new URL('../dist/quorlix.wasm', import.meta.url));
  const mod = await createModule({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(wasm, imports).then((r) => done(r.instance, r.module));
      return {};
    },
  });
  const library = makeBridge(mod).formats();
  assert.deepEqual(formats.map((f) => ({ ...f, extensions: [...f.extensions], mediaTypes: [...f.mediaTypes] })), library);
  const types = readFileSync(new URL('../index.d.ts', import.meta.url), 'utf8');
  const union = types.match(/export type Format =([^;]*);/)[1].match(/'[^']*'/g).map((s) => s.slice(1, -1));
  assert.deepEqual(union.sort(), library.map((f) => f.name).sort());
  assert.ok(library.some((f) => f.name === 'jpeg'));
});

test('an option the package does not know is refused by name', async () => {
  const pool = new QuorlixWorkers({ size: 1 });
  try {
    const cases = [
      [() => clean(JPEG, { keepOrientaton: true }), /unknown option 'keepOrientaton'/],
      [() => clean(JPEG, { thorough: true, keep: ['orientation'] }), /unknown option 'keep'/],
      [() => info(JPEG, { verbos: true }), /unknown option 'verbos'/],
      [() => pool.clean(JPEG, { Thorough: true }), /unknown option 'Thorough'/],
      [() => pool.info(JPEG, { thorough: true }), /unknown option 'thorough'/],
    ];
    for (const [call, message] of cases) await assert.rejects(call(), (err) => err instanceof TypeError && message.test(err.message), String(message));
    // Known names still work, in the pool too.
    assert.deepEqual((await pool.clean(JPEG, { keepOrientation: true })).data, (await clean(JPEG, { keepOrientation: true })).data);
  } finally {
    pool.terminate();
  }
});

test('messages name the package\'s options, not the console program\'s', () => {
  const cases = [
    ['timed metadata track 2 (mebx): -thorough removes it', 'timed metadata track 2 (mebx): thorough: true removes it'],
    ['-keep orientation keeps it', 'keepOrientation: true keeps it'],
    ['-keep icc keeps it', 'keepIcc: true keeps it'],
    ['text track 3: may hold positions; kept', 'text track 3: may hold positions; kept'],
    ['a -thoroughly odd word', 'a -thoroughly odd word'],
  ];
  for (const [library, shown] of cases) assert.equal(javascriptWords(library), shown);
});

test('the README\'s Node example runs as written', async (t) => {
  const readme = readFileSync(new URL('../README.md', import.meta.url), 'utf8');
  const example = readme.match(/<!-- node example -->\s*```js\n([\s\S]*?)```/);
  assert.ok(example, 'the README has a Node example');
  // Inside the package's folder, so that 'quorlix' names this package.
  const script = join(root, 'js', `readme-example-${process.pid}.mjs`);
  const work = mkdtempSync(join(tmpdir(), 'quorlix-readme-'));
  t.after(() => { rmSync(script, { force: true }); rmSync(work, { recursive: true, force: true }); });
  writeFileSync(script, example[1]);
  for (const name of ['a.jpg', 'b.jpg', 'notes.txt']) writeFileSync(join(work, name), name.endsWith('.jpg') ? JPEG : 'not a photo');
  const run = spawnSync(process.execPath, [script, join(work, 'a.jpg'), join(work, 'b.jpg'), join(work, 'notes.txt')],
    { encoding: 'utf8', cwd: work, timeout: 60_000 });
  assert.equal(run.status, 0, run.stderr);
  const want = (await clean(JPEG)).data;
  for (const name of ['a.jpg', 'b.jpg']) assert.deepEqual(new Uint8Array(readFileSync(join(work, `clean-${name}`))), want, name);
  assert.ok(!existsSync(join(work, 'clean-notes.txt')));
  assert.match(run.stdout, /notes\.txt: unsupported/);
});
