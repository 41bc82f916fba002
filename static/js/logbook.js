// Logbook: the QSO list from GET /api/v1/log/qsos (newest first, search by the start of a
// call, band filter, paging), the ADIF import (the chosen file is sent as the raw request
// body, with a progress bar while it uploads, then the summary), the export link, the award
// progress (awards.js) and the worked callsigns.

import {errorLines, get, offers, upload} from './api.js';
import {startAwards} from './awards.js';
import {FT8_BANDS} from './bands.js';
import {busy, byId, el, facts, replace, showMessage} from './dom.js';

const PAGE_SIZE = 50;

// "20240601" -> "2024-06-01"; "1215" or "121530" -> "12:15" / "12:15:30".
export function qsoDate(text) {
  const s = String(text ?? '');
  return /^\d{8}$/.test(s) ? `${s.slice(0, 4)}-${s.slice(4, 6)}-${s.slice(6)}` : s;
}

export function qsoTime(text) {
  const s = String(text ?? '');
  if (/^\d{4}$/.test(s)) return `${s.slice(0, 2)}:${s.slice(2)}`;
  if (/^\d{6}$/.test(s)) return `${s.slice(0, 2)}:${s.slice(2, 4)}:${s.slice(4)}`;
  return s;
}

function qsoRow(qso) {
  return el('tr', {title: `${qso.source ?? ''} ${qso.created_at ?? ''}`.trim()},
    el('td', {text: qsoDate(qso.qso_date)}),
    el('td', {text: qsoTime(qso.time_on)}),
    el('td', {className: 'call', text: qso.call ?? ''}),
    el('td', {text: qso.band ?? ''}),
    el('td', {text: qso.mode ?? ''}),
    el('td', {text: qso.gridsquare ?? ''}));
}

// One page of QSOs with its range and the paging buttons.
function showPage(answer, offset, view) {
  const qsos = Array.isArray(answer.qsos) ? answer.qsos : [];
  const count = Number(answer.total) || 0;
  replace(view.body, qsos.map(qsoRow));
  view.total.textContent = String(count);
  view.range.textContent = qsos.length ? `${offset + 1}–${offset + qsos.length} of ${count}` : 'no QSO';
  view.newer.disabled = offset === 0;
  view.older.disabled = offset + qsos.length >= count;
}

// The QSO list; answers a function that reloads it from the first page.
function startQsoList() {
  const form = byId('qso-search');
  const call = byId('qso-call');
  const band = byId('qso-band');
  const body = byId('qso-body');
  const total = byId('qso-total');
  const range = byId('qso-range');
  const newer = byId('qso-newer');
  const older = byId('qso-older');
  const msg = byId('qso-msg');
  for (const [name] of FT8_BANDS) band.appendChild(el('option', {value: name, text: name}));

  let offset = 0;
  let available = null;
  const load = async () => {
    if (available === null) available = await offers('/log/qsos');
    if (!available) {
      showMessage(msg, 'info', ['This service does not list QSOs.']);
      form.hidden = true;
      return;
    }
    let answer;
    try {
      answer = await get('/log/qsos', {query: {call: call.value.trim() || undefined, band: band.value || undefined,
        limit: PAGE_SIZE, offset}});
    } catch (err) {
      showMessage(msg, 'error', errorLines(err));
      return;
    }
    showPage(answer, offset, {body, total, range, newer, older});
    showMessage(msg, '', []);
  };
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    offset = 0;
    load();
  });
  band.addEventListener('change', () => {
    offset = 0;
    load();
  });
  newer.addEventListener('click', () => {
    offset = Math.max(0, offset - PAGE_SIZE);
    load();
  });
  older.addEventListener('click', () => {
    offset += PAGE_SIZE;
    load();
  });
  load();
  return () => {
    offset = 0;
    return load();
  };
}

function startWorkedCalls() {
  const count = byId('worked-count');
  const calls = byId('worked-calls');
  const workedMsg = byId('worked-msg');
  const loadWorked = async () => {
    try {
      const answer = await get('/log/worked');
      count.textContent = String(answer.count ?? 0);
      const list = Array.isArray(answer.calls) ? answer.calls : [];
      replace(calls, list.map((c) => el('span', {className: 'call mono', text: c})));
      showMessage(workedMsg, '', []);
    } catch (err) {
      showMessage(workedMsg, 'error', errorLines(err));
    }
  };
  const refresh = byId('worked-refresh');
  refresh.addEventListener('click', () => busy(refresh, loadWorked));
  loadWorked();
  return loadWorked;
}

function startImport(afterImport) {
  const fileInput = byId('adif-file');
  const msg = byId('adif-msg');
  const summary = byId('adif-summary');
  const progress = byId('adif-progress');
  const importButton = byId('adif-import');
  importButton.addEventListener('click', () => busy(importButton, async () => {
    const file = fileInput.files && fileInput.files[0];
    if (!file) {
      showMessage(msg, 'error', ['Choose an ADIF file first']);
      return;
    }
    showMessage(msg, 'info', [`Uploading ${file.name}…`]);
    progress.value = 0;
    progress.hidden = false;
    try {
      const answer = await upload('/log/adif/import', file, {onProgress: (sent, size) => {
        progress.value = size ? sent / size : 0;
        if (sent >= size) showMessage(msg, 'info', [`Importing ${file.name}…`]);
      }});
      showMessage(msg, 'ok', [`Imported ${file.name}`]);
      replace(summary, facts([
        ['Records received', answer.records_received],
        ['Imported', answer.imported],
        ['Duplicates', answer.duplicates],
        ['Invalid', answer.invalid],
        ['Worked calls', answer.worked_calls],
      ], 'facts import-summary'));
      byId('worked-count').textContent = String(answer.worked_calls ?? byId('worked-count').textContent);
      afterImport();
    } catch (err) {
      replace(summary);
      showMessage(msg, 'error', errorLines(err));
    } finally {
      progress.hidden = true;
    }
  }));
}

export function startLogbook() {
  const reloadQsos = startQsoList();
  const reloadWorked = startWorkedCalls();
  const reloadAwards = startAwards();
  startImport(() => {
    reloadWorked();
    reloadQsos();
    reloadAwards();
  });
}
