// Assembles the package and the page from the emscripten output:
//   js/dist/quorlix-glue.js, js/dist/quorlix.wasm   (copied from the build folder)
//   js/dist/quorlix.single.js                       (WebAssembly inlined)
//   build/web/                                      (the page, ready to publish as static files)
// and prints the gzipped size of the .wasm.
//   node js/build.mjs [emscripten build folder, default build/wasm]
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { copyFile, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const js = dirname(fileURLToPath(import.meta.url));
const root = resolve(js, '..');
const wasmBuild = resolve(process.argv[2] ?? join(root, 'build/wasm'));
const dist = join(js, 'dist');
const web = join(root, 'build/web');

await mkdir(dist, { recursive: true });
await copyFile(join(wasmBuild, 'quorlix-glue.js'), join(dist, 'quorlix-glue.js'));
await copyFile(join(wasmBuild, 'quorlix-glue.wasm'), join(dist, 'quorlix.wasm'));

const common = { bundle: true, format: 'esm', target: 'es2022', minify: true, legalComments: 'none', logLevel: 'warning' };
await build({ ...common, entryPoints: [join(js, 'src/single.js')], outfile: join(dist, 'quorlix.single.js'), loader: { '.wasm': 'binary' } });

await rm(web, { recursive: true, force: true });
await mkdir(web, { recursive: true });
await build({ ...common, entryPoints: [join(root, 'web/app.js')], outfile: join(web, 'app.js') });
await build({ ...common, entryPoints: [join(js, 'src/worker.js')], outfile: join(web, 'worker.js') });
for (const name of ['index.html', 'style.css', 'icon.svg', 'manifest.webmanifest'])
  await copyFile(join(root, 'web', name), join(web, name));
await copyFile(join(dist, 'quorlix.wasm'), join(web, 'quorlix.wasm'));

// The service worker caches every file of the page under a name that
// changes with their contents.
const files = (await readdir(web)).sort();
const hash = createHash('sha256');
for (const name of files) hash.update(name).update(await readFile(join(web, name)));
const sw = (await readFile(join(root, 'web/sw.js.in'), 'utf8'))
  .replace('@VERSION@', hash.digest('hex').slice(0, 12))
  .replace('@FILES@', JSON.stringify(['./', ...files.map((f) => `./${f}`)]));
await writeFile(join(web, 'sw.js'), sw);

const wasm = await readFile(join(dist, 'quorlix.wasm'));
console.log(`quorlix.wasm: ${wasm.length} bytes, ${gzipSync(wasm, { level: 9 }).length} gzipped`);
