// The generation flows' bookkeeping, run in node: the page's own modules are
// imported with a stand-in document and a scripted bridge, so every branch
// (points, pause, retry) can be driven exactly and fast. The browser tests
// cover the same flows end to end.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const PAGE = path.join(__dirname, '..', '..', 'frontend');
const settle = () => new Promise((r) => setTimeout(r, 5));
// Values the page made, compared as data.
const plain = (v) => JSON.parse(JSON.stringify(v));

function element(id) {
  const classes = new Set();
  const el = {
    id, value: '', textContent: '', innerHTML: '', disabled: false, checked: false, title: '',
    dataset: {}, style: {}, children: [],
    classList: {
      add: (c) => classes.add(c), remove: (c) => classes.delete(c), contains: (c) => classes.has(c),
      toggle: (c, on) => { const v = on === undefined ? !classes.has(c) : on; if (v) classes.add(c); else classes.delete(c); return v; }
    },
    addEventListener: (ev, fn) => { (el.handlers[ev] = el.handlers[ev] || []).push(fn); },
    handlers: {},
    click: () => Promise.all((el.handlers.click || []).map((fn) => fn({ target: el, preventDefault() {}, stopPropagation() {} }))),
    querySelectorAll: () => [], querySelector: () => null, closest: () => null,
    removeAttribute() {}, setAttribute() {}, focus() {}, appendChild(c) { el.children.push(c); }
  };
  el.parentNode = { classList: el.classList, style: {} };
  return el;
}

// A failed call as the bridge rejects it: the backend's text and its kind.
const failure = (message, kind) => Object.assign(new Error(message), { kind });

// A bridge whose GenerateImage answers come from `answer(refs, prompt)`
// (a value, a thrown failure, or a promise); every call is recorded.
function makeBridge(answer) {
  const calls = [];
  const rec = (name, fn) => (...args) => {
    calls.push({ name, args });
    try {
      return Promise.resolve(fn(...args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const stored = new Map();
  return {
    calls,
    stored,
    named: (n) => calls.filter((c) => c.name === n),
    App: {
      GenerateImage: rec('GenerateImage', (refs, prompt) => answer(refs, prompt)),
      SaveGeneratedImage: rec('SaveGeneratedImage', (id, u) => { stored.set(id, u); }),
      SaveGeneratedImageSet: rec('SaveGeneratedImageSet', (id, list) => { stored.set(id, list.slice()); }),
      LoadGeneratedImageSet: rec('LoadGeneratedImageSet', (id, n) => (stored.get(id) || []).slice(0, n)),
      LoadGeneratedImage: rec('LoadGeneratedImage', (id) => stored.get(id) || ''),
      DeductPoints: rec('DeductPoints', () => null),
      CheckPoints: rec('CheckPoints', () => null),
      Balance: rec('Balance', () => ({ points: 100, pointsPerImage: 1 })),
      Session: rec('Session', () => ({ username: 'u', concLimit: 0 })),
      SaveConfig: rec('SaveConfig', () => null),
      LoadConfig: rec('LoadConfig', () => ({})),
      Logout: rec('Logout', () => null)
    }
  };
}

// The page's modules, imported as ES modules from a fresh copy of the page's
// folder per page, so each test starts from new module state. The modules
// find the document, the window and the bridge as globals when called: the
// stand-ins below are put there before a page loads.
const copies = [];
test.after(() => { for (const dir of copies) fs.rmSync(dir, { recursive: true, force: true }); });

function freshPageDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbra-genflow-'));
  for (const f of fs.readdirSync(PAGE)) if (f.endsWith('.js')) fs.copyFileSync(path.join(PAGE, f), path.join(dir, f));
  fs.writeFileSync(path.join(dir, 'package.json'), '{"type":"module"}');
  copies.push(dir);
  return dir;
}

// Question cards and overlays start hidden, as in the page.
const HIDDEN = new Set(['askOverlay', 'loginOverlay', 'zoomOverlay', 'reviewOverlay', 'exportPreviewOverlay']);

// The page's timers that repeat (points, update offers) never run here.
globalThis.setInterval = () => 0;
globalThis.clearInterval = () => {};

async function loadPage(answer) {
  const els = new Map();
  const document = {
    getElementById: (id) => {
      if (!els.has(id)) {
        const el = element(id);
        if (HIDDEN.has(id)) el.classList.add('hidden');
        els.set(id, el);
      }
      return els.get(id);
    },
    createElement: () => element(''),
    addEventListener() {},
    querySelector: () => null,
    querySelectorAll: () => [],
    documentElement: element('html'),
    body: element('body')
  };
  const bridge = makeBridge(answer);
  globalThis.document = document;
  globalThis.window = { nimbra: { App: bridge.App }, scrollTo() {}, scrollY: 0 };
  // Drawn at once, so the log and the marks are current after every step.
  globalThis.requestAnimationFrame = (cb) => { cb(); return 0; };
  const dir = freshPageDir();
  const mod = (name) => import(pathToFileURL(path.join(dir, name)).href);
  await mod('app.js');
  const [state, list, gen, modes] = await Promise.all(['state.js', 'list.js', 'generation.js', 'modes.js'].map(mod));
  const product = await mod('product.js');
  const page = {
    bridge, state, list, gen, modes, img: state.img, conc: 0,
    el: document.getElementById,
    // Every log line, as written.
    get lines() { return String(document.getElementById('logImg').textContent).split('\n'); },
    products(items) {
      state.setProducts(items.map((p) => product.asPageProduct({ id: p.id, images: p.images, imageCols: [], newImages: [] })));
      state.setSession({ username: 'u', concLimit: page.conc || 0 });
    },
    tick(indexes) { indexes.forEach((i) => state.setTicked(i, true)); },
    mode(k, text = '') { page.el('modeSelect').value = String(k); page.el('prompt').value = text; },
    deducted: () => bridge.named('DeductPoints').map((c) => c.args[0]),
    charged: () => page.deducted().reduce((a, b) => a + b, 0),
    asked: () => !page.el('askOverlay').classList.contains('hidden'),
    // Answers the question card once it shows ('askYes', 'askAlt', 'askNo').
    async answer(id) {
      for (let n = 0; n < 100 && !page.asked(); n++) await settle();
      assert.ok(page.asked(), 'the question is shown');
      await page.el(id).click();
    },
    // Runs a flow that spends points and says yes to its question.
    async spend(flow, id = 'askYes') {
      const run = flow();
      await page.answer(id);
      return run;
    },
    // Starts a batch and says yes to its cost question.
    async batch(id = 'askYes') {
      const run = gen.batchGenerate();
      await page.answer(id);
      return run;
    }
  };
  await settle();  // let the page's boot finish before a test sets its state
  return page;
}

const imgs = (id, n) => Array.from({ length: n }, (_, k) => `http://img/${id}/${k}.jpg`);

test('batch of covers: a 403 is blocked, never retried, and only made images are paid', async () => {
  const page = await loadPage((refs) => {
    if (refs[0].includes('/p2/')) throw failure('gpt-image-2 HTTP 403：blocked by policy', 'blocked');
    return 'data:image/png;base64,' + refs.length;
  });
  page.products([{ id: 'p1', images: imgs('p1', 2) }, { id: 'p2', images: imgs('p2', 3) }, { id: 'p3', images: imgs('p3', 17) }]);
  page.tick([2, 0, 1]);
  await page.batch();
  assert.equal(page.el('askText').textContent,
    '将为 3 个商品生成 3 张图（每个商品一张首图），需要 3 积分（每张 1 积分）。\n当前余额 100 积分。');
  const gens = page.bridge.named('GenerateImage');
  assert.equal(gens.length, 3);
  // All images go along, even 17; the cover prompt ends with the rule.
  assert.equal(gens[0].args[0].length, 17);
  assert.ok(gens[0].args[1].endsWith(page.modes.NO_WATERMARK_RULE));
  assert.equal(page.charged(), 2);
  assert.equal(page.img.genFailed.get(1), 'blocked');
  assert.deepEqual(page.bridge.named('SaveGeneratedImage').map((c) => c.args[0]), ['p3', 'p1']);
  assert.ok(page.lines.includes('  ❌ #p2 版权/违规无法生成：无访问权限（可能触发内容安全策略）'), page.lines.join('\n'));
  assert.ok(page.lines.includes('🎉 批量生成结束：成功 2，失败 1'));
  assert.equal(page.el('genBlockedInfo').textContent, ' · 已排除 1 个版权/违规无法生成');
  assert.equal(page.el('retryGenBtn').disabled, true);

  await page.gen.retryFailed();
  assert.equal(page.bridge.named('GenerateImage').length, 3);
  assert.ok(page.lines.includes('⚠️ 没有失败的图片需要补跑'));
  assert.equal(page.charged(), 2);
  assert.equal(page.el('genProgressText').textContent, '已完成 3 / 3');
});

test('suite: a failed slot is kept empty, counted, and the only one retried', async () => {
  let failSlot2 = true;
  const page = await loadPage((refs, prompt) => {
    if (failSlot2 && refs.length === 1 && refs[0].endsWith('/2.jpg')) throw failure('gpt-image-2 HTTP 429：rate limited', 'ratelimit');
    return 'data:image/png;base64,' + refs.join(',');
  });
  page.products([{ id: 'p1', images: imgs('p1', 5) }]);
  page.mode(5, '  加亮背景 ');
  page.list.selectImgProduct(0);
  await page.spend(page.gen.generateCover);
  const gens = page.bridge.named('GenerateImage');
  assert.equal(gens.length, 5);
  // Slot 0 takes every image, the others only their own.
  assert.equal(gens.find((c) => c.args[0].length === 5).args[0].length, 5);
  assert.ok(gens.every((c) => c.args[1].includes('加亮背景') && c.args[1].endsWith(page.modes.NO_WATERMARK_RULE)));
  assert.deepEqual(page.deducted(), [4]);
  const saved = page.bridge.named('SaveGeneratedImageSet')[0].args;
  assert.equal(saved[0], 'p1');
  assert.equal(saved[1].length, 5);
  assert.equal(saved[1][2], '');
  assert.ok(page.lines.includes('✅ 套图生成（成功 4/5 张），1 张失败，可点「补跑失败」重试！'), page.lines.join('\n'));
  assert.equal(page.el('resultHint').textContent, '✅ 商品 #p1 套图生成 4/5 张（1 张失败，可点「补跑失败」重试）');
  assert.equal(page.el('retryGenBtn').textContent, '🔁 补跑失败（1 张）');
  assert.equal(page.el('retryGenBtn').disabled, false);

  failSlot2 = false;
  await page.spend(page.gen.retryFailed);
  const retried = page.bridge.named('GenerateImage').slice(5);
  assert.equal(retried.length, 1);
  assert.deepEqual(plain(retried[0].args[0]), [imgs('p1', 5)[2]]);
  assert.deepEqual(page.deducted(), [4, 1]);
  assert.ok(page.lines.includes('  ✅ #p1 第3张（图2）补跑成功'));
  assert.ok(page.lines.includes('🎉 补跑结束：成功 1，仍失败 0'));
  assert.equal(page.bridge.stored.get('p1').filter(Boolean).length, 5);
  assert.equal(page.el('retryGenBtn').textContent, '🔁 补跑失败');
});

test('after a restart a stored suite with an empty slot is offered to retry', async () => {
  const page = await loadPage(() => 'data:image/png;base64,new');
  page.bridge.stored.set('p9', ['data:a', '', 'data:c']);
  page.products([{ id: 'p0', images: imgs('p0', 2) }, { id: 'p9', images: imgs('p9', 3) }]);
  page.img.products[1].genCount = 3;
  page.img.products[1].hasGenerated = true;
  page.gen.updateGenRetryUI();
  assert.equal(page.el('retryGenBtn').disabled, false);
  page.mode(6);
  await page.spend(page.gen.retryFailed);
  const gens = page.bridge.named('GenerateImage');
  assert.equal(gens.length, 1);
  assert.equal(gens[0].args[0].length, 3);  // the functional suite uses every image
  assert.ok(gens[0].args[1].includes('痛点解决图'));
  assert.deepEqual(plain(page.bridge.stored.get('p9')), ['data:a', 'data:image/png;base64,new', 'data:c']);
  assert.deepEqual(page.deducted(), [1]);
});

test('pause stops taking new products; the running one finishes', async () => {
  const pending = [];
  const page = await loadPage((refs) => new Promise((resolve) => pending.push(() => resolve('data:' + refs[0]))));
  page.conc = 1;
  page.products([{ id: 'a', images: imgs('a', 1) }, { id: 'b', images: imgs('b', 1) }]);
  page.tick([0, 1]);
  const done = page.batch();
  await settle();
  assert.equal(pending.length, 1);
  assert.equal(page.el('genProgressText').textContent, '已完成 0 / 2');
  await page.el('pauseGenBtn').click();
  assert.equal(page.el('pauseGenBtn').textContent, '▶ 继续');
  pending.shift()();
  await settle();
  assert.equal(page.bridge.named('GenerateImage').length, 1, 'nothing new starts while paused');
  assert.ok(page.lines.includes('  ✅ #a 生成完成'));
  assert.deepEqual(page.deducted(), [1], 'the finished image is charged at once, pause or not');
  assert.equal(page.el('genProgressText').textContent, '已完成 1 / 2');
  await page.el('pauseGenBtn').click();
  assert.ok(page.lines.includes('▶ 已继续批量生成'));
  await settle();
  assert.equal(pending.length, 1);
  pending.shift()();
  await done;
  assert.equal(page.charged(), 2);
  assert.equal(page.el('pauseGenBtn').disabled, true);
  assert.equal(page.el('pauseGenBtn').textContent, '⏸ 暂停');
});

test('a pause during the last product: the batch ends, charges and logs as soon as it finishes', async () => {
  for (const conc of [1, 3]) {
    const pending = [];
    const page = await loadPage((refs) => new Promise((resolve) => pending.push(() => resolve('data:' + refs[0]))));
    page.conc = conc;
    page.products([{ id: 'a', images: imgs('a', 1) }, { id: 'b', images: imgs('b', 1) }]);
    page.tick([0, 1]);
    let ended = false;
    const done = page.batch().then(() => { ended = true; });
    await settle();
    if (conc === 1) {
      pending.shift()();  // a is done; b starts
      await settle();
    }
    assert.equal(pending.length, conc === 1 ? 1 : 2);
    await page.el('pauseGenBtn').click();
    while (pending.length) pending.shift()();
    for (let n = 0; n < 20 && !ended; n++) await settle();
    assert.equal(ended, true, 'no "▶ 继续" needed (concurrency ' + conc + ')');
    await done;
    assert.ok(page.lines.includes('🎉 批量生成结束：成功 2，失败 0'), page.lines.join('\n'));
    assert.equal(page.charged(), 2);
    assert.equal(page.el('pauseGenBtn').disabled, true);
    assert.equal(page.el('pauseGenBtn').textContent, '⏸ 暂停');
    assert.equal(page.el('batchGenBtn').disabled, false);
    assert.equal(page.el('genProgressText').textContent, '已完成 2 / 2');
  }
});

test('the cost question: skip what has a result, or decline and spend nothing', async () => {
  const page = await loadPage((refs) => 'data:' + refs[0]);
  page.products([{ id: 'g', images: imgs('g', 3) }, { id: 'n', images: imgs('n', 2) }, { id: 'r', images: imgs('r', 4) }]);
  page.img.products[0].hasGenerated = true;
  page.img.products[2].resultUrl = 'data:old';
  page.img.products[2].replaced = true;
  page.tick([0, 1, 2]);

  await page.batch('askNo');
  assert.ok(page.lines.includes('⚠️ 已取消批量生成'));
  assert.equal(page.bridge.named('CheckPoints').length, 0);
  assert.equal(page.bridge.named('GenerateImage').length, 0);
  assert.equal(page.el('batchGenBtn').disabled, false);

  // Suites: every product picture is one image.
  page.mode(5);
  await page.batch('askAlt');
  assert.equal(page.el('askText').textContent,
    '将为 3 个商品生成 9 张图（套图：每张商品图各一张），需要 9 积分（每张 1 积分）。\n当前余额 100 积分。\n' +
    '其中 2 个商品已有生成结果；跳过它们只生成其余 1 个，需要 2 积分。\n' +
    '其中 1 个商品已替换过主图：重新生成的新图要再点「一键替换」才会上传。');
  assert.equal(page.el('askYes').textContent, '全部生成（3 个）');
  assert.equal(page.el('askAlt').textContent, '跳过已生成（生成 1 个）');
  assert.deepEqual(page.bridge.named('CheckPoints').map((c) => c.args[0]), [2]);
  assert.ok(page.bridge.named('GenerateImage').every((c) => c.args[0][0].includes('/n/')));
  assert.equal(page.charged(), 2);

  // All of them, in cover mode: the replaced product says its new picture is not uploaded.
  page.mode(0);
  await page.batch('askYes');
  assert.equal(page.img.products[2].newSinceReplace, true);
  assert.ok(page.lines.includes('  ⚠️ 商品 #r 之前已替换过：新图还没上传，点「一键替换」后才会换上'), page.lines.join('\n'));
  assert.equal(page.img.products[0].newSinceReplace, undefined);
  assert.equal(page.charged(), 5);
});

test('single generation checks references before spending anything', async () => {
  const page = await loadPage(() => 'data:x');
  page.products([{ id: 'big', images: imgs('big', 17) }]);
  page.list.selectImgProduct(0);
  await page.gen.generateCover();
  assert.ok(page.lines.includes('❌ 参考图超过 16 张，请减少'));
  page.state.setSelected([]);
  await page.gen.generateCover();
  assert.ok(page.lines.includes('❌ 请至少勾选 1 张参考图'));
  assert.equal(page.bridge.named('CheckPoints').length, 0);
  assert.equal(page.bridge.named('GenerateImage').length, 0);

  // A failure is logged in plain words and costs nothing.
  page.state.setSelected([0, 3]);
  page.bridge.App.GenerateImage = () => Promise.reject(failure('gpt-image-2 HTTP 502：<html>', 'busy'));
  await page.spend(page.gen.generateCover);
  assert.ok(page.lines.includes('❌ 生成失败：服务繁忙或超时，请稍后重试'), page.lines.join('\n'));
  assert.equal(page.el('genBtn').disabled, false);
  assert.deepEqual(page.deducted(), []);
});
