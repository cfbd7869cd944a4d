'use strict';
// The page's bridge script as the program serves it, run in node with a
// scripted fetch, so the order in which submissions and the poll come back
// can be chosen exactly.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// A fetch whose answers the test releases one by one.
function scriptedFetch() {
  const waiting = [];
  const fetch = (url, opts) => new Promise((resolve) => {
    waiting.push({ url: String(url), body: opts && opts.body, headers: (opts && opts.headers) || {},
      // chunks: the body's bytes as the network would hand them over.
      answer: (status, value, chunks) => resolve({
        ok: status >= 200 && status < 300,
        status,
        json: () => Promise.resolve(value),
        text: () => Promise.resolve(typeof value === 'string' ? value : JSON.stringify(value)),
        body: chunks && new ReadableStream({
          start(c) {
            for (const x of chunks) c.enqueue(x);
            c.close();
          }
        })
      }) });
  });
  return { fetch, waiting };
}

const tick = () => new Promise((r) => setImmediate(r));

const shimTexts = new Map();
async function loadShim(app, fetch) {
  const u = new URL(app.url);
  if (!shimTexts.has(u.origin)) shimTexts.set(u.origin, await (await globalThis.fetch(`${u.origin}/nimbra-bridge.js`)).text());
  const text = shimTexts.get(u.origin);
  const store = new Map();
  const ctx = {
    location: { search: u.search },
    URLSearchParams,
    sessionStorage: { getItem: (k) => store.get(k) || null, setItem: (k, v) => store.set(k, v) },
    fetch,
    setTimeout,
    Promise,
    Proxy,
    Map,
    TextDecoder,
    performance
  };
  ctx.window = ctx;
  vm.runInNewContext(text, ctx);
  return ctx.window.nimbra.App;
}

// Calls App.Large() and answers its submission and its poll: the result
// waits at `ref`, and the shim's fetch of it is f.waiting[2]. The call's
// promise comes back inside an object, so awaiting this does not await it.
async function startLarge(f, App, id, ref) {
  const got = App.Large();
  await tick();
  f.waiting[0].answer(200, [{ id }]);
  await tick();
  f.waiting[1].answer(200, [{ id, large: ref }]);
  await tick();
  return { got };
}

describe('page bridge script', () => {
  let app;
  before(async () => { app = await h.startApp(); });
  after(() => h.stopAll());

  it('sends the calls of one turn in one request and settles each by its own answer', async () => {
    const f = scriptedFetch();
    const App = await loadShim(app, f.fetch);
    const settled = [];
    // A failed call rejects with an Error: the backend's text and its kind.
    const note = (name) => [(v) => settled.push([name, 'ok', v]),
      (e) => settled.push([name, 'failed', Object.prototype.toString.call(e) === '[object Error]' && e.message, e.kind])];
    App.First('a', 1).then(...note('First'));
    App.Missing().then(...note('Missing'));
    App.Second({ k: [1, 2] }).then(...note('Second'));
    await tick();
    assert.equal(f.waiting.length, 1);
    assert.equal(f.waiting[0].url, '/submit');
    assert.deepEqual(JSON.parse(f.waiting[0].body), [['First', ['a', 1]], ['Missing', []], ['Second', [{ k: [1, 2] }]]]);

    f.waiting[0].answer(200, [{ id: 7 }, { error: { message: 'unknown operation', kind: 'invalid' } }, { id: 8 }]);
    await tick();
    assert.deepEqual(settled, [['Missing', 'failed', 'unknown operation', 'invalid']]);
    assert.equal(f.waiting[1].url, '/poll');
    f.waiting[1].answer(200, [{ id: 8, result: 'two' }, { id: 7, error: { message: '请先登录', kind: 'login' } }]);
    await tick();
    assert.deepEqual(settled.slice(1), [['Second', 'ok', 'two'], ['First', 'failed', '请先登录', 'login']]);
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
    App.Second().then((v) => settled.push(['Second', v]), (e) => settled.push(['Second failed', e.message, e.kind]));
    await tick();
    assert.equal(f.waiting[2].url, '/submit');
    f.waiting[1].answer(200, [{ id: 1, result: 'one' }, { id: 2, error: { message: '两个', kind: 'timeout' } }]);
    await tick();
    f.waiting[2].answer(200, [{ id: 2 }]);
    await tick();
    assert.deepEqual(settled, [['First', 'one'], ['Second failed', '两个', 'timeout']]);
  });

  it('rejects every call of a refused submission with its text', async () => {
    const f = scriptedFetch();
    const App = await loadShim(app, f.fetch);
    const a = App.One();
    const b = App.Two();
    await tick();
    f.waiting[0].answer(401, 'unauthorized');
    await assert.rejects(a, (e) => e.message === 'unauthorized' && e.kind === 'internal');
    await assert.rejects(b, (e) => e.message === 'unauthorized' && e.kind === 'internal');
  });

  it('fetches a large result by its reference and parses it whole, however the bytes are cut', async () => {
    const rows = (n) => Array.from({ length: n }, (_, i) => ({ k: i, t: `晴岚🌧 第${i}行\n"引\\号"` }));
    const listText = (r) => '[\n' + r.map((x) => JSON.stringify(x)).join(',\n') + '\n]';
    const cases = [
      ['list', listText(rows(200)), rows(200)],
      ['list of one', listText(rows(1)), rows(1)],
      ['empty list', '[\n\n]', []],
      ['object', JSON.stringify({ n: 1, rows: rows(200) }), { n: 1, rows: rows(200) }],
      ['long string', JSON.stringify('晴岚' + 'A'.repeat(20000) + '🌧'), '晴岚' + 'A'.repeat(20000) + '🌧'],
      ['string with escapes', JSON.stringify('a\n"b\\晴'.repeat(3000)), 'a\n"b\\晴'.repeat(3000)],
      ['compact list', JSON.stringify(rows(50)), rows(50)],
      ['number', '7', 7]
    ];
    const enc = new TextEncoder();
    for (const [what, text, want] of cases) {
      const bytes = enc.encode(text);
      for (const cut of [1, 5, 4096, Infinity]) {
        if (cut === 1 && bytes.length > 50000) continue;
        const chunks = [];
        for (let i = 0; i < bytes.length; i += Math.min(cut, bytes.length)) chunks.push(bytes.subarray(i, i + cut));
        const f = scriptedFetch();
        const { got } = await startLarge(f, await loadShim(app, f.fetch), 3, 'ab12');
        assert.equal(f.waiting[2].url, '/reply/ab12', what);
        assert.ok(f.waiting[2].headers['X-Bridge-Token'], 'the token goes with the fetch');
        f.waiting[2].answer(200, null, chunks);
        // Through JSON: the shim's objects come from another realm.
        assert.deepEqual(JSON.parse(JSON.stringify(await got)), want, `${what}, cut every ${cut} bytes`);
      }
    }
    // A reference that no longer holds a result rejects the call.
    const f = scriptedFetch();
    const { got: lost } = await startLarge(f, await loadShim(app, f.fetch), 1, 'cd34');
    f.waiting[2].answer(404, 'no such result');
    await assert.rejects(lost, (e) => e.message === 'bridge: result lost' && e.kind === 'internal');
  });

  it('a large import reaches the real page whole, by one fetch of its own', async () => {
    const dir = h.tempDir('nimbra-large-import-');
    const head = ['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image'];
    for (let i = 1; i <= 8; i++) head.push(`ps_item_image.${i}`);
    const url = (i, n) => `https://cf.shopee.tw/file/tw-11134207-7r98o-${9000000 + i}-${n}-${'x'.repeat(40)}`;
    const name = (i) => `商品 ${i} 🌧 "引号" \\ 行一\n行二`;
    const data = [head];
    for (let i = 0; i < 700; i++) data.push([String(9000000 + i), name(i), ...Array.from({ length: 9 }, (_, n) => url(i, n))]);
    const book = h.writeXlsx(path.join(dir, 'large.xlsx'), data);
    const { context, page } = await h.openPage(app);
    const fetched = [];
    page.on('request', (r) => { if (r.url().includes('/reply/')) fetched.push(r.url()); });
    app.answerDialogs([book]);
    const got = await page.evaluate(() => window.nimbra.App.OpenImageExcel().then((ps) => ps.map((p) =>
      ({ id: p.id, name: p.name, images: p.images, imageCols: p.imageCols, coverUrl: p.coverUrl, rowIndex: p.rowIndex }))));
    assert.equal(got.length, 700);
    got.forEach((p, i) => {
      assert.deepEqual(p, { id: String(9000000 + i), name: name(i), images: Array.from({ length: 9 }, (_, n) => url(i, n)),
        imageCols: [2, 3, 4, 5, 6, 7, 8, 9, 10], coverUrl: url(i, 0), rowIndex: i + 1 });
    });
    assert.equal(fetched.length, 1, 'the list came by its own fetch, not in the poll');
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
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
