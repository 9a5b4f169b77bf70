// app.js - the page of tolvane-pack view. Every name and every byte of an entry is shown as
// text (textContent) or drawn into a canvas; nothing the archive holds becomes markup.
'use strict';

const page = 200;       // rows the server gives at a time
const headSize = 1 << 20;
const hexSize = 64 << 10;
// Browsers cap an element's height (and place it in single precision): a longer list is
// scrolled through a spacer of this height, each pixel of it standing for several of the list.
const tallest = 8e6;

const state = {
  generation: 0, folder: 0, pattern: '', sort: 'table', descending: false,
  total: 0, pages: new Map(), asked: new Set(), version: 0, rowHeight: 24,
  selected: -1, entry: null, head: null, view: '', changed: false,
};

const $ = (id) => document.getElementById(id);

function make(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function bytes(n) {
  if (n < 1024) return n + ' B';
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let value = n, unit = -1;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; ++unit; }
  return (value < 10 ? value.toFixed(1) : Math.round(value)) + ' ' + units[unit];
}

// Characters that would reorder or hide what follows them (a right-to-left override makes
// "\u202Etxt.exe" look like "exe.txt") are shown as escapes, as the programs' messages show
// control bytes.
function shownName(name) {
  return name.replace(/[\u0000-\u001f\u007f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, (c) => {
    const code = c.charCodeAt(0);
    return code < 0x80 ? '\\x' + code.toString(16).toUpperCase().padStart(2, '0')
                       : '\\u' + code.toString(16).toUpperCase().padStart(4, '0');
  });
}

function plural(n, one, many) { return n.toLocaleString('en') + ' ' + (n === 1 ? one : many); }

class Refused extends Error {
  constructor(status, text) { super(text); this.status = status; }
}

async function ask(url, options) {
  const response = await fetch(url, options);
  if (!response.ok) {
    const text = await response.text();
    if (response.status === 409) showChanged(text);
    throw new Refused(response.status, text || response.statusText);
  }
  return response;
}

async function askJSON(url, options) { return (await ask(url, options)).json(); }

function query(values) {
  const parts = [];
  for (const [key, value] of Object.entries(values)) parts.push(key + '=' + encodeURIComponent(value));
  return parts.join('&');
}

// The summary line.

async function loadSummary() {
  const s = await askJSON('/api/summary');
  state.generation = s.generation;
  $('archive').textContent = s.archive;
  document.title = s.archive + ' - tolvane-pack view';
  let text = plural(s.entries, 'entry', 'entries') + ', ' + bytes(s.bytes) + ' unpacked, ' +
             bytes(s.file_size) + ' on disk';
  if (s.not_written === 0) {
    text += '; tolvane writes every entry';
  } else {
    text += '; ' + plural(s.not_written, 'entry', 'entries') + ' would not be extracted';
    if (s.stops_at >= 0) text += ' (extraction stops at entry ' + (s.stops_at + 1) + ')';
  }
  const problems = Object.entries(s.problems).map(([word, count]) => word + ' ' + count);
  if (problems.length) text += ' [' + problems.join(', ') + ']';
  $('summary').textContent = text;
}

// The list: pages of rows fetched as they come into view, and only the rows in view drawn.

function resetList() {
  state.version += 1;
  state.pages = new Map();
  state.asked = new Set();
  state.total = 0;
  $('list').scrollTop = 0;
  fetchPage(0);
}

function listURL(offset) {
  const values = { g: state.generation, offset: offset, limit: page, sort: state.sort,
                   desc: state.descending ? 1 : 0 };
  if (state.pattern) values.q = state.pattern; else values.folder = state.folder;
  return '/api/list?' + query(values);
}

async function fetchPage(number) {
  if (state.asked.has(number)) return;
  state.asked.add(number);
  const version = state.version;
  try {
    const list = await askJSON(listURL(number * page));
    if (version !== state.version) return;
    state.pages.set(number, list.rows);
    if (state.total !== list.total || number === 0) {
      state.total = list.total;
      $('spacer').style.height = Math.min(state.total * state.rowHeight, tallest) + 'px';
      showCount();
      if (number === 0) showCrumbs(list.path);
    }
    draw();
    // For the benchmark: when the first rows of a list were on the screen.
    if (number === 0) performance.mark('first-rows');
  } catch (error) {
    if (version === state.version) state.asked.delete(number);
    note(error.message);
  }
}

function showCount() {
  const what = state.pattern ? 'matching "' + state.pattern + '"' : 'in this folder';
  $('count').textContent = plural(state.total, 'row', 'rows') + ' ' + what;
}

function showCrumbs(path) {
  const crumbs = $('crumbs');
  crumbs.replaceChildren();
  if (state.pattern) {
    crumbs.append(make('span', '', 'Entries matching the pattern, whole names'));
    return;
  }
  path.forEach((folder, i) => {
    if (i > 0) crumbs.append(make('span', 'sep', ' / '));
    const button = make('button', '', i === 0 ? 'top' : shownName(folder.name));
    button.type = 'button';
    button.addEventListener('click', () => openFolder(folder.id));
    crumbs.append(button);
  });
}

function openFolder(id) {
  state.folder = id;
  resetList();
}

const drawn = [];

function rowNode(i) {
  while (drawn.length <= i) {
    const row = make('div', 'row item');
    for (const part of ['name', 'size', 'method', 'verdict']) row.append(make('span', part));
    row.addEventListener('click', () => choose(row.rowData));
    $('rows').append(row);
    drawn.push(row);
  }
  return drawn[i];
}

function fill(row, data) {
  row.rowData = data;
  const [name, size, method, verdict] = row.children;
  row.classList.toggle('pending', !data);
  row.classList.toggle('folder', !!data && data.folder !== undefined);
  row.classList.toggle('selected', !!data && data.index !== undefined && data.index === state.selected);
  verdict.className = 'verdict';
  if (!data) {
    name.textContent = '…';
    size.textContent = method.textContent = verdict.textContent = '';
  } else if (data.folder !== undefined) {
    name.textContent = shownName(data.name);
    size.textContent = bytes(data.size);
    method.textContent = plural(data.entries, 'entry', 'entries');
    verdict.textContent = '';
  } else {
    name.textContent = shownName(data.name);
    name.title = shownName(data.name);
    size.textContent = bytes(data.size);
    method.textContent = data.compressed ? 'compressed' : 'stored';
    verdict.textContent = data.mark;
    verdict.title = data.mark;
    verdict.classList.add(data.action);
  }
}

// The row at the top of the screen, and where to draw it.
function topOfScreen(list) {
  const whole = state.total * state.rowHeight - list.clientHeight;
  const room = Math.min(state.total * state.rowHeight, tallest) - list.clientHeight;
  const top = room > 0 && whole > room ? list.scrollTop / room * whole : list.scrollTop;
  const first = Math.floor(top / state.rowHeight);
  return { first: first, offset: list.scrollTop - (top - first * state.rowHeight) };
}

function draw() {
  const list = $('list');
  const { first, offset } = topOfScreen(list);
  const count = Math.min(Math.ceil(list.clientHeight / state.rowHeight) + 2, Math.max(state.total - first, 0));
  for (let p = Math.floor(Math.max(first - page / 4, 0) / page); p <= Math.floor((first + count + page / 4) / page); ++p)
    if (p * page < state.total || p === 0) fetchPage(p);
  $('rows').style.transform = 'translateY(' + offset + 'px)';
  $('rows').dataset.first = String(first);
  for (let i = 0; i < drawn.length || i < count; ++i) {
    const row = rowNode(i);
    row.hidden = i >= count;
    if (i >= count) continue;
    const n = first + i;
    const rows = state.pages.get(Math.floor(n / page));
    fill(row, rows ? rows[n % page] : null);
  }
}

function choose(data) {
  if (!data) return;
  if (data.folder !== undefined) openFolder(data.folder);
  else select(data.index).catch((error) => { $('preview').hidden = false; note(error.message); });
}

// The preview of one entry.

function note(text) { $('p-note').textContent = text; }

function fact(list, term, value) {
  list.append(make('dt', '', term), make('dd', '', value));
}

async function select(index) {
  state.selected = index;
  draw();
  const entry = await askJSON('/api/entry?' + query({ g: state.generation, i: index }));
  if (state.selected !== index) return;
  state.entry = entry;
  state.head = null;
  $('preview').hidden = false;
  $('p-name').textContent = shownName(entry.name);
  const verdict = $('p-verdict');
  verdict.className = entry.action;
  verdict.textContent = entry.problem ? 'tolvane: ' + entry.problem
                                      : 'tolvane writes it to ' + shownName(entry.path);
  const facts = $('p-facts');
  facts.replaceChildren();
  fact(facts, 'Entry', String(entry.index + 1));
  fact(facts, 'Written as', shownName(entry.path));
  fact(facts, 'Size', entry.size.toLocaleString('en') + ' bytes');
  fact(facts, 'In the archive', entry.payload_length.toLocaleString('en') + ' bytes, ' +
       (entry.compressed ? 'compressed' : 'stored') + ', at offset ' + entry.data_offset.toLocaleString('en'));
  if (entry.mark) fact(facts, 'list says', entry.mark);
  if (entry.image) {
    const image = entry.image;
    fact(facts, 'Bitmap', image.width + ' × ' + image.height + ', ' + image.bits_per_pixel + ' bits' +
         (image.palette_count ? ', ' + image.palette_count + ' palette entries' : '') +
         (image.top_down ? ', top row first' : ', bottom row first'));
  }
  const save = $('p-save');
  save.hidden = !entry.readable;
  save.href = '/api/download?' + query({ g: state.generation, i: index });
  save.download = entry.leaf || 'entry';
  clearContent();
  if (!entry.readable) { note('Its data lies outside the archive: there is nothing to show.'); return; }
  const head = await ask('/api/head?' + query({ g: state.generation, i: index, size: headSize }));
  if (state.selected !== index) return;
  state.head = { bytes: new Uint8Array(await head.arrayBuffer()), size: head.headers.get('X-Entry-Size'),
                 checked: head.headers.get('X-Stream-Checked') === 'yes' };
  state.encoding = guessEncoding(state.head.bytes);
  $('p-encoding').value = state.encoding;
  show(entry.image ? 'picture' : looksLikeText(state.head.bytes) ? 'text' : 'hex');
}

function clearContent() {
  $('p-canvas').hidden = true;
  $('p-text').hidden = true;
  $('p-text').textContent = '';
  note('');
}

function show(view) {
  state.view = view;
  for (const button of document.querySelectorAll('#p-views button'))
    button.classList.toggle('active', button.dataset.view === view);
  $('p-encoding-label').hidden = view !== 'text';
  clearContent();
  if (!state.head) return;
  if (view === 'picture') showPicture(); else if (view === 'text') showText(); else showHex();
}

async function showPicture() {
  const entry = state.entry;
  if (!entry.image) { note('Not a bitmap: its bytes do not start with "BM".'); return; }
  if (entry.image.error) { note('The BMP reader does not show it: ' + entry.image.error); return; }
  try {
    const response = await ask('/api/picture?' + query({ g: state.generation, i: entry.index }));
    const data = await response.arrayBuffer();
    if (state.entry !== entry || state.view !== 'picture') return;
    const sizes = new DataView(data, 0, 8);
    const width = sizes.getUint32(0, true), height = sizes.getUint32(4, true);
    const canvas = $('p-canvas');
    canvas.width = width;
    canvas.height = height;
    if (width > 0 && height > 0) {
      const pixels = new ImageData(new Uint8ClampedArray(data, 8, width * height * 4), width, height);
      canvas.getContext('2d').putImageData(pixels, 0, 0);
    }
    // Small pictures are drawn larger, each pixel a square of whole screen pixels.
    const scale = Math.max(1, Math.floor(320 / Math.max(width, height, 1)));
    canvas.style.width = (width * scale) + 'px';
    canvas.hidden = false;
    canvas.dataset.entry = String(entry.index);
    note('As the BMP reader reads it: ' + width + ' × ' + height + ' pixels.');
  } catch (error) {
    note('The BMP reader does not show it: ' + error.message);
  }
}

function guessEncoding(b) {
  if (b[0] === 0xEF && b[1] === 0xBB && b[2] === 0xBF) return 'utf-8';
  if (b[0] === 0xFF && b[1] === 0xFE) return 'utf-16le';
  if (b[0] === 0xFE && b[1] === 0xFF) return 'utf-16be';
  try {
    // A character cut at the end of the first bytes is not a fault of the text.
    new TextDecoder('utf-8', { fatal: true }).decode(b, { stream: true });
    return 'utf-8';
  } catch (error) {
    return 'shift_jis';
  }
}

function looksLikeText(b) {
  if ((b[0] === 0xFF && b[1] === 0xFE) || (b[0] === 0xFE && b[1] === 0xFF)) return true;
  const n = Math.min(b.length, 8192);
  for (let i = 0; i < n; ++i) {
    const c = b[i];
    if (c < 0x20 && c !== 0x09 && c !== 0x0A && c !== 0x0D && c !== 0x0C && c !== 0x1A && c !== 0x1B) return false;
  }
  return true;
}

function shownPart(head, limit) {
  const size = head.size === '' || head.size === null ? null : Number(head.size);
  const whole = size !== null && size <= limit;
  if (whole) return '';
  return 'The first ' + bytes(Math.min(limit, head.bytes.length)) +
         (size !== null ? ' of ' + size.toLocaleString('en') + ' bytes.' : ' (the rest of the stream was not checked).');
}

function showText() {
  const head = state.head;
  let text;
  try {
    text = new TextDecoder(state.encoding).decode(head.bytes);
  } catch (error) {
    note('This browser cannot decode ' + state.encoding + '.');
    return;
  }
  const out = $('p-text');
  out.className = '';
  out.textContent = text;
  out.hidden = false;
  note(shownPart(head, head.bytes.length));
}

function showHex() {
  const b = state.head.bytes.subarray(0, hexSize);
  const lines = [];
  for (let at = 0; at < b.length; at += 16) {
    let hex = '', ascii = '';
    for (let k = 0; k < 16; ++k) {
      if (at + k < b.length) {
        const c = b[at + k];
        hex += (c < 16 ? '0' : '') + c.toString(16) + (k === 7 ? '  ' : ' ');
        ascii += c >= 0x20 && c < 0x7F ? String.fromCharCode(c) : '.';
      } else {
        hex += k === 7 ? '    ' : '   ';
      }
    }
    lines.push(at.toString(16).padStart(8, '0') + '  ' + hex + ' |' + ascii + '|');
  }
  const out = $('p-text');
  out.className = 'hex';
  out.textContent = lines.join('\n');
  out.hidden = false;
  note(shownPart(state.head, hexSize));
}

// An archive replaced or changed while the page is open.

function showChanged(text) {
  if (state.changed) return;
  state.changed = true;
  if (text) $('changed-text').textContent = text;
  $('changed').hidden = false;
}

async function watch() {
  try {
    const status = await askJSON('/api/status');
    if (status.changed || status.generation !== state.generation) showChanged('');
  } catch (error) {
    // The server may have ended; the next look will tell.
  }
}

async function reload() {
  try {
    await ask('/api/reload', { method: 'POST' });
    location.reload();
  } catch (error) {
    $('changed-text').textContent = 'The archive cannot be opened again: ' + error.message;
  }
}

function start() {
  const list = $('list');
  list.addEventListener('scroll', () => requestAnimationFrame(draw));
  window.addEventListener('resize', () => requestAnimationFrame(draw));
  let typing = 0;
  $('search').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => { state.pattern = $('search').value; resetList(); }, 150);
  });
  $('sort').addEventListener('change', () => { state.sort = $('sort').value; resetList(); });
  $('order').addEventListener('click', () => {
    state.descending = !state.descending;
    $('order').textContent = state.descending ? 'descending' : 'ascending';
    resetList();
  });
  for (const button of document.querySelectorAll('#p-views button'))
    button.addEventListener('click', () => show(button.dataset.view));
  $('p-encoding').addEventListener('change', () => { state.encoding = $('p-encoding').value; show('text'); });
  $('reload').addEventListener('click', reload);
  loadSummary().then(resetList, (error) => { $('summary').textContent = error.message; });
  setInterval(watch, 2000);
}

start();
