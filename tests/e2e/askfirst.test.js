'use strict';
// Points are spent only after the seller said yes, in one question worded
// alike on every path (a cover, an image set, a regeneration from the review
// board, the retry of failures, the batch), unless the amount is within the
// limit the seller set. On the review board a prompt typed into the box is
// the seller's text: it never drives the board's shortcuts, and it is what
// the relay receives.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const COVER_MODE = 'legacy-headline-three-points-white';
const SUITE_MODE = 'universal-differential';

const promptOf = (rec) => (rec.fields.find((f) => f[0] === 'prompt') || [])[1];
const lines = async (page) => (await h.logText(page)).split('\n');

describe('spending asks first', () => {
  let stack, app, relay, page, context, ppi;

  before(async () => {
    stack = await h.startStack({ products: 3 });
    relay = stack.env.NIMBRA_DEMO_RELAY;
    app = await h.startApp({ stack });
    ({ page, context } = await h.openPage(app));
    await h.loginAndImport(page, app, stack, 3);
    ppi = (await app.call('Balance')).pointsPerImage;
  });
  after(() => h.stopAll());

  const selectMode = async (key) => {
    const idx = await page.evaluate((k) => String(MODES.findIndex((m) => m.key === k)), key);
    await page.selectOption('#modeSelect', idx);
  };
  const requests = async () => (await h.get(relay, '/_fake/stats')).requests;

  it('the board keeps a typed prompt, its letters stay text, and the relay gets it', async () => {
    await selectMode(COVER_MODE);
    for (const k of [1, 2]) await page.click(`#listImg .pitem:nth-child(${k}) .pcheck`);
    await page.click('#batchGenBtn');
    const text = await h.answerAsk(page);
    assert.ok(text.startsWith(`将为 2 个商品生成 2 张图（每个商品一张首图），需要 ${2 * ppi} 积分（每张 ${ppi} 积分）。`), text);
    await h.waitLog(page, '🎉 批量生成结束：成功 2，失败 0', 60000);

    await page.click('#btnReview');
    await page.waitForSelector('#reviewOverlay:not(.hidden)');
    await page.keyboard.press('r');
    assert.equal(await page.textContent('#reviewCounts'), '已接受 0 · 已拒绝 1 · 未审核 1');

    // Clicked and typed as a seller does: "a" and "r" are letters here.
    const box = '#reviewGrid .rv-card[data-idx="0"] .rv-prompt';
    await page.click(box);
    const typed = 'a red star on a clear background';
    await page.keyboard.type(typed);
    assert.equal(await page.inputValue(box), typed);
    assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), box), true);
    assert.equal(await page.textContent('#reviewCounts'), '已接受 0 · 已拒绝 1 · 未审核 1');

    await h.post(relay, '/_fake/reset', {});
    await page.click('#reviewGrid .rv-card[data-idx="0"] .rv-regen');
    const q = await h.answerAsk(page);
    assert.ok(q.startsWith(`将为 1 个商品生成 1 张图（重新生成首图），需要 ${ppi} 积分（每张 ${ppi} 积分）。`), q);
    await h.waitLog(page, /已重新生成，等待审核/, 60000);
    const reqs = await h.get(relay, '/_fake/requests');
    assert.equal(reqs.length, 1);
    assert.equal(promptOf(reqs[0]), typed);
    await page.click('#reviewClose');
  });

  it('a cover, an image set and the retry ask the same question; a no spends nothing; the limit skips small amounts', async () => {
    // Whatever the test before left open is closed first.
    for (const id of ['#zoomOverlay', '#reviewOverlay']) if (await page.isVisible(id)) await page.keyboard.press('Escape');
    // One cover for the shown product: asked, and a no costs nothing.
    await page.click('#listImg .pitem:nth-child(3) .pname');
    const before = await requests();
    const points0 = (await app.call('Balance')).points;
    await page.click('#genBtn');
    let q = await h.answerAsk(page, 'askNo');
    assert.ok(q.startsWith(`将为 1 个商品生成 1 张图（一张首图），需要 ${ppi} 积分（每张 ${ppi} 积分）。`), q);
    assert.match(q, /\n当前余额 [\d,]+ 积分。/);
    await h.waitLog(page, '⚠️ 已取消生成，未消耗积分');
    assert.equal(await requests(), before);
    assert.equal((await app.call('Balance')).points, points0);

    // The image set of the shown product, with one image refused by the relay.
    await selectMode(SUITE_MODE);
    const n = await page.evaluate(() => curProduct().images.length);
    assert.ok(n >= 2, 'the sample product has several images');
    await h.post(relay, '/_fake/queue', [{ kind: 'error', status: 500, message: 'busy' }]);
    await page.click('#genBtn');
    q = await h.answerAsk(page);
    assert.ok(q.startsWith(`将为 1 个商品生成 ${n} 张图（套图：每张商品图各一张），需要 ${n * ppi} 积分（每张 ${ppi} 积分）。`), q);
    await h.waitLog(page, `✅ 套图生成（成功 ${n - 1}/${n} 张），1 张失败`, 60000);

    // The retry of the failed image.
    await page.click('#retryGenBtn');
    q = await h.answerAsk(page);
    assert.ok(q.startsWith(`将为 1 个商品生成 1 张图（补跑失败的图），需要 ${ppi} 积分（每张 ${ppi} 积分）。`), q);
    await h.waitLog(page, '🎉 补跑结束：成功 1，仍失败 0', 60000);

    // A limit below the set's cost still asks; at its cost the set goes at once.
    await page.fill('#spendQuietMax', String(n * ppi - 1));
    await page.dispatchEvent('#spendQuietMax', 'change');
    await page.click('#genBtn');
    await h.answerAsk(page, 'askNo');
    await page.fill('#spendQuietMax', String(n * ppi));
    await page.dispatchEvent('#spendQuietMax', 'change');
    await h.waitLog(page, `⚙️ 不超过 ${n * ppi} 积分的生成不再询问`);
    const count = (await lines(page)).filter((l) => l.startsWith('✅ 套图生成')).length;
    await page.click('#genBtn');
    await page.waitForFunction((c) => document.getElementById('logImg').textContent.split('\n')
      .filter((l) => l.startsWith('✅ 套图生成')).length > c, count, { timeout: 60000 });
    assert.equal(await page.isVisible('#askOverlay'), false);

    // The limit is kept for the next visit of the page.
    await page.reload();
    await page.waitForFunction(() => /已就绪/.test(document.getElementById('logImg').textContent));
    assert.equal(await page.inputValue('#spendQuietMax'), String(n * ppi));
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});
