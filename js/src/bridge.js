// The calls into the C interface (quorlix/quorlix.h) of the WebAssembly
// module: inputs are copied into the module's memory, results read from the
// handle and freed. Reports are the console program's JSON objects with
// camelCase keys.
import { QuorlixError } from './errors.js';
import { javascriptWords } from './options.js';

// quorlix_code numbers and the kinds a QuorlixError carries.
const KINDS = {
  1: 'unsupported',
  2: 'malformed',
  3: 'metadata-remains',
  4: 'canceled',
  5: 'deadline',
  6: 'invalid-argument',
};

// quorlix_options on wasm32: size, keep_orientation, keep_icc, thorough,
// timeout_ms, cancel: six 4-byte fields.
const OPTIONS_SIZE = 24;

const MAX_INPUT_BYTES = 536870912;

// "input_bytes" -> "inputBytes", at every depth; the decoded EXIF keys
// ("TagID", "IFDs") have no underscore and stay as they are.
export function camelKeys(value) {
  if (Array.isArray(value)) return value.map(camelKeys);
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [key, inner] of Object.entries(value)) out[key.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase())] = camelKeys(inner);
  return out;
}

function kindOf(code, message) {
  if (KINDS[code]) return KINDS[code];
  if (message.startsWith('input exceeds')) return 'too-large';
  if (message === 'out of memory') return 'out-of-memory';
  return 'internal';
}

export function makeBridge(mod) {
  const heap = () => mod.HEAPU8;

  // Runs `call` with the input copied into the module's memory.
  function withInput(bytes, call) {
    if (bytes.length > MAX_INPUT_BYTES) throw new QuorlixError('too-large', `input exceeds ${MAX_INPUT_BYTES} bytes`);
    const ptr = mod._malloc(Math.max(bytes.length, 1) + OPTIONS_SIZE);
    if (!ptr) throw new QuorlixError('out-of-memory', 'out of memory');
    try {
      heap().set(bytes, ptr + OPTIONS_SIZE);
      return call(ptr + OPTIONS_SIZE, ptr);
    } finally {
      mod._free(ptr);
    }
  }

  function writeOptions(ptr, { keepOrientation = false, keepIcc = false, thorough = false } = {}) {
    const view = new DataView(heap().buffer, ptr, OPTIONS_SIZE);
    view.setUint32(0, OPTIONS_SIZE, true);
    view.setInt32(4, keepOrientation ? 1 : 0, true);
    view.setInt32(8, keepIcc ? 1 : 0, true);
    view.setInt32(12, thorough ? 1 : 0, true);
    view.setUint32(16, 0, true);
    view.setUint32(20, 0, true);
  }

  // Reads a result handle and frees it; throws its error as a QuorlixError.
  function take(handle, withData) {
    try {
      const code = mod._quorlix_result_code(handle);
      if (code !== 0) {
        const message = mod.UTF8ToString(mod._quorlix_result_message(handle));
        throw new QuorlixError(kindOf(code, message), javascriptWords(message));
      }
      const report = camelKeys(JSON.parse(mod.UTF8ToString(mod._quorlix_result_json(handle))));
      // What stays in the output, told with this package's option names.
      if (Array.isArray(report.notRemoved)) report.notRemoved = report.notRemoved.map(javascriptWords);
      if (!withData) return report;
      const sizePtr = mod._malloc(4);
      if (!sizePtr) throw new QuorlixError('out-of-memory', 'out of memory');
      try {
        const data = mod._quorlix_result_data(handle, sizePtr);
        const size = new DataView(heap().buffer).getUint32(sizePtr, true);
        return { data: heap().slice(data, data + size), report };
      } finally {
        mod._free(sizePtr);
      }
    } finally {
      mod._quorlix_result_free(handle);
    }
  }

  return {
    clean(bytes, options) {
      return withInput(bytes, (input, opts) => {
        writeOptions(opts, options);
        return take(mod._quorlix_clean(input, bytes.length, opts), true);
      });
    },
    info(bytes, verbose) {
      return withInput(bytes, (input) => take(mod._quorlix_info(input, bytes.length, verbose ? 1 : 0, 0), false));
    },
    findings(bytes) {
      return withInput(bytes, (input) => take(mod._quorlix_findings(input, bytes.length, 0), false));
    },
    version() {
      return mod.UTF8ToString(mod._quorlix_version_string());
    },
    // The library's own list of formats (quorlix_formats), camelCased.
    formats() {
      return camelKeys(JSON.parse(mod.UTF8ToString(mod._quorlix_formats())));
    },
  };
}
