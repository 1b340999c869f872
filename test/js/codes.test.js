'use strict';
// The copies of the error codes (index.js, index.d.ts, libgwclient.h's enum,
// the tables of docs/api.md and README.md) agree with their one definition,
// internal/gwclient/codes.def, in every number, name and meaning.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const read = (rel) => fs.readFileSync(path.join(ROOT, rel), 'utf8');

// The macro lines of codes.def, as { macro, args }: numbers, identifiers and
// string literals (adjacent literals joined, as C joins them).
function parseDefinition(source) {
  const lines = [];
  const start = /^(GW_[A-Z_]+)\(/gm;
  for (let m; (m = start.exec(source));) {
    const token = /\s*(?:(-?\d+)|([A-Za-z_]\w*)|("(?:[^"\\\n]|\\.)*")|(,)|(\)))/y;
    token.lastIndex = start.lastIndex;
    const args = [];
    let parts = [];
    for (;;) {
      const t = token.exec(source);
      assert.ok(t, `codes.def: cannot read the arguments of ${m[1]} at offset ${token.lastIndex}`);
      if (t[1] !== undefined) parts.push(Number(t[1]));
      else if (t[2] !== undefined) parts.push(t[2]);
      else if (t[3] !== undefined) parts.push(JSON.parse(t[3]));
      else {
        if (parts.length > 0) args.push(parts.length === 1 ? parts[0] : parts.join(''));
        parts = [];
        if (t[5] !== undefined) break;
      }
    }
    lines.push({ macro: m[1], args });
    start.lastIndex = token.lastIndex;
  }
  return lines;
}

function definition() {
  const lines = parseDefinition(read('internal/gwclient/codes.def'));
  const offsets = lines.filter((l) => l.macro === 'GW_ENGINE_CODE_OFFSET');
  assert.equal(offsets.length, 1, 'codes.def: one GW_ENGINE_CODE_OFFSET');
  const [offset] = offsets[0].args;
  const all = [];
  for (const { macro, args } of lines) {
    if (macro === 'GW_C_CODE') {
      const [code, name, text, meaning] = args;
      all.push({ code, name, text, meaning, own: code, raised: true });
    } else if (macro === 'GW_ENGINE_CODE' || macro === 'GW_ENGINE_CODE_RESERVED') {
      const [engine, id, name, text, meaning] = args;
      all.push({ code: engine + offset, name, text, meaning, own: engine, id, raised: macro === 'GW_ENGINE_CODE' });
    }
  }
  return { offset, all, raised: all.filter((c) => c.raised).sort((a, b) => a.code - b.code) };
}

test('codes.def is well formed: unique names and numbers, each below the offset', () => {
  const { offset, all } = definition();
  assert.ok(all.length >= 10, `only ${all.length} codes read`);
  for (const c of all) {
    assert.ok(Number.isInteger(c.own) && c.own > 0 && c.own < offset, `${c.name}: ${c.own} outside 1..${offset - 1}`);
    assert.match(c.name, /^[A-Z][A-Z_]*$/);
    assert.equal(typeof c.text, 'string', c.name);
    assert.equal(typeof c.meaning, 'string', c.name);
    assert.ok(c.meaning.length > 0, `${c.name}: no meaning`);
    // The meaning is a table cell and a comment.
    assert.doesNotMatch(c.meaning, /[|"]|\*\//, c.name);
  }
  const unique = (what, key) => assert.equal(new Set(all.map(key)).size, all.length, `a ${what} used twice`);
  unique('name', (c) => c.name);
  unique('code as C callers see it', (c) => c.code);
  unique('engine code', (c) => (c.id ? c.own : `C${c.own}`));
});

test('index.js exports exactly the raised codes, in order', () => {
  const { codes } = require('../../index.js');
  assert.deepEqual(Object.entries(codes), definition().raised.map((c) => [c.name, c.code]));
});

test('index.d.ts declares each code with its meaning', () => {
  const src = read('index.d.ts');
  const block = src.match(/export declare const codes: Readonly<\{\n([\s\S]*?)\n\}>;/);
  assert.ok(block, 'index.d.ts: no `codes` declaration');
  const got = [...block[1].matchAll(/\/\*\* (.*?) \*\/\s*\n\s*([A-Z_]+): (\d+);/g)]
    .map(([, doc, name, code]) => [name, Number(code), doc]);
  // Every member documented (its code, then the meaning as a sentence):
  // nothing is left once the pairs are taken out.
  assert.equal(block[1].replace(/\/\*\* .*? \*\/\s*\n\s*[A-Z_]+: \d+;/g, '').trim(), '');
  assert.deepEqual(got, definition().raised.map((c) => [c.name, c.code, `${c.code}: ${c.meaning}.`]));
});

test('libgwclient.h enumerates the codes C callers meet', () => {
  const src = read('cmd/libgwclient/libgwclient.h');
  const block = src.match(/typedef enum GWClientCode \{([\s\S]*?)\} GWClientCode;/);
  assert.ok(block, 'libgwclient.h: no GWClientCode enum');
  const body = block[1].replace(/\/\*[\s\S]*?\*\//g, '');
  const got = body.split(',').map((s) => s.trim()).filter(Boolean).map((entry) => {
    const m = entry.match(/^GWCLIENT_([A-Z_]+) = (\d+)$/);
    assert.ok(m, `libgwclient.h: unexpected enumerator "${entry}"`);
    return [m[1], Number(m[2])];
  });
  assert.deepEqual(got, [['OK', 0], ...definition().raised.map((c) => [c.name, c.code])]);
});

// The rows of the markdown table whose header row is `header`.
function tableRows(file, header) {
  const lines = read(file).split('\n');
  const at = lines.indexOf(header);
  assert.ok(at >= 0, `${file}: no table headed ${header}`);
  assert.match(lines[at + 1], /^\|(---\|)+$/);
  const rows = [];
  for (let i = at + 2; i < lines.length && lines[i].startsWith('|'); i++) {
    rows.push(lines[i].split('|').slice(1, -1).map((cell) => cell.trim()));
  }
  return rows;
}

test('docs/api.md and README.md tables list each code with its meaning', () => {
  const { raised } = definition();
  const api = read('docs/api.md');
  assert.ok(api.indexOf('## `codes`') >= 0 && api.indexOf('## `codes`') < api.indexOf('| name | code | meaning |'));
  assert.deepEqual(tableRows('docs/api.md', '| name | code | meaning |'),
    raised.map((c) => [`\`${c.name}\``, String(c.code), c.meaning]));
  assert.deepEqual(tableRows('README.md', '| code | `codes.` | meaning |'),
    raised.map((c) => [String(c.code), `\`${c.name}\``, c.meaning]));
});
