// The logbook tab: an ADIF file chosen in the file input is imported and summarised, the
// worked calls follow, duplicates are recognised, a broken file shows the service's reason,
// and the export link downloads the log.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {api, fact, hasClass, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Two QSOs and one record without a callsign; a UTF-8 byte-order mark and a non-ASCII
// comment on the way.
const ADI = '\ufeffTest log <ADIF_VER:5>3.1.7<EOH>\n'
  + '<CALL:4>W1AW<QSO_DATE:8>20240601<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<COMMENT:5>Grüße<EOR>\n'
  + '<CALL:5>K1ABC<QSO_DATE:8>20240601<TIME_ON:4>1215<BAND:3>40m<MODE:3>FT8<EOR>\n'
  + '<QSO_DATE:8>20240601<TIME_ON:4>1230<BAND:3>40m<MODE:3>FT8<EOR>\n';

async function importFile(page, name, content) {
  await page.setInputFiles('#adif-file', {name, mimeType: 'text/plain', buffer: Buffer.from(content, 'utf8')});
  await page.click('#adif-import');
}

describe('logbook', () => {
  test('an ADIF import through the file input shows the summary and the worked calls', async () => {
    const {context, page, problems} = await openStation(browser);
    try {
      await page.click('#tab-logbook');
      const before = (await api('/api/v1/log/worked')).json.count;

      await importFile(page, 'station.adi', ADI);
      await waitForText(page, '#adif-msg', /^Imported station\.adi$/);
      const summary = async () => ({
        received: await fact(page, '#adif-summary', 'Records received'),
        imported: await fact(page, '#adif-summary', 'Imported'),
        duplicates: await fact(page, '#adif-summary', 'Duplicates'),
        invalid: await fact(page, '#adif-summary', 'Invalid'),
      });
      assert.deepEqual(await summary(), {received: '3', imported: '2', duplicates: '0', invalid: '1'});
      const worked = await api('/api/v1/log/worked');
      assert.equal(worked.json.count, before + 2);
      await waitForText(page, '#worked-count', new RegExp(`^${worked.json.count}$`));
      await waitForText(page, '#worked-calls', /K1ABC/);
      assert.match(await text(page, '#worked-calls'), /W1AW/);

      // The same file again: nothing new.
      await importFile(page, 'station.adi', ADI);
      await page.waitForFunction(() => document.querySelector('#adif-summary')?.textContent.includes('Duplicates2'));
      assert.deepEqual(await summary(), {received: '3', imported: '0', duplicates: '2', invalid: '1'});
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('a broken file shows the reason and no summary', async () => {
    const {context, page} = await openStation(browser);
    try {
      await page.click('#tab-logbook');
      await page.click('#adif-import');
      await waitForText(page, '#adif-msg', /^Choose an ADIF file first$/);

      await importFile(page, 'broken.adi', '<CALL:4>W1AW');
      await waitForText(page, '#adif-msg', /^The final ADIF record is missing <EOR>$/);
      assert.equal(await hasClass(page, '#adif-msg', 'error'), true);
      assert.equal(await text(page, '#adif-summary'), '');
    } finally {
      await context.close();
    }
  });

  test('the export link downloads the logbook', async () => {
    const {context, page} = await openStation(browser);
    try {
      await page.click('#tab-logbook');
      await importFile(page, 'one.adi', '<CALL:5>N0XYZ<QSO_DATE:8>20240602<TIME_ON:4>0800<EOR>');
      await waitForText(page, '#adif-msg', /^Imported one\.adi$/);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#adif-export')]);
      assert.equal(download.suggestedFilename(), 'quillmere-log.adi');
      const chunks = [];
      for await (const chunk of await download.createReadStream()) chunks.push(chunk);
      const exported = Buffer.concat(chunks).toString('utf8');
      assert.match(exported, /^Quillmere ADIF export/);
      assert.match(exported, /<CALL:5>N0XYZ/);
    } finally {
      await context.close();
    }
  });
});
