#!/usr/bin/env node
// Stand-in for ALSA's arecord in the browser tests: accepts arecord's command line
// (-q -D DEV -t raw -f S16_LE -r RATE -c 1) and writes signed 16-bit little-endian mono
// samples to standard output in real time. Ends quietly when the reader goes away or on
// SIGTERM.
//
// Without FAKE_ARECORD_CYCLE_FILE: tones at 700 Hz and 1500 Hz over weak noise, so the
// waterfall shows two steady lines. With it: that file (raw audio of one 15-second FT8
// cycle at RATE) played in step with the UTC cycle, over and over: the sample written for
// wall-clock time t is sample (t mod 15)·RATE of the file, as a radio's audio would arrive.

import {readFileSync} from 'node:fs';

const args = process.argv.slice(2);
const rateAt = args.indexOf('-r');
const rate = rateAt >= 0 ? Number(args[rateAt + 1]) : 48000;
const BLOCK = 4096;
const PERIOD_S = 15;
const tones = [[700, 0.10], [1500, 0.05]];

let seed = 12345;
const noise = () => {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return seed / 0x7fffffff - 0.5;
};

function toneSource() {
  let n = 0;
  return () => {
    const buffer = Buffer.alloc(BLOCK * 2);
    for (let i = 0; i < BLOCK; i += 1, n += 1) {
      let v = noise() * 0.004;
      for (const [hz, amp] of tones) v += amp * Math.sin((2 * Math.PI * hz * n) / rate);
      buffer.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), i * 2);
    }
    return buffer;
  };
}

function cycleSource(path, firstSample) {
  const cycleSamples = rate * PERIOD_S;
  const cycle = Buffer.alloc(cycleSamples * 2);
  readFileSync(path).copy(cycle, 0, 0, cycle.length);
  let n = firstSample;
  return () => {
    const buffer = Buffer.alloc(BLOCK * 2);
    for (let i = 0; i < BLOCK; i += 1, n += 1) {
      const at = n % cycleSamples;
      buffer.writeInt16LE(cycle.readInt16LE(at * 2), i * 2);
    }
    return buffer;
  };
}

process.on('SIGTERM', () => process.exit(0));
process.stdout.on('error', () => process.exit(0));

const start = Date.now();
const cycleFile = process.env.FAKE_ARECORD_CYCLE_FILE;
const block = cycleFile ? cycleSource(cycleFile, Math.floor(((start / 1000) % PERIOD_S) * rate)) : toneSource();
let sent = 0;
function tick() {
  const due = Math.floor(((Date.now() - start) / 1000) * rate / BLOCK) + 1;
  while (sent < due) {
    process.stdout.write(block());
    sent += 1;
  }
  setTimeout(tick, 20);
}
tick();
