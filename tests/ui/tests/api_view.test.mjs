// The developer view (api.html): every operation of the API description with its example
// request and answer, taken from the description itself; the example reads work as shown.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {BASE_URL, launchBrowser, openStation} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('API developer view', () => {
  test('shows every operation with the description\'s example request and answer', async () => {
    const doc = await (await fetch(`${BASE_URL}/api/v1/openapi.json`)).json();
    const {context, page, problems} = await openStation(browser, {url: `${BASE_URL}/api.html`});
    try {
      const operations = Object.values(doc.paths).reduce((n, item) => n + Object.keys(item).length, 0);
      await page.locator('.api-operation').nth(operations).waitFor();  // the live feed comes last
      assert.equal(await page.locator('.api-operation').count(), operations + doc['x-websocket-feeds'].length);
      assert.equal(await page.locator('#api-version').textContent(), `(${doc.info.version})`);

      const band = page.locator('.api-operation[data-path="/api/v1/radio/frequency"]');
      assert.equal(await band.locator('.api-request').textContent(),
          `curl -X POST '${BASE_URL}/api/v1/radio/frequency?band=20m&use_data=true'`);
      assert.deepEqual(JSON.parse(await band.locator('.api-answer').textContent()),
          doc.paths['/api/v1/radio/frequency'].post.responses['200'].content['application/json'].example);

      const guarded = page.locator('.api-operation[data-path="/api/v1/watchlist"][data-method="put"]');
      assert.match(await guarded.locator('.api-request').textContent(),
          /^curl -X PUT -H "Authorization: Bearer \$FT8_ADMIN_TOKEN" -H 'Content-Type: application\/json' -d '\{"entries":/);
      assert.equal(await guarded.locator('.api-guard').textContent(), 'administrator');

      // Each example read without a body, sent as shown, is answered 200.
      for (const section of await page.locator('.api-operation[data-method="get"]').all()) {
        const command = await section.locator('.api-request').textContent();
        const url = command.match(/^curl '([^']+)'$/)?.[1];
        assert.ok(url, command);
        assert.equal((await fetch(url)).status, 200, command);
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
