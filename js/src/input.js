import { QuorlixError } from './errors.js';

// The bytes of an input: Uint8Array (used as it is), any other typed array or
// DataView (its bytes), ArrayBuffer, or Blob/File (read).
export async function toBytes(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer || (typeof SharedArrayBuffer !== 'undefined' && input instanceof SharedArrayBuffer))
    return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (typeof Blob !== 'undefined' && input instanceof Blob) return new Uint8Array(await input.arrayBuffer());
  throw new QuorlixError('invalid-argument', 'input must be a Uint8Array, ArrayBuffer or Blob');
}
