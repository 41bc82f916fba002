// The radio setup wizard: validation messages appear next to the field they concern, the
// probe and apply answers are shown, and the catalog and guidance fill the form.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {after, before, describe, test} from 'node:test';

import {ADMIN_TOKEN, fact, launchBrowser, openStation, text, waitForText} from './helpers.mjs';

const HAVE_RIGCTL = (() => {
  try {
    execFileSync('rigctl', ['--version'], {stdio: 'ignore', timeout: 5000});
    return true;
  } catch {
    return false;
  }
})();

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function fillForm(page, values) {
  for (const [name, value] of Object.entries(values)) {
    const selector = `#setup-${name}`;
    if (name === 'connection_type') await page.selectOption(selector, value);
    else await page.fill(selector, value);
  }
}

const errorFor = (page, field) => text(page, `[data-error-for="${field}"]`);

describe('setup wizard', () => {
  test('validation messages appear next to their fields', async () => {
    const {context, page} = await openStation(browser);
    try {
      await fillForm(page, {
        model_id: '3085', manufacturer: 'Icom', model_name: 'IC-705', connection_type: 'serial',
        rig_port: '/dev/ttyUSB0', civ_address: 'A4h', audio_device: 'plughw:1,0',
      });
      // Probe and apply need the administrator: without the token the page asks for it.
      await page.click('#setup-probe');
      await waitForText(page, '#setup-form-msg', /Administrator token required.*type it in the Admin token field/);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'admin-token');
      assert.equal(await page.getAttribute('#admin-token', 'data-wanted'), 'true');
      await page.fill('#admin-token', ADMIN_TOKEN);
      assert.equal(await page.getAttribute('#admin-token', 'data-wanted'), null);

      await page.click('#setup-probe');
      await waitForText(page, '[data-error-for="civ_address"]',
        /CI-V address must be decimal or hexadecimal, such as 0xA4/);
      assert.match(await errorFor(page, 'audio_device'), /Select a detected radio audio device/);
      for (const field of ['model_id', 'manufacturer', 'model_name', 'rig_port', 'baud', 'ptt_type']) {
        assert.equal(await errorFor(page, field), '', `unexpected message for ${field}`);
      }
      assert.equal(await page.getAttribute('#setup-civ_address', 'aria-invalid'), 'true');
      assert.equal(await page.getAttribute('#setup-manufacturer', 'aria-invalid'), null);

      // Several fields at once, including a blank name and an out-of-range CI-V number.
      await fillForm(page, {manufacturer: '   ', civ_address: '256', audio_device: 'default'});
      await page.click('#setup-probe');
      await waitForText(page, '[data-error-for="manufacturer"]', /A radio manufacturer and model are required/);
      assert.match(await errorFor(page, 'civ_address'), /CI-V address must be between 0 and 255/);
      assert.equal(await errorFor(page, 'audio_device'), '');

      // The connection rule concerns the request as a whole; its message shows in the form.
      await fillForm(page, {manufacturer: 'Icom', civ_address: '0xA4', rig_port: '/dev/sda'});
      await page.click('#setup-probe');
      await waitForText(page, '#setup-form', /Select a detected serial device/);

      // A valid request is probed: the messages go and the checks show.
      await fillForm(page, {rig_port: '/dev/ttyUSB0'});
      await page.click('#setup-probe');
      const result = await waitForText(page, '#setup-result', /ready to apply/i);
      assert.match(result, /Serial device is (not currently )?present/);
      assert.match(result, /Icom IC-705/);  // the family guidance comes with the probe
      assert.equal(await page.locator('#setup-form .field-error:not(:empty)').count(), 0);
      assert.equal(await text(page, '#setup-form-msg'), '');

      // "default" is never a detected device, so apply is refused with the service's text.
      await page.click('#setup-apply');
      await waitForText(page, '#setup-form-msg', /^(Complete the hardware checks before applying this radio setup|The selected radio is not available in this Hamlib installation)$/);

      await page.click('#setup-status-refresh');
      await waitForText(page, '#setup-status-out', /Setup status/);
      assert.equal(await fact(page, '#setup-status-out', 'State'), 'idle');
      assert.equal(await fact(page, '#setup-status-out', 'Radio (running)'), 'Icom IC-705');
    } finally {
      await context.close();
    }
  });

  test('the catalog lists the installed models and guidance follows the chosen radio',
    {skip: HAVE_RIGCTL ? false : 'rigctl is not installed'}, async () => {
      const {context, page} = await openStation(browser);
      try {
        await page.click('#setup-catalog-load');
        await waitForText(page, '#setup-catalog-summary', /^\d+ models · .*Hamlib/, 20000);
        const count = Number((await text(page, '#setup-catalog-summary')).split(' ')[0]);
        assert.ok(count > 100, `only ${count} models`);

        await page.fill('#setup-model-filter', 'IC-705');
        const options = await page.locator('#setup-model-select option').allTextContents();
        assert.ok(options.some((o) => o.startsWith('Icom IC-705 (#')), JSON.stringify(options));
        assert.ok(options.length < 10, 'the filter did not narrow the list');
        const value = await page.locator('#setup-model-select option', {hasText: /^Icom IC-705 \(#/}).getAttribute('value');
        await page.selectOption('#setup-model-select', value);

        assert.equal(await page.inputValue('#setup-model_id'), value);
        assert.equal(await page.inputValue('#setup-manufacturer'), 'Icom');
        assert.equal(await page.inputValue('#setup-model_name'), 'IC-705');
        await waitForText(page, '#setup-guidance-out', /Icom IC-705/);
        assert.match(await text(page, '#setup-guidance-out'), /On the IC-705 open MENU → SET → Connectors → CI-V\./);
        await page.click('#setup-guidance-out button');
        assert.equal(await page.inputValue('#setup-baud'), '115200');
        assert.equal(await page.inputValue('#setup-ptt_type'), 'RIG');
        assert.equal(await page.inputValue('#setup-civ_address'), '0xA4');
      } finally {
        await context.close();
      }
    });
});
