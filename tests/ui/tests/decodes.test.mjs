// The decode panels: with decoding turned off the service's own answer shows as such; with
// a decoder answer (served here by the test, since decoding needs live FT8 audio) the
// newest decode comes first, CQ calls stand out, the roster shows worked stations, and
// texts from the air are shown as text, never as markup.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {launchBrowser, openStation, text, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const HOSTILE = '<img src=x onerror="window.__injected=1">';

function record(sequence, message, call, grid, isCq, db, audioHz) {
  return {
    cycle_utc: '2024-06-01T12:00:15+00:00', utc: '120015', db, dt: 0.3, audio_hz: audioHz, message,
    marker: '~', dial_frequency_hz: 14074000, station_call: call, grid, is_cq: isCq,
    status: isCq ? 'CQ' : 'Decoded', transmit_locked: true, sequence, decoded_at: 1717243227.5,
    decoded_at_utc: '2024-06-01T12:00:27.500000+00:00',
  };
}

const ANSWER = {
  status: {
    running: true, state: 'collecting', capture_connected: true, last_cycle_utc: '2024-06-01T12:00:15+00:00',
    last_decode_utc: '2024-06-01T12:00:27.500000+00:00', last_message_count: 3, total_messages: 41,
    cycles_completed: 9, cycles_skipped: 1, cycles_dropped: 2, last_error: `jt9 returned status 1: ${HOSTILE}`,
    station_call: 'N0CALL', station_grid: 'AA00AA', transmit_locked: true, enabled: true,
  },
  decodes: [
    record(3, 'CQ W1AW FN31', 'W1AW', 'FN31', true, -5, 1500),
    record(2, `K1ABC ${HOSTILE}`, null, null, false, -12, 900),
    record(1, 'N0CALL K9XYZ EN52', 'K9XYZ', 'EN52', false, -20, 600),
  ],
  latest_cycle: [],
  roster: [
    {call: 'W1AW', grid: 'FN31', db: -5, audio_hz: 1500, distance_miles: 1234, status: 'CQ', seen: '15 sec',
      seen_seconds: 20.0, message: 'CQ W1AW FN31', worked: true},
    {call: '<b>K9XYZ</b>', grid: null, db: -20, audio_hz: 600, distance_miles: null, status: 'Decoded',
      seen: 'Now', seen_seconds: 1.5, message: 'N0CALL K9XYZ EN52', worked: false},
  ],
  transmit_locked: true,
  worked_count: 7,
};

describe('decodes', () => {
  test('with decoding turned off the panels say so', async () => {
    const {context, page, problems} = await openStation(browser);
    try {
      await waitForText(page, '#decoder-status', /^disabled$/);
      assert.equal(await text(page, '#decodes-empty'), 'Decoding is turned off.');
      assert.equal(await page.locator('#decodes-body tr').count(), 0);
      assert.match(await text(page, '#decoder-detail'), /\d+ worked in log/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('newest first, CQ highlighted, worked stations marked, texts kept as text', async () => {
    const {context, page} = await openStation(browser, {
      before: (p) => p.route(/\/api\/v1\/decodes(\?|$)/, (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify(ANSWER)})),
    });
    try {
      await waitForText(page, '#decoder-status', /^collecting$/);
      const rows = page.locator('#decodes-body tr');
      assert.equal(await rows.count(), 3);
      const messages = await page.locator('#decodes-body td.message').allTextContents();
      assert.deepEqual(messages, ['CQ W1AW FN31', `K1ABC ${HOSTILE}`, 'N0CALL K9XYZ EN52']);
      assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.classList.contains('cq'))),
        [true, false, false]);
      assert.deepEqual(await page.locator('#decodes-body tr >> nth=0 >> td').allTextContents(),
        ['12:00:15', '-5', '0.3', '1500', 'CQ W1AW FN31', '']);

      const roster = page.locator('#roster-body tr');
      assert.equal(await roster.count(), 2);
      // Ages count on from the answer's seen_seconds (20.0 and 1.5).
      const first = await page.locator('#roster-body tr >> nth=0 >> td').allTextContents();
      assert.deepEqual(first.filter((_, i) => i !== 4), ['W1AW', 'FN31', '1234', '-5', '✓ worked', '—']);
      assert.match(first[4], /^2\d s$/);
      const second = await page.locator('#roster-body tr >> nth=1 >> td').allTextContents();
      assert.deepEqual(second.filter((_, i) => i !== 4), ['<b>K9XYZ</b>', '', '—', '-20', '', '—']);
      assert.match(second[4], /^\d s$/);
      assert.equal(await text(page, '#roster-count'), '2 heard, 1 worked');

      assert.match(await text(page, '#decoder-detail'), /cycles 9 decoded · 1 skipped · 2 dropped · 41 messages/);
      assert.match(await text(page, '#decoder-detail'), /7 worked in log/);
      assert.equal(await text(page, '#decodes-error'), `Decoder: jt9 returned status 1: ${HOSTILE}`);

      // Nothing from the service became markup.
      const injected = await page.evaluate(() => ({
        flag: window.__injected ?? null,
        images: document.querySelectorAll('#decodes-table img, #roster-table img, #decodes-error img').length,
        bold: document.querySelectorAll('#roster-table b').length,
      }));
      assert.deepEqual(injected, {flag: null, images: 0, bold: 0});
    } finally {
      await context.close();
    }
  });
});
