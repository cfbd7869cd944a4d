'use strict';
// The whole road in a real browser: log in, import the sample workbook,
// generate covers and a suite through the relay (one relay failure, one
// image that cannot be drawn), replace them through the seller-centre
// simulator (one upload refused once), retry, export both workbooks and read
// them back with openpyxl; then restart and import again, in the page and
// in the real window. Runs when the backend binds generation, browser upload
// and export, and the demo stack serves the relay and the seller centre.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

const OPS = ['OpenImageExcel', 'LoadProgress', 'GenerateImage', 'PrepareShopeeUpload', 'ReplaceImagesChunk',
  'UploadWatermarkedChunk', 'SaveReplaceStates', 'ExportImageExcel', 'ExportImageSetExcel', 'Balance'];

describe('the whole road', () => {
  let stack;
  let app;
  let ready = false;

  before(async () => {
    stack = await h.startStack({ products: 6 });
    app = await h.startApp({ stack });
    ready = !!stack.env.NIMBRA_SELLER_ORIGIN && !!stack.env.NIMBRA_DEMO_RELAY && (await app.hasOps(...OPS));
  });
  after(() => h.stopAll());

  it('workbook in, generated, replaced, retried, exported, and back after a restart', async (t) => {
    assert.ok(ready, 'backend or demo stack lacks generation, browser upload or export');
    let { page, context } = await h.openPage(app);
    assert.ok(await page.evaluate(() => typeof batchGenerate === 'function'), 'page has no generation flows');
    await h.login(page, stack.user, stack.pass);
    const before0 = await app.call('Balance');

    // The managed browser logs in to the seller centre once; a title key is
    // kept too, so it can be looked for with the other secrets.
    const cfg = await app.call('LoadConfig');
    cfg.shopeeCookie = await h.sellerCookie(stack.env.NIMBRA_SELLER_ORIGIN);
    cfg.titleKey = 'sk-road-title-' + Math.random().toString(36).slice(2);
    await app.call('SaveConfig', cfg);
    await app.call('PrepareShopeeUpload');
    // The secrets of the run: none may show outside the protected stores.
    const expectNoLeak = async (pages) => {
      const secrets = { password: stack.pass, cookie: cfg.shopeeCookie, titleKey: cfg.titleKey };
      if (stack.env.NIMBRA_DEMO_RELAY_KEY) secrets.relayKey = stack.env.NIMBRA_DEMO_RELAY_KEY;
      const tokens = await h.get(stack.cloudUrl, '/_fake/tokens');
      (Array.isArray(tokens) ? tokens : []).forEach((t, k) => { secrets[`cloud token ${k}`] = t; });
      assert.ok(Object.keys(secrets).some((k) => k.startsWith('cloud token')), 'the cloud service lists its tokens');
      assert.deepEqual(await h.scanForSecrets({ app, pages }, secrets), []);
    };

    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '✅ 导入成功：6 个商品');
    const orig = h.readXlsx(stack.workbook);
    const products0 = await page.evaluate(() => img.products.map((p) => ({
      id: p.id, rowIndex: p.rowIndex, images: p.images.slice(), imageCols: p.imageCols.slice(), coverUrl: p.coverUrl
    })));

    // Covers for products 1 and 2; the relay refuses the first request.
    const relay = stack.env.NIMBRA_DEMO_RELAY;
    await h.post(relay, '/_fake/queue', JSON.stringify([{ kind: 'error', status: 500, message: 'upstream boom' }]),
      { 'Content-Type': 'application/json' });
    const coverMode = await page.$$eval('#modeSelect option', (o) => o.find((x) => !x.textContent.includes('套图')).value);
    const suiteMode = await page.$$eval('#modeSelect option', (o) => o.find((x) => x.textContent.includes('套图')).value);
    await page.selectOption('#modeSelect', coverMode);
    for (const k of [2, 3]) await page.click(`#listImg .pitem:nth-child(${k}) .pcheck`);
    await page.click('#batchGenBtn');
    await h.answerAsk(page);
    await h.waitLog(page, /🎉 批量生成结束：成功 1，失败 1/, 120000);

    // A suite for product 3; one of its images comes back undrawable.
    await h.post(relay, '/_fake/queue', JSON.stringify([{ kind: 'raw', contentType: 'application/json',
      body: JSON.stringify({ data: [{ b64_json: h.BROKEN_PNG_B64 }] }) }]), { 'Content-Type': 'application/json' });
    await page.click('#btnCheckNoneImg');
    await page.click('#listImg .pitem:nth-child(4) .pcheck');
    await page.selectOption('#modeSelect', suiteMode);
    await page.click('#batchGenBtn');
    await h.answerAsk(page);
    await h.waitLog(page, /🎉 批量生成结束：成功 1，失败 0/, 180000);

    const gen = await page.evaluate(() => img.products.map((p) => ({
      cover: !!(p.resultUrl || p.hasGenerated), set: (p.resultSet || []).filter(Boolean).length
    })));
    const coverDone = [1, 2].filter((i) => gen[i].cover);
    assert.equal(coverDone.length, 1, JSON.stringify(gen));
    const suiteLen = products0[3].images.length;
    assert.equal(gen[3].set, suiteLen);

    // Replace products 1, 2, 3 and 5 (5 has nothing generated).
    await page.click('#btnCheckNoneImg');
    for (const k of [2, 3, 4, 6]) await page.click(`#listImg .pitem:nth-child(${k}) .pcheck`);
    // The simulator refuses the first upload once (covers go up first).
    const seller = stack.env.NIMBRA_SELLER_ORIGIN;
    const counts0 = await h.get(seller, '/_fake/counts');
    assert.equal((await h.post(seller, '/_fake/refuse', { times: 1, message: '服务繁忙，请稍后再试' })).status, 200);
    await page.selectOption('#modeSelect', coverMode);
    await page.click('#batchReplaceBtn');
    await h.waitLog(page, /🎉 一键替换结束/, 180000);
    let lines = (await h.logText(page)).split('\n');
    assert.ok(lines.includes('🎉 一键替换结束：成功 1 个商品（' + (suiteLen - 1) + ' 张图），失败 2 个商品（2 张图），跳过 2（未生成）。记得点「导出修改后的 xlsx」。'),
      lines.slice(-20).join('\n'));
    assert.ok(lines.some((l) => l.includes('服务繁忙，请稍后再试')), 'the refusal reaches the log');
    const counts1 = await h.get(seller, '/_fake/counts');
    assert.equal(counts1.rejected - counts0.rejected, 1);
    assert.equal(counts1.accepted - counts0.accepted, suiteLen - 1);

    // Retry: the refused cover goes up now; the undrawable suite image still fails.
    await page.click('#retryReplaceBtn');
    await h.waitLog(page, /🎉 补跑结束/, 120000);
    lines = (await h.logText(page)).split('\n');
    assert.ok(lines.includes('  套图共需补跑 1 张图…'));
    assert.ok(lines.includes('🎉 补跑结束：成功 1 个商品（1 张图），仍失败 1 个商品（1 张图），可再次点「补跑失败主图」。'), lines.slice(-12).join('\n'));
    assert.equal((await h.get(seller, '/_fake/counts')).accepted - counts1.accepted, 1);
    await h.screenshot(page, 'road-after-replacement');

    const st = await page.evaluate(() => img.products.map((p) => ({
      coverUrl: p.coverUrl, replaced: !!p.replaced, newImages: (p.newImages || []).slice()
    })));
    const URL_RE = /\/file\/tw-11134207-[0-9a-f]{20}$/;
    const coverIdx = coverDone[0];
    assert.match(st[coverIdx].coverUrl, URL_RE);
    assert.equal(st[3].newImages.filter((u) => URL_RE.test(u)).length, suiteLen - 1);

    // Export: the cover product and the set product land in one workbook,
    // each row once, in workbook order, with its own cells changed.
    const out = path.join(stack.dir, 'road-mixed.xlsx');
    app.answerDialogs([out]);
    await page.click('#btnExportImg');
    await h.waitLog(page, '📤 已导出 2 个勾选商品的修改后 xlsx：' + h.shownPath(out), 60000);

    const headRows = Math.min(...products0.map((p) => p.rowIndex));
    const wb = h.readXlsx(out);
    assert.deepEqual(wb.rows.slice(0, headRows), orig.rows.slice(0, headRows), 'head rows unchanged');
    const body = wb.rows.slice(headRows);
    const setCell = (row, col, v) => { while (row.length <= col) row.push(''); row[col] = v; return row; };
    const wantCover = setCell(orig.rows[products0[coverIdx].rowIndex].slice(), products0[coverIdx].imageCols[0], st[coverIdx].coverUrl);
    const wantSet = orig.rows[products0[3].rowIndex].slice();
    st[3].newImages.forEach((u, k) => { if (u) setCell(wantSet, products0[3].imageCols[k], u); });
    assert.deepEqual(body, [wantCover, wantSet], JSON.stringify(body));

    // Points: one per image made.
    const generated = 1 + suiteLen;
    let after0 = await app.call('Balance');
    for (let n = 0; n < 50 && before0.points - after0.points < generated * (before0.pointsPerImage || 1); n++) {
      await new Promise((r) => setTimeout(r, 200));
      after0 = await app.call('Balance');
    }
    assert.equal(before0.points - after0.points, generated * (before0.pointsPerImage || 1));
    await expectNoLeak([page]);
    await context.close();

    // Restart: importing again brings the progress back.
    await app.restart();
    ({ page, context } = await h.openPage(app));
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await h.importWorkbook(page, app, stack.workbook);
    const back = await page.evaluate(() => img.products.map((p) => ({
      coverUrl: p.coverUrl, replaced: !!p.replaced, newImages: (p.newImages || []).slice()
    })));
    assert.equal(back[coverIdx].coverUrl, st[coverIdx].coverUrl);
    assert.equal(back[coverIdx].replaced, true);
    assert.deepEqual(back[3].newImages, st[3].newImages);
    assert.equal(back[5].replaced, false);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await expectNoLeak([page]);

    // The Windows program has no GTK window: under Wine the road ends here.
    if (h.WINE_EXE) return;
    // The real window on the same profile: its import button (found where the
    // page lays it out at the window's size) brings the run back, and
    // scripts/screenshot keeps a picture of it.
    const box = await (async () => {
      await page.setViewportSize({ width: 1320, height: 880 });
      return page.locator('#btnImportImg').boundingBox();
    })();
    await context.close();
    await app.stop();
    const shot = path.join(h.ARTIFACTS, 'road-window-after-replacement.png');
    fs.mkdirSync(h.ARTIFACTS, { recursive: true });
    const dialogs0 = app.dialogCalls().length;
    app.answerDialogs([stack.workbook]);
    execFileSync(path.join(__dirname, '..', '..', 'scripts', 'screenshot'), [shot], {
      env: Object.assign({}, app.env, {
        NIMBRA_BUILD_DIR: h.BUILD_DIR,
        NIMBRA_SHOT_HOME: app.home,
        NIMBRA_SHOT_DELAY: '4',
        NIMBRA_SHOT_CLICKS: `${Math.round(box.x + box.width / 2)},${Math.round(box.y + box.height / 2)}`
      }),
      stdio: ['ignore', 'ignore', 'pipe'],
      timeout: 180000
    });
    const dialogs = app.dialogCalls();
    assert.equal(dialogs.length, dialogs0 + 1, 'the window opened the import dialog');
    assert.equal(dialogs[dialogs.length - 1].kind, 'open');
    const size = execFileSync('identify', ['-format', '%w %h', shot], { encoding: 'utf8' });
    assert.equal(size, '1320 880');
    // The window's run wrote its own files (web-view data among them).
    await expectNoLeak([]);
  });
});
