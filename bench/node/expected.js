// Writes what adif-parser-ts reads from an ADI file, as the records the logbook should hold:
//   node expected.js FILE > FILE.expected.json
// A file that is valid UTF-8 is read as UTF-8 (lengths in characters). Any other file is read
// byte for byte (Latin-1 in Node, so lengths count bytes); then each value whose bytes are
// valid UTF-8 becomes that UTF-8 text and every other value is read as Windows-1252.
// Field names are upper-cased; the output is a JSON array of records, each a list of
// [name, value] pairs in file order.
'use strict';
const fs = require('fs');
const { AdifParser } = require('adif-parser-ts');

const bytes = fs.readFileSync(process.argv[2]);
const utf8 = new TextDecoder('utf-8', { fatal: true });
let isUtf8 = true;
try {
  utf8.decode(bytes);
} catch {
  isUtf8 = false;
}
const windows1252 = new TextDecoder('windows-1252');
// WHATWG windows-1252 already maps 0x81, 0x8D, 0x8F, 0x90 and 0x9D to U+0081... U+009D.
function valueOf(text) {
  if (isUtf8) return text;
  const raw = Buffer.from(text, 'latin1');
  try {
    return utf8.decode(raw);
  } catch {
    return windows1252.decode(raw);
  }
}
const parsed = AdifParser.parseAdi(bytes.toString(isUtf8 ? 'utf8' : 'latin1'));
const records = parsed.records.map((r) => Object.entries(r).map(([name, value]) => [name.toUpperCase(), valueOf(value)]));
process.stdout.write(JSON.stringify(records, null, 1) + '\n');
