// DXCC entities in the page: the entity and continent of every roster entry and decode, the
// "new DXCC" and "new on band" marks and their filters (from a decodes answer served by the
// test, with a hostile entity name), and the logbook's awards view against the service's own
// GET /api/v1/log/awards after an import through the page (Debian's country file, the
// service's default), and without a country file.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {api, artefact, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

const HOSTILE = '<img src=x onerror="window.__injected=1">';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// call, entity, dxcc, continent, CQ zone, ITU zone, new DXCC, new on band
const STATIONS = [
  ['JA1ABC', 'Japan', 339, 'AS', 25, 45, true, true],
  ['DL1XYZ', 'Fed. Rep. of Germany', 230, 'EU', 14, 28, false, true],
  ['W1AW', 'United States', 291, 'NA', 5, 8, false, false],
  ['K9XYZ', HOSTILE, 291, 'NA', 4, 7, true, true],
  ['N0MM', null, null, null, null, null, false, false],
];

function record(sequence, [call, entity, dxcc, continent]) {
  return {
    cycle_utc: '2024-06-01T12:00:15+00:00', utc: '120015', db: -10, dt: 0.1, audio_hz: 1000 + sequence * 100,
    message: `CQ ${call}`, marker: '~', dial_frequency_hz: 14074000, station_call: call, grid: null, is_cq: true,
    status: 'CQ', transmit_locked: true, sequence, decoded_at: 1717243227.5,
    decoded_at_utc: '2024-06-01T12:00:27.500000+00:00', watched: false, dxcc, entity, continent,
  };
}

const ANSWER = {
  status: {running: true, state: 'collecting', capture_connected: true, last_cycle_utc: '2024-06-01T12:00:15+00:00',
    last_decode_utc: '2024-06-01T12:00:27.500000+00:00', last_message_count: 5, total_messages: 5,
    cycles_completed: 1, cycles_skipped: 0, cycles_dropped: 0, last_error: null, station_call: 'N0CALL',
    station_grid: 'FN31PR', transmit_locked: true, enabled: true},
  decodes: STATIONS.map((s, i) => record(10 - i, s)),
  latest_cycle: [],
  roster: STATIONS.map(([call, entity, dxcc, continent, cq, itu, newDxcc, newOnBand], i) => ({
    call, grid: null, db: -10, audio_hz: 1000, distance_miles: null, status: 'CQ', seen: 'Now', seen_seconds: i,
    message: `CQ ${call}`, worked: false, band: '20m', worked_on_band: false, new_grid: false, watched: false,
    dxcc, entity, continent, cq_zone: cq, itu_zone: itu, new_dxcc: newDxcc, new_dxcc_on_band: newOnBand})),
  transmit_locked: true,
  worked_count: 0,
};

const calls = (page) => page.locator('#roster-body td.call').allTextContents();

describe('DXCC entities', () => {
  test('the roster and the decodes show entities and mark new ones; the filters find them', async () => {
    const {context, page, problems} = await openStation(browser, {
      before: (p) => p.route(/\/api\/v1\/decodes(\?|$)/, (route) => route.fulfill({json: ANSWER}))});
    try {
      await waitForText(page, '#roster-count', /^5 heard, 0 worked$/);
      const cell = (call, selector) => text(page, `#roster-body tr[data-call="${call}"] ${selector}`);
      const cases = [
        ['JA1ABC', 'Japan · AS', 'new DXCC', 'CQ zone 25, ITU zone 45'],
        ['DL1XYZ', 'Fed. Rep. of Germany · EU', 'new on band', 'CQ zone 14, ITU zone 28'],
        ['W1AW', 'United States · NA', '', 'CQ zone 5, ITU zone 8'],
        ['K9XYZ', `${HOSTILE} · NA`, 'new DXCC', 'CQ zone 4, ITU zone 7'],
        ['N0MM', '—', '', null],
      ];
      for (const [call, entity, mark, zones] of cases) {
        assert.equal(await cell(call, 'td.entity'), entity, call);
        assert.equal(await cell(call, 'td.worked-flag'), mark, call);
        assert.equal(await page.locator(`#roster-body tr[data-call="${call}"] td.entity`).getAttribute('title'), zones, call);
      }
      assert.equal(await page.locator('#roster-body tr[data-call="DL1XYZ"] .mark.dxcc-band').getAttribute('title'),
        'no QSO with Fed. Rep. of Germany on 20m');

      // The decodes table names each station's entity.
      assert.deepEqual(await page.locator('#decodes-body td.entity').allTextContents(),
        ['Japan · AS', 'Fed. Rep. of Germany · EU', 'United States · NA', `${HOSTILE} · NA`, '']);

      await page.check('#roster-new-dxcc');
      assert.deepEqual(await calls(page), ['JA1ABC', 'K9XYZ']);
      await page.uncheck('#roster-new-dxcc');
      await page.check('#roster-new-on-band');
      assert.deepEqual(await calls(page), ['JA1ABC', 'DL1XYZ', 'K9XYZ']);
      assert.equal(await text(page, '#roster-count'), '3 of 5 heard, 0 worked');
      await page.check('#roster-new-dxcc');
      assert.deepEqual(await calls(page), ['JA1ABC', 'K9XYZ']);
      await page.uncheck('#roster-new-dxcc');
      await page.uncheck('#roster-new-on-band');

      // Sorting by entity puts the stations without one last.
      await page.locator('#roster-head th', {hasText: 'Entity'}).locator('button').click();
      assert.deepEqual(await calls(page), ['K9XYZ', 'DL1XYZ', 'JA1ABC', 'W1AW', 'N0MM']);

      assert.equal(await page.evaluate(() => window.__injected ?? null), null);
      assert.equal(await page.locator('#roster-body img, #decodes-body img').count(), 0);
      await artefact(page.locator('#panel-roster'), 'roster-dxcc');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('the awards view shows what the service counts, after an import through the page', async (t) => {
    const offered = Boolean((await api('/api/v1/openapi.json')).json?.paths?.['/api/v1/log/awards']);
    if (!offered) {
      t.skip('this server does not offer GET /api/v1/log/awards');
      return;
    }
    if ((await api('/api/v1/log/awards')).status === 503) {
      t.skip('the server has no country file');
      return;
    }
    const {context, page, problems} = await openStation(browser);
    try {
      await page.click('#tab-logbook');
      // Japan on 20m and 40m, the Canary Islands (Africa, zone 33) on 15m, Hawaii by its DXCC field.
      const adi = '<CALL:6>JA1AWD<QSO_DATE:8>20240301<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<EOR>\n'
        + '<CALL:6>JA2AWD<QSO_DATE:8>20240301<TIME_ON:4>1201<BAND:3>40m<MODE:3>FT8<EOR>\n'
        + '<CALL:10>EA8/DL1AWD<QSO_DATE:8>20240301<TIME_ON:4>1202<BAND:3>15m<MODE:3>FT8<EOR>\n'
        + '<CALL:5>W1AWD<QSO_DATE:8>20240301<TIME_ON:4>1203<BAND:3>17m<MODE:3>FT8<DXCC:3>110<EOR>\n';
      await page.setInputFiles('#adif-file', {name: 'awards.adi', mimeType: 'text/plain', buffer: Buffer.from(adi, 'utf8')});
      await page.click('#adif-import');
      await waitForText(page, '#adif-msg', /^Imported awards\.adi$/, 30000);

      const answer = (await api('/api/v1/log/awards')).json;
      await waitForText(page, '#awards-count', new RegExp(`^${answer.dxcc.worked}$`));
      const bands = Object.keys(answer.dxcc.by_band);
      assert.deepEqual(await page.locator('#awards-bands-head th .band').allTextContents(), bands);
      assert.deepEqual(await page.locator('#awards-bands-head th .band-count').allTextContents(),
        bands.map((band) => String(answer.dxcc.by_band[band])));
      const table = await page.locator('#awards-bands-body tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells]
        .map((c) => c.textContent)));
      assert.deepEqual(table, answer.dxcc.entities.map((e) => [e.entity, ...bands.map((b) => (e.bands.includes(b) ? '✓' : ''))]));
      const row = (name) => answer.dxcc.entities.find((e) => e.entity === name);
      assert.deepEqual(row('Japan')?.bands.filter((b) => b === '20m' || b === '40m'), ['40m', '20m']);
      assert.ok(row('Canary Islands')?.bands.includes('15m'));
      assert.ok(row('Hawaii')?.bands.includes('17m'));

      const marked = (selector) => page.locator(`${selector} li`).evaluateAll((lis) => lis.map((li) => [li.textContent,
        li.classList.contains('worked')]));
      assert.deepEqual(await marked('#awards-continents'), answer.continents.map((c) => [c.continent, c.worked]));
      const zones = await marked('#awards-zones');
      assert.equal(zones.length, 40);
      assert.deepEqual(zones, answer.cq_zones.map((z) => [String(z.zone), z.worked]));
      for (const zone of [25, 33]) assert.deepEqual(zones[zone - 1], [String(zone), true], `zone ${zone}`);
      for (const continent of ['AF', 'AS']) {
        assert.ok(answer.continents.find((c) => c.continent === continent).worked, continent);
      }
      await artefact(page.locator('#awards'), 'logbook-awards');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('without a country file the awards view says so', async () => {
    const {context, page, problems} = await openStation(browser, {
      before: (p) => p.route(/\/api\/v1\/log\/awards$/, (route) => route.fulfill({
        status: 503, json: {detail: 'No country file is loaded'}}))});
    try {
      await page.click('#tab-logbook');
      await waitForText(page, '#awards-msg', /No country file is loaded/);
      assert.equal(await page.locator('#awards').isHidden(), true);
      assert.equal(await text(page, '#awards-count'), '—');
      // The refused request is the service's answer, not a fault of the page.
      assert.deepEqual(problems.filter((p) => !p.includes('503')), []);
    } finally {
      await context.close();
    }
  });
});
