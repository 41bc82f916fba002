// Waterfall of GET /api/v1/audio/spectrum (256 bins, 0..255, over low_hz..high_hz).
//
// Each new spectrum becomes one one-pixel ImageData row. Rows are painted into a stack of
// canvases of ROWS rows each; the stack is moved down by one CSS pixel per row with a
// transform, so a new row never redraws the rows before it. A canvas that has scrolled out
// of sight is removed.

import {get, errorLines} from './api.js';
import {byId, clear, el, fixed, poll, showMessage, clearMessage} from './dom.js';

const ROWS = 128;          // rows per canvas
const BINS = 256;          // spectrum bins, one pixel column each
const SPECTRUM_MS = 166;   // about six polls a second
const CLEAR_MS = 3000;

// Colour stops (position 0..1, r, g, b): night blue through cyan and yellow to white.
const STOPS = [
  [0.0, 0, 0, 0], [0.15, 8, 16, 70], [0.35, 25, 70, 175], [0.55, 20, 185, 195],
  [0.72, 235, 225, 70], [0.87, 240, 110, 30], [1.0, 255, 255, 255],
];

// 256 RGBA entries, one per bin value.
export function colourMap() {
  const lut = new Uint8ClampedArray(256 * 4);
  for (let v = 0; v < 256; v += 1) {
    const x = v / 255;
    let i = 0;
    while (i < STOPS.length - 2 && x > STOPS[i + 1][0]) i += 1;
    const [p0, r0, g0, b0] = STOPS[i];
    const [p1, r1, g1, b1] = STOPS[i + 1];
    const f = p1 > p0 ? Math.min(1, Math.max(0, (x - p0) / (p1 - p0))) : 0;
    lut[v * 4] = r0 + (r1 - r0) * f;
    lut[v * 4 + 1] = g0 + (g1 - g0) * f;
    lut[v * 4 + 2] = b0 + (b1 - b0) * f;
    lut[v * 4 + 3] = 255;
  }
  return lut;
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
    const ctx = canvas.getContext('2d');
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
  const unit = el('span', {className: 'unit', text: 'Hz'});
  scale.appendChild(unit);
}

export function startWaterfall() {
  const viewport = byId('wf-viewport');
  const scale = byId('wf-scale');
  const levels = byId('wf-levels');
  const bar = byId('wf-level-bar');
  const errorNode = byId('wf-error');
  const marker = byId('wf-marker');
  const markerLabel = byId('wf-marker-label');
  const clearText = byId('wf-clear-text');
  const stack = new WaterfallStack(viewport);
  // Exposed for the browser tests: how many rows have been painted.
  viewport.dataset.rows = '0';

  let low = 100;
  let high = 3500;
  let lastSequence = null;
  let scaleKey = '';
  let recommendation = null;

  const placeMarker = () => {
    if (!recommendation) {
      marker.hidden = true;
      return;
    }
    const hz = Number(recommendation.audio_hz);
    const width = Number(recommendation.occupied_width_hz) || 0;
    const left = frequencyPosition(hz - width / 2, low, high);
    const right = frequencyPosition(hz + width / 2, low, high);
    marker.style.left = `${(left * 100).toFixed(3)}%`;
    marker.style.width = `${Math.max((right - left) * 100, 0.3).toFixed(3)}%`;
    markerLabel.textContent = `${hz} Hz`;
    marker.hidden = false;
  };

  drawScale(scale, low, high);

  poll(async () => {
    let spectrum;
    try {
      spectrum = await get('/audio/spectrum');
    } catch (err) {
      showMessage(errorNode, 'error', errorLines(err).map((line) => `Spectrum: ${line}`));
      return;
    }
    const newLow = Number(spectrum.low_hz) || 100;
    const newHigh = Number(spectrum.high_hz) || 3500;
    if (`${newLow}-${newHigh}` !== scaleKey && newHigh > newLow) {
      low = newLow;
      high = newHigh;
      scaleKey = `${low}-${high}`;
      drawScale(scale, low, high);
      placeMarker();
    }
    levels.textContent = `Peak ${fixed(spectrum.peak_dbfs, 1, 'dBFS')} · RMS ${fixed(spectrum.rms_dbfs, 1, 'dBFS')}`;
    const peak = Number(spectrum.peak_dbfs);
    const fill = Number.isFinite(peak) && spectrum.peak_dbfs !== null ? Math.max(0, Math.min(1, (peak + 80) / 80)) : 0;
    bar.style.width = `${(fill * 100).toFixed(1)}%`;
    bar.dataset.hot = fill > 0.95 ? 'yes' : 'no';

    if (spectrum.error) showMessage(errorNode, 'error', [`Audio: ${spectrum.error}`]);
    else if (!spectrum.connected) showMessage(errorNode, 'error', ['Audio capture is not connected']);
    else clearMessage(errorNode);

    const bins = Array.isArray(spectrum.bins) ? spectrum.bins : [];
    if (spectrum.connected && bins.length && spectrum.sequence !== lastSequence) {
      lastSequence = spectrum.sequence;
      stack.addRow(bins);
      viewport.dataset.rows = String(stack.rowsDrawn);
    }
  }, SPECTRUM_MS);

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
    placeMarker();
  }, CLEAR_MS);
}
