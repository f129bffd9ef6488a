// Browsers and workers: the .wasm is fetched from beside dist/ unless init()
// is given a URL, Response, bytes or WebAssembly.Module.
import { makeAPI } from './core.js';

export { QuorlixError } from './errors.js';
export { QuorlixWorkers } from './workers.js';
export { formats } from './formats.js';

const api = makeAPI(() => new URL('../dist/quorlix.wasm', import.meta.url));
export const { init, clean, info, findings, version } = api;
