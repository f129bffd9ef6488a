// Option records checked by name: a misspelt option would otherwise be
// ignored without a word, and the file cleaned in a way the caller did not ask.

export const CLEAN_OPTIONS = ['keepOrientation', 'keepIcc', 'thorough'];
export const INFO_OPTIONS = ['verbose'];

// Throws a TypeError naming the first key of `options` that is not in `known`.
export function checkOptions(options, known, call) {
  if (options === undefined || options === null) return;
  if (typeof options !== 'object' || Array.isArray(options)) throw new TypeError(`${call}: options must be an object`);
  for (const key of Object.keys(options)) {
    if (!known.includes(key))
      throw new TypeError(`${call}: unknown option '${key}' (known: ${known.join(', ')})`);
  }
}

// The library's messages name the console program's options; a JavaScript
// caller sets them under these names.
const OPTION_WORDS = [
  [/-thorough\b/g, 'thorough: true'],
  [/-keep orientation\b/g, 'keepOrientation: true'],
  [/-keep icc\b/g, 'keepIcc: true'],
];

export function javascriptWords(text) {
  let out = String(text);
  for (const [pattern, words] of OPTION_WORDS) out = out.replace(pattern, words);
  return out;
}
