// The band history in the page, over the real service: a fixture history written into the
// station database with the sqlite3 program, the band-activity chart drawn by uPlot from GET
// /api/v1/activity (decodes and distinct stations, the hours chosen), and a call's history
// when its roster row is clicked (its spots' SNR plotted, its other bands listed).

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {api, artefact, launchBrowser, openStation, waitForText} from './helpers.mjs';

const DB = join(process.env.QUILLMERE_DATA_DIR || '', 'quillmere.db');
const NOW = Math.floor(Date.now() / 1000 / 15) * 15;

// [seconds before now, band, call, db]: JA1ABC three times on 20m, the others once or twice.
const FIXTURE = [
  [4 * 3600, '40m', 'JA1ABC', -18], [4 * 3600, '40m', 'VK2XX', -20],
  [2 * 3600, '20m', 'JA1ABC', -12], [2 * 3600, '20m', 'K1ABC', -3], [2 * 3600, '20m', 'DL1XYZ', -9],
  [600, '20m', 'JA1ABC', -6], [600, '20m', 'K1ABC', 2], [300, '20m', 'JA1ABC', -1],
];

// The rows the service writes for each spot: the spot, its call's band time and count, and
// its hour's figures.
function writeFixture() {
  const rows = FIXTURE.map(([ago, band, call, db]) => {
    const at = NOW - ago;
    const hour = at - (at % 3600);
    return `INSERT INTO spots (decoded_at, cycle_at, band, dial_frequency_hz, audio_hz, db, dt, message, call, grid, `
      + `distance_miles, is_cq, dxcc, entity, continent) VALUES (${at + 14.2}, ${at}, '${band}', 14074000, 1500, ${db}, `
      + `0.1, 'CQ ${call}', '${call}', NULL, NULL, 1, NULL, NULL, NULL);`
      + `INSERT INTO spot_bands VALUES ('${call}', '${band}', ${at + 14.2}, 1) ON CONFLICT (call, band) DO UPDATE SET `
      + `last_heard_at = max(last_heard_at, excluded.last_heard_at), spots = spots + 1;`
      + `INSERT INTO spot_hours VALUES (${hour}, '${band}', 1, ${db}, NULL) ON CONFLICT (hour_at, band) DO UPDATE SET `
      + `decodes = decodes + 1, best_db = max(best_db, excluded.best_db);`
      + `INSERT OR IGNORE INTO spot_hour_calls VALUES (${hour}, '${band}', '${call}');`;
  });
  execFileSync('sqlite3', [DB, 'BEGIN; DELETE FROM spots; DELETE FROM spot_bands; DELETE FROM spot_hours; '
    + `DELETE FROM spot_hour_calls; ${rows.join('')} COMMIT;`]);
}

// Painted pixels of the chart's canvas (uPlot draws the series on it).
const painted = (page, selector) => page.locator(`${selector} canvas`).first().evaluate((canvas) => {
  const {data} = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  let n = 0;
  for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n += 1;
  return n;
});

let browser;
before(async () => {
  writeFixture();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('band history', () => {
  test('the activity chart draws each band heard, by decodes or stations, for the hours chosen', async () => {
    const answer = await api('/api/v1/activity?hours=24');
    assert.equal(answer.status, 200);
    assert.deepEqual(answer.json.bands.map((b) => b.band), ['40m', '20m'], 'the fixture as the service counts it');
    assert.equal(answer.json.bands[1].open_now, 2, 'JA1ABC and K1ABC in the last 15 minutes');

    const {page, problems} = await openStation(browser);
    try {
      await page.click('#tab-history');
      await page.locator('#activity-chart canvas').first().waitFor();
      assert.equal(await page.locator('#activity-chart').getAttribute('data-bands'), '40m 20m');
      const legend = await page.locator('#activity-chart .u-legend').textContent();
      assert.match(legend, /40m/);
      assert.match(legend, /20m/);
      assert.ok(await painted(page, '#activity-chart') > 200, 'the series are drawn');
      await waitForText(page, '#activity-open', /20m 2/);

      const requested = page.waitForRequest((r) => r.url().includes('/api/v1/activity?hours=6'));
      await page.selectOption('#activity-hours', '6');
      await requested;
      await page.selectOption('#activity-figure', 'stations');
      await page.locator('#activity-chart canvas').first().waitFor();
      assert.equal(await page.locator('#activity-chart').getAttribute('data-bands'), '40m 20m');
      await artefact(page.locator('#pane-history'), 'band-activity');
      assert.deepEqual(problems, []);
    } finally {
      await page.context().close();
    }
  });

  test("clicking a roster row shows the call's spots with their SNR and its other bands", async () => {
    const roster = await api('/api/v1/decodes');
    assert.equal(roster.status, 200);
    const entry = {
      call: 'JA1ABC', grid: null, db: -1, audio_hz: 1500, distance_miles: null, status: 'CQ', seen: 'Now',
      seen_seconds: 3, message: 'CQ JA1ABC', worked: false, band: '20m', worked_on_band: false, new_grid: false,
      watched: false, last_heard_other_bands: [{band: '40m', last_heard_utc: new Date((NOW - 4 * 3600 + 14) * 1000).toISOString()}],
    };
    const decodes = {...roster.json, roster: [entry], decodes: [], latest_cycle: []};
    const {page, problems} = await openStation(browser, {
      before: (p) => p.route(/\/api\/v1\/decodes(\?|$)/, (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify(decodes)})),
    });
    try {
      await page.locator('#roster-body td.call', {hasText: 'JA1ABC'}).click();
      const chart = page.locator('.history-chart[data-call="JA1ABC"]');
      await page.locator('.history-chart[data-points]').waitFor();
      assert.equal(await chart.getAttribute('data-points'), '4', 'the four JA1ABC spots, not other calls');
      assert.ok(await painted(page, '.history-chart') > 50, 'the SNR points are drawn');
      await waitForText(page, '.call-history .other-bands', /40m/);
      await waitForText(page, '.call-history .msg', /4 spots/);
      await artefact(page.locator('#roster-detail'), 'call-history');
      assert.deepEqual(problems, []);
    } finally {
      await page.context().close();
    }
  });
});
