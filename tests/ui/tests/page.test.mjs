// The page as a whole: it loads cleanly, the status bar follows the live feed (and comes
// back after the feed drops), the waterfall paints the captured audio, and the layout fits
// the station's desktop window.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {RIG_CONNECTED, SMALL, WIDE, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

const PHONE = {width: 360, height: 740};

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
      const dial = await waitForText(page, '#status-dial', RIG_CONNECTED ? /^\d+\.\d{3} MHz$/ : /^—$/);
      assert.equal(await text(page, '#status-tx-lock'), 'TX locked');
      // What the bar shows is what the feed sent.
      await page.waitForTimeout(2500);
      assert.ok(frames.length >= 2, `expected at least two live-feed messages, got ${frames.length}`);
      const last = JSON.parse(frames[frames.length - 1]);
      assert.equal(await page.locator('#status-radio-state').getAttribute('data-state'), last.radio_state);
      if (RIG_CONNECTED) {
        assert.equal(dial, `${(last.dial_frequency_hz / 1e6).toFixed(3)} MHz`);
        assert.equal(await text(page, '#status-mode'), last.mode);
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
    const sockets = [];
    const {context, page, problems} = await openStation(browser, {
      before: async (p) => {
        await p.routeWebSocket(/\/api\/v1\/live$/, (ws) => {
          sockets.push(ws);
          ws.connectToServer();
        });
        // Every text the badge shows, so that a short state is not missed on a busy machine.
        await p.addInitScript(() => {
          window.liveStates = [];
          document.addEventListener('DOMContentLoaded', () => {
            const badge = document.getElementById('status-live');
            new MutationObserver(() => window.liveStates.push(badge.textContent))
              .observe(badge, {childList: true, characterData: true, subtree: true});
          });
        });
      },
    });
    try {
      await waitForText(page, '#status-live', /^Live$/);
      assert.equal(sockets.length, 1);
      await sockets[0].close({code: 1011, reason: 'test drop'});
      await page.waitForFunction(() => {
        const states = window.liveStates;
        const dropped = states.findIndex((t) => /^Reconnecting in \d+ s$/.test(t));
        return dropped > 0 && states.slice(0, dropped).includes('Live') && states.slice(dropped).includes('Live');
      }, null, {timeout: 10000});
      assert.equal(sockets.length, 2);
      // Fresh statuses arrive over the new connection.
      await waitForText(page, '#status-radio-model', /^Icom IC-705$/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('a disconnected radio shows "—" for dial, mode and meters whatever the feed carries', async () => {
    const feed = {radio_state: 'disconnected', radio_model: 'Icom IC-705', profile_id: 'ic705-demo',
      dial_frequency_hz: 14074000, mode: 'FT8', monitoring: true, tx_enabled: false, automation_enabled: false,
      swr_watch: true, swr_bypass: false, telemetry: {timestamp: '2024-06-01T12:00:00+00:00', swr: 1.2,
        alc_percent: 10, forward_power_w: 5, reflected_power_w: 0.1, temperature_c: 30, voltage_v: 13.8,
        current_a: 1.1, audio_drive_percent: 40}};
    let socket = null;
    const {context, page, problems} = await openStation(browser, {
      before: (p) => p.routeWebSocket(/\/api\/v1\/live$/, (ws) => {
        socket = ws;
        ws.send(JSON.stringify(feed));
      }),
    });
    try {
      await waitForText(page, '#status-radio-state', /^disconnected$/);
      for (const id of ['#status-dial', '#status-mode', '#status-swr', '#status-alc', '#status-power', '#status-voltage']) {
        assert.equal(await text(page, id), '—', id);
      }
      assert.equal(await page.locator('#band-buttons button.active').count(), 0);
      // Once the radio answers, its readings show.
      socket.send(JSON.stringify({...feed, radio_state: 'receive_only'}));
      await waitForText(page, '#status-dial', /^14\.074 MHz$/);
      assert.equal(await text(page, '#status-mode'), 'FT8');
      assert.equal(await text(page, '#status-swr'), '1.20');
      assert.equal(await text(page, '#status-voltage'), '13.8 V');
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
          '#roster-table', '#map-canvas', '#tab-setup', '#status-dial', '#wf-auto']) {
          const box = await page.locator(selector).boundingBox();
          assert.ok(box, `${selector} is not shown`);
          assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width + 1
            && box.y < viewport.height, `${selector} lies outside the window: ${JSON.stringify(box)}`);
        }
        // On a wide screen the phone's panel tabs are not shown.
        assert.equal(await page.locator('#view-tabs').isVisible(), false);
        if (viewport === WIDE) {
          // Let the waterfall fill a little before the picture is taken.
          await page.waitForFunction(() => Number(document.getElementById('wf-viewport').dataset.rows) >= 40,
            null, {timeout: 20000});
        }
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test('on a 360x740 phone: no sideways scroll, every panel reachable', async () => {
    const {context, page, problems} = await openStation(browser, {viewport: PHONE});
    try {
      await waitForText(page, '#status-live', /^Live$/);
      const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(await overflow() <= 0, `page scrolls sideways by ${await overflow()}px`);
      assert.equal(await page.locator('#view-tabs').isVisible(), true);
      const panels = {waterfall: '#panel-waterfall', decodes: '#panel-decodes', roster: '#panel-roster', map: '#panel-map'};
      for (const [name, selector] of Object.entries(panels)) {
        await page.click(`#view-tab-${name}`);
        for (const [other, otherSelector] of Object.entries(panels)) {
          assert.equal(await page.locator(otherSelector).isVisible(), other === name, `${otherSelector} with ${name} chosen`);
        }
        const box = await page.locator(selector).boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width + 1, `${selector} is wider than the phone`);
        assert.ok(await overflow() <= 0, `${name}: page scrolls sideways by ${await overflow()}px`);
      }
      // The radio, the tools and every tool tab are reachable by scrolling down.
      for (const selector of ['#stop-tx', '#band-buttons', '#tab-setup', '#tab-logbook', '#tab-watch', '#tab-safety', '#admin-token']) {
        const node = page.locator(selector);
        await node.scrollIntoViewIfNeeded();
        const box = await node.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= PHONE.width + 1, `${selector} is not reachable: ${JSON.stringify(box)}`);
      }
      for (const tab of ['setup', 'logbook', 'watch', 'safety']) {
        await page.click(`#tab-${tab}`);
        assert.equal(await page.locator(`#pane-${tab}`).isVisible(), true);
        assert.ok(await overflow() <= 0, `${tab}: page scrolls sideways by ${await overflow()}px`);
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('the theme follows the system and the switch is remembered (the theme only)', async () => {
    const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const light = await openStation(browser, {colorScheme: 'light'});
    try {
      assert.equal(await background(light.page), 'rgb(238, 241, 245)');
      assert.equal(await text(light.page, '#theme-toggle'), 'Theme: auto');
      assert.deepEqual(light.problems, []);
    } finally {
      await light.context.close();
    }
    const {context, page, problems} = await openStation(browser, {colorScheme: 'dark'});
    try {
      assert.equal(await background(page), 'rgb(11, 16, 23)');
      await page.fill('#admin-token', 'secret-token-value');
      await page.click('#theme-toggle');
      assert.equal(await text(page, '#theme-toggle'), 'Theme: light');
      assert.equal(await background(page), 'rgb(238, 241, 245)');
      await page.reload();
      assert.equal(await text(page, '#theme-toggle'), 'Theme: light');
      assert.equal(await background(page), 'rgb(238, 241, 245)');
      const stored = await page.evaluate(() => ({...window.localStorage}));
      assert.deepEqual(stored, {'quillmere-theme': 'light'});
      await page.click('#theme-toggle');
      assert.equal(await background(page), 'rgb(11, 16, 23)');
      await page.click('#theme-toggle');
      assert.equal(await text(page, '#theme-toggle'), 'Theme: auto');
      assert.deepEqual(await page.evaluate(() => ({...window.localStorage})), {});
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('controls are reached by keyboard with a visible focus', async () => {
    const {context, page, problems} = await openStation(browser);
    try {
      await waitForText(page, '#status-live', /^Live$/);
      const reached = new Set();
      for (let i = 0; i < 80; i += 1) {
        await page.keyboard.press('Tab');
        const focus = await page.evaluate(() => {
          const node = document.activeElement;
          const style = getComputedStyle(node);
          return {id: node.id, outline: style.outlineStyle, width: style.outlineWidth};
        });
        if (!focus.id) continue;
        reached.add(focus.id);
        assert.notEqual(focus.outline, 'none', `#${focus.id} shows no focus`);
      }
      for (const id of ['theme-toggle', 'wf-floor', 'wf-contrast', 'wf-auto', 'roster-cq-only', 'roster-filter', 'stop-tx']) {
        assert.ok(reached.has(id), `#${id} was not reached by Tab: ${[...reached].join(' ')}`);
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
