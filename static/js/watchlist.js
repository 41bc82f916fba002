// The watch list: an editor for GET/PUT /api/v1/watchlist (saving needs the administrator
// token) and, when the operator allows it, a browser notification the first time a watched
// station is heard while the page is open.

import {ApiError, errorLines, get, offers, put} from './api.js';
import {busy, byId, el, showMessage} from './dom.js';
import {onDecodes} from './decodes.js';

// Entries from the editor's text: one per line (commas and spaces also separate), empty
// ones dropped. The service trims, upper-cases and checks them.
export function parseEntries(text) {
  return String(text ?? '').split(/[\s,;]+/).filter(Boolean);
}

function failureLines(err, entries) {
  if (err instanceof ApiError && err.failures.length) {
    return err.failures.map((entry) => {
      const loc = Array.isArray(entry?.loc) ? entry.loc : [];
      const index = Number(loc[loc.length - 1]);
      const which = Number.isInteger(index) && entries[index] !== undefined ? `"${entries[index]}": ` : '';
      return `${which}${String(entry?.msg ?? 'Invalid value')}`;
    });
  }
  return errorLines(err);
}

function startAlerts(notify) {
  const heard = new Set();
  let first = true;
  onDecodes((answer) => {
    const roster = Array.isArray(answer.roster) ? answer.roster : [];
    for (const entry of roster) {
      if (!entry.watched || heard.has(entry.call)) continue;
      heard.add(entry.call);
      // Stations already in the roster when the page opens are not news.
      if (first || !notify.checked || !('Notification' in window) || Notification.permission !== 'granted') continue;
      new Notification(`Watched station heard: ${entry.call}`, {
        body: `${entry.grid ?? ''} ${entry.db ?? ''} dB at ${entry.audio_hz ?? ''} Hz\n${entry.message ?? ''}`.trim(),
        tag: `quillmere-watch-${entry.call}`,
      });
    }
    first = false;
  });
}

// Asks the browser for notifications when the operator turns them on.
async function askPermission(notify, msg) {
  if (!notify.checked) return;
  if (!('Notification' in window)) {
    notify.checked = false;
    showMessage(msg, 'error', ['This browser cannot show notifications.']);
    return;
  }
  if (Notification.permission !== 'granted' && (await Notification.requestPermission()) !== 'granted') {
    notify.checked = false;
    showMessage(msg, 'error', ['Notifications are not allowed for this page.']);
  }
}

export async function startWatchList() {
  const form = byId('watch-form');
  const textarea = byId('watch-entries');
  const msg = byId('watch-msg');
  const notify = byId('watch-notify');

  if (!(await offers('/watchlist'))) {
    form.hidden = true;
    byId('pane-watch').appendChild(el('p', {className: 'subtle', text: 'This service has no watch list.'}));
    return;
  }

  const show = (answer) => {
    const entries = Array.isArray(answer.entries) ? answer.entries : [];
    textarea.value = entries.join('\n');
    return entries;
  };
  const load = async () => {
    try {
      const entries = show(await get('/watchlist'));
      showMessage(msg, 'info', [`${entries.length} ${entries.length === 1 ? 'entry' : 'entries'}`]);
    } catch (err) {
      showMessage(msg, 'error', errorLines(err));
    }
  };

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(byId('watch-save'), async () => {
      const entries = parseEntries(textarea.value);
      try {
        const saved = show(await put('/watchlist', {json: {entries}, admin: true}));
        showMessage(msg, 'ok', [`Saved ${saved.length} ${saved.length === 1 ? 'entry' : 'entries'}`]);
      } catch (err) {
        showMessage(msg, 'error', failureLines(err, entries));
      }
    });
  });
  const reload = byId('watch-reload');
  reload.addEventListener('click', () => busy(reload, load));

  notify.addEventListener('change', () => askPermission(notify, msg));
  startAlerts(notify);
  load();
}
