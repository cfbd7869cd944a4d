'use strict';
// What the image page says matches what happens: the generation panel is
// named after the mode, and a failed product's badge names the failure
// (throttling only when the relay said so).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

describe('the page says what happened', () => {
  let stack, app, relay, page, context;

  before(async () => {
    stack = await h.startStack({ products: 3 });
    relay = stack.env.NIMBRA_DEMO_RELAY;
    app = await h.startApp({ stack });
    ({ page, context } = await h.openPage(app));
    await h.loginAndImport(page, app, stack, 3);
  });
  after(() => h.stopAll());

  it('the panel is named after the mode', async () => {
    const labels = () => page.evaluate(() => ['genPanelName', 'genBtn', 'batchGenBtn']
      .map((id) => document.getElementById(id).textContent));
    const modeOf = (suite) => page.$$eval('#modeSelect option',
      (o, s) => o.find((x) => x.textContent.includes('套图') === s).value, suite);
    await page.selectOption('#modeSelect', await modeOf(true));
    assert.deepEqual(await labels(), ['套图生成', '✨ 生成当前套图', '🚀 批量生成套图（勾选的商品）']);
    await page.selectOption('#modeSelect', await modeOf(false));
    assert.deepEqual(await labels(), ['首图生成', '✨ 生成当前首图', '🚀 批量生成首图（勾选的商品）']);
  });

  it('a busy relay is badged busy, a rate limit as throttling', async () => {
    const cases = [
      { row: 1, answer: { kind: 'error', status: 500, message: 'busy' }, badge: '⚠️服务繁忙' },
      { row: 2, answer: { kind: 'error', status: 429, message: 'Rate limit reached' }, badge: '⚠️限流失败' }
    ];
    await page.selectOption('#modeSelect', await page.$$eval('#modeSelect option',
      (o) => o.find((x) => !x.textContent.includes('套图')).value));
    for (const c of cases) {
      await page.click('#btnCheckNoneImg');
      await page.click(`#listImg .pitem:nth-child(${c.row}) .pcheck`);
      await h.post(relay, '/_fake/queue', [c.answer]);
      const ends = () => page.evaluate(() => document.getElementById('logImg').textContent.split('\n')
        .filter((l) => l === '🎉 批量生成结束：成功 0，失败 1').length);
      const n = await ends();
      await page.click('#batchGenBtn');
      await h.answerAsk(page);
      for (const until = Date.now() + 60000; (await ends()) === n && Date.now() < until;) await new Promise((r) => setTimeout(r, 100));
      assert.equal(await ends(), n + 1, await h.logText(page));
      await page.waitForFunction((r) => !!document.querySelector(`#listImg .pitem:nth-child(${r}) .badge-retry`), c.row);
      assert.equal(await page.textContent(`#listImg .pitem:nth-child(${c.row}) .badge-retry`), c.badge);
    }
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});
