// Radio control: band buttons (FT8 dial frequencies), mode, detection, meters, and the
// emergency de-key, which needs the administrator token.

import {errorLines, get, post} from './api.js';
import {FT8_BANDS, MODE_LABELS, bandOf} from './bands.js';
import {busy, byId, checkItem, el, facts, fixed, mhz, replace, showMessage} from './dom.js';
import {dialRead, onStatus} from './status_bar.js';

function candidatesList(title, items, describe) {
  if (!items.length) return el('p', {className: 'subtle', text: `${title}: none found`});
  return el('div', {},
    el('h4', {text: title}),
    el('ul', {className: 'plain'}, items.map((item) => el('li', {}, describe(item)))));
}

function renderDetect(out, answer) {
  const configured = answer.configured || {};
  replace(out,
    el('ul', {className: 'checklist'},
      checkItem(answer.connected ? 'CAT answers' : 'CAT does not answer', Boolean(answer.connected))),
    el('p', {className: 'next-step', text: answer.next_step ?? ''}),
    facts([
      ['Radio', answer.radio_name],
      ['Transport', answer.transport],
      ['Frequency', answer.rigctld_frequency_hz === null ? 'not read' : mhz(answer.rigctld_frequency_hz)],
      ['Mode', answer.rigctld_mode ?? 'not read'],
      ['Configured', `${configured.model ?? ''} (#${configured.model_id ?? '?'}), ${configured.connection_type ?? ''} ${configured.rig_port ?? ''}`.trim()],
      ['Audio device', configured.audio_device],
      ['Decoder', answer.decoder ? String(answer.decoder.state ?? '') : '—'],
    ]),
    candidatesList('Serial ports', answer.serial_candidates || [],
      (c) => [el('span', {className: 'mono', text: c.path}), ` — ${c.likely_model ?? ''}`]),
    candidatesList('Sound devices', answer.audio_candidates || [],
      (c) => [el('span', {className: 'mono', text: c.capture_device}), ` — ${c.label ?? ''}`,
        c.likely_radio_audio ? ' (likely radio audio)' : '']));
}

const READING_LABELS = {
  swr: 'SWR', alc_percent: 'ALC', forward_power_w: 'forward power', voltage_v: 'supply', current_a: 'current',
  ptt: 'PTT',
};

function renderMeters(out, answer) {
  const t = answer.telemetry || {};
  const missing = Array.isArray(answer.missing_readings) ? answer.missing_readings : [];
  replace(out,
    facts([
      ['State', String(answer.state ?? '').replace(/_/g, ' ')],
      ['PTT', missing.includes('ptt') ? 'not read' : (answer.ptt ? 'keyed' : 'released')],
      ['SWR', fixed(t.swr, 2)],
      ['ALC', fixed(t.alc_percent, 0, '%')],
      ['Forward power', fixed(t.forward_power_w, 1, 'W')],
      ['Reflected power', fixed(t.reflected_power_w, 2, 'W')],
      ['Supply', fixed(t.voltage_v, 1, 'V')],
      ['Current', fixed(t.current_a, 2, 'A')],
      ['Read at', t.timestamp],
      ['Not answered', missing.length ? missing.map((name) => READING_LABELS[name] ?? name).join(', ') : 'none'],
    ]));
}

// The band buttons: each tunes the radio to its band's FT8 dial frequency; the button of
// the band the radio is on is marked.
function bandButtons(msg) {
  const useData = byId('use-data');
  const bandBox = byId('band-buttons');
  const bandNow = byId('radio-band-now');
  const buttons = new Map();
  for (const [band, hz] of FT8_BANDS) {
    const button = el('button', {type: 'button', className: 'band', text: band,
      title: `${mhz(hz)} FT8`, dataset: {band}});
    button.addEventListener('click', () => busy(button, async () => {
      showMessage(msg, 'info', [`Changing to ${band}…`]);
      try {
        const answer = await post('/radio/frequency', {query: {band, use_data: useData.checked}});
        showMessage(msg, 'ok', [`${answer.band}: ${mhz(answer.confirmed_frequency_hz)} confirmed, mode ${answer.radio_mode}`]);
      } catch (err) {
        showMessage(msg, 'error', errorLines(err));
      }
    }));
    buttons.set(band, button);
    bandBox.appendChild(button);
  }
  onStatus((status) => {
    const current = dialRead(status) ? bandOf(status.dial_frequency_hz) : null;
    for (const [band, button] of buttons) button.classList.toggle('active', band === current);
    bandNow.textContent = current ? `on ${current}` : '';
  });
}

function modeControl(msg) {
  const select = byId('mode-select');
  for (const label of MODE_LABELS) select.appendChild(el('option', {value: label, text: label}));
  const modeButton = byId('mode-set');
  modeButton.addEventListener('click', () => busy(modeButton, async () => {
    showMessage(msg, 'info', [`Setting ${select.value}…`]);
    try {
      const answer = await post('/radio/mode', {query: {mode: select.value}});
      showMessage(msg, 'ok', [`${answer.selected_mode} set; the radio reports ${answer.confirmed_mode}`]);
    } catch (err) {
      showMessage(msg, 'error', errorLines(err));
    }
  }));
}

// A button that reads `path` and shows the answer with `render` in `out`.
function readButton(id, path, render, msg, out, pending) {
  const button = byId(id);
  button.addEventListener('click', () => busy(button, async () => {
    if (pending) showMessage(msg, 'info', [pending]);
    try {
      render(out, await get(path));
      showMessage(msg, '', []);
    } catch (err) {
      showMessage(msg, 'error', errorLines(err));
    }
  }));
}

// The emergency de-key (administrator token).
function stopButton() {
  const stop = byId('stop-tx');
  const stopMsg = byId('stop-tx-msg');
  stop.addEventListener('click', () => busy(stop, async () => {
    showMessage(stopMsg, 'info', ['Sending stop…']);
    try {
      const answer = await post('/tx/stop', {admin: true});
      showMessage(stopMsg, answer.stopped ? 'ok' : 'error',
        [answer.stopped ? 'PTT released (stop confirmed)' : 'Stop sent; the radio did not confirm the release']);
    } catch (err) {
      showMessage(stopMsg, 'error', errorLines(err));
    }
  }));
}

export function startRadioControl() {
  const msg = byId('radio-msg');
  const out = byId('radio-output');
  bandButtons(msg);
  modeControl(msg);
  readButton('radio-detect', '/radio/detect', renderDetect, msg, out, 'Detecting…');
  readButton('radio-meters', '/radio/meters', renderMeters, msg, out, null);
  stopButton();
}
