// A pool of Web Workers that clean files off the page's thread, several at
// once. A job is cancelled by terminating the worker that runs it (an
// AbortSignal does it); the pool starts a fresh worker for the next job.
import { QuorlixError } from './errors.js';
import { toBytes } from './input.js';
import { CLEAN_OPTIONS, INFO_OPTIONS, checkOptions } from './options.js';

export class QuorlixWorkers {
  /**
   * @param {{size?: number, workerURL?: string|URL, wasmURL?: string|URL}} [options]
   */
  constructor(options = {}) {
    const cores = (typeof navigator !== 'undefined' && navigator.hardwareConcurrency) || 2;
    this.size = Math.max(1, options.size ?? Math.min(cores, 4));
    this.workerURL = options.workerURL ?? new URL('./worker.js', import.meta.url);
    this.wasmURL = options.wasmURL ? String(new URL(options.wasmURL, globalThis.location?.href)) : undefined;
    this.idle = [];
    this.count = 0;
    this.queue = [];
    this.nextId = 1;
    this.closed = false;
  }

  async clean(input, options = {}, { signal } = {}) {
    checkOptions(options, CLEAN_OPTIONS, 'clean');
    return this.#submit('clean', input, options, signal);
  }

  async info(input, options = {}, { signal } = {}) {
    checkOptions(options, INFO_OPTIONS, 'info');
    return this.#submit('info', input, options, signal);
  }

  findings(input, { signal } = {}) {
    return this.#submit('findings', input, {}, signal);
  }

  // Stops every worker; pending and queued jobs reject with kind "canceled".
  terminate() {
    this.closed = true;
    for (const job of this.queue) job.reject(canceled());
    this.queue = [];
    for (const w of this.idle) w.worker.terminate();
    this.idle = [];
    for (const w of this.#busy) this.#kill(w);
  }

  #busy = new Set();

  async #submit(op, input, options, signal) {
    if (this.closed) throw new QuorlixError('canceled', 'the workers were terminated');
    if (signal?.aborted) throw canceled();
    const bytes = await toBytes(input);
    return new Promise((resolve, reject) => {
      const job = { op, bytes, options, resolve, reject, signal, worker: null };
      if (signal) {
        job.onAbort = () => {
          const queued = this.queue.indexOf(job);
          if (queued >= 0) this.queue.splice(queued, 1);
          else if (job.worker) this.#kill(job.worker);
          reject(canceled());
        };
        signal.addEventListener('abort', job.onAbort, { once: true });
      }
      this.queue.push(job);
      this.#pump();
    });
  }

  // A worker running the worker script: a Web Worker here; the Node entry's
  // pool makes one on a worker thread.
  createWorker(url) {
    return new Worker(url, { type: 'module' });
  }

  #spawn() {
    const worker = this.createWorker(this.workerURL);
    const w = { worker, job: null, ready: null };
    this.count++;
    w.ready = this.#call(w, { op: 'init', wasm: this.wasmURL });
    worker.onerror = (event) => {
      event.preventDefault?.();
      if (w.job) w.job.reject(new QuorlixError('internal', `worker failed: ${event.message ?? 'unknown error'}`));
      this.#kill(w);
    };
    return w;
  }

  #call(w, message) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const onMessage = ({ data }) => {
        if (data.id !== id) return;
        w.worker.removeEventListener('message', onMessage);
        if (data.ok) resolve(data.result);
        else reject(new QuorlixError(data.kind, data.message));
      };
      w.worker.addEventListener('message', onMessage);
      w.worker.postMessage({ id, ...message });
    });
  }

  #kill(w) {
    w.worker.terminate();
    if (this.#busy.delete(w)) this.count--;
    const idle = this.idle.indexOf(w);
    if (idle >= 0) {
      this.idle.splice(idle, 1);
      this.count--;
    }
    if (w.job) w.job.reject(canceled());
    w.job = null;
    this.#pump();
  }

  #pump() {
    while (this.queue.length && !this.closed) {
      let w = this.idle.pop();
      if (!w) {
        if (this.count >= this.size) return;
        w = this.#spawn();
      }
      const job = this.queue.shift();
      this.#busy.add(w);
      w.job = job;
      job.worker = w;
      w.ready
        .then(() => this.#call(w, { op: job.op, input: job.bytes, options: job.options }))
        .then(job.resolve, job.reject)
        .finally(() => {
          job.signal?.removeEventListener('abort', job.onAbort);
          if (w.job !== job) return;
          w.job = null;
          this.#busy.delete(w);
          this.idle.push(w);
          this.#pump();
        });
    }
  }
}

function canceled() {
  return new QuorlixError('canceled', 'cancelled');
}
