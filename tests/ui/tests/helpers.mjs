// Shared set-up for the browser tests: Debian's Chromium through playwright-core, the
// address of the server that run.sh started, and a page that records every console error,
// uncaught exception and failed request.

import {execFileSync, spawn} from 'node:child_process';
import {mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';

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
// errors, failed requests and Content-Security-Policy violations from the moment the page
// opens.
export async function openStation(browser, {viewport = WIDE, before, url = BASE_URL, colorScheme = 'dark'} = {}) {
  const context = await browser.newContext({viewport, acceptDownloads: true, colorScheme});
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') {
      const where = message.location()?.url;
      problems.push(`console: ${message.text()}${where ? ` (${where})` : ''}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  // The page must work under the service's Content-Security-Policy: any violation is a problem.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`securitypolicyviolation: ${event.violatedDirective} blocked ${event.blockedURI || 'inline'}`);
    });
  });
  page.on('requestfailed', (request) => {
    // A poll cut short by closing the page is not a fault of the page.
    const failure = request.failure()?.errorText || '';
    if (!failure.includes('ERR_ABORTED')) problems.push(`request failed: ${request.url()} ${failure}`);
  });
  if (before) await before(page, context);
  await page.goto(url);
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

// ----- a second station with FT8 decoding, for the tests that need real decodes -----


export const ARTEFACTS = process.env.QUILLMERE_UI_ARTEFACTS || join(tmpdir(), 'quillmere-ui-artefacts');

// Saves a screenshot of the page (or of one element) under the artefacts directory.
export async function artefact(target, name) {
  mkdirSync(ARTEFACTS, {recursive: true});
  await target.screenshot({path: join(ARTEFACTS, `${name}.png`)});
}

// Raw 48 kHz audio of one FT8 cycle made with WSJT-X's ft8sim: `signals` is a list of
// [message, audio Hz, SNR dB]. One signal keeps ft8sim's own noise; several are mixed.
export function makeFt8Cycle(dir, signals) {
  mkdirSync(dir, {recursive: true});
  const waves = signals.map(([message, hz, snr], i) => {
    execFileSync('ft8sim', [message, String(hz), '0', '0', '0', '1', String(snr)], {cwd: dir, stdio: 'ignore'});
    const made = readdirSync(dir).find((name) => /^\d{6}_\d{6}\.wav$/.test(name));
    const wave = join(dir, `signal${i}.wav`);
    renameSync(join(dir, made), wave);
    return wave;
  });
  const mixed = join(dir, 'mix.wav');
  if (waves.length > 1) execFileSync('sox', ['-m', ...waves, mixed]);
  else renameSync(waves[0], mixed);
  const raw = join(dir, 'cycle.raw');
  execFileSync('sox', [mixed, '-r', '48000', '-t', 'raw', '-e', 'signed-integer', '-b', '16', '-c', '1', raw]);
  return raw;
}

// Starts quillmere-server with decoding turned on, its audio from `cycleFile` through the
// fake arecord, and no radio; `env` adds settings. Answers {url, stop}.
export async function startStation({cycleFile, grid = 'FN31PR', call = 'N0CALL', env = {}}) {
  const server = process.env.QUILLMERE_SERVER;
  const arecord = process.env.QUILLMERE_FAKE_ARECORD;
  if (!server || !arecord) throw new Error('QUILLMERE_SERVER is not set: run the tests through tests/ui/run.sh');
  const data = mkdtempSync(join(tmpdir(), 'quillmere-ui-station.'));
  const child = spawn(server, ['--port', '0'], {
    env: {
      PATH: `${dirname(arecord)}:${process.env.PATH}`, HOME: process.env.HOME ?? '/tmp',
      FT8_DATA_DIR: data, FT8_DECODER_ENABLED: '1', FT8_LIVE_RADIO: '0', FT8_RIGCTLD_HOST: '127.0.0.1',
      FT8_RIGCTLD_PORT: '1', FT8_AUDIO_DEVICE: 'plughw:CARD=TEST,DEV=0', FT8_STATION_GRID: grid,
      FT8_STATION_CALL: call, FAKE_ARECORD_CYCLE_FILE: cycleFile, ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => {
    errors += chunk;
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the decoding station did not start: ${errors}`)), 15000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /Quillmere listening on (http:\/\/\S+)/.exec(out);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`the decoding station exited with ${code}: ${errors}`)));
  });
  const stop = async () => {
    if (child.exitCode === null) {
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 8000);
      await gone;
      clearTimeout(timer);
    }
    rmSync(data, {recursive: true, force: true});
  };
  return {url, stop};
}
