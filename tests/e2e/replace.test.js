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
    // A browser that cannot start: preparing the seller-centre session fails
    // the same way whether or not the upload operations are bound.
    app = await h.startApp({ stack, env: { NIMBRA_BROWSER: '/nonexistent/chromium' } });
    ready = await app.hasOps(...NEEDED);
  });
  after(() => h.stopAll());

  async function openLoggedInPage() {
    const { page, context } = await h.openPage(app);
    if (stack.cloudUrl && (await app.hasOps('Login', 'Balance'))) {
      if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    } else {
      await page.evaluate(() => document.getElementById('loginOverlay').classList.add('hidden'));
    }
    return { page, context };
  }

  it('classifies ticked products, saves the proxy and stops on a session that cannot be prepared', async (t) => {
    if (!ready) return t.skip('backend has no workbook import or store yet');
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
