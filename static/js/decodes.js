// Recent decodes (newest first, CQ highlighted) and the decoder's health, from
// GET /api/v1/decodes every few seconds. Every answer also goes to the other panels that
// subscribe with onDecodes (roster, map, waterfall labels, watch-list alerts).

import {get, errorLines} from './api.js';
import {byId, clearMessage, el, fixed, poll, replace, showMessage} from './dom.js';
import {highlightDecodeRows, onHighlights} from './highlights.js';

const DECODES_MS = 3000;
const DECODES_LIMIT = 200;

const listeners = new Set();
let latest = null;

// Calls `callback(answer, receivedAt)` with every decodes answer (and the latest at once);
// receivedAt is performance.now() when it arrived.
export function onDecodes(callback) {
  listeners.add(callback);
  if (latest) callback(latest.answer, latest.receivedAt);
}

// "120015" -> "12:00:15"; anything else unchanged.
export function clock(utc) {
  const text = String(utc ?? '');
  return /^\d{6}$/.test(text) ? `${text.slice(0, 2)}:${text.slice(2, 4)}:${text.slice(4)}` : text;
}

export function decodeRow(record) {
  const cq = Boolean(record.is_cq);
  const classes = [cq ? 'cq' : '', record.watched ? 'watched' : ''].filter(Boolean).join(' ');
  return el('tr', {className: classes, title: record.cycle_utc ?? ''},
    el('td', {className: 'mono', text: clock(record.utc)}),
    el('td', {className: 'num', text: record.db ?? ''}),
    el('td', {className: 'num', text: fixed(record.dt, 1)}),
    el('td', {className: 'num', text: record.audio_hz ?? ''}),
    el('td', {className: 'mono message', text: record.message ?? ''}),
    el('td', {className: 'entity', text: record.entity ? `${record.entity}${record.continent ? ` · ${record.continent}` : ''}` : ''}));
}

function statusLine(status) {
  const state = String(status?.state ?? 'unknown');
  const badge = el('span', {className: 'badge', text: state.replace(/_/g, ' ')});
  badge.dataset.state = state;
  return badge;
}

function detailLine(status, workedCount) {
  const parts = [];
  if ('capture_connected' in status) parts.push(`audio ${status.capture_connected ? 'arriving' : 'not arriving'}`);
  if ('cycles_completed' in status) parts.push(`cycles ${status.cycles_completed} decoded`);
  if ('cycles_skipped' in status) parts.push(`${status.cycles_skipped} skipped`);
  if ('cycles_dropped' in status) parts.push(`${status.cycles_dropped} dropped`);
  if ('total_messages' in status) parts.push(`${status.total_messages} messages`);
  if ('last_message_count' in status) parts.push(`${status.last_message_count} last cycle`);
  if (status.last_decode_utc) parts.push(`last decode ${status.last_decode_utc}`);
  if (workedCount !== undefined && workedCount !== null) parts.push(`${workedCount} worked in log`);
  return parts.join(' · ');
}

export function renderDecodes(answer) {
  const status = answer.status || {};
  replace(byId('decoder-status'), statusLine(status));
  replace(byId('decoder-detail'), detailLine(status, answer.worked_count));
  const errorNode = byId('decodes-error');
  if (status.last_error) showMessage(errorNode, 'error', [`Decoder: ${status.last_error}`]);
  else clearMessage(errorNode);

  const decodes = Array.isArray(answer.decodes) ? answer.decodes : [];
  const rows = decodes.map(decodeRow);
  highlightDecodeRows(rows, decodes);
  replace(byId('decodes-body'), rows);
  byId('decodes-empty').hidden = decodes.length > 0;
  byId('decodes-empty').textContent = status.state === 'disabled' ? 'Decoding is turned off.' : 'No decodes yet.';
}

export function startDecodes() {
  onHighlights(() => {
    if (latest) renderDecodes(latest.answer);
  });
  poll(async () => {
    let answer;
    try {
      answer = await get('/decodes', {query: {limit: DECODES_LIMIT}});
    } catch (err) {
      showMessage(byId('decodes-error'), 'error', errorLines(err).map((line) => `Decodes: ${line}`));
      return;
    }
    renderDecodes(answer);
    latest = {answer, receivedAt: performance.now()};
    for (const callback of listeners) callback(answer, latest.receivedAt);
  }, DECODES_MS);
}
