// Screenshots of the whole page and of every panel at 1600, 1100 and 360 px wide, dark and
// light, saved as test artefacts (tests/ui/artefacts) for a person to look at. The decodes
// are served by the test so that the roster and the map have stations; each picture is
// also checked for sideways scrolling and console errors.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {artefact, launchBrowser, openStation, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const STATIONS = [
  ['W1AW', 'FN31', -5, 1520, true, true, true, false, false],
  ['DL1XYZ', 'JO62', -14, 1610, true, false, false, true, false],
  ['K9XYZ', null, -20, 610, false, false, false, false, false],
  ['VK9DX', 'QG62', -18, 2210, true, true, false, true, true],
  ['JA1ABC', 'PM95', -9, 910, false, false, false, true, false],
  ['PY2ZZ', 'GG66', -12, 1210, true, false, false, true, false],
  ['ZS6AB', 'KG33', -16, 2560, false, false, false, true, false],
];

const ANSWER = {
  status: {running: true, state: 'collecting', capture_connected: true, last_cycle_utc: '2024-06-01T12:00:15+00:00',
    last_decode_utc: '2024-06-01T12:00:27.500000+00:00', last_message_count: 7, total_messages: 120,
    cycles_completed: 17, cycles_skipped: 0, cycles_dropped: 0, last_error: null, station_call: 'N0CALL',
    station_grid: 'FN31PR', transmit_locked: true, enabled: true},
  decodes: STATIONS.map(([call, grid, db, hz, cq], i) => ({
    cycle_utc: '2024-06-01T12:00:15+00:00', utc: '120015', db, dt: 0.1, audio_hz: hz,
    message: cq ? `CQ ${call} ${grid ?? ''}`.trim() : `N0CALL ${call} ${grid ?? 'R-10'}`, marker: '~',
    dial_frequency_hz: 14074000, station_call: call, grid, is_cq: cq, status: cq ? 'CQ' : 'Decoded',
    transmit_locked: true, sequence: 100 - i, decoded_at: 1717243227.5, decoded_at_utc: '2024-06-01T12:00:27.500000+00:00'})),
  roster: STATIONS.map(([call, grid, db, hz, cq, worked, onBand, newGrid, watched], i) => ({
    call, grid, db, audio_hz: hz, distance_miles: grid ? 900 + i * 1400 : null, status: cq ? 'CQ' : 'Decoded',
    seen: 'Now', seen_seconds: 2 + i * 9, message: `${cq ? 'CQ' : 'N0CALL'} ${call}`, worked, band: '20m',
    worked_on_band: onBand, new_grid: newGrid, watched})),
  transmit_locked: true,
  worked_count: 2,
};
ANSWER.latest_cycle = ANSWER.decodes;

const PANELS = ['#status-bar', '#panel-waterfall', '#panel-decodes', '#panel-roster', '#panel-map', '.radio-panel', '.tabs-panel'];

// One page, resized and switched between the themes, so the pictures cost one page load.
describe('screenshots', () => {
  test('every panel at 1600, 1100 and 360 px, dark and light', async () => {
    const {context, page, problems} = await openStation(browser, {
      before: (p) => p.route(/\/api\/v1\/decodes(\?|$)/, (route) => route.fulfill({json: ANSWER}))});
    try {
      await waitForText(page, '#roster-count', /^7 heard/);
      await page.waitForFunction(() => Number(document.getElementById('wf-viewport').dataset.rows) >= 12,
        null, {timeout: 15000});
      for (const width of [1600, 1100, 360]) {
        await page.setViewportSize(width === 360 ? {width, height: 740} : {width, height: width === 1600 ? 950 : 700});
        for (const scheme of ['dark', 'light']) {
          await page.emulateMedia({colorScheme: scheme});
          // The map redraws on the next animation frame after the resize.
          await page.waitForTimeout(300);
          await artefact(page, `page-${width}-${scheme}`);
          for (const selector of PANELS) {
            if (width === 360) {
              const tab = {'#panel-waterfall': 'waterfall', '#panel-decodes': 'decodes', '#panel-roster': 'roster',
                '#panel-map': 'map'}[selector];
              if (tab) await page.click(`#view-tab-${tab}`);
            }
            const panel = page.locator(selector);
            await panel.scrollIntoViewIfNeeded();
            await artefact(panel, `${selector.replace(/[#.]/g, '')}-${width}-${scheme}`);
          }
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 0, `${width} px ${scheme}: page scrolls sideways by ${overflow}px`);
          await page.evaluate(() => window.scrollTo(0, 0));
        }
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
