// The jobs a pool's worker runs, the same in a Web Worker and on a Node
// worker thread. Messages:
//   in:  {id, op: "init", wasm?} | {id, op: "clean", input, options} | {id, op: "info", input, options}
//        | {id, op: "findings", input}
//   out: {id, ok: true, result} | {id, ok: false, kind, message}
// Cleaned bytes are transferred, not copied. `api` is an entry's functions,
// `post(message, transfer)` answers, `source(wasm)` turns the pool's wasm
// location into what init() takes.
import { QuorlixError } from './errors.js';

export async function runJob(api, { id, op, input, options, wasm }, post, source = (w) => w) {
  try {
    if (op === 'init') {
      await api.init(wasm === undefined ? undefined : source(wasm));
      post({ id, ok: true });
    } else if (op === 'clean') {
      const result = await api.clean(input, options);
      post({ id, ok: true, result }, [result.data.buffer]);
    } else if (op === 'info') {
      post({ id, ok: true, result: await api.info(input, options) });
    } else if (op === 'findings') {
      post({ id, ok: true, result: await api.findings(input) });
    } else {
      throw new QuorlixError('invalid-argument', `unknown operation ${op}`);
    }
  } catch (err) {
    const kind = err instanceof QuorlixError ? err.kind : 'internal';
    post({ id, ok: false, kind, message: String(err && err.message) });
  }
}
