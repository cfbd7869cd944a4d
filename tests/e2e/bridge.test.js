'use strict';
// The page's bridge script as the program serves it, run in node with a
// scripted fetch, so the order in which submissions and the poll come back
// can be chosen exactly.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const h = require('./harness');

// A fetch whose answers the test releases one by one.
function scriptedFetch() {
  const waiting = [];
  const fetch = (url, opts) => new Promise((resolve) => {
    waiting.push({ url: String(url), body: opts && opts.body, answer: (status, value) => resolve({
      ok: status >= 200 && status < 300,
      status,
      json: () => Promise.resolve(value),
      text: () => Promise.resolve(typeof value === 'string' ? value : JSON.stringify(value))
    }) });
  });
  return { fetch, waiting };
}

const tick = () => new Promise((r) => setImmediate(r));

async function loadShim(app, fetch) {
  const u = new URL(app.url);
  const text = await (await globalThis.fetch(`${u.origin}/nimbra-bridge.js`)).text();
  const store = new Map();
  const ctx = {
    location: { search: u.search },
    URLSearchParams,
    sessionStorage: { getItem: (k) => store.get(k) || null, setItem: (k, v) => store.set(k, v) },
    fetch,
    setTimeout,
    Promise,
    Proxy,
    Map
  };
  ctx.window = ctx;
  vm.runInNewContext(text, ctx);
  return ctx.window.nimbra.App;
}

describe('page bridge script', () => {
  let app;
  before(async () => { app = await h.startApp(); });
  after(() => h.stopAll());

  it('delivers an answer that the poll brings before the submission returned its id', async () => {
    const f = scriptedFetch();
    const App = await loadShim(app, f.fetch);
    const settled = [];
    App.First().then((v) => settled.push(['First', v]));
    App.Second().then((v) => settled.push(['Second', v]), (e) => settled.push(['Second failed', e]));
    await tick();
    assert.deepEqual(f.waiting.map((w) => w.url), ['/submit/First', '/submit/Second']);

    // The first submission returns; the page starts polling.
    f.waiting[0].answer(200, { id: 1 });
    await tick();
    assert.equal(f.waiting[2].url, '/poll');
    // Both calls finish before the second submission's answer is read.
    f.waiting[2].answer(200, [{ id: 1, result: 'one' }, { id: 2, error: '两个' }]);
    await tick();
    f.waiting[1].answer(200, { id: 2 });
    await tick();
    assert.deepEqual(settled, [['First', 'one'], ['Second failed', '两个']]);
  });

  it('rejects with the text of a refused submission', async () => {
    const f = scriptedFetch();
    const App = await loadShim(app, f.fetch);
    const p = App.Nope();
    await tick();
    f.waiting[0].answer(404, 'unknown operation');
    await assert.rejects(p, (e) => e === 'unknown operation');
  });
});
