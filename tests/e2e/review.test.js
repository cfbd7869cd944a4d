'use strict';
// The review board end to end: covers generated through the fake relay,
// decisions taken with the keyboard, one image made again with an edited
// prompt, replacement through the seller-centre simulator that leaves the
// rejected ones at home, decisions kept over a restart, and the export and
// the revert workbook read back with openpyxl.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./harness');

const OPS = ['OpenImageExcel', 'LoadProgress', 'GenerateImage', 'SaveGeneratedImage', 'SaveReviewDecisions',
  'ExportReplacedExcel', 'ExportRevertExcel', 'PrepareShopeeUpload', 'ReplaceImagesChunk', 'SaveReplaceStates',
  'CheckPoints', 'DeductPoints', 'Balance'];
const COVER_MODE = 'legacy-headline-three-points-white';

const PRODUCTS = [0, 1, 2, 3, 4].map((k) => ({
  id: String(52000000001 + k), name: '商品 ' + k, tags: [`rvP${k}a`, `rvP${k}b`]
}));

const lines = async (page) => (await h.logText(page)).split('\n');
const promptOf = (rec) => (rec.fields.find((f) => f[0] === 'prompt') || [])[1];

describe('review board', () => {
  let stack, app, relay, workbook, gen;
  let ready = false;

  before(async () => {
    stack = await h.startStack({ products: 2 });
    relay = stack.env.NIMBRA_DEMO_RELAY;
    gen = stack.env.NIMBRA_DEMO_GEN_IMAGES;
    app = await h.startApp({ stack });
    ready = !!relay && !!gen && !!stack.env.NIMBRA_SELLER_ORIGIN && (await app.hasOps(...OPS));
    if (!ready) return;
    const head = ['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image', 'ps_item_image.1'];
    const rows = [head, ['说明']];
    for (const p of PRODUCTS) rows.push([p.id, p.name, ...p.tags.map((t) => `${gen}/gen/${t}.png`)]);
    workbook = h.writeXlsx(path.join(stack.dir, 'review.xlsx'), rows);
  });
  after(() => h.stopAll());

  async function openReady() {
    const { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await h.importWorkbook(page, app, workbook);
    await h.waitLog(page, `✅ 导入成功：${PRODUCTS.length} 个商品`);
    return { page, context };
  }

  it('rejects, regenerates, replaces only what was not rejected, keeps decisions and exports a revert workbook', async (t) => {
    assert.ok(ready, 'backend or demo stack lacks generation, review or the seller centre');
    const cfg = await app.call('LoadConfig');
    cfg.shopeeCookie = await h.sellerCookie(stack.env.NIMBRA_SELLER_ORIGIN);
    await app.call('SaveConfig', cfg);
    await app.call('PrepareShopeeUpload');
    await h.post(relay, '/_fake/reset', {});

    let { page, context } = await openReady();
    const idx = await page.evaluate((k) => String(MODES.findIndex((m) => m.key === k)), COVER_MODE);
    await page.selectOption('#modeSelect', idx);
    await page.click('#btnCheckAllImg');
    await page.click('#batchGenBtn');
    await h.answerAsk(page);
    await h.waitLog(page, /🎉 批量生成结束/, 60000);
    assert.ok((await lines(page)).includes('🎉 批量生成结束：成功 5，失败 0'), (await lines(page)).join('\n'));

    // The board: five pairs, original cover beside the new one.
    await page.click('#btnReview');
    await page.waitForSelector('#reviewOverlay:not(.hidden)');
    assert.equal(await page.locator('#reviewGrid .rv-card').count(), 5);
    assert.equal(await page.textContent('#reviewCounts'), '已接受 0 · 已拒绝 0 · 未审核 5');
    const pair = await page.$$eval('#reviewGrid .rv-card:nth-child(2) img', (els) => els.map((e) => e.getAttribute('src')));
    assert.equal(pair[0], `${gen}/gen/${PRODUCTS[1].tags[0]}.png`);
    assert.match(pair[1], /^data:image\//);

    // Keyboard: accept the first, reject the second and the fourth.
    await page.keyboard.press('a');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('r');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('r');
    assert.equal(await page.textContent('#reviewCounts'), '已接受 1 · 已拒绝 2 · 未审核 2');
    // Space enlarges; Escape closes the enlargement, not the board.
    await page.keyboard.press('Space');
    await page.waitForSelector('#zoomOverlay:not(.hidden)');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#zoomOverlay.hidden', { state: 'attached' });
    assert.equal(await page.isVisible('#reviewOverlay'), true);

    // The fourth again, with an edited prompt: a new image, not reviewed yet.
    await h.post(relay, '/_fake/reset', {});
    const oldImage = await page.evaluate(() => img.products[3].resultUrl);
    await page.fill('#reviewGrid .rv-card[data-idx="3"] .rv-prompt', '白底，主体居中，不要文字');
    await page.click('#reviewGrid .rv-card[data-idx="3"] .rv-regen');
    await h.answerAsk(page);
    await h.waitLog(page, `✅ 商品 #${PRODUCTS[3].id} 已重新生成，等待审核`, 60000);
    const reqs = await h.get(relay, '/_fake/requests');
    assert.equal(reqs.length, 1);
    assert.equal(promptOf(reqs[0]), '白底，主体居中，不要文字');
    assert.equal(reqs[0].files.length, 2);
    assert.notEqual(await page.evaluate(() => img.products[3].resultUrl), oldImage);
    assert.equal(await page.textContent('#reviewCounts'), '已接受 1 · 已拒绝 1 · 未审核 3');
    // Still not right: rejected again.
    await page.focus('#reviewOverlay');
    await page.keyboard.press('r');
    assert.equal(await page.textContent('#reviewCounts'), '已接受 1 · 已拒绝 2 · 未审核 2');
    await h.screenshot(page, 'review-board');
    await page.click('#reviewClose');

    // Replacement leaves the rejected covers out and says so.
    const origCovers = await page.evaluate(() => img.products.map((p) => p.coverUrl));
    await page.click('#batchReplaceBtn');
    await h.waitLog(page, /🎉 一键替换结束/, 120000);
    let log = await lines(page);
    assert.ok(log.includes('↻ 一键替换开始：上传 3 个候选图到虾皮媒体库（套图 0 个 + 首图 3 个，实时回报）…'), log.join('\n'));
    assert.ok(log.includes('🎉 一键替换结束：成功 3 个商品（3 张图），失败 0，跳过 2（已拒绝）。记得点「导出修改后的 xlsx」。'), log.join('\n'));
    for (const k of [1, 3]) assert.equal(log.some((l) => l.includes('#' + PRODUCTS[k].id + ' → ')), false);
    const replaced = await page.evaluate(() => img.products.map((p) => !!p.replaced));
    assert.deepEqual(replaced, [true, false, true, false, true]);
    await context.close();

    // The decisions outlive a restart.
    await app.restart();
    ({ page, context } = await openReady());
    const back = await page.evaluate(() => img.products.map((p) => p.review || ''));
    assert.deepEqual(back, ['accepted', 'rejected', '', 'rejected', '']);
    await page.click('#btnReview');
    await page.waitForSelector('#reviewOverlay:not(.hidden)');
    assert.equal(await page.textContent('#reviewCounts'), '已接受 1 · 已拒绝 2 · 未审核 2');
    await page.click('#reviewClose');

    // Export with the preview: three products change, cover by cover.
    const newCovers = await page.evaluate(() => img.products.map((p) => p.coverUrl));
    await page.check('#exportPreviewOn');
    await page.click('#btnCheckAllImg');
    const outFile = path.join(stack.dir, 'out.xlsx');
    app.answerDialogs([outFile]);
    await page.click('#btnExportImg');
    await page.waitForSelector('#exportPreviewOverlay:not(.hidden)');
    assert.equal(await page.textContent('#exportPreviewTotals'), '共 3 个商品，3 个单元格将被改写');
    const urls = await page.$$eval('#exportPreviewList .xp-url', (els) => els.map((e) => e.textContent));
    assert.deepEqual(urls, [0, 2, 4].flatMap((k) => [origCovers[k], newCovers[k]]));
    await page.click('#exportPreviewOk');
    await h.waitLog(page, '📤 已导出 3 个勾选商品的修改后 xlsx：' + h.shownPath(outFile));
    const out = h.readXlsx(outFile);
    assert.deepEqual(out.rows.slice(2).map((r) => [r[0], r[2]]), [0, 2, 4].map((k) => [PRODUCTS[k].id, newCovers[k]]));

    // A cancelled preview writes nothing.
    await page.click('#btnExportRevert');
    await page.waitForSelector('#exportPreviewOverlay:not(.hidden)');
    await page.click('#exportPreviewCancel');
    await h.waitLog(page, '⚠️ 已取消导出');

    // The revert workbook: the replaced products with their original covers.
    const revFile = path.join(stack.dir, 'revert.xlsx');
    app.answerDialogs([revFile]);
    await page.click('#btnExportRevert');
    await page.waitForSelector('#exportPreviewOverlay:not(.hidden)');
    await page.click('#exportPreviewOk');
    await h.waitLog(page, '📤 已导出 3 个商品的还原用 xlsx：' + h.shownPath(revFile));
    const rev = h.readXlsx(revFile);
    assert.deepEqual(rev.rows[0], ['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image', 'ps_item_image.1']);
    assert.deepEqual(rev.rows.slice(2), [0, 2, 4].map((k) => [PRODUCTS[k].id, PRODUCTS[k].name,
      `${gen}/gen/${PRODUCTS[k].tags[0]}.png`, `${gen}/gen/${PRODUCTS[k].tags[1]}.png`]));
    assert.ok(app.dialogCalls().some((c) => c.kind === 'save' && c.defaultName === 'review_还原.xlsx'));
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});
