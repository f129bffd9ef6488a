// The script a QuorlixWorkers pool runs in each worker. Messages:
//   in:  {id, op: "init", wasm?} | {id, op: "clean", input, options} | {id, op: "info", input, options}
//        | {id, op: "findings", input}
//   out: {id, ok: true, result} | {id, ok: false, kind, message}
// Cleaned bytes are transferred, not copied.
import { init, clean, info, findings, QuorlixError } from './browser.js';

self.onmessage = async ({ data: { id, op, input, options, wasm } }) => {
  try {
    if (op === 'init') {
      await init(wasm);
      self.postMessage({ id, ok: true });
    } else if (op === 'clean') {
      const result = await clean(input, options);
      self.postMessage({ id, ok: true, result }, [result.data.buffer]);
    } else if (op === 'info') {
      self.postMessage({ id, ok: true, result: await info(input, options) });
    } else if (op === 'findings') {
      self.postMessage({ id, ok: true, result: await findings(input) });
    } else {
      throw new QuorlixError('invalid-argument', `unknown operation ${op}`);
    }
  } catch (err) {
    const kind = err instanceof QuorlixError ? err.kind : 'internal';
    self.postMessage({ id, ok: false, kind, message: String(err && err.message) });
  }
};
