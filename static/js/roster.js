// The roster of heard stations: sortable columns (click a header; aria-sort shows the
// order), filters (CQ only, not worked, new DXCC, new DXCC on the band, call or grid text),
// ages that advance every second between updates, each station's DXCC entity and continent,
// marks for a station new on this band, a new grid, a new DXCC entity (overall or on this
// band) and a watched station, and a station's recent messages when it is clicked. The map
// follows the same filters through onRosterView.

import {byId, el, replace} from './dom.js';
import {onDecodes} from './decodes.js';
import {highlightRosterRow, mentions, onHighlights} from './highlights.js';
import {callHistory} from './history.js';

const COLUMNS = [
  {key: 'call', label: 'Call', kind: 'text'},
  {key: 'grid', label: 'Grid', kind: 'text'},
  {key: 'distance_miles', label: 'mi', kind: 'number'},
  {key: 'db', label: 'dB', kind: 'number'},
  {key: 'seen_seconds', label: 'Seen', kind: 'number'},
  {key: 'worked', label: 'Worked', kind: 'number'},
  {key: 'entity', label: 'Entity', kind: 'text'},
];

const listeners = new Set();
let latestView = null;

// Calls `callback(entries)` with the roster as filtered (in the table's order) whenever the
// roster or its filters change, and with the latest view at once.
export function onRosterView(callback) {
  listeners.add(callback);
  if (latestView) callback(latestView);
}

// Age text that moves every second: "12 s", "1 min 05 s", "75 min".
export function formatAge(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return `${s} s`;
  const minutes = Math.floor(s / 60);
  if (minutes >= 10) return `${minutes} min`;
  return `${minutes} min ${String(s % 60).padStart(2, '0')} s`;
}

// Worked rank for sorting: worked on this band 2, worked on another band 1, never 0.
function workedRank(entry) {
  if (!entry.worked) return 0;
  return entry.worked_on_band === false ? 1 : 2;
}

function sortValue(entry, key) {
  if (key === 'worked') return workedRank(entry);
  return entry[key];
}

// Sorts a copy of `entries` by `key` ('ascending' or 'descending'); absent values last.
export function sortEntries(entries, key, direction) {
  if (!key) return [...entries];
  const column = COLUMNS.find((c) => c.key === key);
  const sign = direction === 'descending' ? -1 : 1;
  return entries.map((entry, index) => ({entry, index})).sort((a, b) => {
    const x = sortValue(a.entry, key);
    const y = sortValue(b.entry, key);
    const xMissing = x === null || x === undefined || x === '';
    const yMissing = y === null || y === undefined || y === '';
    if (xMissing || yMissing) return xMissing === yMissing ? a.index - b.index : (xMissing ? 1 : -1);
    const order = column?.kind === 'number' ? Number(x) - Number(y) : String(x).localeCompare(String(y));
    return order !== 0 ? sign * order : a.index - b.index;
  }).map(({entry}) => entry);
}

// The entries that pass the filters {cqOnly, notWorked, newDxcc, newOnBand, text}.
export function filterEntries(entries, filters) {
  const needle = String(filters.text ?? '').trim().toUpperCase();
  return entries.filter((entry) => {
    if (filters.cqOnly && entry.status !== 'CQ') return false;
    if (filters.notWorked && entry.worked) return false;
    if (filters.newDxcc && entry.new_dxcc !== true) return false;
    if (filters.newOnBand && entry.new_dxcc_on_band !== true) return false;
    if (needle && !String(entry.call ?? '').toUpperCase().includes(needle)
      && !String(entry.grid ?? '').toUpperCase().includes(needle)) return false;
    return true;
  });
}

function marks(entry) {
  const out = [];
  if (entry.worked && entry.worked_on_band !== false) out.push('✓ worked');
  if (entry.worked && entry.worked_on_band === false) {
    out.push(el('span', {className: 'mark band', title: `worked, but not on ${entry.band ?? 'this band'}`, text: 'new band'}));
  }
  if (entry.new_grid) out.push(el('span', {className: 'mark grid', title: 'no QSO in this grid yet', text: 'new grid'}));
  const entity = entry.entity ?? 'this entity';
  if (entry.new_dxcc === true) {
    out.push(el('span', {className: 'mark dxcc', title: `no QSO with ${entity} yet`, text: 'new DXCC'}));
  } else if (entry.new_dxcc_on_band === true) {
    out.push(el('span', {className: 'mark dxcc-band', title: `no QSO with ${entity} on ${entry.band ?? 'this band'}`,
      text: 'new on band'}));
  }
  return out;
}

// "Japan · AS", with the zones as its title; an em dash without an entity.
export function entityText(entry) {
  if (entry.entity === null || entry.entity === undefined) return '—';
  return entry.continent ? `${entry.entity} · ${entry.continent}` : String(entry.entity);
}

function entityCell(entry) {
  const zones = entry.cq_zone ? `CQ zone ${entry.cq_zone}, ITU zone ${entry.itu_zone ?? '—'}` : undefined;
  return el('td', {className: 'entity', title: zones, text: entityText(entry)});
}

function rosterRow(entry, ageNow, onPick, selected) {
  const classes = [entry.status === 'CQ' ? 'cq' : '', entry.worked ? 'worked' : '', entry.watched ? 'watched' : '',
    selected ? 'selected' : ''].filter(Boolean).join(' ');
  const age = el('td', {className: 'num age', text: formatAge(ageNow(entry))});
  const row = el('tr', {className: classes, title: entry.message ?? '', tabindex: '0', dataset: {call: entry.call ?? ''},
    on: {
      click: () => onPick(entry.call),
      keydown: (event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          onPick(entry.call);
        }
      },
    }},
  el('td', {className: 'mono call', text: entry.call ?? ''}),
  el('td', {className: 'mono', text: entry.grid ?? ''}),
  el('td', {className: 'num', text: entry.distance_miles ?? '—'}),
  el('td', {className: 'num', text: entry.db ?? ''}),
  age,
  el('td', {className: 'worked-flag'}, marks(entry)),
  entityCell(entry));
  highlightRosterRow(row, entry.call);
  return {row, age, entry};
}

// The station's recent messages: decodes naming its call, newest first.
export function messagesOf(decodes, call) {
  const wanted = String(call ?? '').toUpperCase();
  return decodes.filter((d) => mentions(d, wanted));
}

function headerCell(column, sort, onSort) {
  const state = sort.key === column.key ? sort.direction : 'none';
  return el('th', {'aria-sort': state, scope: 'col'},
    el('button', {type: 'button', text: column.label, title: `Sort by ${column.label}`, on: {click: () => onSort(column.key)}}));
}

// The picked station's recent messages under the table (hidden when none is picked), then
// its history.
function showMessages(detail, decodes, call, onClose, history) {
  if (!call) {
    detail.hidden = true;
    return;
  }
  const messages = messagesOf(decodes, call);
  replace(detail,
    el('h4', {}, `Messages of ${call} `, el('button', {type: 'button', className: 'link', text: 'close',
      on: {click: onClose}})),
    messages.length
      ? el('ul', {className: 'plain mono'}, messages.slice(0, 20).map((d) => el('li', {
        text: `${d.utc ?? ''}  ${d.db ?? ''} dB  ${d.audio_hz ?? ''} Hz  ${d.message ?? ''}`})))
      : el('p', {className: 'subtle', text: 'No recent message.'}),
    history);
  detail.hidden = false;
}

// The count line: "3 of 5 heard, 2 worked".
function countText(shown, entries) {
  if (!entries.length) return '';
  const worked = entries.filter((entry) => entry.worked).length;
  return `${shown.length === entries.length ? '' : `${shown.length} of `}${entries.length} heard, ${worked} worked`;
}

export function startRoster() {
  const head = byId('roster-head');
  const body = byId('roster-body');
  const empty = byId('roster-empty');
  const count = byId('roster-count');
  const detail = byId('roster-detail');
  const filterControls = [byId('roster-cq-only'), byId('roster-not-worked'), byId('roster-new-dxcc'),
    byId('roster-new-on-band'), byId('roster-filter')];

  let entries = [];
  let decodes = [];
  let receivedAt = performance.now();
  let shownRows = [];
  let picked = null;
  const sort = {key: null, direction: 'none'};

  const ageNow = (entry) => Number(entry.seen_seconds ?? 0) + (performance.now() - receivedAt) / 1000;

  // The picked call's history, made once a pick (it fetches the call's spots).
  let history = null;
  const renderDetail = () => {
    if (!picked) history = null;
    else if (history?.dataset.call !== picked) {
      const entry = entries.find((e) => e.call === picked);
      history = el('div', {dataset: {call: picked}}, callHistory(picked, entry?.last_heard_other_bands));
    }
    showMessages(detail, decodes, picked, () => pick(null), history);
  };

  const render = () => {
    const [cqOnly, notWorked, newDxcc, newOnBand, text] = filterControls;
    const filters = {cqOnly: cqOnly.checked, notWorked: notWorked.checked, newDxcc: newDxcc.checked,
      newOnBand: newOnBand.checked, text: text.value};
    const shown = sortEntries(filterEntries(entries, filters), sort.key, sort.direction);
    replace(head, COLUMNS.map((column) => headerCell(column, sort, onSort)));
    shownRows = shown.map((entry) => rosterRow(entry, ageNow, pick, entry.call === picked));
    replace(body, shownRows.map((r) => r.row));
    empty.hidden = shown.length > 0;
    empty.textContent = entries.length ? 'No station passes the filters.' : 'No stations heard yet.';
    count.textContent = countText(shown, entries);
    renderDetail();
    latestView = shown;
    for (const callback of listeners) callback(shown);
  };

  function onSort(key) {
    sort.direction = sort.key === key && sort.direction === 'ascending' ? 'descending' : 'ascending';
    sort.key = key;
    render();
    head.querySelector(`th[aria-sort="${sort.direction}"] button`)?.focus();
  }

  function pick(call) {
    picked = call && call !== picked ? call : null;
    for (const r of shownRows) r.row.classList.toggle('selected', r.entry.call === picked);
    renderDetail();
  }

  for (const control of filterControls) control.addEventListener(control.type === 'search' ? 'input' : 'change', render);

  onDecodes((answer, at) => {
    entries = Array.isArray(answer.roster) ? answer.roster : [];
    decodes = Array.isArray(answer.decodes) ? answer.decodes : [];
    receivedAt = at;
    render();
  });
  onHighlights(render);
  render();

  // Ages move every second between answers.
  setInterval(() => {
    for (const r of shownRows) r.age.textContent = formatAge(ageNow(r.entry));
  }, 1000);
}
