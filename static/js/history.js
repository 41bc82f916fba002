// The band history in the page, drawn with uPlot (static/vendor/uplot, served by the station
// itself): the band-activity chart (decodes or distinct stations per UTC hour, one series a
// band, from GET /api/v1/activity) and a call's history (its spots over time with their SNR,
// from GET /api/v1/spots). Every text from the service goes in through textContent.

import uPlot from '../vendor/uplot/uPlot.esm.js';
import {errorLines, get} from './api.js';
import {byId, clear, el, replace, showMessage} from './dom.js';

const REFRESH_MS = 60000;
const BAND_COLOURS = {
  '160m': '#8c564b', '80m': '#9467bd', '60m': '#7f7f7f', '40m': '#1f77b4', '30m': '#17becf', '20m': '#2ca02c',
  '17m': '#bcbd22', '15m': '#ff7f0e', '12m': '#e377c2', '10m': '#d62728', '6m': '#f4a6a6', '2m': '#aec7e8',
  '70cm': '#c5b0d5',
};
const colourOf = (band) => BAND_COLOURS[band] || '#888888';

// A chart's width: its box, or a sensible width while the box is hidden.
const widthOf = (node) => Math.max(node.clientWidth || 0, 320);

// The axes in UTC, as every time of the station.
const tzDate = (seconds) => uPlot.tzDate(new Date(seconds * 1000), 'Etc/UTC');

const hhmm = (seconds) => new Date(seconds * 1000).toISOString().slice(11, 16);

// The chart's data: the hours (epoch seconds) and, per band, the figure of each hour.
export function activitySeries(answer, figure) {
  const bands = Array.isArray(answer?.bands) ? answer.bands : [];
  const hours = bands.length ? bands[0].hours.map((h) => Date.parse(h.hour_utc) / 1000) : [];
  return {
    bands: bands.map((b) => b.band),
    data: [hours, ...bands.map((b) => b.hours.map((h) => Number(h[figure] ?? 0)))],
    openNow: bands.map((b) => [b.band, b.open_now]),
  };
}

function drawActivity(box, series, figure, previous) {
  previous?.destroy();
  clear(box);
  if (!series.bands.length) return null;
  const opts = {
    width: widthOf(box),
    height: 220,
    tzDate,
    scales: {x: {time: true}},
    axes: [{stroke: 'currentColor'}, {stroke: 'currentColor', label: figure === 'stations' ? 'stations' : 'decodes'}],
    series: [{label: 'UTC hour', value: (u, v) => (v == null ? '—' : hhmm(v))},
      ...series.bands.map((band) => ({label: band, stroke: colourOf(band), width: 2, points: {show: true, size: 5}}))],
  };
  return new uPlot(opts, series.data, box);
}

export function startBandActivity() {
  const box = byId('activity-chart');
  const hoursSelect = byId('activity-hours');
  const figureSelect = byId('activity-figure');
  const openLine = byId('activity-open');
  const msg = byId('activity-msg');
  let chart = null;
  let answer = null;

  const render = () => {
    const series = activitySeries(answer, figureSelect.value);
    chart = drawActivity(box, series, figureSelect.value, chart);
    box.dataset.bands = series.bands.join(' ');
    replace(openLine, series.openNow.length
      ? ['Open now (stations, last 15 min): ', series.openNow.map(([band, n]) => `${band} ${n}`).join(' · ')]
      : []);
    if (!series.bands.length) showMessage(msg, 'info', 'Nothing heard in these hours yet.');
  };

  const load = async () => {
    try {
      answer = await get(`/activity?hours=${encodeURIComponent(hoursSelect.value)}`);
      showMessage(msg, '', '');
      render();
    } catch (err) {
      showMessage(msg, 'error', errorLines(err));
    }
  };

  hoursSelect.addEventListener('change', load);
  figureSelect.addEventListener('change', render);
  // Drawn again at its real width once its tab is shown.
  byId('tab-history').addEventListener('click', () => requestAnimationFrame(render));
  load();
  setInterval(load, REFRESH_MS);
}

// A call's history under the roster: the other bands it was heard on, and its stored spots
// with their SNR over time. Answers the element (filled when the spots arrive).
export function callHistory(call, otherBands) {
  const box = el('div', {className: 'history-chart', dataset: {call}});
  const msg = el('div', {className: 'msg', role: 'status'});
  const bands = Array.isArray(otherBands) ? otherBands : [];
  const node = el('div', {className: 'call-history'},
    el('h5', {text: `History of ${call}`}),
    el('p', {className: 'subtle other-bands', text: bands.length
      ? `Also heard on ${bands.map((b) => `${b.band} (${String(b.last_heard_utc).slice(0, 16).replace('T', ' ')} UTC)`).join(', ')}`
      : 'Not heard on another band.'}),
    box, msg);
  (async () => {
    try {
      const page = await get(`/spots?call=${encodeURIComponent(call)}&limit=500`);
      const spots = (page.spots || []).filter((s) => s.call === call).reverse();
      if (!spots.length) {
        showMessage(msg, 'info', 'No stored spot of this call.');
        return;
      }
      showMessage(msg, '', `${spots.length} spots, newest ${spots[spots.length - 1].cycle_utc.slice(0, 16).replace('T', ' ')} UTC`);
      const data = [spots.map((s) => Date.parse(s.cycle_utc) / 1000), spots.map((s) => s.db)];
      // Drawn once the element is in the page, at its width.
      requestAnimationFrame(() => {
        new uPlot({
          width: widthOf(box),
          height: 160,
          tzDate,
          scales: {x: {time: true}},
          axes: [{stroke: 'currentColor'}, {stroke: 'currentColor', label: 'SNR dB'}],
          series: [{label: 'UTC'}, {label: 'SNR', stroke: '#2ca02c', width: 0, paths: () => null,
            points: {show: true, size: 6, fill: '#2ca02c'}}],
        }, data, box);
        box.dataset.points = String(spots.length);
      });
    } catch (err) {
      showMessage(msg, 'error', errorLines(err));
    }
  })();
  return node;
}
