// The API shared by the browser, worker, Node and single-file entries: each
// entry passes the way it finds the .wasm when none is given to init().
import createModule from '../dist/quorlix-glue.js';
import { makeBridge } from './bridge.js';
import { QuorlixError } from './errors.js';
import { toBytes } from './input.js';
import { CLEAN_OPTIONS, INFO_OPTIONS, checkOptions } from './options.js';

export { QuorlixError };

// Instantiates the module from what `source` is: a WebAssembly.Module, bytes,
// a Response (or a promise of one), or a URL to fetch.
async function instantiate(source, imports) {
  source = await source;
  if (source instanceof WebAssembly.Module) return { instance: await WebAssembly.instantiate(source, imports), module: source };
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return WebAssembly.instantiate(source, imports);
  if (typeof source === 'string' || source instanceof URL) source = fetch(source);
  const response = await source;
  if (typeof Response !== 'undefined' && response instanceof Response) {
    if (!response.ok) throw new Error(`cannot load ${response.url}: HTTP ${response.status}`);
    if (WebAssembly.instantiateStreaming && response.headers.get('content-type') === 'application/wasm')
      return WebAssembly.instantiateStreaming(response, imports);
    return WebAssembly.instantiate(await response.arrayBuffer(), imports);
  }
  throw new QuorlixError('invalid-argument', 'init() takes a WebAssembly.Module, bytes, a Response or a URL');
}

function cleanOptions(options = {}) {
  if (options === null || typeof options !== 'object') throw new QuorlixError('invalid-argument', 'options must be an object');
  checkOptions(options, CLEAN_OPTIONS, 'clean');
  return {
    keepOrientation: Boolean(options.keepOrientation),
    keepIcc: Boolean(options.keepIcc),
    thorough: Boolean(options.thorough),
  };
}

// One loaded module and the functions on it; `defaultSource` gives the .wasm
// when init() is called without one.
export function makeAPI(defaultSource) {
  let loading = null;
  let bridge = null;

  function init(source) {
    if (loading) return loading;
    loading = new Promise((resolve, reject) => {
      createModule({
        instantiateWasm(imports, done) {
          instantiate(source ?? defaultSource(), imports).then((result) => done(result.instance, result.module), reject);
          return {};
        },
      }).then((mod) => {
        bridge = makeBridge(mod);
        resolve();
      }, reject);
    }).catch((err) => {
      loading = null;
      if (err instanceof QuorlixError) throw err;
      throw new QuorlixError('not-initialized', `cannot load quorlix.wasm: ${err && err.message}`, { cause: err });
    });
    return loading;
  }

  // Runs `call` on the module. A trap (an allocation the memory cannot grow
  // for aborts: the build has no exception handling) leaves the module
  // unusable, so the next call loads it again.
  function run(call) {
    if (!bridge) throw new QuorlixError('not-initialized', 'call init() first');
    try {
      return call(bridge);
    } catch (err) {
      if (err instanceof QuorlixError) throw err;
      bridge = null;
      loading = null;
      const oom = /memory|alloc|OOM/i.test(String(err && err.message));
      throw new QuorlixError(oom ? 'out-of-memory' : 'internal', `quorlix stopped: ${err && err.message}`, { cause: err });
    }
  }

  const ready = async () => { if (!bridge) await init(); };
  return {
    init,
    async clean(input, options) {
      const opts = cleanOptions(options);
      const bytes = await toBytes(input);
      await ready();
      return run((b) => b.clean(bytes, opts));
    },
    async info(input, options = {}) {
      checkOptions(options, INFO_OPTIONS, 'info');
      const bytes = await toBytes(input);
      await ready();
      return run((b) => b.info(bytes, Boolean(options && options.verbose)));
    },
    async findings(input) {
      const bytes = await toBytes(input);
      await ready();
      return run((b) => b.findings(bytes));
    },
    version() {
      return run((b) => b.version());
    },
  };
}
