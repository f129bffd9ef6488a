// Node (18 and later): the .wasm is read from the package's folder unless
// init() is given something else.
import { readFile } from 'node:fs/promises';
import { makeAPI } from './core.js';

export { QuorlixError } from './errors.js';

const api = makeAPI(() => readFile(new URL('../dist/quorlix.wasm', import.meta.url)));
export const { init, clean, info, findings, version } = api;
