// The page: files chosen or dropped are cleaned in Web Workers on this
// device; nothing is sent anywhere. Each result shows what the file gives
// away, what was removed, and a download link under the original name.
import { QuorlixWorkers } from '../js/src/browser.js';
import { formats } from '../js/src/formats.js';
import { renderFindings } from './findings.js';
import { zip } from './zip.js';

const $ = (id) => document.getElementById(id);
const pool = new QuorlixWorkers({ workerURL: './worker.js', wasmURL: './quorlix.wasm' });
// {file, card, state: "working"|"done"|"failed", data, url, controller, findings, findingsError}
const entries = [];

const optionBoxes = { keepOrientation: $('keep-orientation'), keepIcc: $('keep-icc'), thorough: $('thorough') };
const options = () => Object.fromEntries(Object.entries(optionBoxes).map(([k, box]) => [k, box.checked]));

// How each format of the package's list is named here; a format without a
// name here shows under its own name in capitals.
const FORMAT_NAMES = {
  jpeg: 'JPEG', png: 'PNG', webp: 'WebP', heif: 'HEIF/HEIC', avif: 'AVIF', gif: 'GIF', jxl: 'JPEG XL', tiff: 'TIFF',
  dng: 'DNG', mp4: 'MP4', mov: 'MOV', '3gp': '3GP', '3g2': '3G2', m4v: 'M4V', flac: 'FLAC', ogg: 'Ogg',
  opus: 'Opus', wav: 'WAV', aiff: 'AIFF', mp3: 'MP3',
};
const formatName = (name) => FORMAT_NAMES[name] ?? name.toUpperCase();
const isVideo = (f) => f.mediaTypes.some((t) => t.startsWith('video/'));
const isRecording = (f) => f.mediaTypes.every((t) => t.startsWith('audio/'));
const listed = (names) => (names.length > 1 ? `${names.slice(0, -1).join(', ')} and ${names.at(-1)}` : names.join(''));
const named = (keep) => listed(formats.filter(keep).map((f) => formatName(f.name)));
// "JPEG, PNG, … and DNG photos; MP4, … and M4V videos; FLAC, … and MP3
// recordings", from the list.
export const FORMATS_TEXT = `${named((f) => !isVideo(f) && !isRecording(f))} photos; ${named(isVideo)} videos; `
  + `${named(isRecording)} recordings`;
// The file picker's filter: every media type and extension of the list.
export const ACCEPT = [...new Set(formats.flatMap((f) => [...f.mediaTypes, ...f.extensions.map((e) => `.${e}`)]))].join(',');

const MESSAGES = {
  unsupported: `This is not a file quorlix can clean. It takes ${FORMATS_TEXT}.`,
  malformed: 'This file looks damaged or cut short, so it was left alone. Nothing was removed.',
  'metadata-remains': 'Some hidden data could not be removed safely, so no cleaned copy is offered.',
  'too-large': 'This file is larger than 512 MiB, the most quorlix takes.',
  'out-of-memory': 'This device ran out of memory while cleaning this file.',
};

function formatBytes(n) {
  if (n < 1024) return `${n} bytes`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function el(tag, props = {}, ...children) {
  return fill(Object.assign(document.createElement(tag), props), ...children);
}

// Replaces a node's children with those given, leaving out nulls.
function fill(node, ...children) {
  node.replaceChildren(...children.filter((child) => child != null));
  return node;
}

// "EXIF (camera, date, location)", "3 PNG text chunks", … from a report's removed record.
export function removedKinds(removed) {
  const kinds = [];
  if (removed.exif) kinds.push('EXIF (camera, dates, often the location)');
  if (removed.xmp) kinds.push('XMP (editing history, names, places)');
  if (removed.iptc) kinds.push('IPTC (captions, authors, places)');
  if (removed.comments) kinds.push('comments');
  if (removed.c2pa) kinds.push('C2PA provenance');
  if (removed.iccp) kinds.push('colour profile (ICC)');
  if (removed.pngMetadataChunks) kinds.push(`${removed.pngMetadataChunks} PNG metadata chunk${removed.pngMetadataChunks > 1 ? 's' : ''}`);
  if (removed.webpMetadataChunks) kinds.push(`${removed.webpMetadataChunks} WebP metadata chunk${removed.webpMetadataChunks > 1 ? 's' : ''}`);
  if (removed.metadataItems) kinds.push(`${removed.metadataItems} metadata item${removed.metadataItems > 1 ? 's' : ''}`);
  if (removed.gifExtensions) kinds.push(`${removed.gifExtensions} GIF extension${removed.gifExtensions > 1 ? 's' : ''}`);
  if (removed.jpegReconstruction) kinds.push('JPEG reconstruction data (the original JPEG\'s comments, thumbnails and captions)');
  if (removed.jpegPreviewSegments) kinds.push(`metadata inside ${removed.jpegPreviewSegments === 1 ? 'a JPEG preview segment' : `${removed.jpegPreviewSegments} JPEG preview segments`}`);
  return kinds;
}

// What the file gives away; `cleaned` as renderFindings takes it.
function findingsOf(entry, cleaned) {
  if (entry.findings) return renderFindings(entry.findings, cleaned);
  const err = entry.findingsError;
  // An unsupported or damaged file says so in the card's message already.
  if (!err || err.kind === 'unsupported' || err.kind === 'malformed') return null;
  return el('p', { className: 'hint' }, `What this file gives away could not be read: ${err.message}`);
}

// What a report's notRemoved item says, in the page's words: the package
// names its option "thorough: true", the page its Thorough checkbox.
function stayingText(item, cleaned) {
  if (/thorough: true/.test(item) && !cleaned.thorough) return item.replace(/thorough: true removes it/, 'tick Thorough to remove it');
  return item;
}

function renderDone(entry, result, cleaned) {
  const { report } = result;
  const stays = report.notRemoved ?? [];
  const removed = removedKinds(report.removed);
  const also = report.alsoRemoved ?? [];
  const kept = [];
  if (report.kept?.orientation) kept.push('orientation');
  if (report.kept?.icc) kept.push('colour profile');
  entry.url = URL.createObjectURL(new Blob([result.data], { type: entry.file.type || 'application/octet-stream' }));
  entry.data = result.data;
  const link = el('a', { href: entry.url, download: entry.file.name, className: 'button primary download' }, 'Download');
  link.setAttribute('aria-label', `Download cleaned ${entry.file.name}`);
  const anyRemoved = removed.length || also.length;
  const result_ = stays.length
    ? el('dd', { className: 'status-warn' }, 'Not fully cleaned: see the warning above')
    : el('dd', { className: 'status-ok' }, anyRemoved ? 'Cleaned' : 'Already clean (an identical copy)');
  const thoroughHelps = stays.some((s) => /thorough: true/.test(s)) && !cleaned.thorough;
  const warning = stays.length
    ? el('div', { className: 'warning', role: 'alert' },
      `Warning: the download still holds ${stays.length === 1 ? 'this' : 'these'}, which may give you away`
        + `${thoroughHelps ? ' (tick Thorough above to remove it)' : ''}:`,
      el('ul', {}, ...stays.map((s) => el('li', {}, stayingText(s, cleaned)))))
    : null;
  entry.card.classList.toggle('stays', stays.length > 0);
  fill(entry.card,
    el('header', {},
      el('span', { className: 'name' }, displayName(entry.file)),
      el('span', { className: 'sizes' },
        `${formatName(report.format)} · ${formatBytes(report.inputBytes)} → ${formatBytes(report.outputBytes)}`)),
    warning,
    findingsOf(entry, cleaned),
    el('dl', {},
      el('dt', {}, 'Removed'),
      el('dd', {}, removed.length || also.length ? [...removed, ...also].join(', ') : 'nothing: the file carried no metadata quorlix removes'),
      kept.length ? el('dt', {}, 'Kept, as asked') : null,
      kept.length ? el('dd', {}, kept.join(', ')) : null,
      el('dt', {}, 'Result'),
      result_),
    el('div', { className: 'actions' }, link));
}

// Documents need libraries the browser build leaves out: the library says
// "this build ... leaves ... out" for them.
const leftOutHere = (err) => err.kind === 'unsupported' && /\bleaves\b.*\bout\b/.test(err.message);
const DOCUMENTS_MESSAGE = 'PDF and office documents (Word, Excel, PowerPoint, OpenDocument) are not cleaned in the '
  + 'browser: the quorlix program and its Python module clean them.';

function renderFailed(entry, err) {
  entry.card.classList.add('failed');
  entry.card.classList.remove('stays');
  const message = leftOutHere(err) ? DOCUMENTS_MESSAGE
    : MESSAGES[err.kind] ?? `quorlix could not clean this file: ${err.message}`;
  fill(entry.card,
    el('header', {},
      el('span', { className: 'name' }, displayName(entry.file)),
      el('span', { className: 'sizes' }, formatBytes(entry.file.size))),
    el('p', { className: 'message status-bad' }, message),
    findingsOf(entry, false),
    (err.kind === 'malformed' || err.kind === 'unsupported') && !leftOutHere(err)
      ? el('p', { className: 'hint' }, `Details: ${err.message}`) : null);
  entry.card.dataset.kind = err.kind;
}

function displayName(file) {
  return file.webkitRelativePath || file.name;
}

function updateSummary() {
  const done = entries.filter((e) => e.state === 'done').length;
  const failed = entries.filter((e) => e.state === 'failed').length;
  const working = entries.length - done - failed;
  const parts = [`${done} cleaned`];
  if (failed) parts.push(`${failed} could not be cleaned`);
  if (working) parts.push(`${working} in progress`);
  $('summary').textContent = parts.join(', ');
  $('download-all').disabled = done === 0 || working > 0;
  $('results-section').hidden = entries.length === 0;
  document.body.dataset.busy = working > 0 ? 'true' : 'false';
}

async function process(entry) {
  entry.controller?.abort();
  const controller = (entry.controller = new AbortController());
  entry.state = 'working';
  entry.card.classList.remove('failed');
  const working = (what) => fill(entry.card, el('header', {}, el('span', { className: 'name' }, displayName(entry.file)),
    el('span', { className: 'sizes' }, `${formatBytes(entry.file.size)} · ${what}`)), findingsOf(entry, null));
  working(entry.findings ? 'cleaning…' : 'reading…');
  updateSummary();
  // What the file gives away is read once, before it is cleaned; the
  // options change only the cleaning.
  if (!entry.findings && !entry.findingsError) {
    try {
      entry.findings = await pool.findings(entry.file, { signal: controller.signal });
    } catch (err) {
      if (controller.signal.aborted) return;
      entry.findingsError = err;
    }
    if (controller.signal.aborted) return;
    working('cleaning…');
  }
  try {
    const cleanedWith = options();
    const result = await pool.clean(entry.file, cleanedWith, { signal: controller.signal });
    if (controller.signal.aborted) return;
    if (entry.url) URL.revokeObjectURL(entry.url);
    renderDone(entry, result, cleanedWith);
    entry.state = 'done';
  } catch (err) {
    if (controller.signal.aborted) return;
    entry.state = 'failed';
    entry.data = null;
    renderFailed(entry, err);
  }
  updateSummary();
}

// On a small screen the results start below the fold: bring their heading
// into view when the first files arrive.
function showResults() {
  const title = $('results-title');
  const top = title.getBoundingClientRect().top;
  if (top < 0 || top > window.innerHeight - 80) title.scrollIntoView({ block: 'start' });
}

function addFiles(files) {
  const first = entries.length === 0;
  let added = 0;
  for (const file of files) {
    if (file.name.startsWith('.')) continue;
    const card = el('li', { className: 'file', tabIndex: -1 });
    const entry = { file, card, state: 'working' };
    entries.push(entry);
    $('results').append(card);
    process(entry);
    added++;
  }
  updateSummary();
  if (first && added) showResults();
}

// Files of a dropped folder, through the entries API where the browser has it.
async function droppedFiles(dataTransfer) {
  const items = [...(dataTransfer.items ?? [])].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
  if (!items.length) return [...dataTransfer.files];
  const files = [];
  const walk = async (entry, prefix) => {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      Object.defineProperty(file, 'webkitRelativePath', { value: prefix + file.name });
      files.push(file);
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (!batch.length) break;
        for (const child of batch) await walk(child, `${prefix}${entry.name}/`);
      }
    }
  };
  for (const item of items) await walk(item, '');
  return files;
}

function downloadAll() {
  const done = entries.filter((e) => e.state === 'done');
  const used = new Set();
  const files = done.map((e) => {
    let name = displayName(e.file);
    for (let n = 2; used.has(name); n++) name = displayName(e.file).replace(/(\.[^./]*)?$/, ` (${n})$1`);
    used.add(name);
    return { name, data: e.data };
  });
  const url = URL.createObjectURL(new Blob([zip(files)], { type: 'application/zip' }));
  const a = el('a', { href: url, download: 'cleaned-photos.zip' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function start() {
  $('files').accept = ACCEPT;
  $('formats-hint').textContent = FORMATS_TEXT;
  if (typeof WebAssembly !== 'object' || typeof Worker !== 'function') {
    $('unsupported').hidden = false;
    return;
  }
  $('files').addEventListener('change', (e) => { addFiles(e.target.files); e.target.value = ''; });
  $('folder').addEventListener('change', (e) => { addFiles(e.target.files); e.target.value = ''; });
  if (!('webkitdirectory' in $('folder'))) $('folder-label').hidden = true;
  for (const id of ['files', 'folder']) {
    // The labels act as buttons: Enter and Space open the file chooser.
    const label = document.querySelector(`label[for=${id}]`);
    $(id).tabIndex = -1;
    label.tabIndex = 0;
    label.setAttribute('role', 'button');
    label.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); $(id).click(); }
    });
  }
  const drop = $('drop');
  const over = (on) => (e) => { e.preventDefault(); drop.classList.toggle('over', on); };
  drop.addEventListener('dragover', over(true));
  drop.addEventListener('dragleave', over(false));
  drop.addEventListener('drop', async (e) => {
    over(false)(e);
    addFiles(await droppedFiles(e.dataTransfer));
  });
  // Dropping anywhere else must not open the file in the tab.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  for (const box of Object.values(optionBoxes)) {
    box.addEventListener('change', () => { for (const entry of entries) process(entry); });
  }
  $('download-all').addEventListener('click', downloadAll);
  $('clear').addEventListener('click', () => {
    for (const entry of entries) {
      entry.controller?.abort();
      if (entry.url) URL.revokeObjectURL(entry.url);
    }
    entries.length = 0;
    $('results').replaceChildren();
    updateSummary();
    $('files').focus();
  });
  if ('serviceWorker' in navigator && location.protocol !== 'file:') navigator.serviceWorker.register('./sw.js');
  document.body.dataset.ready = 'true';
}

start();
