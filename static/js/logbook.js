// Logbook: ADIF import (the chosen file is sent as the raw request body), the export link
// and the worked callsigns.

import {errorLines, get, post} from './api.js';
import {busy, byId, el, facts, replace, showMessage} from './dom.js';

export function startLogbook() {
  const fileInput = byId('adif-file');
  const msg = byId('adif-msg');
  const summary = byId('adif-summary');
  const count = byId('worked-count');
  const calls = byId('worked-calls');
  const workedMsg = byId('worked-msg');

  const loadWorked = async () => {
    try {
      const answer = await get('/log/worked');
      count.textContent = String(answer.count ?? 0);
      const list = Array.isArray(answer.calls) ? answer.calls : [];
      replace(calls, list.map((call) => el('span', {className: 'call mono', text: call})));
      showMessage(workedMsg, '', []);
    } catch (err) {
      showMessage(workedMsg, 'error', errorLines(err));
    }
  };

  const importButton = byId('adif-import');
  importButton.addEventListener('click', () => busy(importButton, async () => {
    const file = fileInput.files && fileInput.files[0];
    if (!file) {
      showMessage(msg, 'error', ['Choose an ADIF file first']);
      return;
    }
    showMessage(msg, 'info', [`Importing ${file.name}…`]);
    try {
      const answer = await post('/log/adif/import', {body: file, contentType: 'application/octet-stream'});
      showMessage(msg, 'ok', [`Imported ${file.name}`]);
      replace(summary, facts([
        ['Records received', answer.records_received],
        ['Imported', answer.imported],
        ['Duplicates', answer.duplicates],
        ['Invalid', answer.invalid],
        ['Worked calls', answer.worked_calls],
      ], 'facts import-summary'));
      count.textContent = String(answer.worked_calls ?? count.textContent);
      loadWorked();
    } catch (err) {
      replace(summary);
      showMessage(msg, 'error', errorLines(err));
    }
  }));

  const refresh = byId('worked-refresh');
  refresh.addEventListener('click', () => busy(refresh, loadWorked));
  loadWorked();
}
