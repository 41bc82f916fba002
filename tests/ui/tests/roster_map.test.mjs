// The roster and the map, from a decodes answer served by the test (the station's own
// locator is FN31PR, set by run.sh): sorting by any column with aria-sort, the filters,
// the marks for new band, new grid and watched stations, a station's messages, and the
// map with one point per station that has a locator, following the filters, with a hover
// card.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {artefact, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function record(sequence, message, call, grid, isCq, db, audioHz) {
  return {
    cycle_utc: '2024-06-01T12:00:15+00:00', utc: '120015', db, dt: 0.1, audio_hz: audioHz, message,
    marker: '~', dial_frequency_hz: 14074000, station_call: call, grid, is_cq: isCq,
    status: isCq ? 'CQ' : 'Decoded', transmit_locked: true, sequence, decoded_at: 1717243227.5,
    decoded_at_utc: '2024-06-01T12:00:27.500000+00:00', watched: call === 'VK9DX',
  };
}

// call, grid, db, Hz, CQ, seen s, worked, worked on band, new grid, watched
const STATIONS = [
  ['W1AW', 'FN31', -5, 1500, true, 3.0, true, true, false, false],
  ['DL1XYZ', 'JO62', -14, 1600, true, 18.0, false, false, true, false],
  ['K9XYZ', null, -20, 600, false, 33.0, false, false, false, false],
  ['VK9DX', 'QG62', -18, 2200, true, 47.0, true, false, true, true],
  ['JA1ABC', 'PM95', -9, 900, false, 75.0, false, false, true, false],
];

const ANSWER = {
  status: {running: true, state: 'collecting', capture_connected: true, last_cycle_utc: '2024-06-01T12:00:15+00:00',
    last_decode_utc: '2024-06-01T12:00:27.500000+00:00', last_message_count: 5, total_messages: 12,
    cycles_completed: 3, cycles_skipped: 0, cycles_dropped: 0, last_error: null, station_call: 'N0CALL',
    station_grid: 'FN31PR', transmit_locked: true, enabled: true},
  decodes: [
    ...STATIONS.map(([call, grid, db, hz, cq], i) => record(10 - i, cq ? `CQ ${call} ${grid ?? ''}`.trim()
      : `N0CALL ${call} ${grid ?? 'R-10'}`, call, grid, cq, db, hz)),
    record(2, 'JA1ABC N0CALL RR73', 'JA1ABC', null, false, -11, 900),
  ],
  latest_cycle: [],
  roster: STATIONS.map(([call, grid, db, hz, cq, seen, worked, onBand, newGrid, watched]) => ({
    call, grid, db, audio_hz: hz, distance_miles: grid ? 100 * db * -1 : null, status: cq ? 'CQ' : 'Decoded',
    seen: 'Now', seen_seconds: seen, message: `${cq ? 'CQ' : 'N0CALL'} ${call}`, worked, band: '20m',
    worked_on_band: onBand, new_grid: newGrid, watched})),
  transmit_locked: true,
  worked_count: 2,
};

const serveDecodes = (page) => page.route(/\/api\/v1\/decodes(\?|$)/, (route) => route.fulfill({
  status: 200, contentType: 'application/json', body: JSON.stringify(ANSWER)}));

const calls = (page) => page.locator('#roster-body td.call').allTextContents();

describe('roster', () => {
  test('sorts by any column, filters, marks and shows a station\'s messages', async () => {
    const {context, page, problems} = await openStation(browser, {before: serveDecodes});
    try {
      await waitForText(page, '#roster-count', /^5 heard, 2 worked$/);
      // The service's order (most recently heard first) until a header is clicked.
      assert.deepEqual(await calls(page), ['W1AW', 'DL1XYZ', 'K9XYZ', 'VK9DX', 'JA1ABC']);
      assert.deepEqual(await page.locator('#roster-head th').evaluateAll((ths) => ths.map((th) => th.getAttribute('aria-sort'))),
        ['none', 'none', 'none', 'none', 'none', 'none', 'none']);

      const header = (label) => page.locator('#roster-head th', {hasText: label}).locator('button');
      const cases = [
        ['dB', 'ascending', ['K9XYZ', 'VK9DX', 'DL1XYZ', 'JA1ABC', 'W1AW']],
        ['dB', 'descending', ['W1AW', 'JA1ABC', 'DL1XYZ', 'VK9DX', 'K9XYZ']],
        ['Call', 'ascending', ['DL1XYZ', 'JA1ABC', 'K9XYZ', 'VK9DX', 'W1AW']],
        // Stations without a locator go last either way.
        ['Grid', 'ascending', ['W1AW', 'DL1XYZ', 'JA1ABC', 'VK9DX', 'K9XYZ']],
        ['Grid', 'descending', ['VK9DX', 'JA1ABC', 'DL1XYZ', 'W1AW', 'K9XYZ']],
        ['Seen', 'ascending', ['W1AW', 'DL1XYZ', 'K9XYZ', 'VK9DX', 'JA1ABC']],
        ['Worked', 'ascending', ['DL1XYZ', 'K9XYZ', 'JA1ABC', 'VK9DX', 'W1AW']],
      ];
      for (const [label, order, expected] of cases) {
        await header(label).click();
        assert.equal(await page.locator('#roster-head th', {hasText: label}).getAttribute('aria-sort'), order, label);
        assert.deepEqual(await calls(page), expected, `${label} ${order}`);
      }
      // The order survives the next answer.
      await page.waitForTimeout(3500);
      assert.deepEqual(await calls(page), ['DL1XYZ', 'K9XYZ', 'JA1ABC', 'VK9DX', 'W1AW']);

      // Marks: worked on another band, new grid, watched.
      const row = (call) => page.locator('#roster-body tr', {has: page.locator('td.call', {hasText: call})});
      assert.equal(await text(page, '#roster-body tr[data-call="VK9DX"] td.worked-flag'), 'new bandnew grid');
      assert.equal(await text(page, '#roster-body tr[data-call="W1AW"] td.worked-flag'), '✓ worked');
      assert.equal(await text(page, '#roster-body tr[data-call="DL1XYZ"] td.worked-flag'), 'new grid');
      assert.equal(await row('VK9DX').evaluate((tr) => tr.classList.contains('watched')), true);
      assert.equal(await row('W1AW').evaluate((tr) => tr.classList.contains('watched')), false);

      // Filters.
      await page.check('#roster-cq-only');
      assert.deepEqual((await calls(page)).sort(), ['DL1XYZ', 'VK9DX', 'W1AW']);
      await page.check('#roster-not-worked');
      assert.deepEqual(await calls(page), ['DL1XYZ']);
      assert.equal(await text(page, '#roster-count'), '1 of 5 heard, 2 worked');
      await page.uncheck('#roster-cq-only');
      await page.uncheck('#roster-not-worked');
      await page.fill('#roster-filter', 'pm9');
      assert.deepEqual(await calls(page), ['JA1ABC']);
      await page.fill('#roster-filter', 'xyz');
      assert.deepEqual((await calls(page)).sort(), ['DL1XYZ', 'K9XYZ']);
      await page.fill('#roster-filter', 'nothing');
      assert.equal(await page.locator('#roster-body tr').count(), 0);
      assert.equal(await text(page, '#roster-empty'), 'No station passes the filters.');
      await page.fill('#roster-filter', '');

      // Ages advance between answers: "N s" counts up.
      const age = async () => Number((await text(page, '#roster-body tr[data-call="W1AW"] td.age')).replace(' s', ''));
      // (Each served answer, every 3 s or so, starts the count again at seen_seconds, 3 s, so a
      // step up can be more than 3 s from the one before: watch for 6 s.)
      const ages = [];
      for (let i = 0; i < 24; i += 1) {
        ages.push(await age());
        await page.waitForTimeout(250);
      }
      assert.ok(ages.some((a, i) => i > 0 && a === ages[i - 1] + 1), `the age did not move: ${ages}`);
      assert.match(await text(page, '#roster-body tr[data-call="JA1ABC"] td.age'), /^1 min \d\d s$/);

      // A station's messages, also by keyboard.
      await row('JA1ABC').click();
      await waitForText(page, '#roster-detail', /Messages of JA1ABC/);
      const lines = await page.locator('#roster-detail li').allTextContents();
      assert.equal(lines.length, 2);
      assert.match(lines[0], /N0CALL JA1ABC PM95$/);
      assert.match(lines[1], /JA1ABC N0CALL RR73$/);
      await row('DL1XYZ').focus();
      await page.keyboard.press('Enter');
      await waitForText(page, '#roster-detail', /Messages of DL1XYZ/);
      assert.match(await text(page, '#roster-detail li'), /CQ DL1XYZ JO62$/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe('map', () => {
  test('one point per station with a locator, following the roster filters, with a hover card', async () => {
    const {context, page, problems} = await openStation(browser, {before: serveDecodes});
    try {
      await waitForText(page, '#map-centre', /^centred on FN31PR$/);
      const points = () => page.locator('#map-canvas').getAttribute('data-points');
      await page.waitForFunction(() => document.getElementById('map-canvas').dataset.points === '4');
      // Every drawn point carries its colour on the canvas.
      const drawn = (await page.locator('#map-canvas').getAttribute('data-drawn')).split(' ').map((item) => {
        const [call, at] = item.split('@');
        const [x, y] = at.split(',').map(Number);
        return {call, x, y};
      });
      assert.deepEqual(drawn.map((p) => p.call).sort(), ['DL1XYZ', 'JA1ABC', 'VK9DX', 'W1AW']);
      const colours = await page.evaluate((list) => {
        const canvas = document.getElementById('map-canvas');
        const ratio = canvas.width / canvas.clientWidth;
        const ctx = canvas.getContext('2d');
        return list.map(({call, x, y}) => [call, [...ctx.getImageData(Math.round(x * ratio), Math.round(y * ratio), 1, 1).data].slice(0, 3)]);
      }, drawn);
      const expected = {W1AW: [139, 155, 176], VK9DX: [139, 155, 176], DL1XYZ: [67, 209, 122], JA1ABC: [79, 195, 247]};
      for (const [call, rgb] of colours) assert.deepEqual(rgb, expected[call], `${call} point colour`);

      // Directions from FN31: Europe lies to the north-east, Japan to the north-west.
      const centre = await page.locator('#map-canvas').evaluate((c) => ({x: c.clientWidth / 2, y: c.clientHeight / 2}));
      const at = Object.fromEntries(drawn.map((p) => [p.call, p]));
      assert.ok(at.DL1XYZ.x > centre.x && at.DL1XYZ.y < centre.y, 'JO62 is not to the north-east');
      assert.ok(at.JA1ABC.x < centre.x && at.JA1ABC.y < centre.y, 'PM95 is not to the north-west');
      // The distance from the centre is true: JO62 (about 6,400 km) is nearer than PM95 (about 10,900 km).
      const r = (p) => Math.hypot(p.x - centre.x, p.y - centre.y);
      assert.ok(Math.abs(r(at.DL1XYZ) / r(at.JA1ABC) - 6400 / 10900) < 0.05, `radii ${r(at.DL1XYZ)} ${r(at.JA1ABC)}`);

      const box = await page.locator('#map-canvas').boundingBox();
      await page.mouse.move(box.x + at.DL1XYZ.x, box.y + at.DL1XYZ.y);
      const card = await waitForText(page, '#map-hover', /DL1XYZ/);
      assert.match(card, /^DL1XYZ {2}JO62\n\d{4} mi \(\d{4} km\) · 0[2-5]\d°$/);

      // The map follows the roster's filters.
      await page.check('#roster-cq-only');
      await page.waitForFunction(() => document.getElementById('map-canvas').dataset.points === '3');
      await page.check('#roster-not-worked');
      assert.equal(await points(), '1');
      await page.uncheck('#roster-cq-only');
      await page.uncheck('#roster-not-worked');
      await page.fill('#roster-filter', 'JA1');
      assert.equal(await points(), '1');
      await page.fill('#roster-filter', '');
      assert.equal(await points(), '4');
      await artefact(page.locator('#panel-map'), 'map-1600-dark');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
