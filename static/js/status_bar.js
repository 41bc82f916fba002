// Status bar fed by the WebSocket /api/v1/live (one station status a second). The socket is
// reopened after it drops, with a growing pause (1 s up to 10 s).

import {byId, fixed, mhz} from './dom.js';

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

export function startStatusBar() {
  const view = {
    state: byId('status-radio-state'),
    model: byId('status-radio-model'),
    dial: byId('status-dial'),
    swr: byId('status-swr'),
    alc: byId('status-alc'),
    power: byId('status-power'),
    voltage: byId('status-voltage'),
    lock: byId('status-tx-lock'),
    live: byId('status-live'),
  };

  let socket = null;
  let retryMs = 1000;
  let staleTimer = null;
  let retryTimer = null;

  const setLive = (state, text) => {
    view.live.dataset.live = state;
    view.live.textContent = text;
  };

  const markStale = () => {
    clearTimeout(staleTimer);
    staleTimer = setTimeout(() => setLive('stale', 'No update'), STALE_MS);
  };

  const render = (status) => {
    const state = String(status.radio_state ?? 'unknown');
    view.state.textContent = state.replace(/_/g, ' ');
    view.state.dataset.state = state;
    view.model.textContent = status.radio_model ?? '—';
    view.dial.textContent = mhz(status.dial_frequency_hz);
    const t = status.telemetry || {};
    view.swr.textContent = fixed(t.swr, 2);
    view.alc.textContent = fixed(t.alc_percent, 0, '%');
    view.power.textContent = fixed(t.forward_power_w, 1, 'W');
    view.voltage.textContent = fixed(t.voltage_v, 1, 'V');
    const locked = status.tx_enabled === false;
    view.lock.dataset.locked = locked ? 'yes' : 'no';
    view.lock.textContent = locked ? 'TX locked' : 'TX enabled';
  };

  const connect = () => {
    clearTimeout(retryTimer);
    const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
    socket = new WebSocket(`${scheme}://${window.location.host}/api/v1/live`);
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
      latest = status;
      setLive('open', 'Live');
      markStale();
      render(status);
      for (const callback of listeners) callback(status);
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
