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

export type Format = 'jpeg' | 'png' | 'webp' | 'heif' | 'avif' | 'gif' | 'mp3' | 'flac' | 'ogg' | 'opus' | 'wav' | 'aiff';

export interface Removed {
  exif: boolean;
  xmp: boolean;
  iptc: boolean;
  comments: boolean;
  c2pa: boolean;
  pngMetadataChunks: number;
  webpMetadataChunks: number;
  iccp: boolean;
  /** HEIF/AVIF only: metadata items and boxes removed. */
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
  /** verbose, JPEG: the decoded EXIF, XMP and IPTC as `quorlix -info -v -json` gives them. */
  exifData?: unknown;
  xmpData?: { RawXML: string };
  iptcData?: unknown;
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

/** Loads the WebAssembly module (once; later calls return the same promise). clean() and info() call it when needed. */
export function init(source?: WasmSource): Promise<void>;
/** Cleans one image. Rejects with a QuorlixError. */
export function clean(input: Input, options?: CleanOptions): Promise<CleanResult>;
/** Reports which metadata an image carries. Rejects with a QuorlixError. */
export function info(input: Input, options?: { verbose?: boolean }): Promise<Info>;
/** One thing a file gives away, in plain words. */
export interface Finding {
  category: 'location' | 'device' | 'people' | 'time' | 'software' | 'hidden picture' | 'text' | string;
  key: string;
  title: string;
  values: string[];
  /** Where it was found: "EXIF", "XMP", "IPTC", "PNG text", ... */
  container: string;
  /** Which cleaning removes it: "default", "thorough" or "nothing". */
  removedBy: string;
}
/** What a file gives away: the object `quorlix -info -findings -json` prints, with camelCase keys. */
export interface Findings {
  format: string;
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
  /** The worker script (default: the package's src/worker.js). */
  workerURL?: string | URL;
  /** Where the workers load the .wasm from (default: the package's dist/quorlix.wasm). */
  wasmURL?: string | URL;
}

/**
 * A pool of Web Workers (browsers only) that cleans several files at once off
 * the page's thread. Aborting a job's signal terminates the worker running
 * it; the job rejects with kind "canceled".
 */
export class QuorlixWorkers {
  constructor(options?: WorkersOptions);
  clean(input: Input, options?: CleanOptions, job?: { signal?: AbortSignal }): Promise<CleanResult>;
  info(input: Input, options?: { verbose?: boolean }, job?: { signal?: AbortSignal }): Promise<Info>;
  findings(input: Input, job?: { signal?: AbortSignal }): Promise<Findings>;
  /** Stops every worker; pending jobs reject with kind "canceled". */
  terminate(): void;
}
