// The logbook's award progress from GET /api/v1/log/awards: the DXCC entities worked as a
// table of entities by band (a band's column headed by its count), the six continents and the
// forty CQ zones as grids of cells marked worked. Without a country file the service refuses
// (503) and the view says so.

import {errorLines, get} from './api.js';
import {busy, byId, el, replace, showMessage} from './dom.js';

// The entities-by-band table: a header of bands with their counts, one row per entity.
function bandTable(dxcc, head, body) {
  const bands = Object.keys(dxcc.by_band ?? {});
  replace(head, el('th', {scope: 'col', text: 'Entity'}),
    bands.map((band) => el('th', {scope: 'col', className: 'num', title: `${dxcc.by_band[band]} entities on ${band}`},
      el('span', {className: 'band', text: band}), el('span', {className: 'band-count', text: dxcc.by_band[band]}))));
  const entities = Array.isArray(dxcc.entities) ? dxcc.entities : [];
  replace(body, entities.map((entity) => {
    const worked = new Set(Array.isArray(entity.bands) ? entity.bands : []);
    return el('tr', {dataset: {dxcc: String(entity.dxcc ?? '')}},
      el('th', {scope: 'row', className: 'entity', title: `DXCC ${entity.dxcc}`, text: entity.entity ?? ''}),
      bands.map((band) => el('td', {className: worked.has(band) ? 'worked' : '', text: worked.has(band) ? '✓' : ''})));
  }));
}

// A grid of cells, each marked worked or not: [{label, worked, title}].
function cells(node, items) {
  replace(node, items.map((item) => el('li', {className: item.worked ? 'worked' : '', title: item.title,
    'aria-label': `${item.title}: ${item.worked ? 'worked' : 'not worked'}`, text: item.label})));
}

export function renderAwards(answer) {
  const dxcc = answer.dxcc ?? {};
  byId('awards-count').textContent = String(dxcc.worked ?? 0);
  bandTable(dxcc, byId('awards-bands-head'), byId('awards-bands-body'));
  const continents = Array.isArray(answer.continents) ? answer.continents : [];
  cells(byId('awards-continents'), continents.map((c) => ({label: c.continent, worked: c.worked === true,
    title: `Continent ${c.continent}`})));
  const zones = Array.isArray(answer.cq_zones) ? answer.cq_zones : [];
  cells(byId('awards-zones'), zones.map((z) => ({label: String(z.zone), worked: z.worked === true,
    title: `CQ zone ${z.zone}`})));
  byId('awards').hidden = false;
}

// Loads the view now and answers a function that loads it again.
export function startAwards() {
  const msg = byId('awards-msg');
  const refresh = byId('awards-refresh');
  const load = async () => {
    let answer;
    try {
      answer = await get('/log/awards');
    } catch (err) {
      byId('awards').hidden = true;
      byId('awards-count').textContent = '—';
      showMessage(msg, err.status === 503 ? 'info' : 'error', errorLines(err));
      return;
    }
    renderAwards(answer);
    showMessage(msg, '', []);
  };
  refresh.addEventListener('click', () => busy(refresh, load));
  load();
  return load;
}
