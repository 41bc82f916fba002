// The watch-list editor (GET/PUT /api/v1/watchlist, saving with the administrator token),
// the notification when a watched station is first heard, and the clock chip of the status
// bar. The clock answers are served by the test, so every state is shown.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {clockText} from '../../../static/js/status_bar.js';
import {ADMIN_TOKEN, BASE_URL, api, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

let browser;
let paths = {};
before(async () => {
  browser = await launchBrowser();
  paths = (await api('/api/v1/openapi.json')).json?.paths ?? {};
});
after(async () => {
  await browser?.close();
});

// Serves the API description with `extra` paths added, so the page offers what the test serves.
const describePaths = (extra) => async (route) => {
  const response = await route.fetch();
  const doc = await response.json();
  for (const path of extra) doc.paths[path] = doc.paths[path] ?? {get: {}};
  await route.fulfill({response, json: doc});
};

describe('clock chip', () => {
  test('the chip text for every state', () => {
    const cases = [
      [{state: 'ok', median_dt_seconds: 0.12}, 'clock ok'],
      [{state: 'check_clock', median_dt_seconds: 1.27}, 'check clock: +1.3 s'],
      [{state: 'check_clock', median_dt_seconds: -0.8}, 'check clock: −0.8 s'],
      [{state: 'check_clock', median_dt_seconds: null}, 'check clock'],
      [{state: 'unknown', median_dt_seconds: null}, 'clock unknown'],
      [{}, 'clock unknown'],
    ];
    for (const [answer, shown] of cases) assert.equal(clockText(answer), shown, JSON.stringify(answer));
  });

  test('shows the service\'s clock check in the status bar', async () => {
    const answer = {state: 'check_clock', median_dt_seconds: 1.27, decodes_used: 9, cycles_used: 6, transmit_locked: true};
    const {context, page, problems} = await openStation(browser, {
      before: async (p) => {
        await p.route(/\/api\/v1\/openapi\.json$/, describePaths(['/api/v1/decoder/clock']));
        await p.route(/\/api\/v1\/decoder\/clock$/, (route) => route.fulfill({json: answer}));
      },
    });
    try {
      await page.waitForSelector('#status-clock', {state: 'visible'});
      assert.equal(await text(page, '#status-clock'), 'check clock: +1.3 s');
      assert.equal(await page.locator('#status-clock').getAttribute('data-clock'), 'check_clock');
      assert.equal(await page.locator('#status-clock').getAttribute('title'), 'median DT 1.27 s over 9 decodes in 6 cycles');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('stays hidden, with no failed request, on a service without the clock check', async () => {
    const requests = [];
    const {context, page, problems} = await openStation(browser, {
      before: async (p) => {
        await p.route(/\/api\/v1\/openapi\.json$/, async (route) => {
          const response = await route.fetch();
          const doc = await response.json();
          delete doc.paths['/api/v1/decoder/clock'];
          delete doc.paths['/api/v1/watchlist'];
          delete doc.paths['/api/v1/log/qsos'];
          await route.fulfill({response, json: doc});
        });
        p.on('request', (r) => requests.push(new URL(r.url()).pathname));
      },
    });
    try {
      await waitForText(page, '#status-live', /^Live$/);
      await page.waitForTimeout(1500);
      assert.equal(await page.locator('#status-clock').isVisible(), false);
      for (const path of ['/api/v1/decoder/clock', '/api/v1/watchlist', '/api/v1/log/qsos']) {
        assert.equal(requests.filter((r) => r === path).length, 0, `${path} was requested`);
      }
      await page.click('#tab-watch');
      assert.match(await text(page, '#pane-watch'), /This service has no watch list\./);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe('watch list', () => {
  test('the editor reads, saves with the admin token, and shows each bad entry', async (t) => {
    if (!paths['/api/v1/watchlist']) {
      t.skip('this server does not offer /api/v1/watchlist');
      return;
    }
    const {context, page, problems} = await openStation(browser);
    try {
      await page.click('#tab-watch');
      await waitForText(page, '#watch-msg', /^\d+ entr(y|ies)$/);
      await page.fill('#watch-entries', 'k1abc\nDL*\n\nfn42');
      // Without the token the service refuses.
      await page.click('#watch-save');
      await waitForText(page, '#watch-msg', /./);
      assert.equal(await page.locator('#watch-msg').evaluate((n) => n.classList.contains('error')), true);

      await page.fill('#admin-token', ADMIN_TOKEN);
      await page.click('#watch-save');
      await waitForText(page, '#watch-msg', /^Saved 3 entries$/);
      assert.equal(await page.locator('#watch-entries').inputValue(), 'K1ABC\nDL*\nFN42');
      assert.deepEqual((await api('/api/v1/watchlist')).json.entries, ['K1ABC', 'DL*', 'FN42']);

      // Bad entries are named in the message; nothing is saved.
      await page.fill('#watch-entries', 'K1ABC\nno-good!\nW1AW');
      await page.click('#watch-save');
      await waitForText(page, '#watch-msg', /"no-good!": /);
      assert.deepEqual((await api('/api/v1/watchlist')).json.entries, ['K1ABC', 'DL*', 'FN42']);
      await page.click('#watch-reload');
      await waitForText(page, '#watch-msg', /^3 entries$/);
      assert.equal(await page.locator('#watch-entries').inputValue(), 'K1ABC\nDL*\nFN42');

      // Leave an empty list for the other tests.
      await page.fill('#watch-entries', '');
      await page.click('#watch-save');
      await waitForText(page, '#watch-msg', /^Saved 0 entries$/);
      // The browser reports the two refusals asked for above (401, 422), and nothing else.
      assert.deepEqual(problems.map((p) => /status of (\d+)/.exec(p)?.[1] ?? p), ['401', '422']);
    } finally {
      await context.close();
    }
  });

  test('a notification when a watched station is first heard, once', async () => {
    const roster = (calls) => ({
      status: {state: 'collecting', enabled: true, station_grid: 'FN31PR'}, decodes: [], latest_cycle: [],
      roster: calls.map((call) => ({call, grid: 'QG62', db: -12, audio_hz: 1200, distance_miles: 9000, status: 'CQ',
        seen: 'Now', seen_seconds: 1.0, message: `CQ ${call} QG62`, worked: false, band: '20m', worked_on_band: false,
        new_grid: true, watched: call !== 'K1ABC'})),
      transmit_locked: true, worked_count: 0});
    let answer = roster(['VK9OLD', 'K1ABC']);
    const {context, page, problems} = await openStation(browser, {
      before: async (p, c) => {
        await c.grantPermissions(['notifications'], {origin: BASE_URL});
        await p.addInitScript(() => {
          window.shown = [];
          window.Notification = class {
            static permission = 'granted';
            static requestPermission() {
              return Promise.resolve('granted');
            }
            constructor(title, options) {
              window.shown.push([title, options?.body ?? '']);
            }
          };
        });
        await p.route(/\/api\/v1\/decodes(\?|$)/, (route) => route.fulfill({json: answer}));
        await p.route(/\/api\/v1\/openapi\.json$/, describePaths(['/api/v1/watchlist']));
        await p.route(/\/api\/v1\/watchlist$/, (route) => route.fulfill({json: {entries: ['VK9*'], transmit_locked: true}}));
      },
    });
    try {
      await waitForText(page, '#roster-count', /^2 heard/);
      assert.equal(await page.locator('#roster-body tr.watched').count(), 1);
      await page.click('#tab-watch');
      await waitForText(page, '#watch-msg', /^1 entry$/);
      assert.equal(await page.locator('#watch-entries').inputValue(), 'VK9*');
      await page.check('#watch-notify');
      // A watched station already heard when the page opened is not news; a new one is, once.
      answer = roster(['VK9NEW', 'VK9OLD', 'K1ABC']);
      await waitForText(page, '#roster-count', /^3 heard/);
      await page.waitForTimeout(3500);
      const shown = await page.evaluate(() => window.shown);
      assert.equal(shown.length, 1, JSON.stringify(shown));
      assert.equal(shown[0][0], 'Watched station heard: VK9NEW');
      assert.match(shown[0][1], /QG62 -12 dB at 1200 Hz/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
