// The reception-report line of the decoder panel: its text for every answer, "not reporting"
// on the station that run.sh started (reports are off by default), the real answer of a
// station that reports to a UDP receiver of the test, and a served answer with a count and a
// send failure, shown as text.

import assert from 'node:assert/strict';
import {createSocket} from 'node:dgram';
import {mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {spotReportsText} from '../../../static/js/spot_reports.js';
import {launchBrowser, openStation, startStation, text, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const ON = {enabled: true, server: 'report.pskreporter.info:4739', spots_sent: 132, datagrams_sent: 9,
  last_datagram_utc: '2024-06-01T12:04:41+00:00', next_datagram_in_seconds: 170, spots_pending: 11,
  last_error: null, transmit_locked: true};

describe('reception reports line', () => {
  test('the text for every answer', () => {
    const cases = [
      [ON, 'reporting to report.pskreporter.info:4739: 132 spots sent, next in 3 min'],
      [{...ON, spots_sent: 1, next_datagram_in_seconds: 0}, 'reporting to report.pskreporter.info:4739: 1 spot sent, next in 1 min'],
      [{...ON, spots_sent: 0, next_datagram_in_seconds: 330}, 'reporting to report.pskreporter.info:4739: 0 spots sent, next in 6 min'],
      [{...ON, next_datagram_in_seconds: null},
        'reporting to report.pskreporter.info:4739: 132 spots sent, paused while the decoder is stopped'],
      [{...ON, enabled: false}, 'not reporting'],
      [null, 'not reporting'],
    ];
    for (const [answer, shown] of cases) assert.equal(spotReportsText(answer), shown, JSON.stringify(answer));
  });

  test('a station with reports off says "not reporting"', async () => {
    const {context, page, problems} = await openStation(browser);
    try {
      await waitForText(page, '#spot-reports-line', /^not reporting$/);
      assert.equal(await page.locator('#spot-reports-line').getAttribute('data-reporting'), 'off');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('a reporting station names its reporter and counts down to the next datagram', async () => {
    const receiver = createSocket('udp4');
    await new Promise((resolve) => receiver.bind(0, '127.0.0.1', resolve));
    const port = receiver.address().port;
    const dir = mkdtempSync(join(tmpdir(), 'quillmere-ui-spots.'));
    const silence = join(dir, 'silence.raw');
    writeFileSync(silence, Buffer.alloc(0));
    const station = await startStation({
      cycleFile: silence, call: 'K1QLM', grid: 'FN42',
      env: {FT8_SPOT_REPORTS: '1', FT8_SPOT_REPORT_SERVER: `127.0.0.1:${port}`},
    });
    const {context, page, problems} = await openStation(browser, {url: station.url});
    try {
      await waitForText(page, '#spot-reports-line',
        new RegExp(`^reporting to 127\\.0\\.0\\.1:${port}: 0 spots sent, next in [56] min$`));
      assert.equal(await page.locator('#spot-reports-line').getAttribute('data-reporting'), 'on');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await station.stop();
      receiver.close();
      rmSync(dir, {recursive: true, force: true});
    }
  });

  test('a send failure is shown beside the count, as text', async () => {
    const hostile = '<img src=x onerror="window.__injected=1">';
    const answer = {...ON, last_error: `cannot resolve ${hostile}: Host not found`};
    const {context, page, problems} = await openStation(browser, {
      before: async (p) => {
        await p.route(/\/api\/v1\/spot-reports$/, (route) => route.fulfill({json: answer}));
      },
    });
    try {
      await waitForText(page, '#spot-reports-line', /132 spots sent, next in 3 min/);
      assert.equal(await text(page, '#spot-reports-line'),
        `reporting to report.pskreporter.info:4739: 132 spots sent, next in 3 min · last send failed: cannot resolve ${hostile}: Host not found`);
      assert.equal(await page.locator('#spot-reports-line img').count(), 0);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
