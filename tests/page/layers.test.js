'use strict';
// The page's modules form layers: no module imports, directly or through
// others, a module that imports it. Lower modules announce through events.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PAGE } = require('./load');

function importGraph() {
  const graph = new Map();
  for (const f of fs.readdirSync(PAGE).filter((n) => n.endsWith('.js'))) {
    const code = fs.readFileSync(path.join(PAGE, f), 'utf8');
    graph.set(f, [...code.matchAll(/^(?:import|export)\s[^;]*?from\s+'\.\/([\w.-]+)';$/gm)].map((m) => m[1]));
  }
  return graph;
}

test('no import cycle among the page modules', () => {
  const graph = importGraph();
  const state = new Map();  // 1: on the path, 2: done
  const visit = (f, trail) => {
    if (state.get(f) === 2) return;
    assert.notEqual(state.get(f), 1, 'cycle: ' + trail.concat(f).join(' → '));
    state.set(f, 1);
    for (const g of graph.get(f) || []) {
      assert.ok(graph.has(g), `${f} imports a missing ${g}`);
      visit(g, trail.concat(f));
    }
    state.set(f, 2);
  };
  for (const f of graph.keys()) visit(f, []);
});

test('the bottom layer imports nothing of the page', () => {
  const graph = importGraph();
  for (const f of ['events.js', 'api.js', 'errors.js', 'product.js', 'modes.js']) {
    assert.deepEqual(graph.get(f), [], f);
  }
  assert.deepEqual(graph.get('state.js'), [], 'state.js');
});
