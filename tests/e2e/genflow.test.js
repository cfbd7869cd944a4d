// The generation flows' bookkeeping, run in node: the page's own modules are
// loaded into a sandbox with a stand-in document and a scripted bridge, so
// every branch (classification, points, pause, retry) can be driven exactly
// and fast. The browser tests cover the same flows end to end.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PAGE = path.join(__dirname, '..', '..', 'frontend');
const settle = () => new Promise((r) => setTimeout(r, 5));
// Values from the sandbox have its own prototypes; compare them as data.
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

// A bridge whose GenerateImage answers come from `answer(refs, prompt)`
// (a value, a thrown text, or a promise); every call is recorded.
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

// The page's modules as one script, each after the modules it imports and
// without its import and export words: the sandbox then sees every top-level
// name of the page, and a test can read or replace any of them. The modules'
// top-level names are distinct, so joining them changes no meaning.
function pageScript(entry) {
  const seen = new Set();
  const parts = ["'use strict';"];
  (function add(name) {
    if (seen.has(name)) return;
    seen.add(name);
    const src = fs.readFileSync(path.join(PAGE, name), 'utf8');
    for (const m of src.matchAll(/^import\s[^;]*?from\s+'\.\/([\w.-]+)';$/gm)) add(m[1]);
    parts.push(src.replace(/^import\s[^;]*;$/gm, '').replace(/^export\s+/gm, ''));
  })(entry);
  return parts.join('\n');
}

async function loadPage(answer) {
  const els = new Map();
  const document = {
    getElementById: (id) => { if (!els.has(id)) els.set(id, element(id)); return els.get(id); },
    createElement: () => element(''),
    addEventListener() {},
    querySelectorAll: () => [],
    documentElement: element('html')
  };
  const bridge = makeBridge(answer);
  const lines = [];
  const ctx = {
    document, console, setTimeout, clearTimeout, setInterval: () => 0, clearInterval() {},
    requestAnimationFrame: (cb) => setTimeout(cb, 0),
    Promise, Set, Map, Array, Object, String, Number, JSON, Math, Date, RegExp, Error, URL
  };
  ctx.window = ctx;
  ctx.nimbra = { App: bridge.App };
  vm.createContext(ctx);
  vm.runInContext(pageScript('app.js'), ctx, { filename: 'page.js' });
  // Every log line, as written.
  const logImg = ctx.logImg;
  ctx.logImg = (t) => { lines.push(String(t)); logImg(t); };
  vm.runInContext('logImg = this.logImg;', ctx);
  const page = {
    ctx, bridge, lines, el: document.getElementById,
    run: (code) => vm.runInContext(code, ctx),
    products(list) {
      ctx.__list = list.map((p) => Object.assign({ id: p.id, images: p.images, imageCols: [], newImages: [] }));
      vm.runInContext('img.products = __list.map(asPageProduct); img.checked = new Set(); img.genFailed = new Map(); setSession({ username: "u", concLimit: __conc || 0 });', ctx);
    },
    tick(indexes) { ctx.__t = indexes; vm.runInContext('__t.forEach(function (i) { img.checked.add(i); });', ctx); },
    mode(k, text = '') { page.el('modeSelect').value = String(k); page.el('prompt').value = text; },
    deducted: () => bridge.named('DeductPoints').map((c) => c.args[0]),
    charged: () => page.deducted().reduce((a, b) => a + b, 0),
    // Answers the question card once it shows ('askYes', 'askAlt', 'askNo').
    async answer(id) {
      for (let n = 0; n < 100 && !page.run('askPending'); n++) await settle();
      assert.ok(page.run('askPending'), 'the question is shown');
      assert.equal(page.el('askOverlay').classList.contains('hidden'), false);
      await page.el(id).click();
    },
    // Runs a flow that spends points and says yes to its question.
    async spend(code, id = 'askYes') {
      const run = page.run(code);
      await page.answer(id);
      return run;
    },
    // Starts a batch and says yes to its cost question.
    async batch(id = 'askYes') {
      const run = page.run('batchGenerate()');
      await page.answer(id);
      return run;
    }
  };
  ctx.__conc = 0;
  await settle();  // let the page's boot finish before a test sets its state
  return page;
}

const imgs = (id, n) => Array.from({ length: n }, (_, k) => `http://img/${id}/${k}.jpg`);

test('classifyGenError', async () => {
  const page = await loadPage(() => '');
  const cases = [
    ['gpt-image-2 HTTP 403：blocked', 'blocked'],
    ['gpt-image-2 HTTP 400：Your request was rejected', 'blocked'],
    ['m HTTP 401：x', 'blocked'],
    ['m HTTP 402：x', 'blocked'],
    ['m HTTP 429：slow down', 'retry'],
    ['m http  500：content policy', 'retry'],
    ['m HTTP 404：copyright', 'retry'],
    ['Rate-Limit reached', 'retry'],
    ['too many requests', 'retry'],
    ['POST http://x/v1/images/edits: Connection refused', 'retry'],
    ['operation timeout after 600000 ms', 'retry'],
    ['参考图全部下载失败，请检查网络或图片 URL', 'retry'],
    ['upstream 503', 'retry'],
    ['content_policy_violation', 'blocked'],
    ['触发安全系统', 'blocked'],
    ['insufficient_quota', 'blocked'],
    ['Invalid API key provided', 'blocked'],
    ['账户余额不足', 'blocked'],
    ['m 未返回图片', 'retry'],
    ['', 'retry']
  ];
  for (const [msg, want] of cases) assert.equal(page.ctx.classifyGenError(msg), want, msg);
  assert.equal(page.ctx.classifyGenError(undefined), 'retry');
});

test('batch of covers: a 403 is blocked, never retried, and only made images are paid', async () => {
  const page = await loadPage((refs) => {
    if (refs[0].includes('/p2/')) throw 'gpt-image-2 HTTP 403：blocked by policy';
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
  assert.ok(gens[0].args[1].endsWith(page.ctx.NO_WATERMARK_RULE));
  assert.equal(page.charged(), 2);
  assert.equal(page.run('img.genFailed.get(1)'), 'blocked');
  assert.deepEqual(page.bridge.named('SaveGeneratedImage').map((c) => c.args[0]), ['p3', 'p1']);
  assert.ok(page.lines.includes('  ❌ #p2 版权/违规无法生成：无访问权限（可能触发内容安全策略）'), page.lines.join('\n'));
  assert.ok(page.lines.includes('🎉 批量生成结束：成功 2，失败 1'));
  assert.equal(page.el('genBlockedInfo').textContent, ' · 已排除 1 个版权/违规无法生成');
  assert.equal(page.el('retryGenBtn').disabled, true);

  await page.run('retryFailed()');
  assert.equal(page.bridge.named('GenerateImage').length, 3);
  assert.ok(page.lines.includes('⚠️ 没有失败的图片需要补跑'));
  assert.equal(page.charged(), 2);
  assert.equal(page.el('genProgressText').textContent, '已完成 3 / 3');
});

test('suite: a failed slot is kept empty, counted, and the only one retried', async () => {
  let failSlot2 = true;
  const page = await loadPage((refs, prompt) => {
    if (failSlot2 && refs.length === 1 && refs[0].endsWith('/2.jpg')) throw 'gpt-image-2 HTTP 429：rate limited';
    return 'data:image/png;base64,' + refs.join(',');
  });
  page.products([{ id: 'p1', images: imgs('p1', 5) }]);
  page.mode(5, '  加亮背景 ');
  page.run('selectImgProduct(0)');
  await page.spend('generateCover()');
  const gens = page.bridge.named('GenerateImage');
  assert.equal(gens.length, 5);
  // Slot 0 takes every image, the others only their own.
  assert.equal(gens.find((c) => c.args[0].length === 5).args[0].length, 5);
  assert.ok(gens.every((c) => c.args[1].includes('加亮背景') && c.args[1].endsWith(page.ctx.NO_WATERMARK_RULE)));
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
  await page.spend('retryFailed()');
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
  page.run('img.products[1].genCount = 3; img.products[1].hasGenerated = true; updateGenRetryUI();');
  assert.equal(page.el('retryGenBtn').disabled, false);
  page.mode(6);
  await page.spend('retryFailed()');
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
  page.ctx.__conc = 1;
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
    page.ctx.__conc = conc;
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
  page.run('img.products[0].hasGenerated = true; img.products[2].resultUrl = "data:old"; img.products[2].replaced = true;');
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
  assert.equal(page.run('img.products[2].newSinceReplace'), true);
  assert.ok(page.lines.includes('  ⚠️ 商品 #r 之前已替换过：新图还没上传，点「一键替换」后才会换上'), page.lines.join('\n'));
  assert.equal(page.run('img.products[0].newSinceReplace'), undefined);
  assert.equal(page.charged(), 5);
});

test('single generation checks references before spending anything', async () => {
  const page = await loadPage(() => 'data:x');
  page.products([{ id: 'big', images: imgs('big', 17) }]);
  page.run('selectImgProduct(0)');
  await page.run('generateCover()');
  assert.ok(page.lines.includes('❌ 参考图超过 16 张，请减少'));
  page.run('img.selected = new Set()');
  await page.run('generateCover()');
  assert.ok(page.lines.includes('❌ 请至少勾选 1 张参考图'));
  assert.equal(page.bridge.named('CheckPoints').length, 0);
  assert.equal(page.bridge.named('GenerateImage').length, 0);

  // A failure is logged in plain words and costs nothing.
  page.run('img.selected = new Set([0, 3])');
  page.ctx.nimbra.App.GenerateImage = () => Promise.reject('gpt-image-2 HTTP 502：<html>');
  await page.spend('generateCover()');
  assert.ok(page.lines.includes('❌ 生成失败：服务繁忙或超时，请稍后重试'), page.lines.join('\n'));
  assert.equal(page.el('genBtn').disabled, false);
  assert.deepEqual(page.deducted(), []);
});
