'use strict';
// Simplified and traditional Chinese on the page: the product filter finds
// traditional names from simplified typing and the other way round, and a
// title the seller edits is saved, shown and exported in Taiwan wording.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./harness');

const logTitleText = (page) => page.$eval('#logTitle', (el) => el.textContent);

async function waitTitleLog(page, text, timeout = 30000) {
  await page.waitForFunction((s) => document.getElementById('logTitle').textContent.includes(s), text, { timeout });
}

describe('simplified and traditional wording', () => {
  let stack;
  let app;

  before(async () => {
    // 24 sample products: 不鏽鋼保溫瓶 at 1 and 21, 質感禮物盒 at 3 and 23.
    stack = await h.startStack({ products: 24 });
    app = await h.startApp({ stack });
  });
  after(() => h.stopAll());

  async function openLoggedInPage() {
    const { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    return { page, context };
  }

  it('the product filter matches across simplified and traditional forms', async () => {
    const { page, context } = await openLoggedInPage();
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '✅ 导入成功：24 个商品');
    const shown = async (text, ids) => {
      await page.fill('#filterImg', text);
      const rows = () => page.$$eval('#listImg .pitem', (els) => els.map((e) => Number(e.dataset.i)));
      // The list follows the typing a moment later.
      await page.waitForFunction(([n, want]) => document.getElementById('pgTotalImg').textContent === n &&
        JSON.stringify(Array.from(document.querySelectorAll('#listImg .pitem')).map((e) => Number(e.dataset.i))) === want,
      [String(ids.length), JSON.stringify(ids)], { timeout: 10000 }).catch(() => {});
      assert.deepEqual(await rows(), ids, text);
    };
    for (const [text, ids] of [
      ['保温瓶', [1, 21]],          // simplified typing, traditional names
      ['保溫瓶', [1, 21]],          // traditional typing still works
      ['不锈钢保温', [1, 21]],
      ['质感礼物盒', [3, 23]],
      ['質感禮物', [3, 23]],
      ['无此商品', []]
    ]) await shown(text, ids);
    await context.close();
  });

  it('an edited title is converted when saved, shown converted and exported converted', async () => {
    const chat = stack.env.NIMBRA_DEMO_CHAT;
    await h.post(chat, '/_fake/reset', {});
    await h.post(chat, '/_fake/default', { kind: 'echo', before: '', after: ' 熱銷推薦' });
    const head = ['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image'];
    const workbook = h.writeXlsx(path.join(stack.dir, '编辑标题.xlsx'), [
      head, ['51000000001', '不鏽鋼保溫瓶 500ml', 'https://cf.shopee.tw/file/a'],
      ['51000000002', '陶瓷馬克杯 350ml', 'https://cf.shopee.tw/file/b']
    ], 'Sheet1');
    const { page, context } = await openLoggedInPage();
    await page.click('#tabTitle');
    await page.fill('#titleKey', 'sk-wording-test');
    app.answerDialogs([workbook]);
    await page.click('#btnImportTitle');
    await waitTitleLog(page, '✅ 导入成功：2 个商品');
    await page.click('#btnCheckAllTitle');
    await page.click('#batchTitleBtn');
    await waitTitleLog(page, '🎉 标题优化结束：成功 2，失败 0');

    const box = (i) => `#listTitle .trow[data-i="${i}"] textarea`;
    // Saved by leaving the field: the row shows the Taiwan wording.
    await page.fill(box(0), '质量好 保温杯 短信提醒');
    await page.click('#tabTitle');
    await page.waitForFunction((sel) => document.querySelector(sel).value === '品質好 保溫杯 簡訊提醒', box(0));
    assert.match(await page.textContent('#listTitle .trow[data-i="0"] .tinfo'), /已编辑/);

    // Typed and exported at once: the export waits for the conversion.
    await page.fill(box(1), '陶瓷马克杯 质量好');
    const out = path.join(stack.dir, '编辑标题_导出.xlsx');
    app.answerDialogs([out]);
    await page.click('#btnExportTitle');
    await waitTitleLog(page, `📤 已导出 2 个商品的新标题 xlsx：${out}`);
    assert.equal(await page.inputValue(box(1)), '陶瓷馬克杯 品質好');
    const rows = h.readXlsx(out).rows;
    assert.deepEqual(rows.slice(1).map((r) => r[1]), ['品質好 保溫杯 簡訊提醒', '陶瓷馬克杯 品質好']);
    assert.equal((await logTitleText(page)).includes('未能转换'), false);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});
