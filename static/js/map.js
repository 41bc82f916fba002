// Map of the heard stations: an azimuthal equidistant projection centred on the station's
// own locator (the decoder's `station_grid`), Natural Earth land outlines from the vendored
// world-atlas file, one point per roster station with a locator (green CQ, blue heard, grey
// worked, a yellow ring when watched), distance rings, and a hover card with call, grid,
// distance and bearing. It shows the roster's filtered stations.

import {get, errorLines} from './api.js';
import {byId, showMessage, clearMessage} from './dom.js';
import {KM_PER_MILE, azimuthalEquidistant, distanceBearing, locatorCentre, topologyRings} from './geo.js';
import {onRosterView} from './roster.js';

const LAND_URL = 'vendor/world-atlas/land-110m.json';
const PLACEHOLDER_GRID = 'AA00AA';
const MIN_RANGE_KM = 2000;
const WORLD_KM = Math.PI * 6371.0088;
const HOVER_PX = 9;

const COLOURS = {cq: '#43d17a', heard: '#4fc3f7', worked: '#8b9bb0', watched: '#ffd54f'};

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// Distance-ring step (km) for a map radius.
function ringStep(rangeKm) {
  for (const step of [500, 1000, 2500, 5000]) if (rangeKm / step <= 4) return step;
  return 5000;
}

function pointColour(entry) {
  if (entry.worked) return COLOURS.worked;
  return entry.status === 'CQ' ? COLOURS.cq : COLOURS.heard;
}

class StationMap {
  constructor(canvas, hover) {
    this.canvas = canvas;
    this.hover = hover;
    this.rings = [];
    this.entries = [];
    this.drawn = [];
    this.centre = null;
    this.grid = '';
  }

  setCentre(grid) {
    this.grid = grid;
    this.centre = locatorCentre(grid) || {lat: 0, lon: 0};
    this.project = azimuthalEquidistant(this.centre);
  }

  // The stations to show, with their place, distance and bearing.
  placed() {
    const out = [];
    for (const entry of this.entries) {
      const at = locatorCentre(entry.grid);
      if (!at || !this.centre) continue;
      const {km, bearing} = distanceBearing(this.centre, at);
      out.push({entry, at, km, bearing, xy: this.project(at)});
    }
    return out;
  }

  draw() {
    const {canvas} = this;
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (!width || !height || !this.centre) return;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);

    const stations = this.placed();
    const farthest = stations.reduce((m, s) => Math.max(m, s.km), 0);
    const rangeKm = Math.min(WORLD_KM, Math.max(MIN_RANGE_KM, farthest * 1.15));
    const radiusPx = Math.min(width, height) / 2 - 6;
    const scale = radiusPx / (rangeKm / 6371.0088);
    const cx = width / 2;
    const cy = height / 2;
    const toPx = ({x, y}) => [cx + x * scale, cy - y * scale];

    ctx.save();
    ctx.beginPath();
    ctx.arc(cx, cy, radiusPx, 0, 2 * Math.PI);
    ctx.fillStyle = cssVar('--map-sea');
    ctx.fill();
    ctx.clip();
    this.drawLand(ctx, toPx, scale);
    this.drawRings(ctx, cx, cy, scale, rangeKm, radiusPx);
    ctx.restore();

    ctx.beginPath();
    ctx.arc(cx, cy, radiusPx, 0, 2 * Math.PI);
    ctx.strokeStyle = cssVar('--map-coast');
    ctx.lineWidth = 1;
    ctx.stroke();

    // The own station.
    ctx.fillStyle = cssVar('--text');
    ctx.fillRect(cx - 3, cy - 3, 6, 6);

    this.drawn = [];
    for (const s of stations) {
      const [x, y] = toPx(s.xy);
      ctx.beginPath();
      ctx.arc(x, y, 4.5, 0, 2 * Math.PI);
      ctx.fillStyle = pointColour(s.entry);
      ctx.fill();
      if (s.entry.watched) {
        ctx.beginPath();
        ctx.arc(x, y, 7.5, 0, 2 * Math.PI);
        ctx.strokeStyle = COLOURS.watched;
        ctx.lineWidth = 2;
        ctx.stroke();
      }
      this.drawn.push({...s, x, y});
    }
    // For the browser tests: how many stations are drawn, and where (CSS pixels).
    canvas.dataset.points = String(this.drawn.length);
    canvas.dataset.drawn = this.drawn.map((s) => `${s.entry.call}@${s.x.toFixed(1)},${s.y.toFixed(1)}`).join(' ');
    canvas.dataset.rangeKm = String(Math.round(rangeKm));
  }

  drawLand(ctx, toPx, scale) {
    ctx.fillStyle = cssVar('--map-land');
    ctx.strokeStyle = cssVar('--map-coast');
    ctx.lineWidth = 0.7;
    const jump = 0.6; // radians: an edge this long crosses the far side of the globe
    for (const ring of this.rings) {
      const path = new Path2D();
      let previous = null;
      let broken = false;
      for (const [lon, lat] of ring) {
        const p = this.project({lat, lon});
        const [x, y] = toPx(p);
        if (!previous) path.moveTo(x, y);
        else if (Math.hypot(p.x - previous.x, p.y - previous.y) > jump) {
          path.moveTo(x, y);
          broken = true;
        } else path.lineTo(x, y);
        previous = p;
      }
      if (!broken) ctx.fill(path);
      ctx.stroke(path);
    }
    void scale;
  }

  drawRings(ctx, cx, cy, scale, rangeKm, radiusPx) {
    const step = ringStep(rangeKm);
    ctx.strokeStyle = cssVar('--map-grid');
    ctx.fillStyle = cssVar('--muted');
    ctx.lineWidth = 1;
    ctx.font = '10px sans-serif';
    for (let km = step; km < rangeKm; km += step) {
      const r = (km / 6371.0088) * scale;
      ctx.beginPath();
      ctx.arc(cx, cy, r, 0, 2 * Math.PI);
      ctx.stroke();
      ctx.fillText(`${km} km`, cx + 3, cy - r + 11);
    }
    ctx.beginPath();
    ctx.moveTo(cx - radiusPx, cy);
    ctx.lineTo(cx + radiusPx, cy);
    ctx.moveTo(cx, cy - radiusPx);
    ctx.lineTo(cx, cy + radiusPx);
    ctx.stroke();
    ctx.fillText('N', cx - 12, cy - radiusPx + 12);
  }

  // The hover card for the point nearest (x, y) in CSS pixels, if one is close.
  hoverAt(x, y) {
    let best = null;
    for (const s of this.drawn) {
      const d = Math.hypot(s.x - x, s.y - y);
      if (d <= HOVER_PX && (!best || d < best.d)) best = {s, d};
    }
    if (!best) {
      this.hover.hidden = true;
      return;
    }
    const {s} = best;
    const miles = Math.round(s.km / KM_PER_MILE);
    this.hover.textContent = `${s.entry.call}  ${s.entry.grid}\n${miles} mi (${Math.round(s.km)} km) · ${String(Math.round(s.bearing) % 360).padStart(3, '0')}°`;
    this.hover.style.left = `${Math.min(s.x + 10, this.canvas.clientWidth - 150)}px`;
    this.hover.style.top = `${Math.max(s.y - 36, 0)}px`;
    this.hover.hidden = false;
  }
}

async function stationGrid() {
  try {
    const status = await get('/decoder/status');
    return String(status.station_grid ?? '').trim().toUpperCase();
  } catch {
    return '';
  }
}

export async function startMap() {
  const canvas = byId('map-canvas');
  const msg = byId('map-msg');
  const map = new StationMap(canvas, byId('map-hover'));
  const redraw = () => map.draw();
  onRosterView((entries) => {
    map.entries = entries;
    redraw();
  });

  const grid = await stationGrid();
  map.setCentre(grid);
  const known = grid && grid !== PLACEHOLDER_GRID && locatorCentre(grid);
  byId('map-centre').textContent = known ? `centred on ${grid}` : `centred on ${grid || PLACEHOLDER_GRID} (set FT8_STATION_GRID)`;
  new ResizeObserver(redraw).observe(canvas);
  window.addEventListener('quillmere-theme', redraw);
  window.matchMedia('(prefers-color-scheme: light)').addEventListener('change', redraw);
  canvas.addEventListener('mousemove', (event) => {
    const box = canvas.getBoundingClientRect();
    map.hoverAt(event.clientX - box.left, event.clientY - box.top);
  });
  canvas.addEventListener('mouseleave', () => {
    map.hover.hidden = true;
  });

  try {
    const response = await fetch(LAND_URL, {cache: 'force-cache'});
    if (!response.ok) throw new Error(`map data answered ${response.status}`);
    map.rings = topologyRings(await response.json(), 'land');
    clearMessage(msg);
  } catch (err) {
    showMessage(msg, 'error', [`Land outlines: ${errorLines(err)[0]}`]);
  }
  redraw();
}
