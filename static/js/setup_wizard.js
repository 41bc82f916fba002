// Radio setup wizard: the Hamlib catalog with suggestions and detected hardware, the
// per-family radio settings, the setup form (probe, apply) with validation messages next to
// each field, and the setup status.

import {ApiError, errorLines, failureField, get, post} from './api.js';
import {askForToken} from './auth.js';
import {busy, byId, checkItem, clear, clearMessage, el, facts, mhz, replace, showMessage} from './dom.js';

const DEFAULT_BAUDS = ['auto', '1200', '2400', '4800', '9600', '19200', '38400', '57600', '115200', '230400'];
const DEFAULT_PTTS = ['RIG', 'DTR', 'RTS', 'NONE'];
const MAX_LISTED_MODELS = 500;

const FIELDS = ['model_id', 'manufacturer', 'model_name', 'connection_type', 'rig_port', 'baud',
  'ptt_type', 'civ_address', 'audio_device'];

function fillSelect(select, values, keep) {
  const previous = keep ?? select.value;
  replace(select, values.map((v) => el('option', {value: v, text: v})));
  if (values.includes(previous)) select.value = previous;
}

function input(name) {
  return byId(`setup-${name}`);
}

// The request body from the form. Empty optional fields are left out so that the service
// applies its defaults; a model number that is not a number is left out and so reported as
// missing.
export function collectRequest() {
  const body = {};
  const modelId = input('model_id').value.trim();
  if (modelId !== '' && Number.isFinite(Number(modelId))) body.model_id = Number(modelId);
  body.manufacturer = input('manufacturer').value;
  body.model_name = input('model_name').value;
  body.connection_type = input('connection_type').value;
  body.rig_port = input('rig_port').value;
  body.baud = input('baud').value || 'auto';
  body.ptt_type = input('ptt_type').value || 'RIG';
  const civ = input('civ_address').value;
  body.civ_address = civ.trim() === '' ? null : civ;
  const audio = input('audio_device').value;
  if (audio.trim() !== '') body.audio_device = audio;
  return body;
}

function clearFieldErrors(form) {
  for (const node of form.querySelectorAll('.field-error')) clear(node);
  for (const name of FIELDS) input(name).removeAttribute('aria-invalid');
}

// Puts each validation message next to its field; the rest go to `formMsg`.
function showFailures(form, formMsg, err) {
  const general = [];
  for (const entry of err.failures) {
    const field = failureField(entry);
    const slot = field ? form.querySelector(`[data-error-for="${CSS.escape(field)}"]`) : null;
    const text = String(entry?.msg ?? 'Invalid value');
    if (slot) {
      if (slot.firstChild) slot.appendChild(document.createElement('br'));
      slot.appendChild(document.createTextNode(text));
      const control = document.getElementById(`setup-${field}`);
      if (control) control.setAttribute('aria-invalid', 'true');
    } else {
      general.push(text);
    }
  }
  showMessage(formMsg, 'error', general.length ? general : ['Please correct the marked fields']);
}

function renderGuidance(out, guidance, onUse) {
  replace(out, el('div', {className: 'guidance'},
    el('h4', {text: guidance.family ?? 'Radio settings'}),
    facts([
      ['CAT baud', guidance.default_baud],
      ['PTT', guidance.default_ptt],
      ['CI-V address', guidance.civ_address || 'none needed'],
    ]),
    el('ol', {className: 'steps'}, (guidance.steps || []).map((step) => el('li', {text: step}))),
    onUse ? el('button', {type: 'button', text: 'Use these settings', on: {click: onUse}}) : null));
}

function renderProbe(out, probe) {
  const checks = probe.checks || {};
  replace(out, el('div', {className: 'result'},
    el('h4', {text: probe.ready_to_apply ? 'Ready to apply' : 'Not ready to apply'}),
    el('ul', {className: 'checklist'},
      checkItem('Model is in the installed Hamlib catalog', Boolean(checks.model_available)),
      checkItem(probe.connection_detail ?? 'CAT connection', Boolean(checks.connection_present)),
      checkItem('Audio device was detected', Boolean(checks.audio_device_detected)),
      checkItem('Current CAT link answers', Boolean(checks.current_cat_connected))),
    facts([
      ['Frequency now', probe.current_frequency_hz === null ? 'not read' : mhz(probe.current_frequency_hz)],
      ['Mode now', probe.current_mode ?? 'not read'],
      ['Transmit', probe.transmit_locked ? 'locked' : 'not locked'],
    ])));
  if (probe.guidance) {
    const guidanceBox = el('div');
    out.appendChild(guidanceBox);
    renderGuidance(guidanceBox, probe.guidance, null);
  }
}

function renderStatus(out, status) {
  const current = status.current === null || status.current === undefined
    ? 'none' : el('pre', {className: 'json', text: JSON.stringify(status.current, null, 2)});
  replace(out, el('div', {className: 'result'},
    el('h4', {text: 'Setup status'}),
    facts([
      ['State', status.state],
      ['Message', status.message],
      ['Requested', status.requested_at_utc],
      ['Radio (running)', status.radio_name],
      ['CAT frequency', status.cat_frequency_hz === null ? 'not read' : mhz(status.cat_frequency_hz)],
      ['CAT mode', status.cat_mode ?? 'not read'],
      ['Current configuration', current],
    ])));
}

// The radio settings for the manufacturer and model in the form, with a button that puts
// them into the form.
async function loadGuidance(out, msg) {
  try {
    const guidance = await get('/radio/setup/guidance', {query: {
      manufacturer: input('manufacturer').value, model: input('model_name').value}});
    clearMessage(msg);
    renderGuidance(out, guidance, () => {
      input('baud').value = guidance.default_baud;
      input('ptt_type').value = guidance.default_ptt;
      input('civ_address').value = guidance.civ_address || '';
    });
  } catch (err) {
    showMessage(msg, 'error', errorLines(err));
  }
}

// The model list with its filter, the choice of a model and the radio settings for it.
function modelPicker() {
  const modelSelect = byId('setup-model-select');
  const filter = byId('setup-model-filter');
  const guidanceOut = byId('setup-guidance-out');
  const guidanceMsg = byId('setup-guidance-msg');
  let models = [];

  const listModels = () => {
    const needle = filter.value.trim().toLowerCase();
    const matches = models.filter((m) => !needle
      || String(m.display_name ?? '').toLowerCase().includes(needle)
      || String(m.model_id) === needle);
    const shown = matches.slice(0, MAX_LISTED_MODELS);
    const selected = input('model_id').value;
    replace(modelSelect,
      el('option', {value: '', text: matches.length ? `${matches.length} models` : 'no model matches'}),
      shown.map((m) => el('option', {value: String(m.model_id),
        text: `${m.display_name} (#${m.model_id})${m.status ? ` — ${m.status}` : ''}`})));
    if (shown.some((m) => String(m.model_id) === selected)) modelSelect.value = selected;
  };

  const showGuidance = () => loadGuidance(guidanceOut, guidanceMsg);

  const chooseModel = (model) => {
    input('model_id').value = String(model.model_id);
    input('manufacturer').value = model.manufacturer ?? '';
    input('model_name').value = model.model ?? '';
    if ([...modelSelect.options].some((o) => o.value === String(model.model_id))) {
      modelSelect.value = String(model.model_id);
    }
    showGuidance();
  };

  filter.addEventListener('input', listModels);
  modelSelect.addEventListener('change', () => {
    const model = models.find((m) => String(m.model_id) === modelSelect.value);
    if (model) chooseModel(model);
  });
  const guidanceButton = byId('setup-guidance');
  guidanceButton.addEventListener('click', () => busy(guidanceButton, showGuidance));

  return {
    setModels(list) {
      models = list;
      listModels();
    },
    chooseModel,
  };
}

// Suggested radios and detected serial ports and sound devices, each a button that fills
// the form.
function renderHardware(catalog, picker) {
  const serial = catalog.serial_candidates || [];
  const audio = catalog.audio_candidates || [];
  replace(byId('setup-port-list'), serial.map((c) => el('option', {value: c.path, label: c.likely_model ?? ''})));
  replace(byId('setup-audio-list'), audio.map((c) => el('option', {value: c.capture_device, label: c.label ?? ''})));

  const suggestions = catalog.suggestions || [];
  replace(byId('setup-suggestions'), suggestions.length ? el('div', {},
    el('h4', {text: 'Suggested radios'}),
    el('ul', {className: 'plain'}, suggestions.map((s) => el('li', {},
      el('button', {type: 'button', className: 'link', text: s.display_name, on: {click: () => {
        picker.chooseModel(s);
        input('connection_type').value = 'serial';
        input('rig_port').value = s.serial_path ?? '';
      }}}),
      ` on `, el('span', {className: 'mono', text: s.serial_path ?? ''}), ` (${s.confidence})`)))) : []);

  replace(byId('setup-detected'), el('div', {className: 'detected'},
    el('h4', {text: 'Detected hardware'}),
    serial.length ? el('ul', {className: 'plain'}, serial.map((c) => el('li', {},
      el('button', {type: 'button', className: 'link', text: c.path, on: {click: () => {
        input('connection_type').value = 'serial';
        input('rig_port').value = c.path;
      }}}), ` — ${c.likely_model ?? ''}`)))
      : el('p', {className: 'subtle', text: 'No serial port found.'}),
    audio.length ? el('ul', {className: 'plain'}, audio.map((c) => el('li', {},
      el('button', {type: 'button', className: 'link', text: c.capture_device, on: {click: () => {
        input('audio_device').value = c.capture_device;
      }}}), ` — ${c.label ?? ''}${c.likely_radio_audio ? ' (likely radio audio)' : ''}`)))
      : el('p', {className: 'subtle', text: 'No sound device found.'})));
}

function catalogButton(picker) {
  const catalogMsg = byId('setup-catalog-msg');
  const summary = byId('setup-catalog-summary');
  const loadButton = byId('setup-catalog-load');
  loadButton.addEventListener('click', () => busy(loadButton, async () => {
    showMessage(catalogMsg, 'info', ['Reading the Hamlib catalog…']);
    let catalog;
    try {
      catalog = await get('/radio/setup/catalog');
    } catch (err) {
      showMessage(catalogMsg, 'error', errorLines(err));
      return;
    }
    const models = Array.isArray(catalog.models) ? catalog.models : [];
    summary.textContent = `${catalog.model_count ?? models.length} models · ${catalog.hamlib_version ?? 'Hamlib version unknown'}`;
    showMessage(catalogMsg, models.length ? '' : 'error',
      models.length ? [catalog.note] : ['No Hamlib model list: is rigctl installed?', catalog.note]);
    picker.setModels(models);
    if (Array.isArray(catalog.baud_rates)) fillSelect(input('baud'), catalog.baud_rates);
    if (Array.isArray(catalog.ptt_types)) fillSelect(input('ptt_type'), catalog.ptt_types);
    renderHardware(catalog, picker);
  }));
}

// Probe and apply: the form's request, with each validation message beside its field.
function formActions(loadStatus) {
  const form = byId('setup-form');
  const formMsg = byId('setup-form-msg');
  const result = byId('setup-result');
  const submit = async (button, path, render) => busy(button, async () => {
    clearFieldErrors(form);
    showMessage(formMsg, 'info', ['Checking…']);
    try {
      const answer = await post(path, {json: collectRequest(), admin: true});
      clearMessage(formMsg);
      render(answer);
    } catch (err) {
      if (err instanceof ApiError && err.status === 422 && err.failures.length) showFailures(form, formMsg, err);
      else if (err instanceof ApiError && err.status === 401) showMessage(formMsg, 'error', [...errorLines(err), askForToken()]);
      else showMessage(formMsg, 'error', errorLines(err));
    }
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submit(byId('setup-probe'), '/radio/setup/probe', (probe) => renderProbe(result, probe));
  });
  byId('setup-apply').addEventListener('click', () => submit(byId('setup-apply'), '/radio/setup/apply', (answer) => {
    replace(result, el('div', {className: 'result'},
      el('h4', {text: answer.queued ? 'Setup queued' : 'Setup not queued'}),
      el('p', {text: answer.message ?? ''})));
    loadStatus();
  }));
}

function setupStatus() {
  const statusOut = byId('setup-status-out');
  const loadStatus = async () => {
    try {
      renderStatus(statusOut, await get('/radio/setup/status'));
    } catch (err) {
      replace(statusOut, el('div', {className: 'msg error', text: errorLines(err).join(' ')}));
    }
  };
  const statusButton = byId('setup-status-refresh');
  statusButton.addEventListener('click', () => busy(statusButton, loadStatus));
  return loadStatus;
}

export function startSetupWizard() {
  fillSelect(input('baud'), DEFAULT_BAUDS, 'auto');
  fillSelect(input('ptt_type'), DEFAULT_PTTS, 'RIG');
  const picker = modelPicker();
  catalogButton(picker);
  formActions(setupStatus());
}
