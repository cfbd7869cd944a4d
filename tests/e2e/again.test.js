'use strict';
// The road walked again: three starts in a row on one user folder, each with
// demo services on new ports (as scripts/run gives them); a login the cloud
// service ends, at a restart and while the page is open; and browser
// failures told in plain words.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const OPS = ['OpenImageExcel', 'LoadProgress', 'PrepareShopeeUpload', 'ReplaceImagesChunk', 'SaveConfig', 'LoadConfig',
  'Balance', 'OpenShopeeLogin'];

// The managed browser outlives the program; the browsers a test's home
// started are ended by pid at its end.
function killHomeBrowsers(home) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch (e) { continue; }
    if (cmd.includes('--user-data-dir=' + home)) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch (e) { /* gone */ }
    }
  }
}

const lines = async (page) => (await h.logText(page)).split('\n');

describe('three starts in a row', () => {
  const home = h.tempDir('nimbra-home-');
  after(async () => {
    killHomeBrowsers(home);
    await h.stopAll();
  });

  it('each start reaches its own seller centre; a login the new service does not know brings the login form', async (t) => {
    for (let run = 1; run <= 3; run++) {
      const stack = await h.startStack({ products: 3 });
      const app = await h.startApp({ stack, home });
      assert.ok(stack.env.NIMBRA_SELLER_ORIGIN && (await app.hasOps(...OPS)), 'backend or demo stack lacks the seller centre');
      const { page, context } = await h.openPage(app);
      if (run > 1) {
        // The stored login belongs to the previous run's service, which is gone.
        await page.waitForFunction(() => document.getElementById('loginErr').textContent === '登录已失效，请重新登录');
        assert.equal(await page.isVisible('#loginOverlay'), true);
        const log = await lines(page);
        assert.ok(log.some((l) => l.startsWith('⚠️ 登录已失效，请重新登录')), log.join('\n'));
        assert.equal(log.some((l) => l.startsWith('✅ 已登录')), false, 'no claim of a login: ' + log.join('\n'));
        assert.equal(await page.isVisible('#acctInfo'), false);
        assert.equal(await page.textContent('#balancePanel'), '登录已失效，请重新登录');
      }
      await h.loginAndImport(page, app, stack, 3);

      // The seller's cookie for this run's seller centre, saved alone.
      await app.call('SaveConfig', { shopeeCookie: await h.sellerCookie(stack.env.NIMBRA_SELLER_ORIGIN) });
      await page.click('#listImg .pitem:nth-child(1) .pcheck');
      await page.click('#batchReplaceBtn');
      await h.waitLog(page, /🎉 一键替换结束|准备虾皮会话失败/, 120000);
      const log = await lines(page);
      assert.ok(log.includes('  ✅ 会话就绪，开始逐批上传…'), `run ${run}:\n` + log.slice(-8).join('\n'));
      assert.ok(log.includes('🎉 一键替换结束：成功 0，失败 0，跳过 1（未生成）。记得点「导出修改后的 xlsx」。'));

      // The page saved its settings; none of this run's origins is pinned.
      const file = JSON.parse(fs.readFileSync(path.join(app.profileDir, 'config.json'), 'utf8'));
      assert.equal(file.shopeeBase, '', `run ${run}`);
      assert.equal(file.baseUrl, '');
      assert.notEqual(file.shopeeCookie, '', 'the page does not clear a configured cookie');
      assert.equal((await app.call('LoadConfig')).shopeeBase, stack.env.NIMBRA_SELLER_ORIGIN);
      assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
      await context.close();
      await app.stop();
      await stack.stop();
    }
  });
});

describe('a login the service ends while the page is open', () => {
  let stack;
  let app;
  let ready = false;
  before(async () => {
    stack = await h.startStack({ products: 6 });
    app = await h.startApp({ stack });
    ready = await app.hasOps('OpenImageExcel', 'Balance', 'CheckPoints');
  });
  after(() => h.stopAll());

  it('brings the login form, keeps the products, ticks and selection, and goes on after a new login', async (t) => {
    assert.ok(ready, 'backend lacks the workbook or the points');
    const { page, context } = await h.openPage(app);
    await h.loginAndImport(page, app, stack, 6);
    for (const k of [2, 4]) await page.click(`#listImg .pitem:nth-child(${k}) .pcheck`);
    await page.click('#listImg .pitem:nth-child(3) .pname');

    assert.equal((await h.post(stack.cloudUrl, '/_fake/revoke', {})).status, 200);
    // A batch needs the points first: the refusal ends the login; nothing is asked or spent.
    await page.click('#batchGenBtn');
    await page.waitForSelector('#loginOverlay:not(.hidden)');
    assert.equal(await page.textContent('#loginErr'), '登录已失效，请重新登录');
    assert.equal(await page.isVisible('#askOverlay'), false, (await h.logText(page)) + await page.textContent('#askText'));
    await page.waitForFunction(() => !document.getElementById('batchGenBtn').disabled);
    const state = () => page.evaluate(() => ({
      products: img.products.length, checked: [...img.checked], current: img.current,
      items: document.querySelectorAll('#listImg .pitem').length
    }));
    assert.deepEqual(await state(), { products: 6, checked: [1, 3], current: 2, items: 6 });

    // The same seller logs in again (the form kept the name) and goes on.
    assert.equal(await page.inputValue('#loginUser'), stack.user);
    await page.fill('#loginPass', stack.pass);
    await page.click('#btnLogin');
    await page.waitForSelector('#loginOverlay.hidden', { state: 'attached' });
    await page.waitForFunction(() => document.getElementById('logImg').textContent.split('\n').filter((l) => l.startsWith('✅ 已登录：')).length === 2);
    assert.deepEqual(await state(), { products: 6, checked: [1, 3], current: 2, items: 6 });
    await page.waitForSelector('#balancePanel .bal-num');
    assert.equal(await page.textContent('#loginErr'), '');
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });
});

describe('browser failures in plain words', () => {
  let stack;
  const homes = [];
  before(async () => {
    stack = await h.startStack({ products: 2 });
  });
  after(async () => {
    for (const home of homes) killHomeBrowsers(home);
    await h.stopAll();
  });

  const cases = [
    { what: 'no browser installed', env: { NIMBRA_BROWSER_CANDIDATES: '/nonexistent/chrome' }, unset: ['NIMBRA_BROWSER'],
      want: '未找到 Chrome / Edge 浏览器：请先安装 Google Chrome 或 Microsoft Edge，再点一次', cause: '[browser] 未找到浏览器' },
    { what: 'no display at all', unset: ['DISPLAY', 'WAYLAND_DISPLAY', 'NIMBRA_BROWSER'],
      want: '浏览器无法打开窗口：没有可用的图形桌面（显示器）。请在有桌面的电脑上运行本程序，再点一次', cause: '[browser] 没有图形显示' },
    { what: 'a display that is not there', env: { DISPLAY: ':93' }, unset: ['WAYLAND_DISPLAY', 'NIMBRA_BROWSER'],
      want: '浏览器无法打开窗口：没有可用的图形桌面（显示器）。请在有桌面的电脑上运行本程序，再点一次', cause: '[browser] 浏览器进程已退出' },
    { what: 'a browser that quits at once', env: { NIMBRA_BROWSER: '/bin/false' },
      want: '浏览器启动后立刻退出了：请关闭所有 Chrome / Edge 窗口后再试；仍不行请重新安装浏览器（原因已写入诊断日志）', cause: '[browser] 浏览器进程已退出' }
  ];

  for (const c of cases) {
    it(`${c.what}: says what is wrong and what to do, and logs the cause`, async (t) => {
      const home = h.tempDir('nimbra-home-');
      homes.push(home);
      fs.mkdirSync(path.join(home, 'local', 'nimbra-simplified'), { recursive: true });
      const app = await h.startApp({ stack, home, env: c.env || {}, unset: c.unset || [] });
      assert.ok(await app.hasOps('OpenShopeeLogin'), 'backend has no managed browser');
      const { page, context } = await h.openPage(app);
      const started = Date.now();
      await page.evaluate(() => document.getElementById('loginOverlay').classList.add('hidden'));
      await page.click('#btnShopeeLogin');
      await h.waitLog(page, /\n❌ 打开虾皮窗口失败：/, 30000);
      const line = (await lines(page)).find((l) => l.startsWith('❌ 打开虾皮窗口失败：'));
      assert.equal(line, '❌ 打开虾皮窗口失败：' + c.want);
      assert.doesNotMatch(line, /\d{3,}|端口|DevTools/, 'no port numbers or tool names');
      assert.ok(Date.now() - started < 12000, 'told at once, not after the whole start-up wait');
      const diag = fs.readFileSync(path.join(home, 'local', 'nimbra-simplified', 'debug.log'), 'utf8');
      assert.ok(diag.includes(c.cause), diag.slice(-600));
      await context.close();
      await app.stop();
    });
  }
});
