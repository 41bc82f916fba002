// The logbook view against a logbook of a few thousand QSOs imported through the page
// (with its progress bar): newest first, paging, search by the start of a call, band filter,
// each checked against GET /api/v1/log/qsos itself.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {api, artefact, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

const COUNT = 3000;
const BANDS = ['20m', '40m', '15m'];

// T9AAA, T9AAB, ...: calls of our own, so other tests' QSOs do not get in the way.
function callOf(i) {
  const letters = (n) => String.fromCharCode(65 + (Math.floor(n / 676) % 26), 65 + (Math.floor(n / 26) % 26), 65 + (n % 26));
  return `T9${letters(i)}`;
}

function logbook() {
  const records = [];
  for (let i = 0; i < COUNT; i += 1) {
    const day = String(1 + (i % 28)).padStart(2, '0');
    const month = String(1 + (Math.floor(i / 28) % 12)).padStart(2, '0');
    const time = `${String(i % 24).padStart(2, '0')}${String(i % 60).padStart(2, '0')}`;
    const call = callOf(i);
    const band = BANDS[i % 3];
    records.push(`<CALL:${call.length}>${call}<QSO_DATE:8>2023${month}${day}<TIME_ON:4>${time}<BAND:${band.length}>${band}`
      + `<MODE:3>FT8<GRIDSQUARE:4>FN${String(i % 100).padStart(2, '0')}<EOR>`);
  }
  return `Generated for the logbook view test <EOH>\n${records.join('\n')}\n`;
}

let browser;
let offered = false;
before(async () => {
  browser = await launchBrowser();
  const doc = await api('/api/v1/openapi.json');
  offered = Boolean(doc.json?.paths?.['/api/v1/log/qsos']);
});
after(async () => {
  await browser?.close();
});

const rows = (page) => page.locator('#qso-body tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
const shown = (qso) => [
  /^\d{8}$/.test(qso.qso_date) ? `${qso.qso_date.slice(0, 4)}-${qso.qso_date.slice(4, 6)}-${qso.qso_date.slice(6)}` : qso.qso_date,
  /^\d{4}$/.test(qso.time_on) ? `${qso.time_on.slice(0, 2)}:${qso.time_on.slice(2)}` : qso.time_on,
  qso.call, qso.band, qso.mode, qso.gridsquare];

describe('logbook view', () => {
  test('pages and searches a logbook of a few thousand QSOs', async (t) => {
    if (!offered) {
      t.skip('this server does not offer GET /api/v1/log/qsos');
      return;
    }
    const {context, page, problems} = await openStation(browser);
    try {
      await page.click('#tab-logbook');
      // Import through the page; the progress bar shows while the file goes out.
      await page.evaluate(() => {
        const bar = document.getElementById('adif-progress');
        window.progressSeen = [];
        new MutationObserver(() => window.progressSeen.push([bar.hidden, bar.value])).observe(bar, {attributes: true});
      });
      await page.setInputFiles('#adif-file', {name: 'big.adi', mimeType: 'text/plain', buffer: Buffer.from(logbook(), 'utf8')});
      await page.click('#adif-import');
      await waitForText(page, '#adif-msg', /^Imported big\.adi$/, 30000);
      const seen = await page.evaluate(() => window.progressSeen);
      assert.deepEqual(seen[0], [false, 0], `progress: ${JSON.stringify(seen)}`);
      assert.deepEqual(seen[seen.length - 1], [true, 1], `progress: ${JSON.stringify(seen)}`);

      // The whole logbook, newest first, 50 a page.
      const all = (await api('/api/v1/log/qsos?limit=100')).json;
      assert.ok(all.total >= COUNT);
      await waitForText(page, '#qso-total', new RegExp(`^${all.total}$`));
      assert.deepEqual(await rows(page), all.qsos.slice(0, 50).map(shown));
      assert.equal(await text(page, '#qso-range'), `1–50 of ${all.total}`);
      assert.equal(await page.locator('#qso-newer').isDisabled(), true);
      await page.click('#qso-older');
      await waitForText(page, '#qso-range', new RegExp(`^51–100 of ${all.total}$`));
      assert.deepEqual(await rows(page), all.qsos.slice(50, 100).map(shown));
      await page.click('#qso-newer');
      await waitForText(page, '#qso-range', /^1–50 of/);

      // Search by the start of a call (lower case is fine), then a band as well.
      await page.fill('#qso-call', 't9ab');
      await page.click('#qso-go');
      const byCall = (await api('/api/v1/log/qsos?call=T9AB&limit=50')).json;
      assert.equal(byCall.total, 26);
      await waitForText(page, '#qso-total', /^26$/);
      assert.deepEqual(await rows(page), byCall.qsos.map(shown));
      assert.equal(await page.locator('#qso-older').isDisabled(), true);
      await page.selectOption('#qso-band', '40m');
      const byBand = (await api('/api/v1/log/qsos?call=T9AB&band=40m&limit=50')).json;
      await waitForText(page, '#qso-total', new RegExp(`^${byBand.total}$`));
      const bands = (await rows(page)).map((cells) => cells[3]);
      // The logbook keeps the band as the import stored it; the filter ignores case.
      assert.ok(bands.length > 0 && bands.every((band) => band.toLowerCase() === '40m'), bands.join(' '));

      // The last page of a band.
      await page.fill('#qso-call', '');
      await page.selectOption('#qso-band', '15m');
      await page.click('#qso-go');
      const fifteen = (await api('/api/v1/log/qsos?band=15m&limit=1')).json.total;
      await waitForText(page, '#qso-total', new RegExp(`^${fifteen}$`));
      for (let shownUpTo = 50; shownUpTo < fifteen; shownUpTo += 50) {
        await page.click('#qso-older');
        await waitForText(page, '#qso-range', new RegExp(`^${shownUpTo + 1}–`));
      }
      assert.equal(await page.locator('#qso-older').isDisabled(), true);
      await artefact(page.locator('#pane-logbook'), 'logbook-1600-dark');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
