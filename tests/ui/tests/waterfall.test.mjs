// The waterfall against a station that decodes real FT8 audio: one ft8sim signal at −10 dB
// (1500 Hz) played in step with the UTC cycle and decoded by the real jt9. The automatic
// contrast must make the signal stand out from the noise, read back from the canvas; the
// decoded call is labelled at its offset; the controls, legend and hover readout work.

import assert from 'node:assert/strict';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {artefact, launchBrowser, makeFt8Cycle, openStation, startStation, text, waitForText} from './helpers.mjs';

const SIGNAL_HZ = 1500;
const TALL = {width: 1600, height: 1100};

let browser;
let station;
let dir;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quillmere-ui-ft8.'));
  const cycle = makeFt8Cycle(dir, [['CQ K1ABC FN42', SIGNAL_HZ, -10]]);
  station = await startStation({cycleFile: cycle});
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await station?.stop();
  if (dir) rmSync(dir, {recursive: true, force: true});
});

// Mean brightness (R+G+B) per pixel column over the newest `count` rows of the stack.
function columnBrightness(count) {
  const canvases = [...document.querySelectorAll('#wf-viewport canvas')];
  const offset = Number(/translateY\((\d+)px\)/.exec(document.querySelector('.wf-strip').style.transform)[1]);
  const sums = new Float64Array(256);
  let rows = 0;
  canvases.forEach((canvas, i) => {
    if (rows >= count) return;
    const first = i === 0 ? canvas.height - offset : 0;
    const take = Math.min(canvas.height - first, count - rows);
    const data = canvas.getContext('2d').getImageData(0, first, 256, take).data;
    for (let p = 0; p < data.length; p += 4) sums[(p / 4) % 256] += data[p] + data[p + 1] + data[p + 2];
    rows += take;
  });
  return {rows, columns: [...sums].map((sum) => sum / Math.max(rows, 1))};
}

const column = (hz) => Math.round(((hz - 100) / 3400) * 255);

describe('waterfall with a decoded FT8 signal', () => {
  test('the signal stands out, its call is labelled at its offset, and there is no console error', async () => {
    const {context, page, problems} = await openStation(browser, {url: station.url, viewport: TALL});
    try {
      await page.waitForFunction(() => Number(document.getElementById('wf-viewport').dataset.rows) >= 1,
        null, {timeout: 15000});
      // The rows drawn in 30 s.
      const start = Number(await page.locator('#wf-viewport').getAttribute('data-rows'));
      await page.waitForTimeout(30000);
      const end = Number(await page.locator('#wf-viewport').getAttribute('data-rows'));
      const {rows, columns} = await page.evaluate(columnBrightness, end - start);
      assert.ok(rows >= 100, `only ${rows} rows were drawn`);

      const signal = [];
      for (let b = column(SIGNAL_HZ); b <= column(SIGNAL_HZ + 44); b += 1) signal.push(columns[b]);
      const quiet = columns.filter((_, b) => (b >= column(300) && b <= column(1300)) || (b >= column(1800) && b <= column(3000)));
      const mean = (list) => list.reduce((a, v) => a + v, 0) / list.length;
      const ratio = mean(signal) / Math.max(mean(quiet), 1e-9);
      console.log(`waterfall: ${rows} rows; signal columns ${mean(signal).toFixed(1)}, quiet columns ${mean(quiet).toFixed(1)}, ratio ${ratio.toFixed(2)}`);
      assert.ok(ratio >= 3, `signal columns only ${ratio.toFixed(2)} times as bright as the quiet ones`);

      // The decoded call stands over its signal (the first whole cycle is decoded about
      // 2.5 s after it ends, so within 35 s of the start).
      await page.waitForSelector('#wf-labels .wf-label', {timeout: 15000});
      const label = page.locator('#wf-labels .wf-label', {hasText: 'K1ABC'});
      assert.equal(await label.count(), 1);
      const labelBox = await label.boundingBox();
      const area = await page.locator('#waterfall').boundingBox();
      const labelHz = 100 + (((labelBox.x + labelBox.width / 2 - area.x) / area.width) * 256 - 0.5) / 255 * 3400;
      assert.ok(Math.abs(labelHz - (SIGNAL_HZ + 25)) < 30, `label centred at ${labelHz.toFixed(0)} Hz`);
      assert.match(await text(page, '#decodes-body'), /CQ K1ABC FN42/);
      await artefact(page.locator('#panel-waterfall'), 'waterfall-ft8');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('floor and contrast controls, auto, legend and the frequency under the pointer', async () => {
    const {context, page, problems} = await openStation(browser, {url: station.url});
    try {
      await page.waitForFunction(() => Number(document.getElementById('wf-viewport').dataset.rows) >= 10,
        null, {timeout: 15000});
      assert.equal(await page.locator('#wf-auto').getAttribute('aria-pressed'), 'true');
      // Auto puts the floor just above the noise: the legend spans floor … floor + span.
      const autoFloor = Number(await page.locator('#wf-viewport').getAttribute('data-floor-db'));
      assert.ok(autoFloor > -100 && autoFloor < -40, `auto floor ${autoFloor}`);
      assert.equal(await text(page, '#wf-legend-low'), `${autoFloor < 0 ? '−' : ''}${Math.abs(autoFloor)} dB`);

      await page.locator('#wf-floor').fill('-90');
      assert.equal(await page.locator('#wf-auto').getAttribute('aria-pressed'), 'false');
      assert.equal(await text(page, '#wf-legend-low'), '−90 dB');
      await page.locator('#wf-contrast').fill('56');   // more contrast: a 10 dB span
      assert.equal(await text(page, '#wf-legend-high'), '−80 dB');
      assert.equal(await text(page, '#wf-contrast-value'), '10 dB span');
      // By hand, the floor no longer follows the noise.
      await page.waitForTimeout(1000);
      assert.equal(await page.locator('#wf-viewport').getAttribute('data-floor-db'), '-90');

      await page.click('#wf-auto');
      assert.equal(await page.locator('#wf-auto').getAttribute('aria-pressed'), 'true');
      await page.waitForFunction(() => document.getElementById('wf-viewport').dataset.floorDb !== '-90');
      assert.equal(await text(page, '#wf-contrast-value'), '18 dB span');

      // Hovering shows the audio frequency under the pointer.
      const area = await page.locator('#waterfall').boundingBox();
      for (const hz of [500, 1500, 3000]) {
        const x = area.x + (((hz - 100) / 3400) * 255 + 0.5) / 256 * area.width;
        await page.mouse.move(x, area.y + area.height / 2);
        const shown = Number((await waitForText(page, '#wf-hover', /^\d+ Hz$/)).replace(' Hz', ''));
        assert.ok(Math.abs(shown - hz) <= 14, `pointer over ${hz} Hz shows ${shown} Hz`);
      }
      assert.equal(await page.locator('#wf-cursor').isVisible(), true);
      await page.mouse.move(area.x + area.width / 2, area.y - 40);
      assert.equal(await page.locator('#wf-hover').isVisible(), false);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
