// Radio control through the page: band and mode changes reach the radio and come back in
// the status bar, detection and meters show, and the emergency stop needs the
// administrator token, which the page keeps in memory only.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {ADMIN_TOKEN, RIG_CONNECTED, api, fact, hasClass, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('radio control', () => {
  test('a band button tunes the radio and the status bar follows', async () => {
    const {context, page, problems} = await openStation(browser);
    try {
      await waitForText(page, '#status-live', /^Live$/);
      await page.click('#band-buttons button[data-band="40m"]');
      if (!RIG_CONNECTED) {
        await waitForText(page, '#radio-msg', /^The radio did not enter USB-D$/);
        return;
      }
      await waitForText(page, '#radio-msg', /^40m: 7\.074 MHz confirmed, mode PKTUSB$/);
      await waitForText(page, '#status-dial', /^7\.074 MHz$/, 5000);
      await page.waitForFunction(() => document.querySelector('#band-buttons button[data-band="40m"]')
        .classList.contains('active'));
      // The radio itself reports the new frequency.
      const detect = await api('/api/v1/radio/detect');
      assert.equal(detect.json.rigctld_frequency_hz, 7074000);

      // Without the data sideband the band change asks for plain USB.
      await page.uncheck('#use-data');
      await page.click('#band-buttons button[data-band="20m"]');
      await waitForText(page, '#radio-msg', /^20m: 14\.074 MHz confirmed, mode USB$/);
      await waitForText(page, '#status-dial', /^14\.074 MHz$/, 5000);

      await page.selectOption('#mode-select', 'LSB-D');
      await page.click('#mode-set');
      await waitForText(page, '#radio-msg', /^LSB-D set; the radio reports PKTLSB$/);
      assert.equal((await api('/api/v1/radio/detect')).json.rigctld_mode, 'PKTLSB');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('detect and meters show what the radio answers', async () => {
    const {context, page} = await openStation(browser);
    try {
      await page.click('#radio-detect');
      const detected = await waitForText(page, '#radio-output', /CAT (answers|does not answer)/);
      if (RIG_CONNECTED) {
        assert.match(detected, /CAT answers/);
        assert.match(detected, /CAT and receive audio are ready/);
      } else {
        assert.match(detected, /Open Settings → Radio → Get my radio connected/);
      }
      await page.click('#radio-meters');
      await waitForText(page, '#radio-output', /Reflected power/);
      assert.equal(await fact(page, '#radio-output', 'State'), RIG_CONNECTED ? 'rx idle' : 'disconnected');
      assert.equal(await fact(page, '#radio-output', 'PTT'), 'released');
      if (RIG_CONNECTED) assert.match(await fact(page, '#radio-output', 'SWR'), /^\d+\.\d\d$/);
    } finally {
      await context.close();
    }
  });

  test('a slow radio shows as slow with its last readings; a dial not read shows "—"', async () => {
    const feed = {radio_state: 'receive_only', radio_model: 'Icom IC-705', profile_id: 'ic705-demo',
      dial_frequency_hz: 7074000, mode: 'FT8', monitoring: true, tx_enabled: false, automation_enabled: false,
      swr_watch: true, swr_bypass: false, telemetry: {timestamp: '2024-06-01T12:00:00+00:00', swr: 1.3,
        alc_percent: null, forward_power_w: null, reflected_power_w: null, temperature_c: null, voltage_v: 13.8,
        current_a: null, audio_drive_percent: null},
      readings_read: ['dial_frequency_hz', 'swr', 'voltage_v'], radio_slow: true};
    let socket = null;
    const {context, page, problems} = await openStation(browser, {
      before: (p) => p.routeWebSocket(/\/api\/v1\/live$/, (ws) => {
        socket = ws;
        ws.send(JSON.stringify(feed));
      }),
    });
    try {
      await waitForText(page, '#status-radio-state', /^radio slow$/);
      assert.equal(await page.locator('#status-radio-state').getAttribute('data-state'), 'slow');
      assert.equal(await text(page, '#status-dial'), '7.074 MHz');
      assert.equal(await text(page, '#status-swr'), '1.30');
      assert.equal(await page.locator('#band-buttons button[data-band="40m"].active').count(), 1);
      // A radio that answered its meters but not its dial: the dial's stand-in is no reading.
      socket.send(JSON.stringify({...feed, radio_slow: false, dial_frequency_hz: 14074000,
        readings_read: ['swr', 'voltage_v']}));
      await waitForText(page, '#status-radio-state', /^receive only$/);
      assert.equal(await text(page, '#status-dial'), '—');
      assert.equal(await page.locator('#band-buttons button.active').count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('the meters name the readings the radio did not give', async () => {
    const {context, page, problems} = await openStation(browser, {
      before: (p) => p.route('**/api/v1/radio/meters', (route) => route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({connected: true, ptt: false, state: 'rx_idle', telemetry: {
          timestamp: '2024-06-01T12:00:00+00:00', swr: null, alc_percent: null, forward_power_w: null,
          reflected_power_w: null, temperature_c: null, voltage_v: null, current_a: null, audio_drive_percent: null},
        transmit_locked: true, missing_readings: ['swr', 'alc_percent', 'forward_power_w', 'voltage_v', 'current_a']}),
      })),
    });
    try {
      await page.click('#radio-meters');
      await waitForText(page, '#radio-output', /Not answered/);
      assert.equal(await fact(page, '#radio-output', 'State'), 'rx idle');
      assert.equal(await fact(page, '#radio-output', 'PTT'), 'released');
      assert.equal(await fact(page, '#radio-output', 'Not answered'), 'SWR, ALC, forward power, supply, current');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('Stop all TX needs the administrator token', async () => {
    const sent = [];
    const {context, page} = await openStation(browser, {
      before: (p) => p.on('request', (request) => {
        if (request.url().endsWith('/api/v1/tx/stop')) sent.push(request.headers().authorization ?? null);
      }),
    });
    try {
      await page.click('#stop-tx');
      await waitForText(page, '#stop-tx-msg', /^Administrator token required$/);
      assert.equal(await hasClass(page, '#stop-tx-msg', 'error'), true);

      await page.fill('#admin-token', `${ADMIN_TOKEN}x`);
      await page.click('#stop-tx');
      await waitForText(page, '#stop-tx-msg', /^Administrator token required$/);

      await page.fill('#admin-token', ADMIN_TOKEN);
      await page.press('#admin-token', 'Enter');  // must not submit or reload the page
      await page.click('#stop-tx');
      await waitForText(page, '#stop-tx-msg', RIG_CONNECTED
        ? /^PTT released \(stop confirmed\)$/ : /^Stop sent; the radio did not confirm the release$/);
      assert.deepEqual(sent, [null, `Bearer ${ADMIN_TOKEN}x`, `Bearer ${ADMIN_TOKEN}`]);

      // The token lives in the page's memory only.
      const stored = await page.evaluate(() => ({
        local: localStorage.length, session: sessionStorage.length, cookie: document.cookie,
        url: window.location.href,
      }));
      assert.deepEqual(stored, {local: 0, session: 0, cookie: '', url: stored.url});
      assert.ok(!stored.url.includes(ADMIN_TOKEN));
      assert.deepEqual(await context.cookies(), []);

      await page.reload();
      assert.equal(await page.inputValue('#admin-token'), '');
      await page.click('#stop-tx');
      await waitForText(page, '#stop-tx-msg', /^Administrator token required$/);
    } finally {
      await context.close();
    }
  });
});
