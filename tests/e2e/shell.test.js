'use strict';
// The page shell in a real browser: boot, login and logout against the demo
// cloud service, the points panel, restart, themes, the log, the lightbox,
// the page-wide helpers and the layout at the sizes people use.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const CLOUD_OPS = ['Login', 'Logout', 'Session', 'Balance'];

describe('page shell', () => {
  let stack;
  let app;

  before(async () => {
    stack = await h.startStack();
    app = await h.startApp({ stack });
  });
  after(() => h.stopAll());

  async function needCloud(t) {
    assert.ok(stack.cloudUrl, 'devstack has no cloud service');
    assert.ok(await app.hasOps(...CLOUD_OPS), 'backend has no cloud operations');
    return true;
  }

  it('boots into the login overlay with nothing filled', async () => {
    const { page, context } = await h.openPage(app);
    assert.equal(await page.isVisible('#loginOverlay'), true);
    assert.equal(await page.isVisible('#acctInfo'), false);
    assert.equal(await page.isVisible('#btnLogout'), false);
    assert.equal(await page.textContent('#balancePanel'), '登录后显示');
    assert.equal(await page.textContent('#listImg'), '尚未导入');
    assert.equal(await page.textContent('#pgInfoImg'), '第 1 / 1 页');
    assert.equal(await page.textContent('#prodTitleImg'), '请先在左侧选择商品');
    for (const id of ['batchGenBtn', 'retryGenBtn', 'pauseGenBtn', 'retryReplaceBtn', 'btnExportImg', 'undoBtn']) {
      assert.equal(await page.isDisabled('#' + id), true, id + ' disabled at load');
    }
    assert.match(await h.logText(page), /✅ 已就绪。登录后请先「导入 xlsx」。/);
    // The page is one module script, which imports the rest.
    const order = await page.$$eval('script[src]', (s) => s.map((x) => x.type + ' ' + x.getAttribute('src')).filter((x) => !x.includes(' /')));
    assert.deepEqual(order, ['module app.js']);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
  });

  it('asks for both fields before calling the service', async () => {
    const { page, context } = await h.openPage(app);
    await page.fill('#loginUser', '   ');
    await page.fill('#loginPass', 'x');
    await page.click('#btnLogin');
    assert.equal(await page.textContent('#loginErr'), '请输入账号和密码');
    await page.fill('#loginUser', 'someone');
    await page.fill('#loginPass', '');
    await page.press('#loginUser', 'Enter');
    assert.equal(await page.textContent('#loginErr'), '请输入账号和密码');
    await context.close();
  });

  it('shows the service\'s own message for a wrong password', async (t) => {
    if (!(await needCloud(t))) return;
    const r = await fetch(stack.cloudUrl + '/api/v1/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: 'wrong-' + stack.pass, username: stack.user })
    });
    assert.ok(r.status >= 400);
    const expected = ((await r.json()).error || '').trim();
    assert.ok(expected, 'the service explains the refusal');

    const { page, context } = await h.openPage(app);
    await page.fill('#loginUser', stack.user);
    await page.fill('#loginPass', 'wrong-' + stack.pass);
    await page.click('#btnLogin');
    await page.waitForFunction(() => document.getElementById('loginErr').textContent !== '');
    assert.equal(await page.textContent('#loginErr'), expected);
    assert.equal(await page.isVisible('#loginOverlay'), true);
    assert.equal(await page.isEnabled('#btnLogin'), true);
    await context.close();
  });

  it('logs in, shows account and points, keeps the login over a restart, logs out', async (t) => {
    if (!(await needCloud(t))) return;
    let { page, context } = await h.openPage(app);
    await h.login(page, stack.user, stack.pass);
    assert.equal(await page.isVisible('#loginOverlay'), false);
    assert.equal(await page.isVisible('#btnLogout'), true);
    assert.match(await page.textContent('#acctInfo'), new RegExp('^👤 ' + stack.user));
    await page.waitForSelector('#balancePanel .bal-num');
    assert.match(await page.textContent('#balancePanel .bal-num'), /^[\d,]+$/);
    assert.match(await page.textContent('#balancePanel'), /每张图扣 [\d,]+ 积分/);
    assert.match(await page.textContent('#balanceUpdated'), /^更新于 \d\d:\d\d:\d\d$/);
    assert.match(await h.logText(page), new RegExp('✅ 已登录：' + stack.user + '（并发生图 \\d+，由管理员调控）'));
    // The token never reaches the page; a user's points refresh on their own.
    const sess = await page.evaluate(() => session);
    assert.ok(!sess.token, 'no token in the page');
    assert.equal(await page.evaluate(() => balanceTimer !== null), true);
    await h.screenshot(page, 'shell-logged-in');
    await context.close();

    await app.restart();
    ({ page, context } = await h.openPage(app));
    await page.waitForSelector('#loginOverlay.hidden', { state: 'attached' });
    await h.waitLog(page, '✅ 已登录：' + stack.user);
    assert.match(await page.textContent('#acctInfo'), new RegExp(stack.user));

    await page.click('#btnLogout');
    await h.waitLog(page, '已退出登录');
    assert.equal(await page.isVisible('#loginOverlay'), true);
    assert.equal(await page.isVisible('#acctInfo'), false);
    assert.equal(await page.textContent('#balancePanel'), '登录后显示');
    assert.equal(await page.textContent('#balanceUpdated'), '');
    assert.equal(await page.inputValue('#loginUser'), '');
    assert.equal(await page.evaluate(() => concurrency), 500);
    await context.close();

    // Logged out stays logged out after a restart.
    await app.restart();
    ({ page, context } = await h.openPage(app));
    assert.equal(await page.isVisible('#loginOverlay'), true);
    await context.close();
  });

  it('shows an administrator the relay balance without periodic refresh', async (t) => {
    if (!(await needCloud(t))) return;
    const admin = await h.startApp({ stack });
    const { page, context } = await h.openPage(admin);
    await h.login(page, stack.env.NIMBRA_DEMO_ADMIN_USER, stack.env.NIMBRA_DEMO_ADMIN_PASS);
    assert.equal(await page.textContent('#acctInfo'), '👤 ' + stack.env.NIMBRA_DEMO_ADMIN_USER + '（管理员）');
    await page.waitForSelector('#balancePanel .bal-num');
    assert.match(await page.textContent('#balancePanel'), /中转站真实剩余：\$88\.50 USD（Demo）/);
    assert.equal(await page.evaluate(() => balanceTimer), null);
    await context.close();
    await admin.stop();
  });

  it('shows the connection text when the cloud service cannot be reached', async (t) => {
    assert.ok(await app.hasOps('Login'), 'backend has no cloud operations');
    // A port that was free a moment ago: nothing listens there.
    const net = require('node:net');
    const port = await new Promise((resolve) => {
      const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    const offline = await h.startApp({ stack, env: { NIMBRA_CLOUD_URL: `http://127.0.0.1:${port}` } });
    const { page, context } = await h.openPage(offline);
    await page.fill('#loginUser', 'demo');
    await page.fill('#loginPass', 'whatever');
    await page.click('#btnLogin');
    await page.waitForFunction(() => document.getElementById('loginErr').textContent !== '', null, { timeout: 40000 });
    assert.equal(await page.textContent('#loginErr'), '无法连接服务器，请检查网络或代理后重试');
    await context.close();
    await offline.stop();
  });

  it('keeps the chosen theme per profile and falls back to peach', async () => {
    let { page, context } = await h.openPage(app);
    await page.evaluate(() => document.getElementById('loginOverlay').classList.add('hidden'));
    const dots = await page.$$eval('#themePicker .theme-dot', (b) => b.map((x) => [x.dataset.theme, x.title]));
    assert.deepEqual(dots, [['peach', '蜜桃粉'], ['mint', '薄荷绿'], ['taro', '香芋紫'], ['lemon', '奶油黄'],
      ['sky', '天青蓝'], ['shopee', '经典虾皮橙']]);
    assert.equal(await page.getAttribute('html', 'data-theme'), 'peach');
    await page.click('#themePicker [data-theme="lemon"]');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'lemon');
    assert.equal(await page.$eval('#themePicker .current', (b) => b.dataset.theme), 'lemon');
    const primary = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary').trim());
    assert.equal(primary, '#d99a2b');
    const state = await context.storageState();
    await context.close();

    ({ page, context } = await h.openPage(app, { storageState: state }));
    assert.equal(await page.getAttribute('html', 'data-theme'), 'lemon');
    await page.evaluate(() => localStorage.setItem('tqTheme', 'no-such-theme'));
    await page.reload();
    await page.waitForSelector('#themePicker .current');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'peach');
    assert.equal(await page.$eval('#themePicker .current', (b) => b.dataset.theme), 'peach');
    await context.close();
  });

  it('formats numbers and maps failures to the texts the page shows', async () => {
    const { page, context } = await h.openPage(app);
    // A failed call as the bridge rejects it: the backend's text and its kind.
    const got = await page.evaluate(() => { const f = (m, kind) => Object.assign(new Error(m), { kind }); return {
      points: [fmtPoints(2.5), fmtPoints(999.4), fmtPoints(undefined), fmtPoints(''), fmtPoints(12345.6), fmtPoints('abc')],
      money: [fmtMoney(10), fmtMoney(0.5), fmtMoney(3.456), fmtMoney('x')],
      clamp: [clampInt('150', 7), clampInt('-3', 7), clampInt('abc', 7), clampInt('42px', 7)],
      esc: [esc('<a href="x">&</a>'), escAttr('<"&>'), esc(null)],
      friendly: [
        friendlyErr(f('relay said HTTP 429 too fast', 'ratelimit')), friendlyErr(f('m HTTP 400：Rate limit', 'ratelimit')),
        friendlyErr(f('POST https://r/x: dial tcp: proxy refused', 'network')),
        friendlyErr(f('something odd', 'internal')), friendlyErr(f('HTTP 418 teapot', 'internal')),
        friendlyErr(f('insufficient_quota', 'balance')), friendlyErr(f('HTTP 524', 'busy')), friendlyErr(undefined)
      ],
      cloud: [friendlyCloudErr(f('无法连接云服务器：POST http://x: connection refused', 'network')),
        friendlyCloudErr(f('无法连接云服务器：Timeout awaiting', 'timeout')), friendlyCloudErr(f('用户名或密码错误', 'login'))]
    }; });
    assert.deepEqual(got.points, ['3', '999', '—', '0', '12,346', '—']);
    assert.deepEqual(got.money, ['10', '0.50', '3.46', '']);
    assert.deepEqual(got.clamp, [100, 0, 7, 42]);
    assert.deepEqual(got.esc, ['&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;', '<&quot;&amp;>', '']);
    assert.deepEqual(got.friendly, [
      '请求太频繁被限流，可稍后点「补跑」重试', '请求太频繁被限流，可稍后点「补跑」重试', '网络异常，请检查网络或代理设置',
      'something odd', 'HTTP 418 teapot', '账户余额/额度不足，请充值后重试', '服务繁忙或超时，请稍后重试', ''
    ]);
    assert.deepEqual(got.cloud, ['无法连接服务器，请检查网络或代理后重试', '无法连接服务器，请检查网络或代理后重试', '用户名或密码错误']);

    // A session limit of 0 means the default of 500; 12 is taken as it is.
    const conc = await page.evaluate(() => {
      setSession({ username: 'a', concLimit: 0 });
      const a = concurrency;
      setSession({ username: 'a', concLimit: 12 });
      const b = concurrency;
      setSession(null);
      return [a, b];
    });
    assert.deepEqual(conc, [500, 12]);
    await context.close();
  });

  it('repaints the log once per frame and keeps the last 400 lines', async () => {
    const { page, context } = await h.openPage(app);
    const r = await page.evaluate(() => new Promise((resolve) => {
      const el = document.getElementById('logImg');
      let paints = 0;
      const obs = new MutationObserver((m) => { paints += m.length ? 1 : 0; });
      obs.observe(el, { childList: true, characterData: true, subtree: true });
      for (let i = 1; i <= 401; i++) logImg('line ' + i);
      const immediate = el.textContent.includes('line 1\n');
      requestAnimationFrame(() => requestAnimationFrame(() => {
        obs.disconnect();
        const lines = el.textContent.split('\n');
        resolve({
          immediate, paints, count: lines.length, first: lines[0], last: lines[lines.length - 1],
          atBottom: Math.abs(el.scrollTop + el.clientHeight - el.scrollHeight) <= 1
        });
      }));
    }));
    assert.equal(r.immediate, false, 'nothing painted before the frame');
    assert.equal(r.paints, 1);
    assert.equal(r.count, 400);
    assert.equal(r.first, 'line 2');
    assert.equal(r.last, 'line 401');
    assert.equal(r.atBottom, true);
    await context.close();
  });

  it('opens and closes the lightbox', async () => {
    const { page, context } = await h.openPage(app);
    await page.evaluate(() => document.getElementById('loginOverlay').classList.add('hidden'));
    // Escape with the lightbox closed changes nothing.
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#zoomOverlay'), false);
    const src = stack.imagesUrl + '/images/s3.png';
    await page.evaluate((s) => showResult(s, 'hint'), src);
    await page.click('#resultImg');
    assert.equal(await page.isVisible('#zoomOverlay'), true);
    assert.equal(await page.getAttribute('#zoomImg', 'src'), src);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#zoomOverlay'), false);
    assert.equal(await page.getAttribute('#zoomImg', 'src'), null);
    await page.evaluate((s) => openZoom(s), src);
    await page.click('#zoomClose');
    assert.equal(await page.isVisible('#zoomOverlay'), false);
    await page.evaluate((s) => openZoom(s), src);
    await page.mouse.click(5, 5); // the backdrop
    assert.equal(await page.isVisible('#zoomOverlay'), false);
    // Above the login overlay too.
    await page.evaluate(() => document.getElementById('loginOverlay').classList.remove('hidden'));
    await page.evaluate((s) => openZoom(s), src);
    const z = await page.evaluate(() => [getComputedStyle(document.getElementById('zoomOverlay')).zIndex,
      getComputedStyle(document.getElementById('loginOverlay')).zIndex].map(Number));
    assert.ok(z[0] > z[1]);
    await context.close();
  });

  it('fits 1024×680 and 1680 wide in two columns and stacks below 940 px', async () => {
    const { page, context } = await h.openPage(app, { viewport: { width: 1024, height: 680 } });
    await page.evaluate(() => document.getElementById('loginOverlay').classList.add('hidden'));
    const measure = () => page.evaluate(() => {
      const l = document.querySelector('.col-left').getBoundingClientRect();
      const r = document.querySelector('.col-right').getBoundingClientRect();
      const p = document.getElementById('pageImage').getBoundingClientRect();
      return { lw: l.width, lx: l.left, rx: r.left, ly: l.top, ry: r.top, rb: l.bottom, pw: p.width,
        overflow: document.documentElement.scrollWidth - window.innerWidth };
    });
    let m = await measure();
    assert.equal(Math.round(m.lw), 360);
    assert.equal(Math.round(m.rx - (m.lx + m.lw)), 16);
    assert.ok(m.overflow <= 0, 'no horizontal scrolling at 1024');
    await h.screenshot(page, 'layout-1024x680');

    await page.setViewportSize({ width: 1900, height: 1000 });
    m = await measure();
    assert.equal(Math.round(m.pw), 1680);
    await page.setViewportSize({ width: 1680, height: 1000 });
    m = await measure();
    assert.ok(m.overflow <= 0, 'no horizontal scrolling at 1680');
    await h.screenshot(page, 'layout-1680');

    await page.setViewportSize({ width: 900, height: 800 });
    m = await measure();
    assert.ok(m.ry >= m.rb, 'right column below the left one');
    assert.ok(m.overflow <= 0, 'no horizontal scrolling at 900');
    await page.setViewportSize({ width: 940, height: 800 });
    m = await measure();
    assert.equal(Math.round(m.ly), Math.round(m.ry), 'two columns at 940');
    await context.close();
  });
});
