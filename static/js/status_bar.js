// Status bar fed by the WebSocket /api/v1/live (one station status a second). The socket is
// reopened after it drops, with a growing pause (1 s up to 10 s). While the radio is
// disconnected the dial, mode and meters show "—": the feed keeps its last or placeholder
// values, which are not readings; so does a dial the status says it did not read. A radio
// that is slow to answer shows as "radio slow" with the last readings it gave. The clock chip
// shows the decoder's clock check.

import {get, offers} from './api.js';
import {byId, fixed, mhz, poll} from './dom.js';

const listeners = new Set();
let latest = null;

// Calls `callback(status)` with every status received (and the latest one at once).
export function onStatus(callback) {
  listeners.add(callback);
  if (latest) callback(latest);
}

export function latestStatus() {
  return latest;
}

const STALE_MS = 5000;
const CLOCK_MS = 15000;
const DASH = '—';

function statusView() {
  return {
    state: byId('status-radio-state'),
    model: byId('status-radio-model'),
    dial: byId('status-dial'),
    mode: byId('status-mode'),
    swr: byId('status-swr'),
    alc: byId('status-alc'),
    power: byId('status-power'),
    voltage: byId('status-voltage'),
    lock: byId('status-tx-lock'),
    live: byId('status-live'),
  };
}

// Whether the status carries readings from the radio.
export function radioReadable(status) {
  const state = String(status?.radio_state ?? 'unknown');
  return state !== 'disconnected' && state !== 'unknown';
}

// Whether the status read the dial (a server that does not say so read it when connected).
export function dialRead(status) {
  if (!radioReadable(status)) return false;
  return !Array.isArray(status.readings_read) || status.readings_read.includes('dial_frequency_hz');
}

function renderStatus(view, status) {
  const state = String(status.radio_state ?? 'unknown');
  const slow = status.radio_slow === true;
  view.state.textContent = slow ? 'radio slow' : state.replace(/_/g, ' ');
  view.state.dataset.state = slow ? 'slow' : state;
  view.state.title = slow ? 'The radio has not answered for over a second; these are the last readings it gave' : '';
  view.model.textContent = status.radio_model ?? DASH;
  const readable = radioReadable(status);
  const t = readable ? status.telemetry || {} : {};
  view.dial.textContent = dialRead(status) ? mhz(status.dial_frequency_hz) : DASH;
  view.mode.textContent = readable && status.mode ? String(status.mode) : DASH;
  view.swr.textContent = fixed(t.swr, 2);
  view.alc.textContent = fixed(t.alc_percent, 0, '%');
  view.power.textContent = fixed(t.forward_power_w, 1, 'W');
  view.voltage.textContent = fixed(t.voltage_v, 1, 'V');
  const locked = status.tx_enabled === false;
  view.lock.dataset.locked = locked ? 'yes' : 'no';
  view.lock.textContent = locked ? 'TX locked' : 'TX enabled';
}

// Opens the live feed and keeps it open; `onMessage(status)` gets every status.
function connectLiveFeed(live, onMessage) {
  let retryMs = 1000;
  let staleTimer = null;
  let retryTimer = null;

  const setLive = (state, text) => {
    live.dataset.live = state;
    live.textContent = text;
  };
  const markStale = () => {
    clearTimeout(staleTimer);
    staleTimer = setTimeout(() => setLive('stale', 'No update'), STALE_MS);
  };

  const connect = () => {
    clearTimeout(retryTimer);
    const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
    const socket = new WebSocket(`${scheme}://${window.location.host}/api/v1/live`);
    setLive('connecting', 'Connecting…');
    socket.addEventListener('open', () => {
      retryMs = 1000;
      setLive('open', 'Live');
      markStale();
    });
    socket.addEventListener('message', (event) => {
      let status;
      try {
        status = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!status || typeof status !== 'object') return;
      setLive('open', 'Live');
      markStale();
      onMessage(status);
    });
    socket.addEventListener('close', () => {
      clearTimeout(staleTimer);
      setLive('closed', `Reconnecting in ${Math.round(retryMs / 1000)} s`);
      retryTimer = setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 10000);
    });
    // An error is always followed by 'close', which schedules the reconnection.
  };
  connect();
}

// "clock ok", "check clock: +1.3 s" or "clock unknown" from GET /api/v1/decoder/clock.
export function clockText(answer) {
  const state = String(answer?.state ?? 'unknown');
  if (state === 'ok') return 'clock ok';
  if (state === 'check_clock') {
    const dt = answer.median_dt_seconds === null || answer.median_dt_seconds === undefined
      ? NaN : Number(answer.median_dt_seconds);
    if (!Number.isFinite(dt)) return 'check clock';
    return `check clock: ${dt >= 0 ? '+' : '−'}${Math.abs(dt).toFixed(1)} s`;
  }
  return 'clock unknown';
}

// The chip stays hidden on a service without the clock check.
async function startClockChip(chip) {
  if (!(await offers('/decoder/clock'))) return;
  poll(async () => {
    let answer;
    try {
      answer = await get('/decoder/clock');
    } catch {
      chip.dataset.clock = 'unknown';
      chip.textContent = 'clock unknown';
      chip.hidden = false;
      return;
    }
    chip.dataset.clock = String(answer.state ?? 'unknown');
    chip.textContent = clockText(answer);
    chip.title = answer.median_dt_seconds === null || answer.median_dt_seconds === undefined
      ? `${answer.decodes_used ?? 0} decodes: too few to judge the clock`
      : `median DT ${answer.median_dt_seconds} s over ${answer.decodes_used} decodes in ${answer.cycles_used} cycles`;
    chip.hidden = false;
  }, CLOCK_MS);
}

export function startStatusBar() {
  const view = statusView();
  connectLiveFeed(view.live, (status) => {
    latest = status;
    renderStatus(view, status);
    for (const callback of listeners) callback(status);
  });
  startClockChip(byId('status-clock'));
}
