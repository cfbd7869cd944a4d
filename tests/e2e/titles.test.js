'use strict';
// The title tab end to end in a real browser: a title workbook written by
// openpyxl, a batch against the demo's chat service (which rewrites each
// title and leaves a forbidden claim in for the clean-up to remove), one
// product failing once and retried alone, one title edited, one rejected,
// the export read back by openpyxl.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const h = require('./harness');

const HEAD = ['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image'];
const PRODUCTS = [
  { id: '51000000001', name: '【現貨】充电宝收纳包 大容量' },
  { id: '51000000002', name: '北歐風陶瓷馬克杯 350ml' },
  { id: '51000000003', name: '不鏽鋼保溫瓶 500ml' },
  { id: '51000000004', name: '帆布托特包 通勤款' },
  { id: '51000000005', name: '竹製砧板 加厚款' }
];
const FAILS_ONCE = '托特包';

function writeTitleWorkbook(dir, products = PRODUCTS, name = '标题表.xlsx') {
  const rows = [['说明：请勿修改表头'], HEAD, ['商品ID', '商品名称', '封面']];
  for (const p of products) rows.push([p.id, p.name, `https://cf.shopee.tw/file/${p.id}`]);
  return h.writeXlsx(path.join(dir, name), rows, 'Sheet1');
}

const logLines = async (page) => (await page.$eval('#logTitle', (el) => el.textContent)).split('\n');

async function waitTitleLog(page, pattern, timeout = 30000) {
  const src = pattern instanceof RegExp ? { re: pattern.source, flags: pattern.flags } : { s: pattern };
  await page.waitForFunction((p) => {
    const t = document.getElementById('logTitle').textContent;
    return p.re ? new RegExp(p.re, p.flags).test(t) : t.includes(p.s);
  }, src, { timeout });
}

const row = (i) => `#listTitle .trow[data-i="${i}"]`;

describe('title tab', () => {
  let stack;
  let app;
  let chat;

  before(async () => {
    stack = await h.startStack({ products: 2 });
    chat = stack.env.NIMBRA_DEMO_CHAT;
    assert.ok(chat, 'devstack names its chat service');
    app = await h.startApp({ stack });
  });
  after(() => h.stopAll());

  it('imports, optimises a batch, retries a failure alone, edits, rejects and exports only the accepted titles', async () => {
    const workbook = writeTitleWorkbook(stack.dir);
    const { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);

    await page.click('#tabTitle');
    assert.equal(await page.isVisible('#pageTitle'), true);
    assert.equal(await page.isVisible('#pageImage'), false);
    assert.equal(await page.getAttribute('#tabTitle', 'class'), 'tab active');
    // The modes come from the backend, the recommended one chosen.
    await page.waitForFunction(() => document.querySelectorAll('#titleMode option').length === 2);
    assert.equal(await page.inputValue('#titleMode'), 'rocket-keyword-rich');
    assert.notEqual((await page.textContent('#titleModeHint')).trim(), '');

    // Every answer takes a while, so the concurrency bound is visible at the service.
    await h.post(chat, '/_fake/reset', {});
    await h.post(chat, '/_fake/default', { kind: 'echo', before: '正品 ', after: ' 熱銷推薦', delayMs: 300 });
    await h.post(chat, '/_fake/rules', [{ match: FAILS_ONCE, kind: 'error', status: 500, message: 'upstream exploded', times: 1 }]);

    await page.fill('#titleKey', 'sk-page-title');
    await page.fill('#titleModel', 'gpt-title-test');
    await page.fill('#titleConc', '2');
    await page.evaluate(() => setTitleKeywords('保溫 收納 上班族'));
    await page.fill('#titleReq', '不要提到顏色');
    await page.fill('#titleMinLen', '20');
    await page.fill('#titleMaxLen', '40');
    await page.fill('#titlePrefix', 'TW');

    app.answerDialogs([workbook]);
    await page.click('#btnImportTitle');
    await waitTitleLog(page, '✅ 导入成功：5 个商品');
    assert.equal(await page.$$eval('#listTitle .trow:not(.thead)', (r) => r.length), 5);
    assert.equal(await page.isDisabled('#batchTitleBtn'), true, 'nothing ticked yet');

    // All but the last product.
    await page.click('#btnCheckAllTitle');
    await page.click(`${row(4)} .tcheck`);
    assert.equal(await page.textContent('#checkedCountTitle'), '4');
    await page.click('#batchTitleBtn');
    await waitTitleLog(page, '🎉 标题优化结束：成功 3，失败 1');
    let log = await logLines(page);
    assert.ok(log.includes('🚀 批量优化标题：4 个商品（并发 2）…'), log.join('\n'));
    assert.ok(log.includes(`  ❌ #${PRODUCTS[3].id} 标题优化失败：标题服务繁忙或超时，请稍后点「🔁 重试」`), log.join('\n'));

    let reqs = (await h.get(chat, '/_fake/requests'));
    assert.equal(reqs.length, 4);
    for (const r of reqs) {
      assert.equal(r.auth, 'Bearer sk-page-title');
      assert.equal(r.model, 'gpt-title-test');
      assert.ok(r.user.includes('保溫 收納 上班族') && r.user.includes('不要提到顏色'), r.user);
    }
    assert.equal(reqs.some((r) => r.user.includes(PRODUCTS[4].name)), false, 'the unticked product is left alone');
    assert.equal((await h.get(chat, '/_fake/stats')).maxInFlight, 2);

    // The failure stays in its row, with its own retry; the batch retry counts it.
    // Said in the seller's words; the service's own text stays in the tooltip.
    assert.equal(await page.textContent(`${row(3)} .terr`), '❌ 标题服务繁忙或超时，请稍后点「🔁 重试」');
    assert.equal(await page.getAttribute(`${row(3)} .terr`, 'title'), '标题优化 HTTP 500：upstream exploded');
    assert.equal((await page.textContent('#retryTitleBtn')).trim(), '🔁 补跑失败（1 个）');
    await page.click(`${row(3)} button[data-act="one"]`);
    await waitTitleLog(page, '🎉 标题优化结束：成功 1，失败 0');
    reqs = await h.get(chat, '/_fake/requests');
    assert.equal(reqs.length, 5, 'only the failed product is sent again');
    assert.ok(reqs[4].user.includes(`- 商品原標題：${PRODUCTS[3].name}`));
    assert.equal(await page.isDisabled('#retryTitleBtn'), true);

    // Old and new side by side, the removed claim shown; the clean-up ran.
    const titles = await page.evaluate(() => titleState.products.map((p) => ({ tNew: p.tNew, stripped: p.tStripped })));
    assert.equal(await page.textContent(`${row(0)} .tc-old`), PRODUCTS[0].name);
    assert.equal(await page.inputValue(`${row(0)} textarea`), titles[0].tNew);
    assert.match(await page.textContent(`${row(0)} .tstrip`), /已去除违禁词：正品/);
    for (const k of [0, 1, 2, 3]) {
      const t = titles[k].tNew;
      assert.ok(t.startsWith('TW') && !t.includes('正品') && !t.includes('【'), t);
      assert.ok(Array.from(t).length <= 40, t);
      assert.deepEqual(titles[k].stripped, ['正品']);
    }
    assert.ok(titles[0].tNew.includes('行動電源收納袋'), titles[0].tNew);
    assert.equal(titles[4].tNew, '');

    // Edit the second, reject the third.
    const edited = 'TW 手改標題 陶瓷馬克杯';
    await page.fill(`${row(1)} textarea`, edited);
    assert.match(await page.textContent(`${row(1)} .tinfo`), /已编辑/);
    await page.click(`${row(2)} button[data-act="reject"]`);
    assert.match(await page.textContent(`${row(2)} .tinfo`), /已不采用/);

    const out = path.join(stack.dir, '标题导出.xlsx');
    app.answerDialogs([out]);
    await page.click('#btnExportTitle');
    await waitTitleLog(page, `📤 已导出 3 个商品的新标题 xlsx：${h.shownPath(out)}`);
    assert.ok(fs.existsSync(out));

    // The head rows and the three accepted rows, in workbook order, each with
    // only its title changed.
    const back = h.readXlsx(out);
    assert.equal(back.sheet, 'Sheet1');
    const want = { [PRODUCTS[0].id]: titles[0].tNew, [PRODUCTS[1].id]: edited, [PRODUCTS[3].id]: titles[3].tNew };
    assert.deepEqual(back.rows.slice(0, 3), [['说明：请勿修改表头'], HEAD, ['商品ID', '商品名称', '封面']]);
    assert.deepEqual(back.rows.slice(3), [0, 1, 3].map((k) => [PRODUCTS[k].id, want[PRODUCTS[k].id], `https://cf.shopee.tw/file/${PRODUCTS[k].id}`]));

    // The tab's settings were saved with the merge; the key never came back
    // into the page.
    const cfg = await app.call('LoadConfig');
    assert.equal(cfg.titleKey, undefined);
    assert.equal(cfg.hasTitleKey, true);
    assert.equal(cfg.titleModel, 'gpt-title-test');
    assert.equal(cfg.titleConcurrency, 2);
    assert.equal(await page.inputValue('#titleKey'), '');
    assert.equal((await page.content()).includes('sk-page-title'), false);

    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });

  it('a reloaded page shows the saved title settings, and an export without accepted titles writes nothing', async () => {
    const { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await page.click('#tabTitle');
    assert.equal(await page.inputValue('#titleModel'), 'gpt-title-test');
    assert.equal(await page.inputValue('#titleConc'), '2');
    assert.equal(await page.getAttribute('#titleKey', 'placeholder'), '已保存（留空则不修改）');
    assert.equal(await page.inputValue('#titleBaseUrl'), '');
    assert.match(await page.getAttribute('#titleBaseUrl', 'placeholder'), new RegExp(stack.env.NIMBRA_OPENAI_BASE.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));

    // Products never optimised (the first test's titles are kept on disk).
    const fresh = PRODUCTS.map((p, k) => ({ id: String(51000000101 + k), name: p.name }));
    app.answerDialogs([writeTitleWorkbook(stack.dir, fresh, '标题表-新.xlsx')]);
    await page.click('#btnImportTitle');
    await waitTitleLog(page, '✅ 导入成功：5 个商品');
    const dialogs = app.dialogCalls().length;
    await page.click('#btnExportTitle');
    await waitTitleLog(page, '⚠️ 没有可导出的新标题，请先优化并采用标题');
    assert.equal(app.dialogCalls().length, dialogs, 'no save dialog');

    // Switching back shows the image page again.
    await page.click('#tabImage');
    assert.equal(await page.isVisible('#pageImage'), true);
    assert.equal(await page.isVisible('#pageTitle'), false);
    await context.close();
  });

  it('fills the keywords from the library: highest search index first, filtered by a typed word', async () => {
    const file = h.writeXlsx(path.join(stack.dir, '热搜词.xlsx'), [
      ['知虾热搜词导出'],
      ['热搜词', '搜索指数', '商品数'],
      ['保溫瓶', '1,200', '30'],
      ['保溫杯', '58,000', '90'],
      ['馬克杯', '9,500', '12'],
      ['保溫瓶', '800', '30']
    ], 'Sheet1');
    const { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await page.click('#tabTitle');
    app.answerDialogs([file]);
    await page.click('#btnImportKw');
    await waitTitleLog(page, /词库已导入：新增 3 个，共 3 个/);
    // The log line comes first; the list follows once the library is read back.
    await page.waitForFunction(() => document.querySelectorAll('#kwList li').length === 3);
    const words = () => page.$$eval('#kwList li', (els) => els.map((e) => e.dataset.word));
    assert.deepEqual(await words(), ['保溫杯', '馬克杯', '保溫瓶']);
    await page.fill('#kwFilter', '保溫');
    assert.deepEqual(await words(), ['保溫杯', '保溫瓶']);
    await page.fill('#titleKeywords', '上班族');
    await page.click('#kwList li[data-word="保溫瓶"]');
    await page.focus('#kwList li[data-word="保溫杯"]');
    await page.keyboard.press('Enter');
    await page.click('#kwList li[data-word="保溫瓶"]');  // already there: not added twice
    assert.equal(await page.inputValue('#titleKeywords'), '上班族 保溫瓶 保溫杯');
    assert.equal(await page.$$eval('#kwList li.kw-picked', (els) => els.length), 2);
    await context.close();
  });
});
