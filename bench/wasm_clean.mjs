// Cleaning a 12-megapixel phone photo: the native program against the Node
// build and the page in Chromium, measured side by side in one run (median
// of several runs each), printed as ratios to the native program.
//   node bench/wasm_clean.mjs [photo.jpg]
// Without a photo, one is made: a 4032x3024 JPEG from ffmpeg's test pattern
// (with noise, for the size of a real photo) with the EXIF of a phone photo of the shared corpus copied in by exiftool.
// Needs the release build, scripts/wasm.sh, ffmpeg and exiftool.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from '../web/serve.mjs';

const root = resolve(fileURLToPath(new URL('..', import.meta.url)));
const native = process.env.QUORLIX_BINARY ?? join(root, 'build/release/quorlix');
const runs = Number(process.env.RUNS ?? 7);
const work = mkdtempSync(join(tmpdir(), 'quorlix-bench-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let photo = process.argv[2];
if (!photo) {
  photo = join(work, 'phone.jpg');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=4032x3024,noise=alls=12:allf=t', '-frames:v', '1', '-q:v', '2', photo]);
  const donor = join(root, '../shared/corpus/mdx__jpg_Apple-iPhone-4.jpg');
  if (existsSync(donor)) execFileSync('exiftool', ['-q', '-overwrite_original', '-TagsFromFile', donor, '-all:all', photo]);
}
const bytes = readFileSync(photo);
console.log(`photo: ${photo} (${bytes.length} bytes)`);

const time = (fn) => { const t = process.hrtime.bigint(); fn(); return Number(process.hrtime.bigint() - t) / 1e6; };
const nativeMs = [];
for (let i = 0; i < runs; i++) nativeMs.push(time(() => spawnSync(native, [photo, join(work, `out${i}.jpg`)])));

const { init, clean } = await import(join(root, 'js/src/node.js'));
await init();
await clean(bytes);
const nodeMs = [];
for (let i = 0; i < runs; i++) {
  const t = performance.now();
  await clean(bytes);
  nodeMs.push(performance.now() - t);
}

// The page: from choosing the file to its result shown, worker start included
// on the first run only.
const require = createRequire(join(root, 'js/package.json'));
const puppeteer = (await import(require.resolve('puppeteer-core'))).default;
const { server, url } = await serve(join(root, 'build/web'));
const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium', headless: true, userDataDir: join(work, 'profile'),
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
});
const pageMs = [];
try {
  const tab = await browser.newPage();
  await tab.goto(url);
  await tab.waitForSelector('body[data-ready=true]');
  for (let i = 0; i <= runs; i++) {
    await tab.click('#clear').catch(() => {});
    const input = await tab.$('#files');
    const t = performance.now();
    await input.uploadFile(photo);
    await tab.waitForFunction(() => document.querySelector('#results .file a.download, #results .file.failed'), { polling: 'mutation' });
    if (i > 0) pageMs.push(performance.now() - t);
  }
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}

const n = median(nativeMs);
console.log(`native program (read, clean, write, sync, check): ${n.toFixed(1)} ms`);
console.log(`Node clean():                                     ${median(nodeMs).toFixed(1)} ms  (${(median(nodeMs) / n).toFixed(2)}x native)`);
console.log(`page, file chosen to result shown:                ${median(pageMs).toFixed(1)} ms  (${(median(pageMs) / n).toFixed(2)}x native)`);
