// One file with the WebAssembly inlined, for pages opened from disk or served
// from a CDN; the build turns the import below into the bytes themselves.
import wasm from '../dist/quorlix.wasm';
import { makeAPI } from './core.js';

export { QuorlixError } from './errors.js';
export { formats } from './formats.js';

const api = makeAPI(() => wasm);
export const { init, clean, info, findings, version } = api;
