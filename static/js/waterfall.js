// Waterfall of GET /api/v1/audio/spectrum (256 bins, 0..255 for −100 … −25 dB, over
// low_hz..high_hz).
//
// Each new spectrum becomes one one-pixel ImageData row. Rows are painted into a stack of
// canvases of ROWS rows each; the stack is moved down by one CSS pixel per row with a
// transform, so a new row never redraws the rows before it. A canvas that has scrolled out
// of sight is removed.
//
// Contrast: the palette spans `span` dB above a floor. In "auto" the floor follows a running
// estimate of the noise floor (the median bin of each row, smoothed), so the noise stays
// near black and signals stand out; moving the floor or contrast control takes over by hand.
// Above the rows: the latest cycle's decoded calls at their audio offsets, the recommended
// clear frequency, and the audio frequency under the pointer.

import {get, errorLines} from './api.js';
import {byId, clear, el, fixed, poll, showMessage, clearMessage} from './dom.js';
import {onDecodes} from './decodes.js';

const ROWS = 128;          // rows per canvas
const BINS = 256;          // spectrum bins, one pixel column each
const SPECTRUM_MS = 166;   // about six polls a second
const CLEAR_MS = 3000;

const DB_LOW = -100;       // bin value 0
const DB_HIGH = -25;       // bin value 255
const DEFAULT_SPAN_DB = 18;
const AUTO_FLOOR_ABOVE_NOISE_DB = 3;  // the floor sits this far above the noise median
const NOISE_SMOOTHING = 0.05;         // weight of each new row in the running estimate

// Colour stops (position 0..1, r, g, b): black through night blue, cyan and yellow to white.
const STOPS = [
  [0.0, 0, 0, 0], [0.15, 8, 16, 70], [0.35, 25, 70, 175], [0.55, 20, 185, 195],
  [0.72, 235, 225, 70], [0.87, 240, 110, 30], [1.0, 255, 255, 255],
];

export function binToDb(value) {
  return DB_LOW + (value / 255) * (DB_HIGH - DB_LOW);
}

// The palette colour [r, g, b] at position x (0..1).
export function paletteColour(x) {
  let i = 0;
  while (i < STOPS.length - 2 && x > STOPS[i + 1][0]) i += 1;
  const [p0, r0, g0, b0] = STOPS[i];
  const [p1, r1, g1, b1] = STOPS[i + 1];
  const f = p1 > p0 ? Math.min(1, Math.max(0, (x - p0) / (p1 - p0))) : 0;
  return [r0 + (r1 - r0) * f, g0 + (g1 - g0) * f, b0 + (b1 - b0) * f];
}

// 256 RGBA entries, one per bin value, for a palette from floorDb (black) to
// floorDb + spanDb (white).
export function colourMap(floorDb = DB_LOW, spanDb = DB_HIGH - DB_LOW) {
  const lut = new Uint8ClampedArray(256 * 4);
  for (let v = 0; v < 256; v += 1) {
    const x = Math.min(1, Math.max(0, (binToDb(v) - floorDb) / spanDb));
    const [r, g, b] = paletteColour(x);
    lut.set([r, g, b, 255], v * 4);
  }
  return lut;
}

// The CSS gradient of the palette, for the legend.
function paletteGradient() {
  return `linear-gradient(90deg, ${STOPS.map(([p, r, g, b]) => `rgb(${r}, ${g}, ${b}) ${(p * 100).toFixed(0)}%`).join(', ')})`;
}

function median(bins) {
  const sorted = Float64Array.from(bins, Number).sort();
  return sorted[Math.floor(sorted.length / 2)];
}

// A running estimate of the noise floor in dB: the median bin of each row, smoothed.
export class NoiseFloor {
  constructor(smoothing = NOISE_SMOOTHING) {
    this.smoothing = smoothing;
    this.db = null;
  }

  add(bins) {
    const db = binToDb(median(bins));
    this.db = this.db === null ? db : this.db + this.smoothing * (db - this.db);
    return this.db;
  }
}

class WaterfallStack {
  constructor(viewport) {
    this.viewport = viewport;
    this.strip = el('div', {className: 'wf-strip'});
    viewport.appendChild(this.strip);
    this.canvases = [];   // newest first: {canvas, ctx, top}
    this.rowInCanvas = ROWS;
    this.lut = colourMap();
    this.row = new ImageData(BINS, 1);
    this.rowsDrawn = 0;
  }

  newCanvas() {
    // Keep the newest canvas at top -ROWS inside the strip: move the older ones down by
    // one canvas and start the strip's offset again, so the numbers stay small.
    for (const entry of this.canvases) {
      entry.top += ROWS;
      entry.canvas.style.top = `${entry.top}px`;
    }
    const canvas = el('canvas', {className: 'wf-canvas', width: BINS, height: ROWS});
    canvas.style.top = `${-ROWS}px`;
    const ctx = canvas.getContext('2d', {willReadFrequently: true});
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, BINS, ROWS);
    this.strip.insertBefore(canvas, this.strip.firstChild);
    this.canvases.unshift({canvas, ctx, top: -ROWS});
    this.rowInCanvas = 0;
  }

  addRow(bins) {
    if (this.rowInCanvas >= ROWS) this.newCanvas();
    const data = this.row.data;
    for (let i = 0; i < BINS; i += 1) {
      const raw = Number(bins[Math.min(i, bins.length - 1)]);
      const v = Number.isFinite(raw) ? Math.max(0, Math.min(255, Math.round(raw))) : 0;
      data[i * 4] = this.lut[v * 4];
      data[i * 4 + 1] = this.lut[v * 4 + 1];
      data[i * 4 + 2] = this.lut[v * 4 + 2];
      data[i * 4 + 3] = 255;
    }
    const current = this.canvases[0];
    current.ctx.putImageData(this.row, 0, ROWS - 1 - this.rowInCanvas);
    this.rowInCanvas += 1;
    this.rowsDrawn += 1;
    // The newest row sits at the top edge of the viewport.
    this.strip.style.transform = `translateY(${this.rowInCanvas}px)`;
    this.prune();
  }

  prune() {
    const visible = Math.max(this.viewport.clientHeight, 1);
    while (this.canvases.length > 1) {
      const oldest = this.canvases[this.canvases.length - 1];
      if (oldest.top + this.rowInCanvas < visible) break;
      oldest.canvas.remove();
      this.canvases.pop();
    }
  }
}

// Horizontal position (0..1) of an audio frequency on the waterfall, whose pixel column b
// shows the bin for low + b·(high − low)/255.
export function frequencyPosition(hz, low, high) {
  const bin = ((hz - low) / (high - low)) * (BINS - 1);
  return (bin + 0.5) / BINS;
}

// The audio frequency shown at horizontal position x (0..1): the inverse of the above.
export function positionFrequency(x, low, high) {
  return low + ((x * BINS - 0.5) / (BINS - 1)) * (high - low);
}

function drawScale(scale, low, high) {
  clear(scale);
  const first = Math.ceil(low / 500) * 500;
  for (let f = first; f <= high; f += 500) {
    const tick = el('span', {className: 'tick', text: f >= 1000 ? `${(f / 1000).toFixed(1)}k` : String(f)});
    const x = frequencyPosition(f, low, high);
    tick.style.left = `${(x * 100).toFixed(3)}%`;
    if (x > 0.97) tick.classList.add('edge');
    scale.appendChild(tick);
  }
  scale.appendChild(el('span', {className: 'unit', text: 'Hz'}));
}

const dbText = (db) => `${db < 0 ? '−' : ''}${Math.abs(Math.round(db))} dB`;

// Floor and contrast controls, the "auto" button and the legend. `onChange(floor, span)`
// gets every new palette.
function contrastControls(onChange) {
  const floorInput = byId('wf-floor');
  const contrastInput = byId('wf-contrast');
  const autoButton = byId('wf-auto');
  const floorValue = byId('wf-floor-value');
  const contrastValue = byId('wf-contrast-value');
  const legendLow = byId('wf-legend-low');
  const legendHigh = byId('wf-legend-high');
  byId('wf-legend-bar').style.background = paletteGradient();

  // The contrast slider runs the other way from the span: more contrast, fewer dB.
  const spanRange = Number(contrastInput.max) + Number(contrastInput.min);
  const state = {auto: true, floor: Number(floorInput.value), span: DEFAULT_SPAN_DB};
  const show = () => {
    floorInput.value = String(Math.round(state.floor));
    contrastInput.value = String(spanRange - state.span);
    floorValue.textContent = dbText(state.floor);
    contrastValue.textContent = `${Math.round(state.span)} dB span`;
    legendLow.textContent = dbText(state.floor);
    legendHigh.textContent = dbText(state.floor + state.span);
    autoButton.setAttribute('aria-pressed', state.auto ? 'true' : 'false');
    onChange(state.floor, state.span);
  };
  floorInput.addEventListener('input', () => {
    state.auto = false;
    state.floor = Number(floorInput.value);
    show();
  });
  contrastInput.addEventListener('input', () => {
    state.auto = false;
    state.span = spanRange - Number(contrastInput.value);
    show();
  });
  autoButton.addEventListener('click', () => {
    state.auto = true;
    state.span = DEFAULT_SPAN_DB;
    show();
  });
  show();
  return {
    // The noise estimate moved: in auto the floor follows it (whole dB, so the palette
    // changes only when the floor does).
    noiseFloor(db) {
      if (!state.auto) return;
      const floor = Math.round(db + AUTO_FLOOR_ABOVE_NOISE_DB);
      if (floor !== state.floor) {
        state.floor = floor;
        show();
      }
    },
  };
}

// Labels of the latest cycle's calls at their audio offsets along the top edge, in up to
// three rows so that close calls do not cover each other.
function placeLabels(layer, records, low, high) {
  const width = layer.clientWidth || 1;
  const seen = new Set();
  const labels = [];
  for (const record of records) {
    const text = String(record.station_call || String(record.message ?? '').split(/\s+/)[0] || '');
    const hz = Number(record.audio_hz);
    if (!text || !Number.isFinite(hz) || seen.has(text)) continue;
    seen.add(text);
    // An FT8 signal occupies about 50 Hz above its offset.
    labels.push({text, cq: Boolean(record.is_cq), x: frequencyPosition(hz + 25, low, high), hz});
  }
  labels.sort((a, b) => a.x - b.x);
  const rowEnds = [-Infinity, -Infinity, -Infinity];
  clear(layer);
  for (const label of labels) {
    const px = label.x * width;
    const half = (label.text.length * 7 + 8) / 2;
    let row = rowEnds.findIndex((end) => px - half > end + 2);
    if (row < 0) row = rowEnds.indexOf(Math.min(...rowEnds));
    rowEnds[row] = px + half;
    const node = el('span', {className: `wf-label${label.cq ? ' cq' : ''}${row ? ` row${row + 1}` : ''}`,
      text: label.text, title: `${label.text} at ${label.hz} Hz`});
    node.style.left = `${(label.x * 100).toFixed(3)}%`;
    layer.appendChild(node);
  }
}

// The audio frequency under the pointer.
function hoverReadout(area, cursor, readout, range) {
  area.addEventListener('mousemove', (event) => {
    const box = area.getBoundingClientRect();
    const x = (event.clientX - box.left) / box.width;
    if (x < 0 || x > 1) return;
    const hz = positionFrequency(x, range.low, range.high);
    readout.textContent = `${Math.round(hz)} Hz`;
    cursor.style.left = `${(x * 100).toFixed(3)}%`;
    readout.style.left = `${Math.min(event.clientX - box.left + 8, box.width - 70)}px`;
    readout.style.top = `${Math.max(event.clientY - box.top - 24, 0)}px`;
    cursor.hidden = false;
    readout.hidden = false;
  });
  area.addEventListener('mouseleave', () => {
    cursor.hidden = true;
    readout.hidden = true;
  });
}

function showLevels(spectrum, levels, bar, errorNode) {
  levels.textContent = `Peak ${fixed(spectrum.peak_dbfs, 1, 'dBFS')} · RMS ${fixed(spectrum.rms_dbfs, 1, 'dBFS')}`;
  const peak = Number(spectrum.peak_dbfs);
  const fill = Number.isFinite(peak) && spectrum.peak_dbfs !== null ? Math.max(0, Math.min(1, (peak + 80) / 80)) : 0;
  bar.style.width = `${(fill * 100).toFixed(1)}%`;
  bar.dataset.hot = fill > 0.95 ? 'yes' : 'no';
  if (spectrum.error) showMessage(errorNode, 'error', [`Audio: ${spectrum.error}`]);
  else if (!spectrum.connected) showMessage(errorNode, 'error', ['Audio capture is not connected']);
  else clearMessage(errorNode);
}

function clearFrequencyMarker(range) {
  const marker = byId('wf-marker');
  const markerLabel = byId('wf-marker-label');
  const clearText = byId('wf-clear-text');
  let recommendation = null;
  const place = () => {
    if (!recommendation) {
      marker.hidden = true;
      return;
    }
    const hz = Number(recommendation.audio_hz);
    const width = Number(recommendation.occupied_width_hz) || 0;
    const left = frequencyPosition(hz - width / 2, range.low, range.high);
    const right = frequencyPosition(hz + width / 2, range.low, range.high);
    marker.style.left = `${(left * 100).toFixed(3)}%`;
    marker.style.width = `${Math.max((right - left) * 100, 0.3).toFixed(3)}%`;
    markerLabel.textContent = `${hz} Hz`;
    marker.hidden = false;
  };
  poll(async () => {
    try {
      const answer = await get('/audio/clear-frequency');
      recommendation = answer.recommendation || null;
      clearText.textContent = recommendation
        ? `Clear frequency: ${recommendation.audio_hz} Hz (score ${fixed(recommendation.score, 1)})`
        : 'Clear frequency: none';
      clearText.classList.remove('error');
    } catch (err) {
      recommendation = null;
      clearText.textContent = `Clear frequency: ${errorLines(err)[0]}`;
      clearText.classList.add('error');
    }
    place();
  }, CLEAR_MS);
  return place;
}

export function startWaterfall() {
  const viewport = byId('wf-viewport');
  const scale = byId('wf-scale');
  const labels = byId('wf-labels');
  const stack = new WaterfallStack(viewport);
  const noise = new NoiseFloor();
  const range = {low: 100, high: 3500};
  let latestCycle = [];
  // Exposed for the browser tests: how many rows have been painted.
  viewport.dataset.rows = '0';

  const controls = contrastControls((floor, span) => {
    stack.lut = colourMap(floor, span);
    viewport.dataset.floorDb = String(floor);
    viewport.dataset.spanDb = String(span);
  });
  const placeMarker = clearFrequencyMarker(range);
  hoverReadout(byId('waterfall'), byId('wf-cursor'), byId('wf-hover'), range);
  drawScale(scale, range.low, range.high);
  onDecodes((answer) => {
    const cycle = Array.isArray(answer.latest_cycle) ? answer.latest_cycle : [];
    // While the next cycle is decoded its records are not there yet: keep the labels.
    if (cycle.length || answer.status?.state !== 'decoding') latestCycle = cycle;
    placeLabels(labels, latestCycle, range.low, range.high);
  });
  new ResizeObserver(() => placeLabels(labels, latestCycle, range.low, range.high)).observe(labels.parentElement);

  const levels = byId('wf-levels');
  const bar = byId('wf-level-bar');
  const errorNode = byId('wf-error');
  let lastSequence = null;
  poll(async () => {
    let spectrum;
    try {
      spectrum = await get('/audio/spectrum');
    } catch (err) {
      showMessage(errorNode, 'error', errorLines(err).map((line) => `Spectrum: ${line}`));
      return;
    }
    const low = Number(spectrum.low_hz) || 100;
    const high = Number(spectrum.high_hz) || 3500;
    if ((low !== range.low || high !== range.high) && high > low) {
      Object.assign(range, {low, high});
      drawScale(scale, low, high);
      placeMarker();
      placeLabels(labels, latestCycle, low, high);
    }
    showLevels(spectrum, levels, bar, errorNode);
    const bins = Array.isArray(spectrum.bins) ? spectrum.bins : [];
    if (spectrum.connected && bins.length && spectrum.sequence !== lastSequence) {
      lastSequence = spectrum.sequence;
      controls.noiseFloor(noise.add(bins));
      stack.addRow(bins);
      viewport.dataset.rows = String(stack.rowsDrawn);
    }
  }, SPECTRUM_MS);
}
