// Types of the quorlix package (browser, worker, Node and single-file entries).

/** What init() accepts: where the .wasm is, its bytes, or a compiled module. */
export type WasmSource =
  | string
  | URL
  | Response
  | PromiseLike<Response>
  | ArrayBuffer
  | ArrayBufferView
  | WebAssembly.Module;

/** What clean() and info() accept. */
export type Input = Uint8Array | ArrayBuffer | ArrayBufferView | Blob;

export interface CleanOptions {
  /** Keep the EXIF Orientation (2 to 8) as a minimal EXIF block, so photos stay upright. */
  keepOrientation?: boolean;
  /** Keep ICC colour profiles. */
  keepIcc?: boolean;
  /** Keep only what a decoder needs to draw the picture (also removes thumbnails, vendor and unknown data). */
  thorough?: boolean;
}

/** The name of every format the library cleans, as a report gives it (see `formats`). */
export type Format =
  | 'jpeg'
  | 'png'
  | 'webp'
  | 'heif'
  | 'avif'
  | 'gif'
  | 'mp4'
  | 'mov'
  | '3gp'
  | '3g2'
  | 'm4v'
  | 'jxl'
  | 'tiff'
  | 'dng'
  | 'mp3'
  | 'flac'
  | 'ogg'
  | 'opus'
  | 'wav'
  | 'aiff';

/** One format the library cleans: its name, usual file name extensions (lower case, no dot) and media types. */
export interface FormatInfo {
  readonly name: Format;
  readonly extensions: readonly string[];
  readonly mediaTypes: readonly string[];
}

/** Every format the library cleans, in the order it tries them; files are recognised by content, not by name. */
export const formats: readonly FormatInfo[];

export interface Removed {
  exif: boolean;
  xmp: boolean;
  iptc: boolean;
  comments: boolean;
  c2pa: boolean;
  pngMetadataChunks: number;
  webpMetadataChunks: number;
  iccp: boolean;
  /** HEIF/AVIF, movies, JPEG XL, TIFF and DNG: metadata items, boxes and tags removed. */
  metadataItems?: number;
  /** GIF only: extensions and trailing blocks removed. */
  gifExtensions?: number;
  /** JPEG XL only: the original JPEG's reconstruction data (`jbrd`) removed. */
  jpegReconstruction?: boolean;
  /** TIFF and DNG only: metadata segments blanked inside embedded JPEG previews. */
  jpegPreviewSegments?: number;
}

/** What a cleaning did: the object `quorlix -json` prints, with camelCase keys. */
export interface Report {
  format: Format;
  inputBytes: number;
  outputBytes: number;
  removed: Removed;
  /** Present when an option was given. */
  options?: { keepOrientation: boolean; keepIcc: boolean; thorough: boolean };
  /** Present when an option was given: the orientation written back (or null) and whether an ICC profile is in the output. */
  kept?: { orientation: number | null; icc: boolean };
  /** Thorough mode: the kinds of containers removed beyond the default cleaning. */
  alsoRemoved?: string[];
  /**
   * What the cleaned file still holds that may give its owner away (a timed
   * metadata track with positions, a serial number, a name), each naming the
   * option that removes it where one does (`thorough: true`). Empty when
   * nothing stays; absent for formats whose report has no such list.
   */
  notRemoved?: string[];
}

export interface CleanResult {
  /** The cleaned file: every kept byte as it was in the input. */
  data: Uint8Array;
  report: Report;
}

/** What a file carries: the object `quorlix -info -json` prints, with camelCase keys. */
export interface Info {
  format: Format;
  inputBytes: number;
  hasExif: boolean;
  hasXmp: boolean;
  hasIptc: boolean;
  hasComments: boolean;
  hasC2pa: boolean;
  hasIccp: boolean;
  pngChunks: number;
  webpChunks: number;
  metadataItems?: number;
  gifExtensions?: number;
  /** Movies: the kinds of metadata found. */
  movieMetadata?: string[];
  /** What the inspection could not tell, when anything. */
  note?: string;
  /** verbose, JPEG: the decoded EXIF, XMP and IPTC as `quorlix -info -v -json` gives them. */
  exifData?: unknown;
  xmpData?: { RawXML: string };
  iptcData?: unknown;
  /** verbose, movies: the tags found. */
  movieTags?: { name: string; value: string }[];
}

export type ErrorKind =
  | 'unsupported'
  | 'malformed'
  | 'metadata-remains'
  | 'too-large'
  | 'canceled'
  | 'deadline'
  | 'out-of-memory'
  | 'invalid-argument'
  | 'not-initialized'
  | 'internal';

export class QuorlixError extends Error {
  readonly name: 'QuorlixError';
  readonly kind: ErrorKind;
  constructor(kind: ErrorKind, message: string, options?: { cause?: unknown });
}

/**
 * Loads the WebAssembly module
 * (once; later calls return the same promise). clean() and info() call it when needed.
 */
export function init(source?: WasmSource): Promise<void>;
/** Cleans one file. Rejects with a QuorlixError, or a TypeError naming an option it does not know. */
export function clean(input: Input, options?: CleanOptions): Promise<CleanResult>;
/** Reports which metadata a file carries. Rejects with a QuorlixError, or a TypeError naming an option it does not know. */
export function info(input: Input, options?: { verbose?: boolean }): Promise<Info>;
/** One thing a file gives away, in plain words. */
export interface Finding {
  category: 'location' | 'device' | 'people' | 'time' | 'software' | 'hidden picture' | 'text' | string;
  key: string;
  title: string;
  values: string[];
  /** Where it was found: "EXIF", "XMP", "IPTC", "PNG text", ... */
  container: string;
  /** Which cleaning removes it: "default" (any), "thorough" (only `thorough: true`) or "nothing". */
  removedBy: 'default' | 'thorough' | 'nothing';
}
/** What a file gives away: the object `quorlix -info -findings -json` prints, with camelCase keys. */
export interface Findings {
  format: Format;
  findings: Finding[];
  notes: string[];
}
/** Says what an image gives away, most sensitive first. Rejects with a QuorlixError. */
export function findings(input: Input): Promise<Findings>;
/** The library's version, "1.0.5"; after init(). */
export function version(): string;

export interface WorkersOptions {
  /** How many workers at most (default: the number of cores, up to 4). */
  size?: number;
  /** The worker script (default: the package's src/worker.js; on Node src/node-worker.js). */
  workerURL?: string | URL;
  /** Where the workers load the .wasm from (default: the package's dist/quorlix.wasm; on Node a file path or file: URL). */
  wasmURL?: string | URL;
}

/**
 * A pool of workers that cleans several files at once off the main thread:
 * Web Workers in browsers, worker threads on Node (call terminate() when done,
 * or the threads keep Node running). Aborting a job's signal terminates the
 * worker running it; the job rejects with kind "canceled". Not in `quorlix/single`.
 */
export class QuorlixWorkers {
  constructor(options?: WorkersOptions);
  clean(input: Input, options?: CleanOptions, job?: { signal?: AbortSignal }): Promise<CleanResult>;
  info(input: Input, options?: { verbose?: boolean }, job?: { signal?: AbortSignal }): Promise<Info>;
  findings(input: Input, job?: { signal?: AbortSignal }): Promise<Findings>;
  /** Stops every worker; pending jobs reject with kind "canceled". */
  terminate(): void;
}
