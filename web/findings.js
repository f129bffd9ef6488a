// What a file gives away, drawn from the findings of the file before it is
// cleaned: grouped by category, most sensitive first, each with its values and
// whether cleaning removed it. Values come from the file and are hostile: they
// only ever become text nodes, and what a terminal or a reader could be fooled
// by (control characters, bidirectional overrides, invisible characters) is
// shown as an escape, as the console program quotes it.

// Categories in the order they are shown, with their plain names.
export const CATEGORIES = [
  ['location', 'Location', 'where the picture was taken'],
  ['device', 'Device', 'which camera or phone took it'],
  ['people', 'People', 'who made or owns it'],
  ['time', 'Time', 'when it was taken or changed'],
  ['software', 'Software', 'which programs or services touched it'],
  ['hidden picture', 'Hidden pictures', 'smaller copies inside the file'],
  ['text', 'Text', 'comments, descriptions, keywords'],
];
const CATEGORY_NAMES = new Map(CATEGORIES.map(([id, name]) => [id, name]));

// Printable characters show as they are: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Everything else, and a backslash,
// is escaped.
const NOT_PRINTABLE = /[^\p{L}\p{M}\p{N}\p{P}\p{S} ]|\\/gu;
const SHORT_ESCAPES = { '\\': '\\\\', '\x07': '\\a', '\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t', '\v': '\\v' };

export function shown(text) {
  return String(text).replace(NOT_PRINTABLE, (c) => {
    if (SHORT_ESCAPES[c]) return SHORT_ESCAPES[c];
    const cp = c.codePointAt(0);
    if (cp < 0x80) return `\\x${cp.toString(16).padStart(2, '0')}`;
    return cp > 0xffff ? `\\U${cp.toString(16).padStart(8, '0')}` : `\\u${cp.toString(16).padStart(4, '0')}`;
  });
}

const isDecimal = (s) => s.length > 0 && s.length < 32 && /^[-.0-9]+$/.test(s);

// The coordinates of a GPS position finding as a plain "lat, lon" pair, or null.
export function latLon(finding) {
  const v = finding.values;
  return finding.key === 'gps-position' && v.length === 2 && isDecimal(v[0]) && isDecimal(v[1]) ? `${v[0]}, ${v[1]}` : null;
}

// Whether a finding is gone: `cleaned` is the options of the cleaning that
// gave the file shown (null while it runs, false when it failed).
function status(finding, cleaned) {
  const { removedBy } = finding;
  if (cleaned === false) return ['kept', 'kept: the file could not be cleaned'];
  if (cleaned === null) {
    if (removedBy === 'default') return ['pending', 'cleaning removes it'];
    if (removedBy === 'thorough') return ['pending', 'only Thorough removes it'];
    return ['kept', 'cleaning keeps it'];
  }
  if (removedBy === 'default') return ['removed', 'removed'];
  if (removedBy === 'thorough') return cleaned.thorough ? ['removed', 'removed (Thorough)'] : ['kept', 'kept: Thorough removes it'];
  return ['kept', 'kept: no option removes it'];
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) if (child != null) node.append(child);
  return node;
}

// The categories found, in the order shown.
export function categoriesOf(result) {
  const found = new Set(result.findings.map((f) => f.category));
  const known = CATEGORIES.map(([id]) => id).filter((id) => found.has(id));
  return [...known, ...[...found].filter((id) => !CATEGORY_NAMES.has(id))];
}

// The findings section of a file's card.
export function renderFindings(result, cleaned) {
  const categories = categoriesOf(result);
  const names = (ids) => ids.map((id) => CATEGORY_NAMES.get(id) ?? shown(id)).join(', ').toLowerCase();
  let summary = categories.length ? `Gives away: ${names(categories)}` : 'Gives away nothing quorlix looks for';
  if (cleaned && categories.length) {
    // Cleaned: what the original gave away, and what the download still holds.
    const kept = categories.filter((id) => result.findings.some((f) => f.category === id && status(f, cleaned)[0] === 'kept'));
    summary = `The original gave away: ${names(categories)}. `
      + (kept.length ? `The download still holds: ${names(kept)}` : 'The download holds none of it');
  }
  const section = el('details', { className: 'findings', open: categories.length > 0 }, el('summary', {}, summary));
  for (const id of categories) {
    const items = result.findings.filter((f) => f.category === id);
    const list = el('ul', {});
    for (const f of items) {
      const [state, words] = status(f, cleaned);
      const values = el('span', { className: 'values' });
      for (const value of f.values) values.append(el('span', { className: 'value' }, shown(value)));
      const pair = latLon(f);
      const item = el('li', { className: `finding ${state}` },
        el('span', { className: 'title' }, shown(f.title)),
        values,
        pair ? el('span', { className: 'latlon' }, `lat, lon: ${pair}`) : null,
        el('span', { className: 'where' }, `${shown(f.container)} · `, el('span', { className: 'status' }, words)));
      item.dataset.key = f.key;
      list.append(item);
    }
    const [, name, about] = CATEGORIES.find(([known]) => known === id) ?? [id, shown(id), ''];
    const group = el('section', { className: 'category' },
      el('h3', {}, name, about ? el('span', { className: 'about' }, ` · ${about}`) : null), list);
    group.dataset.category = id;
    section.append(group);
  }
  for (const note of result.notes) section.append(el('p', { className: 'hint note' }, `Note: ${shown(note)}`));
  return section;
}
