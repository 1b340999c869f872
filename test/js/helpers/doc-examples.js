'use strict';
// The code blocks of the README and docs/, as the package test runs them.
//
// A JavaScript block is one of three kinds:
// - 'test': a complete `node --test` file (it requires node:test);
// - 'program': a complete program (it has a main function), run as it is;
// - 'fragment': statements that use a `client`, `gateways`, `caCert`,
//   `onReselect`, `pw` or `myLogger` set up before them; wrapped by
//   `wrapFragment` into a module that gets them from the caller.
// Blocks written with `await using` are marked, to be run only where the
// runtime has the syntax.

const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const DOCS = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).sort()
  .map((f) => `docs/${f}`)];

// Every fenced block of `lang` in the documents: { where: 'FILE:LINE', code }.
function blocks(lang) {
  const out = [];
  for (const doc of DOCS) {
    const text = fs.readFileSync(path.join(root, doc), 'utf8');
    const fence = new RegExp(`^\`\`\`${lang}\\n([\\s\\S]*?)^\`\`\`$`, 'gm');
    for (const m of text.matchAll(fence)) {
      out.push({ where: `${doc}:${text.slice(0, m.index).split('\n').length}`, code: m[1] });
    }
  }
  return out;
}

function jsExamples() {
  return blocks('js').map((b) => ({
    ...b,
    kind: /require\('node:test'\)/.test(b.code) ? 'test' : /async function main\(/.test(b.code) ? 'program' : 'fragment',
    awaitUsing: /\bawait using\b/.test(b.code),
  }));
}

// Whether this runtime parses `await using`.
function haveAwaitUsing() {
  try {
    // eslint-disable-next-line no-new-func
    new Function('return async () => { await using x = null; };');
    return true;
  } catch {
    return false;
  }
}

// A module exporting `async ({ gateways, caCert }) => ...` that runs the
// fragment with a client (connected first unless the fragment connects
// itself) and closes the client after it. The fragment sits in a block of
// its own, so that its declarations may shadow the names set up here.
function wrapFragment(code) {
  const connects = /connectGateways\(/.test(code);
  return `'use strict';
const { GatewayClient } = require('gateway-client');
module.exports = async ({ gateways, caCert }) => {
  const client = new GatewayClient({ logLevel: 3 });
  const onReselect = () => {};
  const pw = 'secret';
  const myLogger = { log() {} };
  try {
    ${connects ? '' : 'await client.connectGateways({ gateways, caCert, onReselect });'}
    {
${code}
    }
  } finally {
    await client.close();
  }
};
`;
}

module.exports = { blocks, jsExamples, haveAwaitUsing, wrapFragment };
