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

  it('sends the calls of one turn in one request and settles each by its own answer', async () => {
    const f = scriptedFetch();
    const App = await loadShim(app, f.fetch);
    const settled = [];
    const note = (name) => [(v) => settled.push([name, 'ok', v]), (e) => settled.push([name, 'failed', e])];
    App.First('a', 1).then(...note('First'));
    App.Missing().then(...note('Missing'));
    App.Second({ k: [1, 2] }).then(...note('Second'));
    await tick();
    assert.equal(f.waiting.length, 1);
    assert.equal(f.waiting[0].url, '/submit');
    assert.deepEqual(JSON.parse(f.waiting[0].body), [['First', ['a', 1]], ['Missing', []], ['Second', [{ k: [1, 2] }]]]);

    f.waiting[0].answer(200, [{ id: 7 }, { error: 'unknown operation' }, { id: 8 }]);
    await tick();
    assert.deepEqual(settled, [['Missing', 'failed', 'unknown operation']]);
    assert.equal(f.waiting[1].url, '/poll');
    f.waiting[1].answer(200, [{ id: 8, result: 'two' }, { id: 7, error: '请先登录' }]);
    await tick();
    assert.deepEqual(settled.slice(1), [['Second', 'ok', 'two'], ['First', 'failed', '请先登录']]);
  });

  it('delivers an answer that the poll brings before the submission returned its id', async () => {
    const f = scriptedFetch();
    const App = await loadShim(app, f.fetch);
    const settled = [];
    App.First().then((v) => settled.push(['First', v]));
    await tick();
    f.waiting[0].answer(200, [{ id: 1 }]);
    await tick();
    assert.equal(f.waiting[1].url, '/poll');

    // A second call goes out; both finish before its submission's answer is read.
    App.Second().then((v) => settled.push(['Second', v]), (e) => settled.push(['Second failed', e]));
    await tick();
    assert.equal(f.waiting[2].url, '/submit');
    f.waiting[1].answer(200, [{ id: 1, result: 'one' }, { id: 2, error: '两个' }]);
    await tick();
    f.waiting[2].answer(200, [{ id: 2 }]);
    await tick();
    assert.deepEqual(settled, [['First', 'one'], ['Second failed', '两个']]);
  });

  it('rejects every call of a refused submission with its text', async () => {
    const f = scriptedFetch();
    const App = await loadShim(app, f.fetch);
    const a = App.One();
    const b = App.Two();
    await tick();
    f.waiting[0].answer(401, 'unauthorized');
    await assert.rejects(a, (e) => e === 'unauthorized');
    await assert.rejects(b, (e) => e === 'unauthorized');
  });

  it('takes the token out of the address bar and keeps working after a reload', async () => {
    const { context, page } = await h.openPage(app);
    assert.ok(!page.url().includes('token='), page.url());
    const name = () => page.evaluate(() => window.nimbra.App.ProfileName());
    assert.equal(await name(), 'default');
    await page.reload();
    assert.ok(!page.url().includes('token='));
    assert.equal(await name(), 'default');
    await context.close();
  });
});
