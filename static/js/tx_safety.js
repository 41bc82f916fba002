// Transmit safety: the preflight (administrator token) and the first-transmit readiness
// report. Both only judge; nothing here keys the radio.

import {errorLines, get, post} from './api.js';
import {FT8_BANDS, bandOfDial} from './bands.js';
import {busy, byId, checkItem, el, facts, fixed, mhz, replace, showMessage} from './dom.js';
import {dialRead, onStatus} from './status_bar.js';

const CHECK_LABELS = {
  transmit_lock: 'Transmit lock is on',
  station_identity: 'Station callsign and grid are valid',
  cat_frequency: 'CAT frequency read',
  usb_data_mode: 'Radio is in USB data mode',
  ptt_idle: 'PTT is released',
  utc_time_sync: 'UTC clock synchronised',
  usb_playback_device: 'USB playback device present',
  swr_meter_available: 'SWR meter available',
  alc_meter_available: 'ALC meter available',
  power_meter_available: 'Forward-power meter available',
  offline_waveform: 'Offline FT8 waveform attached',
  interlock_simulation: 'Interlock simulation passed',
};

function telemetryFacts(t) {
  return facts([
    ['SWR', fixed(t.swr, 2)],
    ['ALC', fixed(t.alc_percent, 0, '%')],
    ['Forward power', fixed(t.forward_power_w, 1, 'W')],
    ['Reflected power', fixed(t.reflected_power_w, 2, 'W')],
    ['Temperature', fixed(t.temperature_c, 1, '°C')],
    ['Audio drive', fixed(t.audio_drive_percent, 0, '%')],
  ]);
}

function renderPreflight(out, answer) {
  const d = answer.decision || {};
  const action = String(d.action ?? 'unknown');
  replace(out, el('div', {className: 'result'},
    el('p', {},
      el('span', {className: 'badge action', dataset: {action}, text: action.replace(/_/g, ' ')}),
      ' ', el('span', {className: 'reason', text: d.reason ?? ''})),
    facts([
      ['Profile', answer.profile_id],
      ['Band', answer.band],
      ['Requested', fixed(d.requested_power_w, 1, 'W')],
      ['Allowed', fixed(d.allowed_power_w, 1, 'W')],
      ['Next audio drive', d.next_audio_drive_percent === null ? '—' : fixed(d.next_audio_drive_percent, 1, '%')],
      ['Telemetry', answer.live_radio ? 'live radio' : 'simulated'],
    ]),
    telemetryFacts(answer.telemetry || {})));
}

function list(title, items, className) {
  if (!items.length) return null;
  return el('div', {className},
    el('h4', {text: title}),
    el('ul', {}, items.map((text) => el('li', {text}))));
}

function renderReadiness(out, report) {
  const checks = report.checks || {};
  const sequence = Array.isArray(report.message_sequence) ? report.message_sequence : [];
  const interlocks = report.interlock_simulation || {};
  const limits = report.limits || {};
  replace(out, el('div', {className: 'result readiness'},
    el('h4', {text: report.non_rf_preparation_complete ? 'Preparation complete' : 'Preparation not complete'}),
    facts([
      ['Ready for supervised RF test', report.ready_for_supervised_rf_test ? 'yes' : 'no'],
      ['Transmit', report.transmit_locked ? 'locked' : 'NOT locked'],
      ['PTT commands', report.ptt_commands_allowed ? 'allowed' : 'not allowed'],
      ['Frequency', report.frequency_hz === null ? 'not read' : mhz(report.frequency_hz)],
      ['Mode', report.radio_mode ?? 'not read'],
    ]),
    list('Errors', report.errors || [], 'errors'),
    list('Warnings', report.warnings || [], 'warnings'),
    el('h4', {text: 'Checks'}),
    el('ul', {className: 'checklist'},
      Object.entries(checks).map(([name, passed]) => checkItem(CHECK_LABELS[name] ?? name, Boolean(passed)))),
    el('h4', {text: 'First contact sequence'}),
    sequence.length
      ? el('ol', {className: 'sequence mono'}, sequence.map((text) => el('li', {text})))
      : el('p', {className: 'subtle', text: 'No sequence: the station identity is not valid.'}),
    el('h4', {text: 'Interlock simulation'}),
    facts(Object.entries(interlocks).map(([name, outcome]) => [name.replace(/_/g, ' '), String(outcome)])),
    el('h4', {text: 'First-transmit limits'}),
    facts(Object.entries(limits).map(([name, value]) => [name.replace(/_/g, ' '), String(value)])),
    list('Operator checks', report.remaining_operator_checks || [], 'operator')));
}

async function loadProfiles(select) {
  try {
    const profiles = await get('/profiles');
    if (!Array.isArray(profiles) || !profiles.length) return;
    const previous = select.value;
    replace(select, profiles.map((p) => el('option', {value: p.id, text: `${p.name ?? p.id} (${p.id})`})));
    if (profiles.some((p) => p.id === previous)) select.value = previous;
  } catch {
    // The default profile stays selectable; the preflight itself reports what is wrong.
  }
}

export function startTxSafety() {
  const band = byId('preflight-band');
  replace(band, FT8_BANDS.map(([name]) => el('option', {value: name, text: name})));
  band.value = '20m';
  // With a live radio the preflight judges the band the dial is on: the choice follows the
  // dial when it moves to another band.
  let dialBand = null;
  onStatus((status) => {
    const now = dialRead(status) ? bandOfDial(status.dial_frequency_hz) : null;
    if (now && now !== dialBand) band.value = now;
    dialBand = now;
  });
  const profile = byId('preflight-profile');
  loadProfiles(profile);

  const form = byId('preflight-form');
  const msg = byId('preflight-msg');
  const out = byId('preflight-result');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(byId('preflight-run'), async () => {
      showMessage(msg, 'info', ['Judging…']);
      try {
        const answer = await post('/tx/preflight', {admin: true, query: {
          requested_power_w: byId('preflight-power').value || '10',
          swr_bypass: byId('preflight-swr-bypass').checked,
          tuning: byId('preflight-tuning').checked,
          profile_id: profile.value,
          band: band.value,
        }});
        showMessage(msg, '', []);
        renderPreflight(out, answer);
      } catch (err) {
        replace(out);
        showMessage(msg, 'error', errorLines(err));
      }
    });
  });

  const readinessButton = byId('readiness-run');
  const readinessMsg = byId('readiness-msg');
  const readinessOut = byId('readiness-result');
  readinessButton.addEventListener('click', () => busy(readinessButton, async () => {
    showMessage(readinessMsg, 'info', ['Checking the station…']);
    try {
      renderReadiness(readinessOut, await get('/tx/readiness'));
      showMessage(readinessMsg, '', []);
    } catch (err) {
      showMessage(readinessMsg, 'error', errorLines(err));
    }
  }));
}
