'use strict';
// Replacement flows in a real browser: the guard lines, classification of
// ticked products into covers, suites and skipped ones, the seller-centre
// login button and a session that cannot be prepared. Uploads against the
// seller-centre simulator run only when the backend binds the upload
// operations and the demo stack serves the simulator.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const NEEDED = ['OpenImageExcel', 'LoadProgress', 'SaveGeneratedImage', 'SaveGeneratedImageSet', 'SaveConfig', 'LoadConfig'];

// A 1×1 PNG.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

const ids = Array.from({ length: 6 }, (_, k) => String(24000000000 + 7919 * k));

function logLines(page) {
  return h.logText(page).then((t) => t.split('\n'));
}

describe('replacement flows', () => {
  let stack;
  let app;
  let ready = false;

  before(async () => {
    stack = await h.startStack({ products: 6 });
    // A "browser" that exits at once and never offers DevTools: preparing the
    // seller-centre session fails, and so does opening the login window.
    app = await h.startApp({ stack, env: { NIMBRA_BROWSER: '/bin/false' } });
    ready = await app.hasOps(...NEEDED);
  });
  after(() => h.stopAll());

  const openLoggedInPage = () => h.openLoggedInPage(app, stack);

  it('classifies ticked products, saves the proxy and stops on a session that cannot be prepared', async (t) => {
    assert.ok(ready, 'backend has no workbook import or store');
    await app.call('SaveGeneratedImage', ids[1], PNG);
    await app.call('SaveGeneratedImageSet', ids[3], [PNG, '', PNG]);
    const { page, context } = await openLoggedInPage();
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '✅ 导入成功：6 个商品');

    assert.equal(await page.isDisabled('#retryReplaceBtn'), true);
    assert.equal((await page.textContent('#retryReplaceBtn')).trim(), '🔁 补跑失败主图');

    // Nothing ticked: the button is off; a forced click only logs the hint.
    await page.evaluate(() => { const b = document.getElementById('batchReplaceBtn'); b.disabled = false; b.click(); });
    await h.waitLog(page, '❌ 请先勾选要替换的商品');

    // Tick a cover product, a suite product and one with nothing generated.
    for (const k of [2, 4, 5]) await page.click(`#listImg .pitem:nth-child(${k}) .pcheck`);
    await page.fill('#shopeeProxy', 'http://127.0.0.1:7890');
    await page.click('#batchReplaceBtn');
    await h.waitLog(page, '↻ 一键替换开始：上传 2 个候选图到虾皮媒体库（套图 1 个 + 首图 1 个，实时回报）…');
    await h.waitLog(page, /\n  ❌ 准备虾皮会话失败：\S/, 60000);
    await page.waitForFunction(() => !document.getElementById('batchReplaceBtn').disabled);
    const lines = await logLines(page);
    assert.equal(lines.some((l) => l.startsWith('🎉') || l.includes('会话就绪')), false, 'no upload after a failed preparation');
    assert.equal(await page.isDisabled('#retryReplaceBtn'), true, 'nothing was added to the failed set');
    const cfg = await app.call('LoadConfig');
    assert.equal(cfg.proxy, 'http://127.0.0.1:7890', 'the proxy is saved before the session is prepared');

    // The login window cannot open either; the failure is reported.
    await page.click('#btnShopeeLogin');
    await h.waitLog(page, '🔑 正在打开虾皮登录 Chrome 窗口，请在窗口里登录卖家中心…');
    await h.waitLog(page, /\n❌ 打开虾皮窗口失败：\S/, 60000);

    // The suite was loaded from the store for the classification.
    const loaded = await page.evaluate(() => img.products[3].resultSet.map((u) => (u ? 'img' : '')));
    assert.deepEqual(loaded, ['img', '', 'img']);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});

const BROKEN = 'data:image/png;base64,' + h.BROKEN_PNG_B64;

const UPLOAD_OPS = ['PrepareShopeeUpload', 'ReplaceImagesChunk', 'UploadWatermarkedChunk', 'SaveReplaceStates'];

describe('replacement against the seller-centre simulator', () => {
  let stack;
  let app;
  let ready = false;

  before(async () => {
    stack = await h.startStack({ products: 6 });
    app = await h.startApp({ stack });
    ready = !!stack.env.NIMBRA_SELLER_ORIGIN && (await app.hasOps(...NEEDED, ...UPLOAD_OPS));
  });
  after(() => h.stopAll());

  it('replaces covers and suites, retries only the missing image and restores the result after a restart', async (t) => {
    assert.ok(ready, 'backend has no browser upload or the demo stack no seller centre');
    // The managed browser logs in with the seller's cookie once; the page's
    // own runs then find the session alive.
    const cfg = await app.call('LoadConfig');
    cfg.shopeeCookie = await h.sellerCookie(stack.env.NIMBRA_SELLER_ORIGIN);
    await app.call('SaveConfig', cfg);
    await app.call('PrepareShopeeUpload');

    await app.call('SaveGeneratedImage', ids[1], PNG);
    await app.call('SaveGeneratedImage', ids[2], PNG);
    await app.call('SaveGeneratedImageSet', ids[3], [PNG, BROKEN, PNG]);
    await app.call('SaveGeneratedImageSet', ids[4], [PNG, PNG]);
    let { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '✅ 导入成功：6 个商品');
    const origCover2 = await page.evaluate(() => img.products[2].coverUrl);

    for (const k of [2, 3, 4, 5, 6]) await page.click(`#listImg .pitem:nth-child(${k}) .pcheck`);
    await page.click('#batchReplaceBtn');
    await h.waitLog(page, '↻ 一键替换开始：上传 4 个候选图到虾皮媒体库（套图 2 个 + 首图 2 个，实时回报）…');
    await h.waitLog(page, /🎉 一键替换结束/, 120000);
    let lines = await logLines(page);
    const URL_RE = /\/file\/tw-11134207-[0-9a-f]{20}$/;
    assert.ok(lines.includes('  ✅ 会话就绪，开始逐批上传…'));
    assert.ok(lines.some((l) => l.startsWith('  ✅ (1/2) #' + ids[1] + ' → ') && URL_RE.test(l)), lines.join('\n'));
    assert.ok(lines.some((l) => l.startsWith('  ✅ (2/2) #' + ids[2] + ' → ')));
    assert.ok(lines.includes('↻ 套图上传：2 个商品共 5 张…'));
    assert.ok(lines.some((l) => l.startsWith('    ❌ #' + ids[3] + ' 第2张（图1）上传失败：')), lines.join('\n'));
    assert.ok(lines.includes('  ↻ 套图上传进度 5/5 张  ✅成功 4  ❌失败 1'));
    assert.equal(lines.some((l) => l.includes('疑似被虾皮限流')), false, 'one failure in five is no throttling');
    assert.ok(lines.includes('🎉 一键替换结束：成功 4 个商品（6 张图），失败 1 个商品（1 张图），跳过 1（未生成）。记得点「导出修改后的 xlsx」。'));
    assert.ok(lines.includes('  ↻ 有 1 个上传失败，可点「↻ 一键替换主图」右边的「🔁 补跑失败主图（1 个）」只重传失败项。'));
    assert.equal((await page.textContent('#retryReplaceBtn')).trim(), '🔁 补跑失败主图（1 个）');
    // The bar by the replacement buttons counts finished products (two covers, two suites).
    assert.equal(await page.textContent('#replProgressText'), '已完成 4 / 4');
    assert.equal(await page.isVisible('#replProgress'), true);

    let st = await page.evaluate(() => img.products.map((p) => ({
      coverUrl: p.coverUrl, origCover: p.origCover || '', replaced: !!p.replaced, newImages: p.newImages
    })));
    assert.match(st[2].coverUrl, URL_RE);
    assert.equal(st[2].origCover, origCover2);
    assert.equal(st[3].replaced, true);
    assert.match(st[3].newImages[0], URL_RE);
    assert.equal(st[3].newImages[1], '');
    assert.match(st[3].newImages[2], URL_RE);
    assert.equal(st[3].newImages.length, (await page.evaluate(() => img.products[3].images.length)));
    assert.equal(st[5].replaced, false);

    // Retry: only the missing image goes up again; it fails alone, which is
    // half or more of its window.
    await page.click('#retryReplaceBtn');
    await h.waitLog(page, /🎉 补跑结束/, 120000);
    lines = await logLines(page);
    assert.ok(lines.includes('🔁 补跑失败主图开始：1 个（实时回报）…'));
    assert.ok(lines.includes('  套图共需补跑 1 张图…'));
    assert.ok(lines.includes('  ⚠️ 本批失败 1/1 张，疑似被虾皮限流，建议稍后点「🔁 补跑失败主图」重传'));
    assert.ok(lines.includes('🎉 补跑结束：成功 0，仍失败 1 个商品（1 张图），可再次点「补跑失败主图」。'));
    assert.equal(await page.textContent('#replProgressText'), '已完成 1 / 1');
    const after = await page.evaluate(() => img.products[3].newImages);
    assert.deepEqual(after, st[3].newImages, 'uploaded images are not uploaded again');
    await h.screenshot(page, 'replace-after-run');
    await context.close();

    // A restart brings the replaced products back with their new URLs.
    await app.restart();
    ({ page, context } = await h.openPage(app));
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await h.importWorkbook(page, app, stack.workbook);
    const back = await page.evaluate(() => img.products.map((p) => ({
      coverUrl: p.coverUrl, replaced: !!p.replaced, newImages: p.newImages
    })));
    assert.equal(back[1].coverUrl, st[1].coverUrl);
    assert.equal(back[2].coverUrl, st[2].coverUrl);
    assert.deepEqual(back[3].newImages, st[3].newImages);
    assert.deepEqual(back[4].newImages, st[4].newImages);
    assert.equal(back[5].replaced, false);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});
