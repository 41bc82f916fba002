// A hostile page in the operator's browser: a page of another site cannot frame the console
// and its requests to the API and the live feed are refused before the service works on
// them, while the console itself runs under its own security policy without a violation.

import assert from 'node:assert/strict';
import {createServer} from 'node:http';
import {after, before, describe, test} from 'node:test';

import {BASE_URL, api, launchBrowser, openStation, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The hostile page is served by a small server of the test's own on this machine, under the
// other loopback name than the service's: 127.0.0.1 and localhost are different sites to a
// browser, so its requests to the service are cross-site.
let hostile;
let hostilePage = '';
before(async () => {
  hostile = createServer((request, response) => {
    response.writeHead(200, {'Content-Type': 'text/html'});
    response.end(hostilePage);
  });
  await new Promise((resolve) => hostile.listen(0, '127.0.0.1', resolve));
});
after(() => hostile?.close());

function hostileUrl() {
  const name = new URL(BASE_URL).hostname === 'localhost' ? '127.0.0.1' : 'localhost';
  return `http://${name}:${hostile.address().port}/hostile.html`;
}

// Opens `html` as the hostile page. `answers` collects [url, status] of every answer the
// service gave it, read from the browser's network events: the browser hides answers to a
// foreign page's images from the page itself (and from the ordinary response events), but
// not their status. A request's status may be told before the request itself, so the two
// halves are joined by request id whichever comes first.
async function openForeignPage(html) {
  hostilePage = html;
  const context = await browser.newContext();
  const page = await context.newPage();
  const service = new URL(BASE_URL).origin;
  const urls = new Map();
  const statuses = new Map();
  const answers = [];
  const join = (id) => {
    if (!urls.has(id) || !statuses.has(id)) return;
    if (urls.get(id).startsWith(service)) answers.push([urls.get(id), statuses.get(id)]);
    urls.delete(id);
    statuses.delete(id);
  };
  const cdp = await context.newCDPSession(page);
  cdp.on('Network.requestWillBeSent', (event) => {
    urls.set(event.requestId, event.request.url);
    join(event.requestId);
  });
  cdp.on('Network.responseReceivedExtraInfo', (event) => {
    statuses.set(event.requestId, event.statusCode);
    join(event.requestId);
  });
  await cdp.send('Network.enable');
  await page.goto(hostileUrl());
  return {context, page, answers};
}

describe('hostile pages', () => {
  test('the console works under its policy and every answer forbids framing', async () => {
    const {context, page, problems} = await openStation(browser);
    try {
      const top = await api('/');
      const policy = (await fetch(BASE_URL)).headers.get('content-security-policy') || '';
      assert.equal(top.status, 200);
      assert.match(policy, /frame-ancestors 'none'/);
      assert.match(policy, /script-src 'self'/);
      await waitForText(page, '#status-live', /^Live$/);
      // Use the page: every pane (and panel, where the layout shows them as tabs), the theme,
      // a radio read.
      for (const tab of ['#view-tab-decodes', '#view-tab-roster', '#view-tab-map', '#view-tab-waterfall',
        '#tab-logbook', '#tab-watch', '#tab-safety', '#tab-setup']) {
        if (!await page.locator(tab).isVisible()) continue;
        await page.click(tab);
        await page.waitForTimeout(300);
      }
      await page.click('#theme-toggle');
      await page.click('#radio-meters');
      await page.waitForTimeout(1500);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('a foreign page cannot frame the console', async () => {
    const {context, page} = await openForeignPage(
      `<!doctype html><iframe id="console" src="${BASE_URL}" width="800" height="600"></iframe>`);
    try {
      await page.waitForTimeout(1500);
      const framed = page.frames().find((frame) => frame !== page.mainFrame());
      assert.ok(framed, 'the iframe exists');
      assert.equal(await framed.locator('#status-live').count(), 0, 'the console did not load inside the frame');
    } finally {
      await context.close();
    }
  });

  test('API requests and the live feed from a foreign page are refused with 403', async () => {
    const exportUrl = new URL('/api/v1/log/adif/export', BASE_URL).href;
    const images = Array.from({length: 20}, (_, i) => `<img src="${exportUrl}?n=${i}">`).join('');
    const {context, page, answers} = await openForeignPage(`<!doctype html>${images}
      <script>
        window.outcome = (async () => {
          const tune = new URL('/api/v1/radio/frequency?band=40m', ${JSON.stringify(BASE_URL)}).href;
          await fetch(tune, {method: 'POST', mode: 'no-cors'}).catch(() => null);
          const live = new URL('/api/v1/live', ${JSON.stringify(BASE_URL)});
          live.protocol = 'ws:';
          return new Promise((resolve) => {
            const ws = new WebSocket(live.href);
            ws.onopen = () => resolve('open');
            ws.onerror = () => resolve('refused');
          });
        })();
      </script>`);
    try {
      assert.equal(await page.evaluate(() => window.outcome), 'refused', 'the live feed did not open');
      // The wait ends once all twenty have answered (on a loaded machine that takes a while).
      const deadline = Date.now() + 30000;
      while (answers.filter(([url]) => url.includes('/log/adif/export')).length < 20 && Date.now() < deadline) {
        await page.waitForTimeout(100);
      }
      const exports = answers.filter(([url]) => url.includes('/log/adif/export'));
      assert.equal(exports.length, 20, JSON.stringify(answers));
      assert.ok(exports.every(([, status]) => status === 403), JSON.stringify(exports));
      const tunes = answers.filter(([url]) => url.includes('/radio/frequency'));
      assert.deepEqual(tunes.map(([, status]) => status), [403]);
      // The same request without a browser's marks still works (curl, scripts).
      assert.equal((await api('/api/v1/log/adif/export')).status, 200);
    } finally {
      await context.close();
    }
  });
});
