// Times adif-parser-ts parsing one ADI file: node parse.js FILE RUNS
// Prints one JSON line: {"records": n, "runs_ms": [...]}.
'use strict';
const fs = require('fs');
const { AdifParser } = require('adif-parser-ts');

const [file, runsText] = process.argv.slice(2);
const runs = Number(runsText || 3);
const text = fs.readFileSync(file, 'utf8');
const times = [];
let records = 0;
for (let i = 0; i < runs; i++) {
  const start = process.hrtime.bigint();
  const parsed = AdifParser.parseAdi(text);
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  records = parsed.records.length;
}
console.log(JSON.stringify({ records, runs_ms: times }));
