'use strict';
// Work that must outlive a restart and must not be undone by another export:
// titles optimised, edited and rejected come back on the same profile; the
// title workbook and the image workbook each carry every change, so they
// give the same shop whichever is uploaded first; image sets of replaced
// products are shown again; a rejected set slot stays rejected and stays
// home; an unticked replaced product stays out of the export.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./harness');

const OPS = ['OpenImageExcel', 'OpenTitleExcel', 'LoadProgress', 'SaveReplaceStates', 'SaveGeneratedImage',
  'SaveGeneratedImageSet', 'SaveReviewDecisions', 'ExportReplacedExcel', 'ExportTitleExcel', 'SaveTitleStates',
  'LoadTitleStates', 'PrepareShopeeUpload', 'UploadWatermarkedChunk'];
const HEAD = ['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image', 'ps_item_image.1'];
// A 1×1 PNG.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

const lines = async (page) => (await h.logText(page)).split('\n');
const titleLines = async (page) => (await page.$eval('#logTitle', (el) => el.textContent)).split('\n');
const titleRow = (i) => `#listTitle .trow[data-i="${i}"]`;

async function waitTitleLog(page, text, timeout = 30000) {
  await page.waitForFunction((s) => document.getElementById('logTitle').textContent.includes(s), text, { timeout });
}

async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The shop after a mass-update file is uploaded: each product row in the file
// replaces that product's row.
function upload(shop, file) {
  const out = new Map(shop);
  for (const r of h.readXlsx(file).rows) {
    if (/^\d+$/.test(r[0] || '')) out.set(r[0], r);
  }
  return out;
}

describe('work kept across exports and restarts', () => {
  let stack, app, gen;
  let ready = false;
  let seq = 0;

  // A workbook of products k (ids from base), each with a cover and one image.
  function workbook(base, n) {
    const products = Array.from({ length: n }, (_, k) => ({
      id: String(base + k), name: `商品 ${base % 1000}-${k}`,
      cover: `${gen}/gen/keep${base % 1000}c${k}.png`, image: `${gen}/gen/keep${base % 1000}i${k}.png`
    }));
    const rows = [HEAD, ['说明']].concat(products.map((p) => [p.id, p.name, p.cover, p.image]));
    const file = h.writeXlsx(path.join(stack.dir, `keep-${++seq}.xlsx`), rows);
    return { file, products, rows };
  }

  before(async () => {
    stack = await h.startStack({ products: 2 });
    gen = stack.env.NIMBRA_DEMO_GEN_IMAGES;
    app = await h.startApp({ stack });
    ready = !!gen && !!stack.env.NIMBRA_DEMO_CHAT && !!stack.env.NIMBRA_SELLER_ORIGIN && (await app.hasOps(...OPS));
  });
  after(() => h.stopAll());

  async function openPage() {
    const { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    return { page, context };
  }

  async function importTitles(page, file, n) {
    await page.click('#tabTitle');
    app.answerDialogs([file]);
    await page.click('#btnImportTitle');
    await waitTitleLog(page, `✅ 导入成功：${n} 个商品`);
  }

  it('titles come back after a restart; the title and image exports give the same shop in either order', async () => {
    assert.ok(ready, 'backend or demo stack lacks the title store, exports, chat service or seller centre');
    const wb = workbook(61000000000, 4);
    const [A, B, C, D] = wb.products;
    // A's image set and B's cover were replaced in an earlier run.
    await app.call('SaveReplaceStates', [
      { id: A.id, coverUrl: '', replaced: true, origCover: A.cover, newImages: ['https://cf.example/a0', 'https://cf.example/a1'],
        origImages: [A.cover, A.image] },
      { id: B.id, coverUrl: 'https://cf.example/b0', replaced: true, origCover: B.cover }
    ]);

    const chat = stack.env.NIMBRA_DEMO_CHAT;
    await h.post(chat, '/_fake/reset', {});
    await h.post(chat, '/_fake/default', { kind: 'echo', after: ' 新款' });
    let { page, context } = await openPage();
    await page.click('#tabTitle');
    await page.waitForFunction(() => document.querySelectorAll('#titleMode option').length > 0);
    await page.fill('#titleKey', 'sk-keep-title');
    await importTitles(page, wb.file, 4);
    await page.click('#btnCheckAllTitle');
    await page.click('#batchTitleBtn');
    await waitTitleLog(page, '🎉 标题优化结束：成功 4，失败 0');
    const made = await page.evaluate(() => titleState.products.map((p) => p.tNew));
    for (const t of made) assert.match(t, /新款/);
    const edited = '手改標題 ' + B.name;
    await page.fill(`${titleRow(1)} textarea`, edited);
    await page.click(`${titleRow(2)} button[data-act="reject"]`);
    const want = { [A.id]: made[0], [B.id]: edited, [D.id]: made[3] };
    // Saved a moment after each change.
    await until(async () => {
      const s = Object.fromEntries((await app.call('LoadTitleStates')).map((r) => [r.id, r]));
      return s[B.id] && s[B.id].title === edited && s[C.id] && s[C.id].rejected === true;
    }, 'the title work on disk');

    // The title export, then the image export of the two replaced products.
    const titleFile = path.join(stack.dir, 'keep-titles.xlsx');
    app.answerDialogs([titleFile]);
    await page.click('#btnExportTitle');
    await waitTitleLog(page, `📤 已导出 3 个商品的新标题 xlsx：${h.shownPath(titleFile)}`);
    await page.click('#tabImage');
    await h.importWorkbook(page, app, wb.file);
    await h.waitLog(page, '✅ 导入成功：4 个商品');
    await page.click('#listImg .pitem:nth-child(1) .pcheck');
    await page.click('#listImg .pitem:nth-child(2) .pcheck');
    const imageFile = path.join(stack.dir, 'keep-images.xlsx');
    app.answerDialogs([imageFile]);
    await page.click('#btnExportImg');
    await h.waitLog(page, '📤 已导出 2 个勾选商品的修改后 xlsx：' + h.shownPath(imageFile));

    // Every row either file holds shows every change known for its product.
    const expected = {
      [A.id]: [A.id, want[A.id], 'https://cf.example/a0', 'https://cf.example/a1'],
      [B.id]: [B.id, want[B.id], 'https://cf.example/b0', B.image],
      [D.id]: [D.id, want[D.id], D.cover, D.image]
    };
    const titleRows = h.readXlsx(titleFile).rows.slice(2);
    assert.deepEqual(titleRows, [A, B, D].map((p) => expected[p.id]));
    const imageRows = h.readXlsx(imageFile).rows.slice(2);
    assert.deepEqual(imageRows, [A, B].map((p) => expected[p.id]));

    // Uploaded in either order, the shop ends the same, with every change.
    const shop = new Map(wb.rows.slice(2).map((r) => [r[0], r]));
    const titlesFirst = upload(upload(shop, titleFile), imageFile);
    const imagesFirst = upload(upload(shop, imageFile), titleFile);
    assert.deepEqual([...imagesFirst.entries()], [...titlesFirst.entries()]);
    for (const p of [A, B, D]) assert.deepEqual(titlesFirst.get(p.id), expected[p.id]);
    assert.deepEqual(titlesFirst.get(C.id), [C.id, C.name, C.cover, C.image]);
    await context.close();

    // A restart on the same profile: the titles and their states are back.
    await app.restart();
    ({ page, context } = await openPage());
    await importTitles(page, wb.file, 4);
    assert.ok((await titleLines(page)).includes('💾 已恢复 4 个商品上次的标题结果'), (await titleLines(page)).join('\n'));
    const back = await page.evaluate(() => titleState.products.map((p) => ({ s: p.tStatus, t: p.tNew, r: p.tRejected })));
    assert.deepEqual(back, [
      { s: 'done', t: made[0], r: false }, { s: 'done', t: edited, r: false },
      { s: 'done', t: made[2], r: true }, { s: 'done', t: made[3], r: false }
    ]);
    assert.equal(await page.inputValue(`${titleRow(0)} textarea`), made[0]);
    assert.match(await page.textContent(`${titleRow(1)} .tinfo`), /已编辑/);
    assert.match(await page.textContent(`${titleRow(2)} .tinfo`), /已不采用/);
    // Exported again after the restart: the same file.
    const again = path.join(stack.dir, 'keep-titles-again.xlsx');
    app.answerDialogs([again]);
    await page.click('#btnExportTitle');
    await waitTitleLog(page, `📤 已导出 3 个商品的新标题 xlsx：${h.shownPath(again)}`);
    assert.deepEqual(h.readXlsx(again).rows, h.readXlsx(titleFile).rows);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });

  it('image sets and covers of replaced products are shown again after a restart', async () => {
    assert.ok(ready, 'backend or demo stack lacks the store');
    const wb = workbook(62000000000, 4);
    const [E, F, G] = wb.products;
    await app.call('SaveGeneratedImageSet', E.id, [PNG, PNG]);
    await app.call('SaveReplaceStates', [{ id: E.id, coverUrl: '', replaced: true, origCover: E.cover,
      newImages: ['https://cf.example/e0', 'https://cf.example/e1'], origImages: [E.cover, E.image] }]);
    await app.call('SaveGeneratedImage', F.id, PNG);
    await app.call('SaveReplaceStates', [{ id: F.id, coverUrl: 'https://cf.example/f0', replaced: true, origCover: F.cover }]);
    await app.call('SaveGeneratedImageSet', G.id, [PNG, PNG]);
    await app.restart();

    const { page, context } = await openPage();
    await h.importWorkbook(page, app, wb.file);
    await h.waitLog(page, '✅ 导入成功：4 个商品');
    const log = await lines(page);
    assert.ok(log.includes('💾 已识别 3 个上次已生成的商品（选中时自动载入，可继续「一键替换」）'), log.join('\n'));

    // The replaced set shows when its product is selected.
    await page.waitForFunction(() => document.querySelectorAll('#resultGrid .thumb img').length === 2, null, { timeout: 10000 });
    assert.match(await page.textContent('#resultHint'), new RegExp(`已载入商品 #${E.id} 上次生成的套图（成功 2/2 张）`));
    const feet = await page.$$eval('#listImg .pitem .pfoot', (els) => els.map((e) => e.textContent));
    assert.deepEqual(feet, ['📷 2 张图🎨已生成✅已替换', '📷 2 张图🎨已生成✅已替换', '📷 2 张图🎨已生成', '📷 2 张图']);

    // The board: both images of each set and the replaced cover.
    await page.click('#btnReview');
    await page.waitForSelector('#reviewOverlay:not(.hidden)');
    const heads = await page.$$eval('#reviewGrid .rv-card .rv-head span:first-child', (els) => els.map((e) => e.textContent));
    assert.deepEqual(heads, [`#${E.id} · 封面`, `#${E.id} · 图1`, `#${F.id} · 首图`, `#${G.id} · 封面`, `#${G.id} · 图1`]);
    await page.click('#reviewClose');
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });

  it('a rejected set slot stays rejected after a new import and is left out of the replacement', async (t) => {
    assert.ok(ready, 'backend or demo stack lacks the review store or the seller centre');
    if (h.WINE_EXE) return t.skip('replaces through the managed browser: Chrome or Edge for Windows, which Wine does not have');
    const cfg = await app.call('LoadConfig');
    cfg.shopeeCookie = await h.sellerCookie(stack.env.NIMBRA_SELLER_ORIGIN);
    await app.call('SaveConfig', cfg);
    await app.call('PrepareShopeeUpload');
    const wb = workbook(63000000000, 1);
    const [J] = wb.products;
    await app.call('SaveGeneratedImageSet', J.id, [PNG, PNG]);

    const { page, context } = await openPage();
    await h.importWorkbook(page, app, wb.file);
    await h.waitLog(page, '✅ 导入成功：1 个商品');
    await page.click('#btnReview');
    await page.waitForSelector('#reviewOverlay:not(.hidden)');
    assert.equal(await page.locator('#reviewGrid .rv-card').count(), 2);
    await page.click('#reviewGrid .rv-card[data-idx="1"] .rv-reject');
    assert.equal(await page.textContent('#reviewCounts'), '已接受 0 · 已拒绝 1 · 未审核 1');
    await page.click('#reviewClose');
    await until(async () => {
      const rec = (await app.call('LoadProgress')).find((r) => r.id === J.id);
      return rec && Array.isArray(rec.slotReview) && rec.slotReview[1] === 'rejected';
    }, 'the decision on disk');

    // A new import takes the decision from the store.
    await h.importWorkbook(page, app, wb.file);
    await page.click('#btnReview');
    await page.waitForSelector('#reviewOverlay:not(.hidden)');
    assert.equal(await page.textContent('#reviewCounts'), '已接受 0 · 已拒绝 1 · 未审核 1');
    assert.equal(await page.textContent('#reviewGrid .rv-card[data-idx="1"] .rv-state'), '⛔ 已拒绝');
    await page.click('#reviewClose');

    await page.click('#listImg .pitem:nth-child(1) .pcheck');
    await page.click('#batchReplaceBtn');
    await h.waitLog(page, /🎉 一键替换结束/, 120000);
    const log = await lines(page);
    assert.ok(log.includes('↻ 套图上传：1 个商品共 1 张…'), log.join('\n'));
    assert.ok(log.includes('🎉 一键替换结束：成功 1 个商品（1 张图），失败 0，跳过 1（已拒绝）。记得点「导出修改后的 xlsx」。'), log.join('\n'));
    const news = await page.evaluate(() => img.products[0].newImages);
    assert.ok(news[0], 'the accepted slot was uploaded');
    assert.equal(news[1] || '', '', 'the rejected slot stays home');
    await context.close();
  });

  it('a replaced product left unticked is neither in the export nor in its preview', async () => {
    assert.ok(ready, 'backend lacks the store or the export');
    const wb = workbook(64000000000, 2);
    const [L, M] = wb.products;
    await app.call('SaveReplaceStates', [
      { id: L.id, coverUrl: 'https://cf.example/l0', replaced: true, origCover: L.cover },
      { id: M.id, coverUrl: '', replaced: true, origCover: M.cover, newImages: ['https://cf.example/m0', 'https://cf.example/m1'] }
    ]);
    const { page, context } = await openPage();
    await h.importWorkbook(page, app, wb.file);
    await h.waitLog(page, '✅ 导入成功：2 个商品');
    await page.click('#listImg .pitem:nth-child(1) .pcheck');
    await page.check('#exportPreviewOn');
    const out = path.join(stack.dir, 'keep-unticked.xlsx');
    app.answerDialogs([out]);
    await page.click('#btnExportImg');
    await page.waitForSelector('#exportPreviewOverlay:not(.hidden)');
    assert.equal(await page.textContent('#exportPreviewTotals'), '共 1 个商品，1 个单元格将被改写');
    assert.equal((await page.textContent('#exportPreviewList')).includes(M.id), false);
    await page.click('#exportPreviewOk');
    await h.waitLog(page, '📤 已导出 1 个勾选商品的修改后 xlsx：' + h.shownPath(out));
    assert.deepEqual(h.readXlsx(out).rows.slice(2), [[L.id, L.name, 'https://cf.example/l0', L.image]]);
    await context.close();
  });
});
