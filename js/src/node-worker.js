// The script the Node entry's QuorlixWorkers pool runs on each worker thread
// (see jobs.js); a wasm location is a file: URL, read from disk.
import { readFile } from 'node:fs/promises';
import { parentPort } from 'node:worker_threads';
import * as api from './node.js';
import { runJob } from './jobs.js';

const source = (wasm) => (typeof wasm === 'string' && wasm.startsWith('file:') ? readFile(new URL(wasm)) : wasm);
parentPort.on('message', (data) => runJob(api, data, (message, transfer) => parentPort.postMessage(message, transfer ?? []), source));
