// The page as a whole: it loads cleanly, the status bar follows the live feed (and comes
// back after the feed drops), the waterfall paints the captured audio, and the layout fits
// the station's desktop window.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {RIG_CONNECTED, SMALL, WIDE, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('station page', () => {
  test('loads without console errors and fills the status bar from the live feed', async () => {
    const frames = [];
    const {context, page, problems} = await openStation(browser, {
      before: (p) => p.on('websocket', (ws) => {
        assert.match(ws.url(), /\/api\/v1\/live$/);
        ws.on('framereceived', (frame) => frames.push(String(frame.payload)));
      }),
    });
    try {
      await waitForText(page, '#status-live', /^Live$/);
      await waitForText(page, '#status-radio-model', /^Icom IC-705$/);
      const state = await waitForText(page, '#status-radio-state', RIG_CONNECTED ? /receive only/ : /disconnected/);
      assert.ok(state);
      const dial = await waitForText(page, '#status-dial', /^\d+\.\d{3} MHz$/);
      assert.equal(await text(page, '#status-tx-lock'), 'TX locked');
      // What the bar shows is what the feed sent.
      await page.waitForTimeout(2500);
      assert.ok(frames.length >= 2, `expected at least two live-feed messages, got ${frames.length}`);
      const last = JSON.parse(frames[frames.length - 1]);
      assert.equal(dial, `${(last.dial_frequency_hz / 1e6).toFixed(3)} MHz`);
      assert.equal(await page.locator('#status-radio-state').getAttribute('data-state'), last.radio_state);
      if (RIG_CONNECTED) {
        // The dummy rig answers the SWR meter, so the bar shows a number, not a dash.
        assert.match(await text(page, '#status-swr'), /^\d+\.\d\d$/);
      } else {
        assert.equal(await text(page, '#status-swr'), '—');
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('reconnects when the live feed drops', async () => {
    let connections = 0;
    const {context, page, problems} = await openStation(browser, {
      before: (p) => p.routeWebSocket(/\/api\/v1\/live$/, (ws) => {
        connections += 1;
        ws.connectToServer();
        if (connections === 1) setTimeout(() => ws.close({code: 1011, reason: 'test drop'}).catch(() => {}), 1500);
      }),
    });
    try {
      await waitForText(page, '#status-live', /^Live$/);
      await waitForText(page, '#status-live', /Reconnecting/);
      await waitForText(page, '#status-live', /^Live$/, 8000);
      assert.equal(connections, 2);
      // Fresh statuses arrive over the new connection.
      await waitForText(page, '#status-radio-model', /^Icom IC-705$/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('paints one waterfall row per new spectrum with the tones in their columns', async () => {
    const {context, page, problems} = await openStation(browser);
    try {
      await page.waitForFunction(() => Number(document.getElementById('wf-viewport').dataset.rows) >= 12,
        null, {timeout: 15000});
      const levels = await text(page, '#wf-levels');
      assert.match(levels, /^Peak -\d+\.\d dBFS · RMS -\d+\.\d dBFS$/);
      assert.equal(await text(page, '#wf-error'), '');

      const painted = await page.evaluate(() => {
        const canvas = document.querySelector('#wf-viewport canvas');
        const ctx = canvas.getContext('2d');
        // The newest canvas is filled from its bottom row upwards and the stack is moved down
        // by the rows it holds, so its newest row is at height - offset.
        const transform = document.querySelector('.wf-strip').style.transform;
        const offset = Number(/translateY\((\d+)px\)/.exec(transform)[1]);
        const newest = ctx.getImageData(0, canvas.height - offset, 256, 1).data;
        const brightness = (x) => newest[x * 4] + newest[x * 4 + 1] + newest[x * 4 + 2];
        const column = (hz) => Math.round(((hz - 100) / 3400) * 255);
        return {
          tone700: brightness(column(700)), tone1500: brightness(column(1500)),
          quiet: brightness(column(1100)), quiet2: brightness(column(2500)),
          canvases: document.querySelectorAll('#wf-viewport canvas').length,
          transform: document.querySelector('.wf-strip').style.transform,
        };
      });
      assert.ok(painted.tone700 > painted.quiet + 100, `700 Hz tone not brighter: ${JSON.stringify(painted)}`);
      assert.ok(painted.tone1500 > painted.quiet2 + 100, `1500 Hz tone not brighter: ${JSON.stringify(painted)}`);
      // Rows scroll by moving the stack, not by redrawing it.
      assert.match(painted.transform, /^translateY\(\d+px\)$/);

      await waitForText(page, '#wf-clear-text', /^Clear frequency: \d+ Hz/);
      assert.equal(await page.locator('#wf-marker').isVisible(), true);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  for (const viewport of [WIDE, SMALL]) {
    test(`fits a ${viewport.width}x${viewport.height} window`, async () => {
      const {context, page, problems} = await openStation(browser, {viewport});
      try {
        await waitForText(page, '#status-live', /^Live$/);
        await page.waitForTimeout(1500);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `page scrolls sideways by ${overflow}px`);
        for (const selector of ['#stop-tx', '#admin-token', '#band-buttons', '#waterfall', '#decodes-table',
          '#roster-table', '#tab-setup', '#status-dial']) {
          const box = await page.locator(selector).boundingBox();
          assert.ok(box, `${selector} is not shown`);
          assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width + 1
            && box.y < viewport.height, `${selector} lies outside the window: ${JSON.stringify(box)}`);
        }
        if (viewport === WIDE) {
          // Let the waterfall fill a little before the picture is taken.
          await page.waitForFunction(() => Number(document.getElementById('wf-viewport').dataset.rows) >= 40,
            null, {timeout: 20000});
          await page.screenshot({path: '/tmp/quillmere-ui.png'});
        }
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }
});
