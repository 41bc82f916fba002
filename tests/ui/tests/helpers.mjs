// Shared set-up for the browser tests: Debian's Chromium through playwright-core, the
// address of the server that run.sh started, and a page that records every console error,
// uncaught exception and failed request.

import {chromium} from 'playwright-core';

export const BASE_URL = process.env.QUILLMERE_URL || '';
export const ADMIN_TOKEN = process.env.QUILLMERE_ADMIN_TOKEN || '';
export const RIG_CONNECTED = process.env.QUILLMERE_RIG_CONNECTED === '1';

if (!BASE_URL) {
  throw new Error('QUILLMERE_URL is not set: run the tests through tests/ui/run.sh');
}

export const WIDE = {width: 1600, height: 950};
export const SMALL = {width: 1100, height: 700};

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A fresh context and page on the station page. `problems` collects console errors, page
// errors and failed requests from the moment the page opens.
export async function openStation(browser, {viewport = WIDE, before} = {}) {
  const context = await browser.newContext({viewport, acceptDownloads: true});
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') {
      const where = message.location()?.url;
      problems.push(`console: ${message.text()}${where ? ` (${where})` : ''}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => {
    // A poll cut short by closing the page is not a fault of the page.
    const failure = request.failure()?.errorText || '';
    if (!failure.includes('ERR_ABORTED')) problems.push(`request failed: ${request.url()} ${failure}`);
  });
  if (before) await before(page, context);
  await page.goto(BASE_URL);
  return {context, page, problems};
}

// Text of an element, trimmed.
export async function text(page, selector) {
  return (await page.locator(selector).textContent() ?? '').trim();
}

// Waits until `selector`'s text matches `pattern`; returns the text. On time-out the
// assertion message shows the last text seen.
export async function waitForText(page, selector, pattern, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let last = '';
  while (Date.now() < deadline) {
    last = (await page.locator(selector).textContent().catch(() => '')) ?? '';
    if (pattern.test(last)) return last.trim();
    await page.waitForTimeout(100);
  }
  throw new Error(`${selector}: expected text matching ${pattern}, last saw ${JSON.stringify(last.trim())}`);
}

// Calls the service directly (not through the page), for independent read-backs.
export async function api(path, init = {}) {
  const response = await fetch(new URL(path, BASE_URL), init);
  const body = await response.text();
  let json = null;
  try {
    json = JSON.parse(body);
  } catch {
    json = null;
  }
  return {status: response.status, body, json};
}

// The value shown beside `label` in a definition list inside `scope`.
export function fact(page, scope, label) {
  return text(page, `${scope} dt:text-is("${label}") + dd >> nth=0`);
}

// Whether the element carries the class (messages are styled 'error', 'ok', 'info').
export function hasClass(page, selector, name) {
  return page.locator(selector).evaluate((node, cls) => node.classList.contains(cls), name);
}
