// Type-checked with `tsc --noEmit --strict` (scripts/wasm.sh test): the
// package's types against what its functions return. Never run.
import { clean, findings, formats, info, init, QuorlixError, QuorlixWorkers, version } from 'quorlix';
import type { CleanResult, Format, FormatInfo, Report } from 'quorlix';

// Every format name exactly once: a name missing from the union, or one the
// union has that this list lacks, fails to compile.
export const everyFormat: Record<Format, true> = {
  jpeg: true, png: true, webp: true, heif: true, avif: true, gif: true,
  mp4: true, mov: true, '3gp': true, '3g2': true, m4v: true, jxl: true, tiff: true, dng: true,
  flac: true, ogg: true, opus: true, wav: true, aiff: true, mp3: true,
};

export async function example(bytes: Uint8Array): Promise<string[]> {
  await init();
  const { data, report }: CleanResult = await clean(bytes, { keepOrientation: true, keepIcc: false, thorough: true });
  const size: number = data.byteLength + report.outputBytes - report.inputBytes;
  const stays: string[] = report.notRemoved ?? [];
  const also: string[] = report.alsoRemoved ?? [];
  const items: number = report.removed.metadataItems ?? 0;
  const orientation: number | null | undefined = report.kept?.orientation;
  const format: Format = report.format;
  const movie: boolean = ['mp4', 'mov', '3gp', '3g2', 'm4v'].includes(format);
  const carried = await info(bytes, { verbose: true });
  const kinds: string[] = carried.movieMetadata ?? [];
  const told = await findings(bytes);
  const where: Format = told.format;
  const thoroughOnly = told.findings.filter((f) => f.removedBy === 'thorough').map((f) => f.title);
  const names: Format[] = formats.map((f: FormatInfo) => f.name);
  const extensions: string[] = formats.flatMap((f) => [...f.extensions]);
  const pool = new QuorlixWorkers({ size: 2 });
  const viaPool: Report = (await pool.clean(bytes, { thorough: true })).report;
  pool.terminate();
  try {
    await clean(bytes);
  } catch (err) {
    if (err instanceof QuorlixError && err.kind === 'unsupported') return [];
  }
  return [version(), String(size), ...stays, ...also, String(items), String(orientation), String(movie), ...kinds, where,
    ...thoroughOnly, ...names, ...extensions, viaPool.format];
}
