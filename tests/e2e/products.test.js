'use strict';
// The product list in a real browser: importing the sample workbook through
// the file dialog, paging and ticking 120 products, the preview, progress
// restored from an earlier run, undo, and the exported workbooks read back.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const IMPORT_OPS = ['OpenImageExcel', 'LoadProgress'];
const STORE_OPS = ['SaveGeneratedImage', 'SaveGeneratedImageSet', 'SaveReplaceState', 'SaveReplaceStates',
  'LoadGeneratedImage', 'LoadGeneratedImageSet'];
const EXPORT_OPS = ['ExportReplacedExcel'];

// A 1×1 PNG.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

function listState(page) {
  return page.evaluate(() => ({
    items: [...document.querySelectorAll('#listImg .pitem')].map((el) => ({
      i: Number(el.dataset.i),
      meta: el.querySelector('.pmeta').textContent,
      name: el.querySelector('.pname').textContent,
      foot: el.querySelector('.pfoot').textContent,
      checked: el.querySelector('.pcheck').checked,
      active: el.classList.contains('active')
    })),
    info: document.getElementById('pgInfoImg').textContent,
    total: document.getElementById('pgTotalImg').textContent,
    count: document.getElementById('checkedCountImg').textContent,
    prev: document.getElementById('pgPrevImg').disabled,
    next: document.getElementById('pgNextImg').disabled,
    jump: document.getElementById('pgJumpImg').value
  }));
}

describe('product list', () => {
  let stack;
  let app;
  let ready = false;

  before(async () => {
    stack = await h.startStack({ products: 120 });
    app = await h.startApp({ stack });
    ready = await app.hasOps(...IMPORT_OPS);
  });
  after(() => h.stopAll());

  const openLoggedInPage = () => h.openLoggedInPage(app, stack);

  it('imports the sample workbook, pages 120 products and ticks per page', async (t) => {
    assert.ok(ready, 'backend has no workbook import');
    const { page, context } = await openLoggedInPage();
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '✅ 导入成功：120 个商品');
    const dialogs = app.dialogCalls();
    assert.equal(dialogs[dialogs.length - 1].kind, 'open');

    let s = await listState(page);
    assert.equal(s.items.length, 50);
    assert.equal(s.info, '第 1 / 3 页');
    assert.equal(s.total, '120');
    assert.equal(s.prev, true);
    assert.equal(s.next, false);
    assert.equal(s.items[0].meta, '第1个 · #24000000000');
    assert.equal(s.items[0].name, '【現貨】北歐風陶瓷馬克杯 350ml');
    assert.equal(s.items[0].active, true, 'the first product is selected');
    assert.equal(await page.textContent('#prodTitleImg'), '第1个 · #24000000000\u3000【現貨】北歐風陶瓷馬克杯 350ml');
    assert.match(s.items[1].foot, /^📷 6 张图$/);
    assert.equal(await page.isEnabled('#btnExportImg'), true);

    // Page 3 holds products 101-120; "本页全选" ticks only those.
    await page.click('#pgNextImg');
    await page.click('#pgNextImg');
    s = await listState(page);
    assert.equal(s.info, '第 3 / 3 页');
    assert.equal(s.items.length, 20);
    assert.equal(s.items[0].meta, '第101个 · #' + (24000000000 + 7919 * 100));
    assert.equal(s.next, true);
    await page.click('#btnCheckAllImg');
    s = await listState(page);
    assert.equal(s.count, '20');
    assert.ok(s.items.every((x) => x.checked));
    assert.deepEqual(await page.evaluate(() => [...img.checked].sort((a, b) => a - b)),
      Array.from({ length: 20 }, (_, k) => 100 + k));
    assert.equal(await page.isEnabled('#batchGenBtn'), true);
    assert.equal(await page.isEnabled('#batchReplaceBtn'), true);

    // Jumps: 0 or nothing go to page 1, 99 to the last page.
    for (const [typed, info] of [['0', '第 1 / 3 页'], ['99', '第 3 / 3 页'], ['', '第 1 / 3 页'], ['2', '第 2 / 3 页']]) {
      await page.fill('#pgJumpImg', typed);
      await page.press('#pgJumpImg', 'Enter');
      assert.equal((await listState(page)).info, info, 'jump to "' + typed + '"');
    }
    // Unticking page 2 leaves page 3's ticks alone; a tick box changes the count only.
    await page.click('#btnCheckNoneImg');
    assert.equal((await listState(page)).count, '20');
    await page.click('#listImg .pitem:nth-child(3) .pcheck');
    s = await listState(page);
    assert.equal(s.count, '21');
    assert.equal(s.items[2].checked, true);
    assert.equal(s.items[0].active, false, 'ticking does not select');
    // The count says how many ticks are out of sight.
    assert.equal(await page.textContent('#checkedElsewhereImg'), '（其中 20 个在其他页）');
    await page.click('#pgNextImg');
    assert.equal(await page.textContent('#checkedElsewhereImg'), '（其中 1 个在其他页）');
    await page.click('#pgPrevImg');

    await page.selectOption('#pgSizeImg', 'all');
    s = await listState(page);
    assert.equal(s.items.length, 120);
    assert.equal(s.info, '第 1 / 1 页');
    await page.selectOption('#pgSizeImg', '100');
    s = await listState(page);
    assert.equal(s.info, '第 1 / 2 页');

    // "仅选未生成图" ticks every product without a result, on all pages.
    await page.click('#btnCheckUngenImg');
    assert.equal((await listState(page)).count, '120');
    // "全部不选" clears every page, not just this one.
    await page.click('#btnCheckClearImg');
    s = await listState(page);
    assert.equal(s.count, '0');
    assert.equal(await page.textContent('#checkedElsewhereImg'), '');
    assert.equal(await page.evaluate(() => img.checked.size), 0);
    assert.ok(s.items.every((x) => !x.checked));
    assert.equal(await page.isDisabled('#batchGenBtn'), true);
    assert.equal(await page.isDisabled('#batchReplaceBtn'), true);
    await context.close();
  });

  // 1,500 products named in three kinds, for the long list and the filter.
  const BIG = 1500;
  const bigId = (k) => String(7100000000 + 7 * k);
  const bigName = (k) => [`陶瓷馬克杯 Blue-${k}`, `Linen Tote ${k}`, `木質托盤 ${k}`][k % 3];
  let bigBook = null;
  function bigWorkbook() {
    if (!bigBook) {
      const rows = [['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image', 'ps_item_image.1'], ['说明', '', '', '']];
      for (let k = 0; k < BIG; k++) rows.push([bigId(k), bigName(k), `${stack.imagesUrl}/images/s${k % 40}.png`, '']);
      bigBook = h.writeXlsx(path.join(stack.dir, 'big.xlsx'), rows);
    }
    return bigBook;
  }
  // The rows the list holds, and where the list is scrolled.
  const held = (page) => page.evaluate(() => {
    const list = document.getElementById('listImg');
    const rows = [...list.querySelectorAll('.pitem')];
    return {
      ids: rows.map((r) => Number(r.dataset.i)),
      checked: rows.map((r) => r.querySelector('.pcheck').checked),
      heights: [...new Set(rows.map((r) => r.offsetHeight))],
      scrollHeight: list.scrollHeight,
      clientHeight: list.clientHeight
    };
  });
  const scrollList = (page, where) => page.evaluate((w) => {
    const list = document.getElementById('listImg');
    list.scrollTop = w === 'end' ? list.scrollHeight : Math.round((list.scrollHeight - list.clientHeight) * w);
  }, where);
  const holds = (page, i) => page.waitForFunction((k) => !!document.querySelector(`#listImg .pitem[data-i="${k}"]`), i);

  it('a page of 1,500 products holds only the rows in sight and works like a short one', async () => {
    assert.ok(ready, 'backend has no workbook import');
    const { page, context } = await openLoggedInPage();
    await h.importWorkbook(page, app, bigWorkbook());
    await h.waitLog(page, `✅ 导入成功：${BIG} 个商品`);
    await page.selectOption('#pgSizeImg', 'all');
    let s = await listState(page);
    assert.equal(s.info, '第 1 / 1 页');
    assert.equal(s.total, String(BIG));
    let w = await held(page);
    assert.ok(w.ids.length > 5 && w.ids.length < 100, `holds ${w.ids.length} rows`);
    assert.deepEqual(w.ids, Array.from({ length: w.ids.length }, (_, k) => k), 'the first rows, in order');
    assert.equal(w.heights.length, 1, 'one row height');
    // The scroll height is that of all 1,500 rows (borders aside).
    assert.ok(Math.abs(w.scrollHeight - BIG * w.heights[0]) <= 4, `${w.scrollHeight} for rows of ${w.heights[0]}`);
    assert.equal(s.items[0].active, true);

    // Scrolled to the end, the last product's row sits at the list's bottom.
    await scrollList(page, 'end');
    await holds(page, BIG - 1);
    const bottoms = await page.evaluate((k) => {
      const row = document.querySelector(`#listImg .pitem[data-i="${k}"]`).getBoundingClientRect();
      const list = document.getElementById('listImg').getBoundingClientRect();
      return [row.bottom, list.bottom];
    }, BIG - 1);
    assert.ok(Math.abs(bottoms[0] - bottoms[1]) <= 2, JSON.stringify(bottoms));
    assert.ok(!(await held(page)).ids.includes(0), 'rows out of sight are dropped');
    const last = `#listImg .pitem[data-i="${BIG - 1}"]`;
    assert.equal(await page.textContent(`${last} .pmeta`), `第${BIG}个 · #${bigId(BIG - 1)}`);
    assert.equal(await page.textContent(`${last} .pname`), bigName(BIG - 1));

    // Marks set while a row is out of sight show when it comes back; select and tick work down here.
    await page.evaluate(() => { img.products[3].hasGenerated = true; });
    await page.click(`${last} .pname`);
    assert.equal(await page.textContent('#prodTitleImg'), `第${BIG}个 · #${bigId(BIG - 1)}\u3000${bigName(BIG - 1)}`);
    assert.equal(await page.$eval(last, (r) => r.classList.contains('active')), true);
    await page.click(`${last} .pcheck`);
    assert.equal((await listState(page)).count, '1');
    assert.deepEqual(await page.evaluate(() => [...img.checked]), [BIG - 1]);

    await page.click('#btnCheckAllImg');
    assert.equal((await listState(page)).count, String(BIG));
    assert.ok((await held(page)).checked.every(Boolean));
    await scrollList(page, 0.5);
    await holds(page, BIG / 2);
    w = await held(page);
    assert.ok(w.checked.length > 0 && w.checked.every(Boolean), 'rows built after the tick are ticked');
    await page.click('#btnCheckNoneImg');
    assert.equal((await listState(page)).count, '0');
    assert.ok((await held(page)).checked.every((c) => !c));
    await scrollList(page, 0);
    await holds(page, 0);
    s = await listState(page);
    assert.equal(s.items[0].active, false);
    assert.equal(s.items[3].foot, '📷 1 张图🎨已生成');

    // 100 to a page: every row is there again.
    await page.selectOption('#pgSizeImg', '100');
    s = await listState(page);
    assert.equal(s.items.length, 100);
    assert.equal(s.info, '第 1 / 15 页');
    await page.click('#listImg .pitem:nth-child(3) .pcheck');
    assert.equal((await listState(page)).count, '1');
    await context.close();
  });

  it('a long page keeps its rows right when first built hidden and across a new import while scrolling', async () => {
    assert.ok(ready, 'backend has no workbook import');
    const { page, context } = await openLoggedInPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await h.importWorkbook(page, app, bigWorkbook());
    await h.waitLog(page, `✅ 导入成功：${BIG} 个商品`);

    // The page's first long list is built while the product tab is hidden:
    // it measures its rows once it shows again.
    await page.click('#tabTitle');
    await page.evaluate(() => {
      const size = document.getElementById('pgSizeImg');
      size.value = 'all';
      size.dispatchEvent(new Event('change'));
    });
    await page.click('#tabImage');
    // The list's height follows the measured rows once it shows.
    await page.waitForFunction((n) => {
      const row = document.querySelector('#listImg .pitem');
      return row && row.offsetHeight > 0 && Math.abs(document.getElementById('listImg').scrollHeight - n * row.offsetHeight) <= 4;
    }, BIG, { timeout: 5000 });
    await scrollList(page, 'end');
    await holds(page, BIG - 1);
    const w = await held(page);
    assert.equal(w.heights.length, 1, 'one row height');
    assert.ok(Math.abs(w.scrollHeight - BIG * w.heights[0]) <= 4, `${w.scrollHeight} for rows of ${w.heights[0]}`);

    // The list keeps scrolling while the shorter workbook comes in: its
    // scroll events must not draw old rows against the new list.
    await page.evaluate(() => {
      const list = document.getElementById('listImg');
      window.__scrolling = true;
      let k = 0;
      (function frame() {
        if (!window.__scrolling) return;
        list.scrollTop = (k++ % 2) ? list.scrollHeight : list.scrollHeight / 2;
        requestAnimationFrame(frame);
      })();
    });
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '✅ 导入成功：120 个商品');
    await page.evaluate(() => { window.__scrolling = false; });
    await scrollList(page, 0);
    const s = await listState(page);
    assert.equal(s.total, '120');
    assert.deepEqual(s.items.map((x) => x.i), Array.from({ length: 120 }, (_, k) => k), 'a page of 120 holds every row');
    assert.equal(s.items[0].name, '【現貨】北歐風陶瓷馬克杯 350ml');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('the filter narrows the list by id or name; paging and page ticks follow it; a new import clears it', async () => {
    assert.ok(ready, 'backend has no workbook import');
    const { page, context } = await openLoggedInPage();
    await h.importWorkbook(page, app, bigWorkbook());
    await h.waitLog(page, `✅ 导入成功：${BIG} 个商品`);
    assert.equal(await page.getAttribute('#filterImg', 'placeholder'), '搜索商品 ID 或名称');
    // Waits for the list to follow: its total and its first row (none: the list is empty).
    const filterTo = async (text, total, first) => {
      await page.fill('#filterImg', text);
      await page.waitForFunction(([t, f]) => {
        const row = document.querySelector('#listImg .pitem');
        return document.getElementById('pgTotalImg').textContent === t &&
          (f === undefined || (row ? Number(row.dataset.i) : null) === f);
      }, [String(total), first]);
    };
    // Blue-k is every third product; "托盤" the third kind; ids are digits.
    for (const [text, total, first, info] of [
      ['blue', 500, 0, '第 1 / 10 页'],
      ['  LINEN tote  ', 500, 1, '第 1 / 10 页'],
      ['托盤', 500, 2, '第 1 / 10 页'],
      [bigId(1234), 1, 1234, '第 1 / 1 页'],
      ['blue-15', 5, 15, '第 1 / 1 页'],
      ['no such thing', 0, null, '第 1 / 1 页']
    ]) {
      await filterTo(text, total, first);
      const s = await listState(page);
      assert.equal(s.info, info, text);
      assert.equal(await page.textContent('#pgFilterNoteImg'), `（已筛选，共 ${BIG} 个商品）`);
      if (first === null) {
        assert.equal(s.items.length, 0);
        assert.equal(await page.textContent('#listImg'), '没有匹配的商品');
      } else {
        assert.equal(s.items[0].i, first, text);
      }
    }
    assert.deepEqual((await listState(page)).items, []);

    // Page 2 of "blue" holds Blue-150…Blue-297; "本页全选" ticks just those.
    await filterTo('Blue', 500);
    await page.click('#pgNextImg');
    let s = await listState(page);
    assert.equal(s.info, '第 2 / 10 页');
    assert.deepEqual(s.items.map((x) => x.i), Array.from({ length: 50 }, (_, k) => 3 * (50 + k)));
    await page.click('#btnCheckAllImg');
    assert.equal((await listState(page)).count, '50');
    assert.deepEqual(await page.evaluate(() => [...img.checked].sort((a, b) => a - b)), Array.from({ length: 50 }, (_, k) => 150 + 3 * k));
    // Filtered to one of them, the others are elsewhere; "本页全不选" unticks only it.
    await filterTo('blue-153', 1);
    assert.equal(await page.textContent('#checkedElsewhereImg'), '（其中 49 个不在本页）');
    await page.click('#btnCheckNoneImg');
    assert.equal((await listState(page)).count, '49');

    // Escape clears the filter: the whole list again, ticks kept.
    assert.equal(await page.isVisible('#filterClearImg'), true);
    await page.press('#filterImg', 'Escape');
    await page.waitForFunction((t) => document.getElementById('pgTotalImg').textContent === t, String(BIG));
    s = await listState(page);
    assert.equal(s.info, '第 1 / 30 页');
    assert.equal(s.count, '49');
    assert.equal(await page.inputValue('#filterImg'), '');
    assert.equal(await page.textContent('#pgFilterNoteImg'), '');
    assert.equal(await page.isVisible('#filterClearImg'), false);

    // "仅选未生成图" takes every product, whatever the filter shows; the ✕ clears.
    await filterTo('托盤', 500);
    await page.click('#btnCheckUngenImg');
    assert.equal((await listState(page)).count, String(BIG));
    await page.click('#filterClearImg');
    await page.waitForFunction((t) => document.getElementById('pgTotalImg').textContent === t, String(BIG));

    // A new import starts unfiltered.
    await filterTo('linen', 500);
    const small = h.writeXlsx(path.join(stack.dir, 'two.xlsx'), [
      ['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image'],
      ['说明', '', ''],
      ['901', 'Linen One', stack.imagesUrl + '/images/s1.png'],
      ['902', 'Wooden Two', stack.imagesUrl + '/images/s2.png']
    ]);
    await h.importWorkbook(page, app, small);
    await h.waitLog(page, '✅ 导入成功：2 个商品');
    s = await listState(page);
    assert.equal(s.total, '2');
    assert.equal(s.items.length, 2);
    assert.equal(await page.inputValue('#filterImg'), '');
    assert.equal(await page.textContent('#pgFilterNoteImg'), '');
    await context.close();
  });

  it('previews a product and bounds the reference choice', async (t) => {
    assert.ok(ready, 'backend has no workbook import');
    const { page, context } = await openLoggedInPage();
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, /✅ 导入成功：120 个商品[^\n]*$/);
    // Product 9 (index 8) has the cover and 4 further images.
    await page.click('#listImg .pitem:nth-child(9) .pname');
    const title = await page.textContent('#prodTitleImg');
    assert.match(title, /^第9个 · #24000063352\u3000/);
    const thumbs = await page.$$eval('#gridImg .thumb', (t) => t.map((x) => [x.querySelector('.tlabel').textContent, x.classList.contains('off')]));
    assert.deepEqual(thumbs, [['封面', false], ['图1', false], ['图2', false], ['图3', false], ['图4', false]]);
    assert.equal(await page.textContent('#selInfoImg'), '已选 5 / 5 张参考图（最多 16 张）');
    await page.click('#gridImg .thumb:nth-child(2) .tlabel');
    await page.click('#gridImg .thumb:nth-child(3) .tcheck');
    assert.equal(await page.textContent('#selInfoImg'), '已选 3 / 5 张参考图（最多 16 张）');
    assert.equal(await page.$eval('#gridImg .thumb:nth-child(2)', (x) => x.classList.contains('off')), true);
    await page.click('#btnNoneImg');
    assert.equal(await page.textContent('#selInfoImg'), '已选 0 / 5 张参考图（最多 16 张）');
    await page.click('#btnAllImg');
    assert.equal(await page.textContent('#selInfoImg'), '已选 5 / 5 张参考图（最多 16 张）');
    // The pictures come from the image host and really load.
    await page.waitForFunction(() => [...document.querySelectorAll('#gridImg img')].every((i) => i.complete && i.naturalWidth > 0));
    // A click on the picture opens the lightbox instead of toggling.
    await page.click('#gridImg .thumb:nth-child(1) img');
    assert.equal(await page.isVisible('#zoomOverlay'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent('#selInfoImg'), '已选 5 / 5 张参考图（最多 16 张）');
    await h.screenshot(page, 'products-peach');
    await page.click('#themePicker [data-theme="mint"]');
    await h.screenshot(page, 'products-mint');
    await page.setViewportSize({ width: 1024, height: 680 });
    await h.screenshot(page, 'products-1024x680');
    await context.close();
  });

  it('a cancelled or empty import keeps the earlier list; a new import resets ticks and selection', async (t) => {
    assert.ok(ready, 'backend has no workbook import');
    const { page, context } = await openLoggedInPage();
    await h.importWorkbook(page, app, stack.workbook);
    await page.click('#btnCheckAllImg');
    await page.click('#listImg .pitem:nth-child(4) .pname');
    app.answerDialogs(['']);
    await page.click('#btnImportImg');
    await h.waitLog(page, '⚠️ 未导入（可能已取消，或表里没有可用商品）');
    let s = await listState(page);
    assert.equal(s.count, '50');
    assert.equal(s.items[3].active, true);

    const small = h.writeXlsx(path.join(stack.dir, 'small.xlsx'), [
      ['et_title_product_id', 'et_title_product_name', 'ps_item_cover_image', 'ps_item_image.1'],
      ['说明', '', '', ''],
      ['555', 'Small <b>one</b>', stack.imagesUrl + '/images/s1.png', stack.imagesUrl + '/images/s2.png'],
      ['556', '', stack.imagesUrl + '/images/s3.png', '']
    ]);
    await h.importWorkbook(page, app, small);
    await h.waitLog(page, '✅ 导入成功：2 个商品');
    s = await listState(page);
    assert.equal(s.total, '2');
    assert.equal(s.count, '0');
    assert.equal(s.items[0].active, true);
    assert.equal(s.items[0].name, 'Small <b>one</b>', 'names are shown as text');
    assert.equal(s.items[1].name, '(无名称)');
    assert.equal(await page.$$eval('#listImg b', (b) => b.length), 0);
    await context.close();
  });

  it('restores progress from an earlier run, undoes and exports the expected workbooks', async (t) => {
    assert.ok(ready && await app.hasOps(...STORE_OPS, ...EXPORT_OPS), 'backend has no store or export');
    const ids = Array.from({ length: 6 }, (_, k) => String(24000000000 + 7919 * k));
    // Earlier run: product 0 got a new cover and product 2 a whole new image
    // set uploaded; product 1 has a generated cover, product 3 a generated set
    // of 3 with the middle one missing; products 4 and 5 have nothing.
    await app.call('SaveGeneratedImage', ids[1], PNG);
    await app.call('SaveGeneratedImageSet', ids[3], [PNG, '', PNG]);
    await app.call('SaveReplaceStates', [
      { id: ids[0], coverUrl: 'https://cf.example/new-cover-0', replaced: true, origCover: '' },
      { id: ids[2], coverUrl: '', replaced: true, origCover: '',
        newImages: ['https://cf.example/set-2-0', '', 'https://cf.example/set-2-2'] }
    ]);
    await app.restart();

    const { page, context } = await openLoggedInPage();
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '💾 已识别 2 个上次已生成的商品（选中时自动载入，可继续「一键替换」）');
    let s = await listState(page);
    const foot = (k) => s.items[k].foot;
    assert.equal(foot(0), '📷 1 张图✅已替换');
    assert.equal(foot(1), '📷 6 张图🎨已生成');
    assert.equal(foot(2), '📷 2 张图✅已替换');
    assert.equal(foot(3), '📷 7 张图🎨已生成');
    assert.equal(foot(4), '📷 3 张图');

    // "仅选未生成图" leaves out generated and replaced products.
    await page.click('#btnCheckUngenImg');
    assert.equal((await listState(page)).count, String(120 - 4));

    // Selecting a generated product loads its stored cover; a set loads with its gap.
    await page.click('#listImg .pitem:nth-child(2) .pname');
    await page.waitForFunction(() => (document.getElementById('resultImg').getAttribute('src') || '').startsWith('data:image/png'));
    assert.equal(await page.textContent('#resultHint'), '👀 预览商品 #' + ids[1] + ' 已生成的候选首图（可点「⬇ 下载成品图」人工核对）');
    assert.equal(await page.getAttribute('#dl', 'download'), '首图.png');
    await page.click('#listImg .pitem:nth-child(4) .pname');
    await page.waitForFunction(() => document.querySelectorAll('#resultGrid .thumb').length === 3);
    assert.equal(await page.textContent('#resultHint'), '💾 已载入商品 #' + ids[3] + ' 上次生成的套图（成功 2/3 张）');
    assert.deepEqual(await page.$$eval('#resultGrid .tlabel', (l) => l.map((x) => x.textContent)), ['封面', '图1 ·失败', '图2']);
    assert.equal(await page.isVisible('#resultImg'), false);

    // Export: tick the two replaced products (a cover and an image set) and
    // one that is not replaced: one dialog, one workbook holding both rows.
    await page.click('#btnCheckNoneImg');
    for (const k of [1, 3, 5]) await page.click(`#listImg .pitem:nth-child(${k}) .pcheck`);
    const out = path.join(stack.dir, 'mixed.xlsx');
    app.answerDialogs([out]);
    await page.click('#btnExportImg');
    await h.waitLog(page, '📤 已导出 2 个勾选商品的修改后 xlsx：' + h.shownPath(out));
    const saves = app.dialogCalls().filter((d) => d.kind === 'save');
    assert.equal(saves.length, 1);
    assert.equal(saves[0].defaultName, '商品媒体批量更新_示例_主图已替换.xlsx');

    const src = h.readXlsx(stack.workbook);
    const mixed = h.readXlsx(out);
    assert.equal(mixed.sheet, src.sheet);
    assert.deepEqual(mixed.rows.slice(0, 4), src.rows.slice(0, 4), 'head rows kept');
    assert.equal(mixed.rows.length, 6, JSON.stringify(mixed.rows.slice(4)));
    const want0 = src.rows[4].slice();
    want0[2] = 'https://cf.example/new-cover-0';
    assert.deepEqual(mixed.rows[4], want0, 'the cover product: its new cover in the cover column');
    // Its two pictures: the new cover, and an empty entry that keeps the old
    // URL (the stored list's third entry has no picture, so no column).
    const want2 = src.rows[6].slice();
    want2[2] = 'https://cf.example/set-2-0';
    assert.deepEqual(mixed.rows[5], want2, 'the set product: each new URL in its column, an empty one keeps the old');

    // Undo the image set of product 2: it leaves the export and the store.
    await page.click('#listImg .pitem:nth-child(3) .pname');
    assert.equal(await page.isEnabled('#undoBtn'), true);
    await page.click('#undoBtn');
    await h.waitLog(page, '↩ 已撤销商品 #' + ids[2] + ' 的主图替换');
    assert.equal(await page.isEnabled('#undoBtn'), false);
    s = await listState(page);
    assert.equal(s.items[2].foot, '📷 2 张图');
    // Undo the cover of product 0: the cover goes back to the original.
    await page.click('#listImg .pitem:nth-child(1) .pname');
    await page.click('#undoBtn');
    await h.waitLog(page, '↩ 已撤销商品 #' + ids[0] + ' 的主图替换');
    const p0 = await page.evaluate(() => ({ cover: img.products[0].coverUrl, orig: img.products[0].origCover }));
    assert.equal(p0.cover, p0.orig);
    assert.equal(p0.cover, src.rows[4][2]);

    await page.click('#btnExportImg');
    await h.waitLog(page, '⚠️ 没有勾选且已替换的商品，请先勾选并替换再导出');

    // The store agrees after a restart: nothing is replaced any more.
    const progress = await app.call('LoadProgress');
    const byId = Object.fromEntries(progress.map((r) => [r.id, r]));
    assert.equal(byId[ids[0]].replaced, false);
    assert.equal(byId[ids[0]].coverUrl, src.rows[4][2]);
    assert.equal(byId[ids[2]].replaced, false);
    assert.ok(!byId[ids[2]].newImages || byId[ids[2]].newImages.length === 0);
    await context.close();
  });

  it('a cancelled export writes nothing; an existing file is replaced only after the seller says so', async (t) => {
    assert.ok(ready && await app.hasOps(...STORE_OPS, 'ExportReplacedExcel'), 'backend has no store or export');
    const ids = [String(24000000000 + 7919 * 10), String(24000000000 + 7919 * 11)];
    await app.call('SaveReplaceStates', [
      { id: ids[0], coverUrl: 'https://cf.example/c10', replaced: true, origCover: '' },
      { id: ids[1], coverUrl: '', replaced: true, origCover: '', newImages: ['https://cf.example/s11'] }
    ]);
    const { page, context } = await openLoggedInPage();
    await h.importWorkbook(page, app, stack.workbook);
    await page.click('#listImg .pitem:nth-child(11) .pcheck');
    await page.click('#listImg .pitem:nth-child(12) .pcheck');
    const count = async (line) => (await h.logText(page)).split('\n').filter((l) => l === line).length;

    app.answerDialogs(['']);
    await page.click('#btnExportImg');
    await h.waitLog(page, '⚠️ 已取消导出');

    // The dialog names a file that exists (the default name accepted twice).
    const existing = path.join(stack.dir, 'already-there.xlsx');
    fs.writeFileSync(existing, 'the first export');
    app.answerDialogs([existing]);
    await page.click('#btnExportImg');
    await page.waitForSelector('#askOverlay:not(.hidden)');
    assert.match(await page.textContent('#askText'), /already-there\.xlsx」已经存在/);
    await page.click('#askNo');
    await page.waitForFunction(() => document.getElementById('logImg').textContent.split('\n')
      .filter((l) => l === '⚠️ 已取消导出').length === 2);
    assert.equal(fs.readFileSync(existing, 'utf8'), 'the first export', 'not overwritten without a yes');
    assert.equal(await count('⚠️ 已取消导出'), 2);

    app.answerDialogs([existing]);
    await page.click('#btnExportImg');
    await page.waitForSelector('#askOverlay:not(.hidden)');
    await page.click('#askYes');
    await h.waitLog(page, '📤 已导出 2 个勾选商品的修改后 xlsx：' + h.shownPath(existing));
    const wb = h.readXlsx(existing);
    assert.equal(wb.rows.length, 6);
    assert.equal(wb.rows[4][0], ids[0]);
    assert.equal(wb.rows[4][2], 'https://cf.example/c10');
    assert.equal(wb.rows[5][0], ids[1]);
    assert.equal(wb.rows[5][2], 'https://cf.example/s11');
    assert.equal(await page.isVisible('#askOverlay'), false);
    await context.close();
  });
});
