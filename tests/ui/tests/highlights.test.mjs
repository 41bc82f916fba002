// Callsign highlights from a companion program: the test is the program, sending
// HighlightCallsign datagrams over UDP to a station whose link points at it; the decodes
// answer is served by the test. A highlighted call's roster row and decode rows take its
// colours (with last_only only the rows of the newest cycle it was heard in), the marks stay,
// an invalid colour clears the highlight, and colour texts that are not '#rrggbb' are never
// applied.

import assert from 'node:assert/strict';
import {createSocket} from 'node:dgram';
import {mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {api, launchBrowser, openStation, startStation, waitForText} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// ---- the datagram, in the protocol's big-endian layout ----

function u32(value) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(value);
  return b;
}

function utf8(text) {
  const bytes = Buffer.from(text, 'utf8');
  return Buffer.concat([u32(bytes.length), bytes]);
}

// A colour: model (1 RGB, 0 invalid, 2 HSV), alpha, three 16-bit components, pad.
function colour(model, [r, g, b]) {
  const out = Buffer.alloc(11);
  out.writeInt8(model, 0);
  [0xffff, r * 0x101, g * 0x101, b * 0x101, 0].forEach((value, i) => out.writeUInt16BE(value, 1 + 2 * i));
  return out;
}

function highlightDatagram(call, {background, foreground = [0, 0, 0], lastOnly = false, model = 1}) {
  return Buffer.concat([u32(0xadbccbda), u32(3), u32(13), utf8('Quillmere'), utf8(call),
    colour(model, background), colour(1, foreground), Buffer.from([lastOnly ? 1 : 0])]);
}

// ---- the decodes answer ----

function record(sequence, cycle, message, call) {
  return {
    cycle_utc: `2024-06-01T12:00:${cycle}+00:00`, utc: `1200${cycle}`, db: -10, dt: 0.1, audio_hz: 1000 + sequence,
    message, marker: '~', dial_frequency_hz: 14074000, station_call: call, grid: null, is_cq: message.startsWith('CQ'),
    status: message.startsWith('CQ') ? 'CQ' : 'Decoded', transmit_locked: true, sequence, decoded_at: 1717243227.5,
    decoded_at_utc: '2024-06-01T12:00:27.500000+00:00', watched: false,
  };
}

function station(call, status, {worked = false, newGrid = false} = {}) {
  return {call, grid: 'FN31', db: -10, audio_hz: 1000, distance_miles: 100, status, seen: 'Now', seen_seconds: 5,
    message: `CQ ${call}`, worked, band: '20m', worked_on_band: worked, new_grid: newGrid, watched: false};
}

function decodesAnswer(decodes, roster) {
  return {
    status: {running: true, state: 'collecting', capture_connected: true, last_cycle_utc: '2024-06-01T12:00:30+00:00',
      last_decode_utc: '2024-06-01T12:00:42.500000+00:00', last_message_count: 3, total_messages: 6,
      cycles_completed: 3, cycles_skipped: 0, cycles_dropped: 0, last_error: null, station_call: 'N0CALL',
      station_grid: 'FN31PR', transmit_locked: true, enabled: true},
    decodes, latest_cycle: [], roster, transmit_locked: true, worked_count: 1,
  };
}

const serve = (pattern, body) => (page) => page.route(pattern, (route) => route.fulfill({json: body}));

// Each row's cell colours as 'background/foreground', or '' for a row drawn as usual.
const rowColours = (page, body) => page.locator(`${body} tr`).evaluateAll((rows) => rows.map((row) => {
  const cells = [...row.cells];
  const painted = cells.map((cell) => `${cell.style.backgroundColor}/${cell.style.color}`);
  if (!row.classList.contains('highlighted')) return cells.some((cell) => cell.getAttribute('style')) ? 'styled!' : '';
  return painted.every((p) => p === painted[0]) ? painted[0] : `mixed: ${painted.join(' ')}`;
}));

async function waitForColours(page, body, expected, timeout = 12000) {
  const deadline = Date.now() + timeout;
  let seen = [];
  while (Date.now() < deadline) {
    seen = await rowColours(page, body);
    if (JSON.stringify(seen) === JSON.stringify(expected)) return seen;
    await page.waitForTimeout(200);
  }
  return seen;
}

const RED_ON_WHITE = 'rgb(255, 0, 0)/rgb(255, 255, 255)';
const YELLOW_ON_BLACK = 'rgb(255, 255, 0)/rgb(0, 0, 0)';

describe('callsign highlights', () => {
  test('a companion program\'s highlights colour the roster and decode rows, last_only and clearing honoured', async () => {
    const program = createSocket('udp4');
    await new Promise((resolve) => program.bind(0, '127.0.0.1', resolve));
    const heard = new Promise((resolve) => program.once('message', (_, from) => resolve(from)));
    const dir = mkdtempSync(join(tmpdir(), 'quillmere-ui-highlights.'));
    const silence = join(dir, 'silence.raw');
    writeFileSync(silence, Buffer.alloc(0));
    const quillmere = await startStation({
      cycleFile: silence, env: {FT8_DECODER_ENABLED: '0', FT8_UDP_SERVER: `127.0.0.1:${program.address().port}`},
    });
    const send = (datagram) => new Promise((resolve, reject) => program.send(datagram, link.port, link.address,
      (error) => (error ? reject(error) : resolve())));
    let link;
    let context;
    try {
      link = await heard; // the link's first Heartbeat tells where it listens
      await send(highlightDatagram('W1AW', {background: [255, 0, 0], foreground: [255, 255, 255], lastOnly: true}));
      await send(highlightDatagram('k9xyz', {background: [255, 255, 0]}));
      await send(highlightDatagram('DL1XYZ', {background: [0, 0, 255], model: 2})); // HSV: not shown, refused
      await send(highlightDatagram('JA1ABC', {background: [0, 255, 0]}));
      await send(highlightDatagram('JA1ABC', {background: [0, 0, 0], model: 0})); // an invalid colour clears it
      let calls = [];
      for (let i = 0; i < 50 && calls.join() !== 'K9XYZ,W1AW'; ++i) {
        calls = ((await api(new URL('/api/v1/companions', quillmere.url))).json?.highlights ?? []).map((h) => h.call);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.deepEqual(calls, ['K9XYZ', 'W1AW']);

      const decodes = [
        record(6, 30, 'CQ W1AW FN31', 'W1AW'),
        record(5, 30, 'K9XYZ W1AW -10', 'W1AW'), // names both: the sender's colours
        record(4, 30, 'CQ DL1XYZ JO62', 'DL1XYZ'),
        record(3, 15, 'CQ W1AW FN31', 'W1AW'), // an older cycle of a last_only call
        record(2, 15, 'N0CALL K9XYZ EN52', 'K9XYZ'),
        record(1, '00', 'CQ JA1ABC PM95', 'JA1ABC'),
      ];
      const roster = [station('W1AW', 'CQ', {worked: true}), station('K9XYZ', 'Decoded', {newGrid: true}),
        station('DL1XYZ', 'CQ'), station('JA1ABC', 'CQ')];
      const opened = await openStation(browser, {
        url: quillmere.url, before: serve(/\/api\/v1\/decodes(\?|$)/, decodesAnswer(decodes, roster)),
      });
      context = opened.context;
      const {page, problems} = opened;
      await waitForText(page, '#roster-count', /^4 heard, 1 worked$/);

      assert.deepEqual(await waitForColours(page, '#decodes-body', [RED_ON_WHITE, RED_ON_WHITE, '', '', YELLOW_ON_BLACK, '']),
        [RED_ON_WHITE, RED_ON_WHITE, '', '', YELLOW_ON_BLACK, '']);
      assert.deepEqual(await rowColours(page, '#roster-body'), [RED_ON_WHITE, YELLOW_ON_BLACK, '', '']);
      // The row's own classes and marks stay: CQ, worked, the new-grid mark in its own colours.
      const first = page.locator('#roster-body tr >> nth=0');
      assert.deepEqual(await first.evaluate((tr) => [...tr.classList].sort()), ['cq', 'highlighted', 'worked']);
      assert.equal((await first.locator('td.worked-flag').textContent()).trim(), '✓ worked');
      const mark = await page.locator('#roster-body tr >> nth=1 >> .mark.grid').evaluate((node) => getComputedStyle(node).backgroundColor);
      assert.notEqual(mark, 'rgb(255, 255, 0)');

      // A clear sent while the page is open shows with the next refresh.
      await send(highlightDatagram('K9XYZ', {background: [255, 255, 0], foreground: [0, 0, 0], model: 0}));
      assert.deepEqual(await waitForColours(page, '#decodes-body', [RED_ON_WHITE, RED_ON_WHITE, '', '', '', '']),
        [RED_ON_WHITE, RED_ON_WHITE, '', '', '', '']);
      assert.deepEqual(await rowColours(page, '#roster-body'), [RED_ON_WHITE, '', '', '']);
      assert.deepEqual(problems, []);
    } finally {
      await context?.close();
      await quillmere.stop();
      program.close();
      rmSync(dir, {recursive: true, force: true});
    }
  });

  test('colour texts that are not #rrggbb are never applied', async () => {
    // call, background, foreground: every one but the last is refused whole.
    const CASES = [
      ['K1AA', 'red;background:url(/x)', '#000000'],
      ['K1AB', '#ff0000', 'rgb(0,0,0)'],
      ['K1AC', '#fff', '#000000'],
      ['K1AD', '#ff00001', '#000000'],
      ['K1AE', '#gg0000', '#000000'],
      ['K1AF', 16711680, '#000000'],
      ['K1AG', '#ff0000', null],
      ['K1AH', ' #ff0000', '#000000'],
      ['K1AI', '#ff0000\n', '#000000'],
      ['K1AZ', '#102030', '#f0e0d0'],
    ];
    const companions = {enabled: true, highlights: CASES.map(([call, background, foreground]) => ({
      call, background, foreground, last_only: false, set_at: '2024-06-01T12:00:20+00:00'}))};
    const calls = CASES.map(([call]) => call);
    const answer = decodesAnswer(calls.map((call, i) => record(i + 1, 30, `CQ ${call} FN31`, call)),
      calls.map((call) => station(call, 'CQ')));
    const {context, page, problems} = await openStation(browser, {
      before: async (p) => {
        await serve(/\/api\/v1\/decodes(\?|$)/, answer)(p);
        await serve(/\/api\/v1\/companions$/, companions)(p);
      },
    });
    try {
      // Rows in the answers' order: K1AA first, K1AZ (the one valid pair) last.
      const expected = [...calls.slice(1).map(() => ''), 'rgb(16, 32, 48)/rgb(240, 224, 208)'];
      await waitForText(page, '#roster-count', /^10 heard, 0 worked$/);
      assert.deepEqual(await waitForColours(page, '#roster-body', expected), expected);
      assert.deepEqual(await rowColours(page, '#decodes-body'), expected);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
