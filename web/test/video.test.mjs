// Cleaned movies play in Debian's Chromium, headless: ffmpeg makes short
// clips carrying a location, make and model, the native program cleans them,
// and a <video> element served from 127.0.0.1 shows the same frame of the
// original and of the cleaned file, read back through a canvas. Screenshots
// of the frames are written to build/web-test/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from '../serve.mjs';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const native = resolve(process.env.QUORLIX_BINARY ?? join(root, 'build/release/quorlix'));
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const artefacts = join(root, 'build/web-test');
const ffmpeg = spawnSync('ffmpeg', ['-version']).status === 0;

const missing = [[native, 'the native program'], [chromium, 'chromium']]
  .filter(([path]) => !existsSync(path)).map(([, what]) => what)
  .concat(ffmpeg ? [] : ['ffmpeg']);

// Two clips: QuickTime user data in an MP4, Apple's keys in a MOV.
const clips = [
  { name: 'udta.mp4', args: ['-metadata', 'location=+37.7749-122.4194/', '-metadata', 'make=Maker', '-metadata', 'model=Camera'] },
  { name: 'keys.mov', args: ['-movflags', 'use_metadata_tags', '-metadata', 'com.apple.quicktime.location.ISO6709=+48.8583+002.2945/', '-metadata', 'com.apple.quicktime.model=iPhone'] },
];

function run(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

test('cleaned movies play in Chromium and show the frames of the originals', { skip: missing.length ? `missing: ${missing.join(', ')}` : false, timeout: 180_000 }, async () => {
  const require = createRequire(join(root, 'js/package.json'));
  const puppeteer = (await import(require.resolve('puppeteer-core'))).default;
  const work = mkdtempSync(join(tmpdir(), 'quorlix-video-'));
  const site = join(work, 'site');
  mkdirSync(site);
  mkdirSync(artefacts, { recursive: true });
  writeFileSync(join(site, 'index.html'), '<!doctype html><meta charset="utf-8"><title>movies</title><body></body>\n');
  for (const clip of clips) {
    run('ffmpeg', ['-y', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=1', '-c:v', 'libx264',
      '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-fflags', '+bitexact', ...clip.args, join(site, clip.name)]);
    run(native, [join(site, clip.name), join(site, `clean-${clip.name}`)]);
    assert.notDeepEqual(readFileSync(join(site, `clean-${clip.name}`)), readFileSync(join(site, clip.name)));
  }

  const { server, url } = await serve(site);
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: join(work, 'profile'),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const tab = await browser.newPage();
    await tab.setViewport({ width: 320, height: 240 });
    await tab.goto(url, { waitUntil: 'load' });
    // Seeks a fresh <video> to `time` and reads that frame's pixels back.
    const frame = async (src, time, shot) => {
      const result = await tab.evaluate(async (src, time) => {
        document.body.replaceChildren();
        const video = document.createElement('video');
        video.muted = true;
        video.preload = 'auto';
        const ready = new Promise((done, failed) => {
          video.addEventListener('loadeddata', done, { once: true });
          video.addEventListener('error', () => failed(new Error(`media error ${video.error?.code}: ${video.error?.message}`)), { once: true });
        });
        video.src = src;
        document.body.append(video);
        await ready;
        const seeked = new Promise((done) => video.addEventListener('seeked', done, { once: true }));
        video.currentTime = time;
        await seeked;
        const canvas = document.createElement('canvas');
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        const context = canvas.getContext('2d');
        context.drawImage(video, 0, 0);
        const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
        return { width: canvas.width, height: canvas.height, duration: video.duration, pixels: Array.from(pixels) };
      }, src, time);
      const element = await tab.$('video');
      await element.screenshot({ path: shot });
      return { ...result, pixels: createHash('sha256').update(Uint8Array.from(result.pixels)).digest('hex'), lit: result.pixels.some((v, i) => i % 4 !== 3 && v > 0) };
    };
    for (const clip of clips) {
      const original = await frame(`${url}${clip.name}`, 0.5, join(artefacts, `video-${clip.name}.png`));
      const cleaned = await frame(`${url}clean-${clip.name}`, 0.5, join(artefacts, `video-clean-${clip.name}.png`));
      assert.equal(original.width, 160, clip.name);
      assert.ok(original.lit, `${clip.name}: the frame is blank`);
      assert.deepEqual(cleaned, original, clip.name);
    }
  } finally {
    await browser.close();
    server.close();
    rmSync(work, { recursive: true, force: true });
  }
});
