'use strict';
// Shops and a few small things a new seller meets: the header names the
// shop, its menu opens a recent shop or a new one under a typed name (the
// start of the copy is recorded through NIMBRA_LAUNCH_COMMAND instead of a
// real window); each tab keeps its own scroll place; the note that products
// stayed is only given over products; the question to install a downloaded
// update waits for the login and a downloaded package is not fetched again.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const RECORDER = `#!/bin/sh
printf '%s\\n' "$*" >> "$(dirname "$0")/launched.log"
`;

describe('shops', () => {
  let stack, app, launched;

  before(async () => {
    stack = await h.startStack({ products: 2 });
    const home = h.tempDir('nimbra-home-');
    const data = path.join(home, 'roaming', 'nimbra-simplified');
    // Two shops used before, and a data folder that is no shop.
    for (const name of ['店铺7', 'summer-shop']) {
      fs.mkdirSync(path.join(data, name), { recursive: true });
      fs.writeFileSync(path.join(data, name, 'config.json'), '{}');
    }
    fs.mkdirSync(path.join(data, 'update'), { recursive: true });
    const tools = h.tempDir('nimbra-launch-');
    const cmd = path.join(tools, 'launch.sh');
    fs.writeFileSync(cmd, RECORDER, { mode: 0o755 });
    launched = () => {
      const f = path.join(tools, 'launched.log');
      return fs.existsSync(f) ? fs.readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
    };
    app = await h.startApp({ stack, home, args: ['--profile=店铺2'], env: { NIMBRA_LAUNCH_COMMAND: cmd } });
  });
  after(() => h.stopAll());

  it('names the shop, opens a recent one and a new one, and refuses a bad name', async () => {
    const { page, context } = await h.openPage(app);
    await h.login(page, stack.user, stack.pass);
    await page.waitForFunction(() => document.getElementById('shopName').textContent === '🏪 店铺2');
    assert.equal(await page.isVisible('#shopName'), true);

    await page.click('#shopName');
    await page.waitForSelector('#shopRecent .shop-recent');
    const recent = await page.$$eval('#shopRecent .shop-recent', (b) => b.map((x) => x.textContent));
    assert.deepEqual(recent.slice().sort(), ['summer-shop', '店铺7', '默认店铺'].sort());
    await page.click('#shopRecent [data-shop="店铺7"]');
    await h.waitLog(page, '🏪 已在新窗口打开店铺「店铺7」');
    await h.waitFor(() => launched().length === 1, 10000, 'the launch of 店铺7');
    assert.deepEqual(launched(), ['--profile=店铺7']);

    // A name the program cannot use is refused on the page, and nothing starts.
    await page.click('#shopName');
    for (const bad of ['a/b', '店铺 9', '../x']) {
      await page.fill('#shopNewName', bad);
      await page.click('#shopOpenNew');
      assert.equal(await page.textContent('#shopErr'), '店铺名只能用中文、英文字母、数字、- 和 _，最多 32 个字');
    }
    await page.fill('#shopNewName', '店铺2');
    await page.click('#shopOpenNew');
    assert.equal(await page.textContent('#shopErr'), '店铺「店铺2」就是当前窗口');
    await page.fill('#shopNewName', '新店_01');
    await page.click('#shopOpenNew');
    await h.waitLog(page, '🏪 已在新窗口打开店铺「新店_01」');
    await h.waitFor(() => launched().length === 2, 10000, 'the launch of 新店_01');
    assert.deepEqual(launched(), ['--profile=店铺7', '--profile=新店_01']);
    // The new shop starts from this one's settings.
    assert.ok(fs.existsSync(path.join(app.home, 'roaming', 'nimbra-simplified', '新店_01', 'config.json')));
    // The program refuses a bad name itself too.
    await assert.rejects(app.call('LaunchNewInstance', '../etc'), /店铺名只能用/);
    assert.equal(launched().length, 2);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});

describe('small things', () => {
  let stack, app;

  before(async () => {
    stack = await h.startStack({ products: 2 });
    app = await h.startApp({ stack });
  });
  after(() => h.stopAll());

  it('each tab opens where it was left, the title tab at the top', async () => {
    const { page, context } = await h.openPage(app, { viewport: { width: 1280, height: 560 } });
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    const down = await page.evaluate(() => window.scrollY);
    assert.ok(down > 200, 'the image page is taller than the window');
    await page.click('#tabTitle');
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await page.click('#tabImage');
    assert.equal(await page.evaluate(() => window.scrollY), down);
    await context.close();
  });

  it('the note that products stayed comes only over products', async () => {
    const revoke = async () => assert.equal((await h.post(stack.cloudUrl, '/_fake/revoke', {})).status, 200);
    let { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await context.close();
    // A start with nothing imported: the login ended, nothing to keep.
    await revoke();
    ({ page, context } = await h.openPage(app));
    await page.waitForFunction(() => document.getElementById('loginErr').textContent === '登录已失效，请重新登录');
    let log = (await h.logText(page)).split('\n');
    assert.ok(log.includes('⚠️ 登录已失效，请重新登录'), log.join('\n'));
    assert.equal(log.some((l) => l.includes('都还在')), false, log.join('\n'));

    // With products on the page the note tells they stayed.
    await h.login(page, stack.user, stack.pass);
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '✅ 导入成功：2 个商品');
    await revoke();
    await page.click('#balanceRefresh');
    await h.waitLog(page, '⚠️ 登录已失效，请重新登录（页面上的商品、勾选和生成结果都还在，登录后可继续）');
    await context.close();
  });
});

describe('the update question', () => {
  let stack, app;

  before(async () => {
    const pkg = path.join(h.tempDir('nimbra-pkg-'), 'next.pkg');
    fs.writeFileSync(pkg, Buffer.alloc(4000, 7));
    stack = await h.startStack({ products: 2, args: ['--offer-update', pkg, '99.0'] });
    app = await h.startApp({ stack });
  });
  after(() => h.stopAll());

  it('the install question waits for the login; the panel offers the downloaded package at once', async () => {
    const { page, context } = await h.openPage(app);
    // The automatic check downloads the offered version in the background.
    for (const until = Date.now() + 30000; Date.now() < until;) {
      if ((await app.call('GetUpdateProgress')).status === 'done') break;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal((await app.call('GetUpdateProgress')).status, 'done');
    // Longer than the page's round of looking: no question over the login card.
    await new Promise((r) => setTimeout(r, 4000));
    assert.equal(await page.isVisible('#loginOverlay'), true);
    assert.equal(await page.isVisible('#askOverlay'), false);

    await h.login(page, stack.user, stack.pass);
    const q = await h.answerAsk(page, 'askNo', 15000);
    assert.equal(q, '新版本已下载完成，是否立即重启更新？\n更新过程软件会自动关闭并重新打开。');

    await page.click('#btnVersion');
    await page.waitForFunction(() => document.getElementById('updAction').textContent === '立即安装更新');
    assert.equal(await page.textContent('#updPct'), '已下载完成');
    assert.equal((await app.call('GetUpdateProgress')).status, 'done');
    await page.click('#updClose');
    await context.close();
  });
});
