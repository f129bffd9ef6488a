// Node (18 and later): the .wasm is read from the package's folder unless
// init() is given something else.
import { readFile } from 'node:fs/promises';
import { cpus } from 'node:os';
import { isAbsolute } from 'node:path';
import { pathToFileURL } from 'node:url';
import { Worker } from 'node:worker_threads';
import { makeAPI } from './core.js';
import { QuorlixWorkers as WebWorkersPool } from './workers.js';

export { QuorlixError } from './errors.js';
export { formats } from './formats.js';

const api = makeAPI(() => readFile(new URL('../dist/quorlix.wasm', import.meta.url)));
export const { init, clean, info, findings, version } = api;

// A worker thread behind the little of the Web Worker interface the pool uses.
class ThreadWorker {
  constructor(url) {
    this.thread = new Worker(url);
    this.handlers = new Map();
    this.onerror = null;
    this.thread.on('error', (err) => this.onerror?.({ message: err && err.message, preventDefault() {} }));
  }

  addEventListener(type, listener) {
    const handler = (data) => listener({ data });
    this.handlers.set(listener, handler);
    this.thread.on(type, handler);
  }

  removeEventListener(type, listener) {
    const handler = this.handlers.get(listener);
    if (!handler) return;
    this.handlers.delete(listener);
    this.thread.off(type, handler);
  }

  postMessage(message, transfer) {
    this.thread.postMessage(message, transfer);
  }

  terminate() {
    this.thread.terminate();
  }
}

const asURL = (where) => (where instanceof URL ? where : isAbsolute(String(where)) ? pathToFileURL(String(where)) : new URL(where));

/**
 * The pool of the browser entry on Node's worker threads: several files
 * cleaned at once off the main thread. Its threads keep Node running until
 * terminate() is called.
 */
export class QuorlixWorkers extends WebWorkersPool {
  constructor(options = {}) {
    super({
      ...options,
      size: options.size ?? Math.min(cpus().length || 1, 4),
      workerURL: options.workerURL ? asURL(options.workerURL) : new URL('./node-worker.js', import.meta.url),
      wasmURL: options.wasmURL ? asURL(options.wasmURL) : undefined,
    });
  }

  createWorker(url) {
    return new ThreadWorker(url);
  }
}
