// Every format the library cleans, in the order it tries them: the name a
// report gives, the usual file name extensions (lower case, no dot) and the
// media types. The library recognises files by content; these only help a
// file picker or a folder walk choose what to hand it. The Node tests check
// this list against the library's own (quorlix_formats).
const list = [
  ['jpeg', ['jpg', 'jpeg', 'jpe', 'jfif'], ['image/jpeg']],
  ['png', ['png'], ['image/png']],
  ['webp', ['webp'], ['image/webp']],
  ['heif', ['heic', 'heif', 'hif'], ['image/heic', 'image/heif']],
  ['avif', ['avif'], ['image/avif']],
  ['gif', ['gif'], ['image/gif']],
  ['mp4', ['mp4', 'm4a', 'm4b'], ['video/mp4', 'audio/mp4']],
  ['mov', ['mov', 'qt'], ['video/quicktime']],
  ['3gp', ['3gp'], ['video/3gpp']],
  ['3g2', ['3g2'], ['video/3gpp2']],
  ['m4v', ['m4v'], ['video/x-m4v']],
  ['jxl', ['jxl'], ['image/jxl']],
  ['tiff', ['tif', 'tiff'], ['image/tiff']],
  ['dng', ['dng'], ['image/x-adobe-dng']],
  ['flac', ['flac'], ['audio/flac']],
  ['ogg', ['ogg', 'oga', 'spx'], ['audio/ogg']],
  ['opus', ['opus'], ['audio/opus']],
  ['wav', ['wav'], ['audio/wav']],
  ['aiff', ['aif', 'aiff', 'aifc'], ['audio/aiff']],
  ['mp3', ['mp3'], ['audio/mpeg']],
];

export const formats = Object.freeze(list.map(([name, extensions, mediaTypes]) =>
  Object.freeze({ name, extensions: Object.freeze(extensions), mediaTypes: Object.freeze(mediaTypes) })));
