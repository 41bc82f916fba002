// Transmit safety: the preflight needs the administrator token and shows the policy's
// decision; the readiness report shows its checks, the first-contact sequence and the
// interlock self-test.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {ADMIN_TOKEN, fact, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('transmit safety', () => {
  test('the preflight needs the token and shows the decision', async () => {
    const {context, page} = await openStation(browser);
    try {
      await page.click('#tab-safety');
      await page.click('#preflight-run');
      await waitForText(page, '#preflight-msg', /^Administrator token required$/);
      assert.equal(await text(page, '#preflight-result'), '');

      await page.fill('#admin-token', ADMIN_TOKEN);
      // The seeded profiles approve no antenna band, so the default request stops.
      await page.waitForFunction(() => [...document.querySelectorAll('#preflight-profile option')]
        .some((o) => o.value === 'ic7300-demo'));
      await page.click('#preflight-run');
      await waitForText(page, '#preflight-result', /No antenna is approved for 20m/);
      assert.equal(await text(page, '#preflight-result .badge'), 'stop');
      assert.equal(await fact(page, '#preflight-result', 'Allowed'), '0.0 W');
      assert.equal(await fact(page, '#preflight-result', 'Band'), '20m');

      await page.selectOption('#preflight-band', '2m');
      await page.selectOption('#preflight-profile', 'ic7300-demo');
      await page.click('#preflight-run');
      await waitForText(page, '#preflight-result', /No antenna is approved for 2m/);
      assert.equal(await fact(page, '#preflight-result', 'Profile'), 'ic7300-demo');
    } finally {
      await context.close();
    }
  });

  test('the readiness report lists checks, the message sequence and the interlocks', async () => {
    const {context, page} = await openStation(browser);
    try {
      await page.click('#tab-safety');
      await page.click('#readiness-run');
      await waitForText(page, '#readiness-result', /First contact sequence/, 20000);
      assert.deepEqual(await page.locator('#readiness-result ol.sequence li').allTextContents(), [
        'CQ N0CALL FN31', 'N0CALL W1AW FN31', 'W1AW N0CALL -10', 'N0CALL W1AW R-10', 'W1AW N0CALL RR73',
        'N0CALL W1AW 73']);
      assert.equal(await page.locator('#readiness-result ul.checklist li').count(), 12);
      assert.equal(await fact(page, '#readiness-result', 'Transmit'), 'locked');
      assert.equal(await fact(page, '#readiness-result', 'emergency stop'), 'dekey_only');
      assert.equal(await fact(page, '#readiness-result', 'locked ptt request'), 'blocked');
      // In this test set-up the offline waveform is never attached: its warning must show.
      assert.match(await text(page, '#readiness-result .warnings'),
        /Offline 48 kHz FT8 waveform has not been attached to this report/);
      assert.match(await text(page, '#readiness-result h4 >> nth=0'), /^Preparation (not )?complete$/);
    } finally {
      await context.close();
    }
  });
});
