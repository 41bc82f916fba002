// The reception-report line of the decoder panel, from GET /api/v1/spot-reports every few
// seconds: where the stations heard are reported, how many were sent and when the next
// datagram may go, or "not reporting".

import {get, offers, errorLines} from './api.js';
import {byId, el, poll, replace} from './dom.js';

const SPOT_REPORTS_MS = 10000;

// "reporting to report.pskreporter.info:4739: 132 spots sent, next in 3 min", or
// "not reporting" when reports are off.
export function spotReportsText(answer) {
  if (!answer?.enabled) return 'not reporting';
  const sent = Number(answer.spots_sent ?? 0);
  const counted = `${sent} ${sent === 1 ? 'spot' : 'spots'} sent`;
  const seconds = answer.next_datagram_in_seconds;
  const next = seconds === null || seconds === undefined
    ? 'paused while the decoder is stopped'
    : `next in ${Math.max(1, Math.ceil(Number(seconds) / 60))} min`;
  return `reporting to ${answer.server}: ${counted}, ${next}`;
}

function render(node, answer) {
  const parts = [el('span', {className: 'spot-reports-text', text: spotReportsText(answer)})];
  if (answer?.enabled && answer.last_error) {
    parts.push(el('span', {className: 'spot-reports-error', text: ` · last send failed: ${answer.last_error}`}));
  }
  node.dataset.reporting = answer?.enabled ? 'on' : 'off';
  replace(node, ...parts);
}

export async function startSpotReports() {
  const node = byId('spot-reports-line');
  if (!(await offers('/spot-reports'))) {
    node.hidden = true;
    return;
  }
  poll(async () => {
    try {
      render(node, await get('/spot-reports'));
    } catch (err) {
      replace(node, el('span', {className: 'spot-reports-error', text: `Reception reports: ${errorLines(err)[0]}`}));
    }
  }, SPOT_REPORTS_MS);
}
