// The error every function of the package rejects with.

/**
 * kind is one of:
 *   "unsupported"       not an image format quorlix handles
 *   "malformed"         the file breaks its format's structure (damaged or cut short)
 *   "metadata-remains"  cleaning would leave privacy metadata in, so no output is given
 *   "too-large"         over the size limit (512 MiB)
 *   "canceled"          the work was cancelled (a worker terminated)
 *   "out-of-memory"     the WebAssembly memory could not grow
 *   "invalid-argument"  an input or option of the wrong type
 *   "not-initialized"   the module failed to load
 *   "internal"          anything else
 */
export class QuorlixError extends Error {
  constructor(kind, message, options) {
    super(message, options);
    this.name = 'QuorlixError';
    this.kind = kind;
  }
}
