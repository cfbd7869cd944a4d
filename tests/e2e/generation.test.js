'use strict';
// Generation flows in a real browser against the program in serve mode, the
// fake cloud service (points ledger) and the fake relay, whose answers are
// scripted per product: every product picture carries its own tag, and a
// relay rule matching that tag decides how the product's request is answered.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./harness');

const OPS = ['OpenImageExcel', 'LoadProgress', 'GenerateImage', 'SaveGeneratedImage', 'SaveGeneratedImageSet',
  'LoadGeneratedImage', 'LoadGeneratedImageSet', 'CheckPoints', 'DeductPoints', 'Balance'];

const COVER_MODE = 'legacy-headline-three-points-white';
const SUITE_MODE = 'universal-differential';

// Products with tagged pictures: id, name and the tags of their pictures.
const PRODUCTS = [
  { id: '41000000001', name: '保温杯 A', tags: ['tgA0x', 'tgA1x'] },
  { id: '41000000002', name: '收纳盒 B', tags: ['tgB0x'] },
  { id: '41000000003', name: '雨伞 C', tags: ['tgC0x', 'tgC1x'] },
  { id: '41000000004', name: '套装 S', tags: ['tgS0x', 'tgS1x', 'tgS2x', 'tgS3x', 'tgS4x'] }
];

function writeWorkbook(stack, file) {
  const gen = stack.env.NIMBRA_DEMO_GEN_IMAGES;
  const head = ['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image',
    'ps_item_image.1', 'ps_item_image.2', 'ps_item_image.3', 'ps_item_image.4'];
  const rows = [head, ['说明', '', '', '', '', '', '']];
  for (const p of PRODUCTS) {
    const r = [p.id, p.name, ...p.tags.map((t) => `${gen}/gen/${t}.png`)];
    while (r.length < head.length) r.push('');
    rows.push(r);
  }
  return h.writeXlsx(path.join(stack.dir, file), rows);
}

const lines = async (page) => (await h.logText(page)).split('\n');
const promptOf = (rec) => (rec.fields.find((f) => f[0] === 'prompt') || [])[1];

async function relayReset(relay, rules = []) {
  await h.post(relay, '/_fake/reset', {});
  if (rules.length) assert.equal((await h.post(relay, '/_fake/rules', rules)).status, 200);
}

async function selectMode(page, key) {
  const idx = await page.evaluate((k) => String(MODES.findIndex((m) => m.key === k)), key);
  await page.selectOption('#modeSelect', idx);
}

async function tick(page, positions) {
  await page.click('#btnCheckNoneImg');
  for (const i of positions) await page.click(`#listImg .pitem:nth-child(${i + 1}) .pcheck`);
}

async function openReady(app, stack, workbook, count) {
  const { page, context } = await h.openPage(app);
  if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
  await h.importWorkbook(page, app, workbook);
  await h.waitLog(page, `✅ 导入成功：${count} 个商品`);
  return { page, context };
}

// The demo services with the tagged workbook, and the program against them.
async function startTagged(stackOpts) {
  const stack = await h.startStack(stackOpts);
  const relay = stack.env.NIMBRA_DEMO_RELAY;
  const app = await h.startApp({ stack });
  const ready = !!relay && !!stack.env.NIMBRA_DEMO_GEN_IMAGES && (await app.hasOps(...OPS));
  return { stack, app, relay, ready, workbook: ready ? writeWorkbook(stack, 'tagged.xlsx') : null };
}

describe('generation in the browser', () => {
  let stack, app, relay, workbook;
  let ready = false;

  before(async () => {
    ({ stack, app, relay, workbook, ready } = await startTagged({ products: 2 }));
  });
  after(() => h.stopAll());

  it('a batch of three covers: one refused with 403 is blocked, retry skips it, two points charged', async (t) => {
    assert.ok(ready, 'backend or demo stack lacks generation');
    const { page, context } = await openReady(app, stack, workbook, PRODUCTS.length);
    await relayReset(relay, [{ match: 'tgB0x', kind: 'error', status: 403, message: 'content policy violation' }]);
    const before0 = await app.call('Balance');

    await selectMode(page, COVER_MODE);
    await tick(page, [0, 1, 2]);
    await page.click('#batchGenBtn');
    await h.answerAsk(page);
    await h.waitLog(page, /🎉 批量生成结束/, 60000);
    const log = await lines(page);
    assert.ok(log.includes('🚀 批量生成开始：共 3 个商品，并发 500（⏸ 暂停只拦新任务、已开始的会跑完）'), log.join('\n'));
    assert.ok(log.includes('🎉 批量生成结束：成功 2，失败 1'));
    assert.ok(log.some((l) => l.startsWith('  ❌ #41000000002 版权/违规无法生成：')), log.join('\n'));
    assert.match(await page.textContent('#genBlockedInfo'), /已排除 1 个版权\/违规无法生成/);
    await page.waitForFunction(() => document.querySelectorAll('#listImg .badge-gen').length === 2);
    const marks = await page.$$eval('#listImg .pitem .pfoot', (els) => els.map((e) => e.textContent));
    assert.match(marks[0], /🎨已生成/);
    assert.match(marks[1], /🚫版权\/违规/);
    assert.match(marks[2], /🎨已生成/);
    assert.doesNotMatch(marks[3], /🎨/);

    // Two images made, two charged; the results are stored at once.
    const after0 = await app.call('Balance');
    assert.equal(before0.points - after0.points, 2 * (before0.pointsPerImage || 1));
    for (const p of [PRODUCTS[0], PRODUCTS[2]]) assert.match(await app.call('LoadGeneratedImage', p.id), /^data:image\//);
    await assert.rejects(app.call('LoadGeneratedImage', PRODUCTS[1].id), /未找到/);

    // The relay got every picture of each product and the composed prompt.
    const reqs = await h.get(relay, '/_fake/requests');
    assert.equal(reqs.length, 3);
    const expected = await page.evaluate(() => ({ prompt: buildFinalPrompt(), rule: NO_WATERMARK_RULE }));
    for (const r of reqs) {
      assert.equal(promptOf(r), expected.prompt);
      assert.ok(promptOf(r).endsWith(expected.rule), 'the cover prompt ends with the watermark rule');
    }
    assert.deepEqual(reqs.map((r) => r.files.length).sort(), [1, 2, 2]);

    // A blocked product is not worth a paid retry: nothing to retry, no request.
    assert.equal(await page.isDisabled('#retryGenBtn'), true);
    await page.evaluate(() => retryFailed());
    await h.waitLog(page, '⚠️ 没有失败的图片需要补跑');
    assert.equal((await h.get(relay, '/_fake/stats')).requests, 3);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });

  it('a suite with a failed slot: four charged, retry counts one, and after a restart regenerates only that slot', async (t) => {
    assert.ok(ready, 'backend or demo stack lacks generation');
    let { page, context } = await openReady(app, stack, workbook, PRODUCTS.length);
    const S = PRODUCTS[3];
    // A batch makes a suite's slots one after another, so the third answer is slot 2's.
    await relayReset(relay);
    await h.post(relay, '/_fake/queue', [{ kind: 'b64' }, { kind: 'b64' },
      { kind: 'error', status: 500, message: 'upstream overloaded' }]);
    const before0 = await app.call('Balance');
    const ppi = before0.pointsPerImage || 1;

    await selectMode(page, SUITE_MODE);
    await tick(page, [3]);
    await page.click('#batchGenBtn');
    await h.answerAsk(page);
    await h.waitLog(page, /🎉 批量生成结束/, 60000);
    let log = await lines(page);
    assert.ok(log.some((l) => l.startsWith('  ⚠️ 第3张（图2）生成失败：')), log.join('\n'));
    assert.ok(log.includes(`  ✅ #${S.id} 套图生成（成功 4/5 张），1 张失败，可点「补跑失败」重试`), log.join('\n'));
    assert.equal((await page.textContent('#retryGenBtn')).trim(), '🔁 补跑失败（1 张）');
    assert.equal(before0.points - (await app.call('Balance')).points, 4 * ppi);

    // Each slot got its own prompt and references: the cover all pictures, the rest their own one.
    const reqs = await h.get(relay, '/_fake/requests');
    assert.equal(reqs.length, 5);
    const slotPrompts = await page.evaluate(() => [0, 1, 2, 3, 4].map((k) => buildSuitePrompt(k)));
    const rule = await page.evaluate(() => NO_WATERMARK_RULE);
    for (const r of reqs) {
      assert.ok(slotPrompts.includes(promptOf(r)), 'a slot prompt');
      assert.ok(promptOf(r).endsWith(rule), 'the slot prompt ends with the watermark rule');
    }
    assert.equal(reqs.filter((r) => promptOf(r) === slotPrompts[0] && r.files.length === 5).length, 1);
    assert.equal(reqs.filter((r) => r.files.length === 1).length, 4);

    const stored = await app.call('LoadGeneratedImageSet', S.id, 5);
    assert.deepEqual(stored.map((u) => !!u), [true, true, false, true, true], 'the set is stored with its gap');
    await context.close();

    // After a restart the stored suite offers its empty slot to retry.
    await app.restart();
    await h.post(relay, '/_fake/reset', {});
    ({ page, context } = await openReady(app, stack, workbook, PRODUCTS.length));
    await selectMode(page, SUITE_MODE);
    assert.equal(await page.isDisabled('#retryGenBtn'), false);
    const balance1 = (await app.call('Balance')).points;
    await page.click('#retryGenBtn');
    await h.answerAsk(page);
    await h.waitLog(page, /🎉 补跑结束/, 60000);
    log = await lines(page);
    assert.ok(log.includes('🔁 补跑失败开始：套图失败图 1 张 + 单图 0 个，逐张重生成'), log.join('\n'));
    assert.ok(log.includes(`  ✅ #${S.id} 第3张（图2）补跑成功`));
    assert.ok(log.includes('🎉 补跑结束：成功 1，仍失败 0'));
    const retried = await h.get(relay, '/_fake/requests');
    assert.equal(retried.length, 1);
    assert.equal(retried[0].files.length, 1);
    assert.equal(promptOf(retried[0]), slotPrompts[2]);
    const after = await app.call('LoadGeneratedImageSet', S.id, 5);
    assert.ok(after[2], 'the empty slot is filled and stored');
    assert.deepEqual(after.filter((_, k) => k !== 2), stored.filter((_, k) => k !== 2), 'the other slots are untouched');
    assert.equal(balance1 - (await app.call('Balance')).points, ppi);
    assert.equal((await page.textContent('#retryGenBtn')).trim(), '🔁 补跑失败');
    await context.close();
  });

  it('refuses 17 references before any request, and generates one cover from the ticked pictures', async (t) => {
    assert.ok(ready, 'backend or demo stack lacks generation');
    const { page, context } = await openReady(app, stack, workbook, PRODUCTS.length);
    await relayReset(relay);
    await selectMode(page, COVER_MODE);
    await page.click('#listImg .pitem:nth-child(3)');
    const before0 = await app.call('Balance');

    // A workbook row holds at most nine pictures; a product with more can
    // only come from elsewhere, so it is made here.
    await page.evaluate(() => {
      const p = curProduct();
      p.images = Array.from({ length: 17 }, (_, k) => p.images[k % p.images.length] + '?n=' + k);
      img.selected = new Set(p.images.map((_, k) => k));
    });
    await page.click('#genBtn');
    await h.waitLog(page, '❌ 参考图超过 16 张，请减少');
    assert.equal((await h.get(relay, '/_fake/stats')).requests, 0);

    // One ticked picture: one request with one reference, one point charged.
    await page.evaluate(() => {
      const p = curProduct();
      p.images = p.images.slice(0, 2).map((u) => u.replace(/\?n=\d+$/, ''));
      img.selected = new Set([1]);
    });
    await page.click('#genBtn');
    await h.answerAsk(page);
    await h.waitLog(page, /✅ 生成完成！|❌ 生成失败/, 60000);
    assert.ok((await lines(page)).includes('✅ 生成完成！'));
    const reqs = await h.get(relay, '/_fake/requests');
    assert.equal(reqs.length, 1);
    assert.equal(reqs[0].files.length, 1);
    assert.equal(promptOf(reqs[0]), await page.evaluate(() => buildFinalPrompt()));
    const before1 = (await app.call('Balance'));
    assert.equal(before0.points - before1.points, before0.pointsPerImage || 1);
    assert.match(await app.call('LoadGeneratedImage', PRODUCTS[2].id), /^data:image\//);
    await context.close();
  });
});

describe('pausing a batch', () => {
  let stack, app, relay, workbook;
  let ready = false;

  before(async () => {
    ({ stack, app, relay, workbook, ready } = await startTagged({ products: 2, args: ['--conc-limit', '1'] }));
  });
  after(() => h.stopAll());

  it('with concurrency 1, pause lets the running product finish and holds the next until resumed', async (t) => {
    assert.ok(ready, 'backend or demo stack lacks generation');
    const { page, context } = await openReady(app, stack, workbook, PRODUCTS.length);
    await relayReset(relay, [{ match: 'tgA0x', kind: 'b64', delayMs: 3000 }]);
    await selectMode(page, COVER_MODE);
    await tick(page, [0, 1, 2]);
    await page.click('#batchGenBtn');
    await h.answerAsk(page);
    await h.waitLog(page, '🚀 批量生成开始：共 3 个商品，并发 1（⏸ 暂停只拦新任务、已开始的会跑完）');
    await h.waitLog(page, '  ⏳ (1/3) 商品 #41000000001 …');
    await page.click('#pauseGenBtn');
    await h.waitLog(page, '⏸ 已暂停：可先做「替换主图 / 导出 xlsx」等操作，再点「继续」');
    assert.equal((await page.textContent('#pauseGenBtn')).trim(), '▶ 继续');

    // The product already running finishes; nothing new starts while paused.
    await h.waitLog(page, '  ✅ #41000000001 生成完成', 30000);
    await new Promise((r) => setTimeout(r, 1500));
    let log = await lines(page);
    assert.equal(log.some((l) => l.includes('(2/3)')), false, log.join('\n'));
    assert.equal((await h.get(relay, '/_fake/stats')).requests, 1);

    await page.click('#pauseGenBtn');
    await h.waitLog(page, '▶ 已继续批量生成');
    await h.waitLog(page, /🎉 批量生成结束/, 60000);
    log = await lines(page);
    assert.ok(log.includes('🎉 批量生成结束：成功 3，失败 0'));
    assert.equal((await h.get(relay, '/_fake/stats')).maxInFlight, 1);
    assert.equal(await page.isDisabled('#pauseGenBtn'), true);
    assert.equal((await page.textContent('#pauseGenBtn')).trim(), '⏸ 暂停');
    await context.close();
  });

  it('asks the cost first, shows progress and points as it goes, and ends at once when paused during the last product', async (t) => {
    assert.ok(ready && await app.hasOps('ClearGeneratedCache'), 'backend or demo stack lacks generation');
    // Only the first product has a generated picture (whatever ran before).
    await app.call('ClearGeneratedCache');
    await app.call('SaveGeneratedImage', PRODUCTS[0].id,
      'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==');
    const { page, context } = await openReady(app, stack, workbook, PRODUCTS.length);
    // The last product is slow.
    await relayReset(relay, [{ match: 'tgC0x', kind: 'b64', delayMs: 4000 }]);
    await selectMode(page, COVER_MODE);
    await tick(page, [0, 1, 2]);
    const before0 = await app.call('Balance');
    const ppi = before0.pointsPerImage || 1;
    const shownPoints = () => page.$eval('#balancePanel .bal-num', (e) => Number(e.textContent.replace(/,/g, '')));
    assert.equal(await shownPoints(), before0.points);

    // The question: products, images, points against the balance, and the
    // offer to skip the product that already has a result.
    await page.click('#batchGenBtn');
    const text = await h.answerAsk(page, 'askAlt');
    assert.ok(text.startsWith(`将为 3 个商品生成 3 张图（每个商品一张首图），需要 ${3 * ppi} 积分（每张 ${ppi} 积分）。`), text);
    assert.ok(text.includes(`当前余额 ${before0.points.toLocaleString('en-US')} 积分`), text);
    assert.ok(text.includes(`其中 1 个商品已有生成结果；跳过它们只生成其余 2 个，需要 ${2 * ppi} 积分。`), text);
    await h.waitLog(page, '🚀 批量生成开始：共 2 个商品，并发 1（⏸ 暂停只拦新任务、已开始的会跑完）');

    // The bar sits by the batch buttons, in view without scrolling.
    const bar = page.locator('#genProgress');
    await bar.waitFor({ state: 'visible' });
    const box = await bar.boundingBox();
    const view = page.viewportSize();
    assert.ok(box.y >= 0 && box.y + box.height <= view.height, JSON.stringify({ box, view }));
    const btnBox = await page.locator('#batchGenBtn').boundingBox();
    assert.ok(Math.abs(box.y - btnBox.y) < 60, 'beside the batch buttons');

    // The last product runs (slowly): the first one is already charged and shown.
    await h.waitLog(page, '  ⏳ (2/2) 商品 #41000000003 …', 30000);
    await page.waitForFunction(() => document.getElementById('genProgressText').textContent === '已完成 1 / 2');
    await page.waitForFunction((p) => Number(document.querySelector('#balancePanel .bal-num').textContent.replace(/,/g, '')) === p,
      before0.points - ppi, { timeout: 10000 });
    await page.click('#pauseGenBtn');
    await h.waitLog(page, '⏸ 已暂停：可先做「替换主图 / 导出 xlsx」等操作，再点「继续」');

    // It finishes during the pause: the batch ends without "▶ 继续".
    await h.waitLog(page, '🎉 批量生成结束：成功 2，失败 0', 30000);
    assert.equal(await page.textContent('#genProgressText'), '已完成 2 / 2');
    assert.equal(await page.isDisabled('#pauseGenBtn'), true);
    assert.equal((await page.textContent('#pauseGenBtn')).trim(), '⏸ 暂停');
    assert.equal(await page.isEnabled('#batchGenBtn'), true);
    assert.equal(before0.points - (await app.call('Balance')).points, 2 * ppi);
    await page.waitForFunction((p) => Number(document.querySelector('#balancePanel .bal-num').textContent.replace(/,/g, '')) === p,
      before0.points - 2 * ppi);
    const log = await lines(page);
    assert.equal(log.some((l) => l.includes('#41000000001 生成完成')), false, 'the generated product was skipped');
    assert.equal(log.includes('▶ 已继续批量生成'), false);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});
