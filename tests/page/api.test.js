'use strict';
// The one module through which the page calls the backend: its list of
// operations is the page's whole use of the bridge, written so that other
// tools can read it (one double-quoted name per line).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PAGE, pageModule } = require('./load');

// The page's modules without comments and string contents.
function pageSources() {
  return fs.readdirSync(PAGE).filter((f) => f.endsWith('.js')).map((f) => ({
    name: f,
    code: fs.readFileSync(path.join(PAGE, f), 'utf8')
      .replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '').replace(/'(?:[^'\\\n]|\\.)*'/g, "''")
  }));
}

test('the list of operations is one literal array, one double-quoted name per line, frozen', async () => {
  const text = fs.readFileSync(path.join(PAGE, 'api.js'), 'utf8');
  const m = /^export const OPERATIONS = \[\n((?:  "[A-Za-z]+",?\n)+)\];$/m.exec(text);
  assert.ok(m, 'export const OPERATIONS = [ ... ]; with one "Name" per line');
  const names = [...m[1].matchAll(/"([A-Za-z]+)"/g)].map((x) => x[1]);
  const { OPERATIONS } = await pageModule('api.js');
  assert.deepEqual([...OPERATIONS], names);
  assert.ok(Object.isFrozen(OPERATIONS));
  assert.equal(new Set(names).size, names.length, 'no name twice');
});

test('every backend call of the page names a listed operation, and every listed one is called', async () => {
  const { OPERATIONS } = await pageModule('api.js');
  const called = new Set();
  for (const { name, code } of pageSources()) {
    for (const m of code.matchAll(/\b(?:b|bridge\(\))\.([A-Z]\w*)\b/g)) {
      assert.ok(OPERATIONS.includes(m[1]), `${name} calls ${m[1]}, which is not in OPERATIONS`);
      called.add(m[1]);
    }
  }
  assert.deepEqual(OPERATIONS.filter((n) => !called.has(n)), [], 'listed but never called');
});

test('only api.js reaches the host bridge', () => {
  for (const { name, code } of pageSources()) {
    if (name === 'api.js') continue;
    assert.doesNotMatch(code, /\bnimbra\b|\.App\b/, name);
  }
});

test('bridge() holds exactly the listed operations the host binds, looked up when called', async () => {
  const saved = globalThis.window;
  try {
    const { bridge } = await pageModule('api.js');
    globalThis.window = {};
    assert.equal(bridge(), null);
    const seen = [];
    const app = {
      Session() { seen.push(['Session', this === app]); return Promise.resolve('s'); },
      GenerateImage(refs, prompt) { seen.push(['GenerateImage', refs, prompt]); return Promise.resolve('g'); },
      NotListed() { return Promise.resolve('x'); }
    };
    globalThis.window = { nimbra: { App: app } };
    const b = bridge();
    assert.ok(Object.isFrozen(b));
    assert.deepEqual(Object.keys(b).sort(), ['GenerateImage', 'Session']);
    assert.equal(b.NotListed, undefined);
    assert.equal(await b.Session(), 's');
    app.GenerateImage = (refs, prompt) => { seen.push(['replaced', refs, prompt]); return Promise.resolve('r'); };
    assert.equal(await bridge().GenerateImage(['u'], 'p'), 'r');
    assert.deepEqual(seen, [['Session', true], ['replaced', ['u'], 'p']]);
  } finally {
    globalThis.window = saved;
  }
});
