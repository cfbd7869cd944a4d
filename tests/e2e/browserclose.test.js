'use strict';
// The managed Chrome window closed during a replacement run: the log names
// the closed browser (not throttling), the logged-out new window's wait for
// the login shows on the page and can be stopped, and the retry button the
// final message names works.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

// A 1×1 PNG.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
const ids = Array.from({ length: 8 }, (_, k) => String(24000000000 + 7919 * k));
// Products with at least six images each (sample product k has 1 + (5k mod 9)).
const SUITES = [1, 3, 5, 7];
const OPS = ['PrepareShopeeUpload', 'UploadWatermarkedChunk', 'SaveReplaceStates', 'SaveGeneratedImageSet',
  'ShopeeLoginWaitState', 'CancelShopeeLoginWait'];

// Pids of the managed browser's main process (the one holding the DevTools
// pipe), found by its profile folder under the app's temporary home.
function managedBrowserPids(home) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let args;
    try { args = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0'); } catch (e) { continue; }
    if (args.includes('--remote-debugging-pipe') &&
        args.some((a) => a.startsWith('--user-data-dir=' + home) && a.endsWith('shopee-profile'))) out.push(Number(d));
  }
  return out;
}

async function sellerCounts(origin) {
  return h.get(origin, '/_fake/counts');
}

describe('the managed browser closed during a replacement run', () => {
  let stack;
  let app;
  let ready = false;

  before(async () => {
    stack = await h.startStack({ products: 8 });
    app = await h.startApp({ stack });
    ready = !!stack.env.NIMBRA_SELLER_ORIGIN && (await app.hasOps(...OPS));
  });
  after(() => h.stopAll());

  it('says the browser was closed, asks for the login on the page, stops the wait and retries', async () => {
    assert.ok(ready, 'backend has no login wait operations or the demo stack no seller centre');
    if (!process.env.DISPLAY) assert.fail('the managed browser needs a display (run under xvfb-run)');
    const seller = stack.env.NIMBRA_SELLER_ORIGIN;
    // Logged in once with a cookie, which is then taken out of the settings:
    // a new window has to be logged in by hand.
    await app.call('SaveConfig', { shopeeCookie: await h.sellerCookie(seller) });
    await app.call('PrepareShopeeUpload');
    await app.call('SaveConfig', { shopeeCookie: '' });

    // Four image sets of 6: windows of 16 and 8 images.
    for (const k of SUITES) await app.call('SaveGeneratedImageSet', ids[k], Array(6).fill(PNG));
    const { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '✅ 导入成功：8 个商品');
    const counts = await page.evaluate((ks) => ks.map((k) => img.products[k].images.length), SUITES);
    assert.ok(counts.every((n) => n >= 6), String(counts));
    for (const k of SUITES) await page.click(`#listImg .pitem:nth-child(${k + 1}) .pcheck`);

    // Slow uploads, so the window can be closed while the first chunk runs.
    await h.post(seller, '/_fake/mode', { mode: 'ok', delayMs: 3000 });
    await page.click('#batchReplaceBtn');
    await h.waitLog(page, '↻ 套图上传：4 个商品共 24 张…', 60000);
    for (let i = 0; i < 200 && (await sellerCounts(seller)).uploads < 1; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok((await sellerCounts(seller)).uploads >= 1, 'the first chunk never reached the seller centre');
    // The seller closes Chrome; its login is gone with it.
    await h.post(seller, '/_fake/logout', {});
    const pids = managedBrowserPids(app.home);
    assert.ok(pids.length >= 1, 'managed browser not found');
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    await h.post(seller, '/_fake/mode', { mode: 'ok', delayMs: 0 });

    await h.waitLog(page, '  ⚠️ Chrome 浏览器窗口被关闭了，本批 16/16 张没有传上去', 30000);
    // The next chunk opens a new, logged-out window and waits: the page asks
    // for the login while it waits.
    await page.waitForSelector('#shopeeLoginWait:not(.hidden)', { timeout: 60000 });
    assert.match(await page.textContent('#shopeeLoginWaitText'), /请在弹出的 Chrome 窗口里登录虾皮卖家中心，程序正在等待/);
    await h.waitLog(page, '  🔑 Chrome 窗口未登录虾皮：请在弹出的 Chrome 窗口里登录卖家中心');
    await h.screenshot(page, 'browser-closed-login-wait');

    // The seller stops the wait: the run ends at once.
    await page.click('#btnStopLoginWait');
    await h.waitLog(page, /🎉 一键替换结束/, 20000);
    let lines = (await h.logText(page)).split('\n');
    assert.ok(lines.includes('  ⏹ 已停止等待虾皮登录'), lines.join('\n'));
    assert.ok(lines.some((l) => l.startsWith('  ❌ 会话中断：已停止等待虾皮登录')), lines.join('\n'));
    assert.equal(lines.some((l) => l.includes('疑似被虾皮限流')), false, 'a closed browser is no throttling');
    assert.ok(lines.some((l) => /上传失败：.*浏览器关闭了连接/.test(l)), lines.join('\n'));
    assert.ok(lines.some((l) => /^  ↻ 有 .*可点「↻ 一键替换主图」右边的「🔁 补跑失败主图（4 个）」只重传失败项。$/.test(l)),
      lines.join('\n'));
    assert.equal(await page.isVisible('#shopeeLoginWait'), false);
    assert.equal(await page.isDisabled('#retryReplaceBtn'), false);
    assert.equal((await page.textContent('#retryReplaceBtn')).trim(), '🔁 补跑失败主图（4 个）');
    assert.deepEqual(await app.call('ShopeeLoginWaitState'), { waiting: false, seconds: 0, left: 0 });

    // Logged in again, the named button uploads what failed.
    await app.call('SaveConfig', { shopeeCookie: await h.sellerCookie(seller) });
    await page.click('#retryReplaceBtn');
    await h.waitLog(page, /🎉 补跑结束/, 120000);
    const uploaded = await page.evaluate((ks) => ks.map((k) => img.products[k].newImages.filter(Boolean).length), SUITES);
    assert.deepEqual(uploaded, [6, 6, 6, 6], (await h.logText(page)));
    assert.equal(await page.isDisabled('#retryReplaceBtn'), true);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});
