// Callsign highlights that companion programs ask for (their HighlightCallsign message), read
// from GET /api/v1/companions every few seconds. A highlighted call's roster row, and its
// decode rows, are drawn in the colours asked for; with last_only only the decode rows of
// the newest cycle the call was heard in. The colours come from any program on the network:
// only '#rrggbb' texts are taken, read as numbers and set as style properties of each cell
// (never as markup or style text); the row's classes and marks stay as they are.

import {get} from './api.js';
import {poll} from './dom.js';

const HIGHLIGHTS_MS = 5000;

const listeners = new Set();
let highlights = new Map(); // call (upper case) -> {background: [r, g, b], foreground: [r, g, b], lastOnly}
let signature = '[]';

// '#rrggbb' -> [r, g, b] (0-255); anything else -> null.
export function parseColour(text) {
  const found = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(typeof text === 'string' ? text : '');
  return found ? found.slice(1).map((hex) => Number.parseInt(hex, 16)) : null;
}

// The usable highlights of an answer's list: entries with a call and two colours.
export function readHighlights(list) {
  const out = new Map();
  for (const entry of Array.isArray(list) ? list : []) {
    const call = typeof entry?.call === 'string' ? entry.call.trim().toUpperCase() : '';
    const background = parseColour(entry?.background);
    const foreground = parseColour(entry?.foreground);
    if (call && background && foreground) out.set(call, {background, foreground, lastOnly: entry.last_only === true});
  }
  return out;
}

// Calls `callback()` whenever the highlights change.
export function onHighlights(callback) {
  listeners.add(callback);
}

// Whether a decode record names `call` (upper case): as its station or as a word of its message.
export function mentions(record, call) {
  return String(record?.station_call ?? '').toUpperCase() === call
    || String(record?.message ?? '').toUpperCase().split(/\s+/).includes(call);
}

const rgb = ([r, g, b]) => `rgb(${r}, ${g}, ${b})`;

function paint(row, highlight) {
  row.classList.add('highlighted');
  for (const cell of row.cells) {
    cell.style.backgroundColor = rgb(highlight.background);
    cell.style.color = rgb(highlight.foreground);
  }
}

// Draws a roster row in its call's colours, when the call is highlighted.
export function highlightRosterRow(row, call) {
  const highlight = highlights.get(String(call ?? '').toUpperCase());
  if (highlight) paint(row, highlight);
}

// The indexes of `records` (newest first) that `call`'s highlight covers.
function coveredRows(records, call, highlight) {
  const named = records.map((record, index) => (mentions(record, call) ? index : -1)).filter((index) => index >= 0);
  if (!highlight.lastOnly || !named.length) return named;
  const newestCycle = records[named[0]].cycle_utc;
  if (!newestCycle) return named.slice(0, 1);
  return named.filter((index) => records[index].cycle_utc === newestCycle);
}

// Draws the decode rows (one per record, newest first) of highlighted calls in their colours.
// A row naming several highlighted calls takes its sending station's colours, else those of
// the first highlighted call in its message.
export function highlightDecodeRows(rows, records) {
  if (!highlights.size) return;
  const covering = records.map(() => new Set());
  for (const [call, highlight] of highlights) {
    for (const index of coveredRows(records, call, highlight)) covering[index].add(call);
  }
  records.forEach((record, index) => {
    const calls = covering[index];
    if (!calls.size || !rows[index]) return;
    const sender = String(record.station_call ?? '').toUpperCase();
    const words = String(record.message ?? '').toUpperCase().split(/\s+/);
    const call = calls.has(sender) ? sender : words.find((word) => calls.has(word));
    paint(rows[index], highlights.get(call));
  });
}

function take(list) {
  const next = readHighlights(list);
  const nextSignature = JSON.stringify([...next]);
  if (nextSignature === signature) return;
  highlights = next;
  signature = nextSignature;
  for (const callback of listeners) callback();
}

// Polls the link's state; a service whose link is off has no highlights to give, so the
// polling ends there. A failed request keeps the highlights shown.
export function startHighlights() {
  const stop = poll(async () => {
    let answer;
    try {
      answer = await get('/companions');
    } catch {
      return;
    }
    take(answer?.highlights);
    if (answer?.enabled === false) stop();
  }, HIGHLIGHTS_MS);
}
