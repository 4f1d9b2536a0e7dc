// Every message text the service can send has a plain-English reading in the page's
// one table. The texts are taken from the service's source itself: the detail of every
// error reply, every Error and ValidationError, every model-load failure, every
// "message" of a progress event and the texts the server's checks hand back; the parts
// computed at run time are filled in with sample values.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { readingOf, plainWords } from '../../web/messages.js';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

function sources(dir) {
  return fs
    .readdirSync(dir, { recursive: true })
    .filter((f) => /\.(cpp|h)$/.test(f))
    .map((f) => path.join(dir, f));
}

// The source as tokens: string literals (with their text), and runs of everything else
// with comments and raw strings (SQL) left out.
function tokens(text) {
  const out = [];
  let code = '';
  const flush = () => {
    if (code) out.push({ code });
    code = '';
  };
  for (let i = 0; i < text.length;) {
    if (text.startsWith('//', i)) {
      i = text.indexOf('\n', i);
      if (i < 0) break;
    } else if (text.startsWith('/*', i)) {
      i = text.indexOf('*/', i) + 2;
    } else if (text.startsWith('R"', i)) {
      const open = text.indexOf('(', i);
      const close = `)${text.slice(i + 2, open)}"`;
      i = text.indexOf(close, open) + close.length;
      flush();
      out.push({ code: ' RAW ' });
    } else if (text[i] === '"') {
      let j = i + 1;
      let s = '';
      while (text[j] !== '"') {
        if (text[j] === '\\') {
          s += { n: '\n', t: '\t', '"': '"', '\\': '\\' }[text[j + 1]] ?? text[j + 1];
          j += 2;
        } else s += text[j++];
      }
      flush();
      out.push({ literal: s });
      i = j + 1;
    } else if (text[i] === "'") {
      const j = text[i + 1] === '\\' ? i + 4 : i + 3;
      code += "'c'";
      i = j;
    } else {
      code += text[i++];
    }
  }
  flush();
  return out;
}

// What a computed part of a message stands for, as a sample.
function sample(code) {
  const bare = code.replace(/[\s+()]/g, '');
  if (!bare || /^(std::string)+$/.test(bare) || code.includes('?')) return '';
  if (/to_string/.test(code)) return '12';
  if (/NUL_IN_PATH/.test(code)) return 'cannot contain the NUL character';
  if (/what|message\(\)/.test(code)) return 'something failed';
  if (/how_to_fix/.test(code)) return '; run `make models` to fetch the published model files';
  return 'x';
}

// A ternary's ':' between two literals: each side is a message of its own.
const ALTERNATIVE = /(^|[^:]):($|[^:])/;

// Reads the expression that starts at token `t`, character `c`, up to the ',' ')' ';'
// or '}' that ends it at its own depth: the message texts it can give.
function expression(list, t, c) {
  let depth = 0;
  const texts = [];
  let text = '';
  let literal = false;
  let pending = '';
  const finish = () => {
    if (literal) texts.push(text + (pending.replace(/[\s+)]/g, '') ? sample(pending) : ''));
    return texts;
  };
  for (let k = t; k < list.length; k += 1) {
    const tok = list[k];
    if ('literal' in tok) {
      if (literal && ALTERNATIVE.test(pending)) {
        texts.push(text);
        text = '';
      } else text += sample(pending);
      pending = '';
      text += tok.literal;
      literal = true;
      continue;
    }
    const code = k === t ? tok.code.slice(c) : tok.code;
    for (const ch of code) {
      if ('([{'.includes(ch)) depth += 1;
      if (')]}'.includes(ch)) {
        if (depth === 0) return finish();
        depth -= 1;
      }
      if ((ch === ',' || ch === ';') && depth === 0) return finish();
      pending += ch;
    }
  }
  return finish();
}

// Where a message text starts: right after these.
const OPENERS = [
  /error_reply\(\s*[\w.()]+\s*,/g,
  /Error\(\s*ErrorKind::\w+\s*,/g,
  /(ValidationError|ModelLoadError)\(/g,
];

function messagesIn(file) {
  const list = tokens(fs.readFileSync(file, 'utf8'));
  const found = [];
  const server = file.includes(`${path.sep}server${path.sep}`);
  const keep = (texts) => found.push(...texts);
  for (let k = 0; k < list.length; k += 1) {
    const tok = list[k];
    if ('literal' in tok) {
      // {"message", ...} in an event built as a list of pairs.
      const next = list[k + 1];
      if (tok.literal === 'message' && /\{\s*$/.test(list[k - 1]?.code ?? '') && next?.code) {
        if (/^\s*,/.test(next.code)) keep(expression(list, k + 1, next.code.indexOf(',') + 1));
      }
      // event["message"] = ...
      if (tok.literal === 'message' && /\[\s*$/.test(list[k - 1]?.code ?? '') && next?.code) {
        if (/^\s*\]\s*=/.test(next.code)) keep(expression(list, k + 1, next.code.indexOf('=') + 1));
      }
      continue;
    }
    for (const re of OPENERS) {
      for (const m of tok.code.matchAll(re)) keep(expression(list, k, m.index + m[0].length));
    }
    // Texts the server's checks hand back, and the scene model's missing-file text.
    const next = list[k + 1];
    if (
      (server || /missing_file_message/.test(tok.code)) &&
      /return\s*$/.test(tok.code) &&
      next &&
      /^[A-Z]/.test(next.literal ?? '')
    )
      keep(expression(list, k + 1, 0));
  }
  return found;
}

const MESSAGES = [
  ...new Set(sources(path.join(REPO, 'src')).flatMap((file) => messagesIn(file))),
].filter((m) => /[A-Za-z]/.test(m));

test('the source yields the messages this test is about', () => {
  // A few known texts, so that a broken extraction cannot pass by finding nothing.
  for (const known of [
    'Folder ne postoji: x',
    'Nema novih slika za face detection.',
    'Photo not found',
    'Cancelled after 12 files.',
    'body.x: Field required',
  ]) {
    assert.ok(MESSAGES.includes(known), `found "${known}" among ${MESSAGES.length} messages`);
  }
});

test('every message the service sends has a plain-English reading', () => {
  const unread = MESSAGES.filter((m) => !readingOf(m));
  assert.deepEqual(unread, [], 'messages without a reading in web/messages.js');
});

test('the reading of a Bosnian message carries its numbers and paths', () => {
  const cases = [
    [
      'Sve 249 slika već scanirano.',
      'All 249 photos there are already in the catalogue; nothing new to read.',
    ],
    ['Folder ne postoji: /home/ana/Slike', 'That folder does not exist: /home/ana/Slike'],
    ['Pravim plan za 1200 slika...', 'Making the plan for 1200 photos…'],
    [
      '[Scanner] Greška za a.jpg: VipsJpeg: Premature end',
      'Could not read a.jpg: VipsJpeg: Premature end',
    ],
  ];
  for (const [text, reading] of cases) assert.equal(plainWords(text), reading);
  assert.equal(plainWords('Something the service never says'), '');
});
