'use strict';
// The whole self-update in real processes. The build is installed at its
// fixed location ("app" in the data folder, where the window mode moves it)
// and serves the page under the profile 店铺2. The demo cloud offers a newer
// build: nimbra_next, the same program built with another version text,
// signed with the test publisher key by the signing tool. The page's version
// panel checks, downloads with progress and installs; the old process ends,
// the package, run as the helper, replaces the installed executable, and the
// new version comes back in serve mode under the same profile on the same
// port. NIMBRA_SERVE_TOKEN fixes the bridge token so the test can reach the
// program again after the restart.
//
// A tampered or foreign-signed package is refused at installation (the
// program keeps running, the installed file is untouched) and by the helper
// when it is started directly on it.

const { test, before, after } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('./harness');

const SRC = path.resolve(__dirname, '../..');
const KEY = path.join(SRC, 'tests/keys/test-publisher.TEST-ONLY.key');
const FIXED_EXE = '晴岚换图助手.exe';
let work;
let nextVersion;
const relaunched = [];

function build(name) {
  const p = path.join(h.BUILD_DIR, name);
  if (!fs.existsSync(p)) throw new Error(`${p} not found: build the targets nimbra nimbra_next nimbra_sign devstack`);
  return p;
}

function sign(keyFile, input, output, version = nextVersion) {
  const r = spawnSync(build('nimbra_sign'), ['sign', '--version', version, keyFile, input, output], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  return output;
}

// A home with the build installed at its fixed location.
function installedHome() {
  const home = h.tempDir('nimbra-upd-home-');
  const dir = path.join(home, 'roaming', 'nimbra-simplified', 'app');
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(path.join(home, 'local', 'nimbra-simplified'), { recursive: true });
  const exe = path.join(dir, FIXED_EXE);
  fs.copyFileSync(build('nimbra'), exe);
  fs.chmodSync(exe, 0o755);
  return { home, exe, log: path.join(home, 'local', 'nimbra-simplified', 'debug.log') };
}

async function startInstalled(offer) {
  const stack = await h.startStack({ products: 3, args: ['--offer-update', offer, nextVersion] });
  const inst = installedHome();
  const token = crypto.randomBytes(24).toString('hex');
  // The panel alone downloads: a package the automatic check had already
  // downloaded would be offered for installation at once.
  const app = await h.startApp({
    stack, home: inst.home, exe: inst.exe, args: ['--profile=店铺2'],
    env: { NIMBRA_SERVE_TOKEN: token, NIMBRA_UPDATE_AUTO_CHECK: '0' }
  });
  const { page } = await h.openPage(app);
  await h.login(page, stack.user, stack.pass);
  return { stack, inst, app, page };
}

async function callAt(url, op) {
  const u = new URL(url);
  const r = await fetch(`${u.origin}/call/${op}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': u.searchParams.get('token') },
    body: '[]'
  });
  const o = await r.json();
  if (Object.prototype.hasOwnProperty.call(o, 'error')) throw new Error(o.error);
  return o.result;
}

// Processes of this user started from `exe` (pid and arguments).
function runningFrom(exe) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const args = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0').filter(Boolean);
      if (args[0] === exe) out.push({ pid: Number(d), args: args.slice(1) });
    } catch (e) { /* gone */ }
  }
  return out;
}

// Opens the panel and waits for the check's answer.
async function openPanelAndCheck(page) {
  await page.click('#btnVersion');
  await page.waitForSelector('#updPanel');
  await page.waitForFunction(() => !/正在检查/.test(document.getElementById('updStatus').textContent));
}

async function downloadInPanel(page) {
  assert.strictEqual(await page.textContent('#updAction'), '立即更新');
  await page.click('#updAction');
  await page.waitForFunction(() => document.getElementById('updPct').textContent === '下载完成', null, { timeout: 60000 });
  assert.strictEqual(await page.textContent('#updAction'), '立即安装更新');
}

before(() => {
  work = h.tempDir('nimbra-upd-');
  nextVersion = fs.readFileSync(build('nimbra_next.version'), 'utf8').trim();
});

after(async () => {
  for (const pid of relaunched) {
    try { process.kill(pid, 'SIGTERM'); } catch (e) { /* gone */ }
  }
  await h.stopAll();
});

test('the version panel updates the installed program to a newer signed build under the same profile', async () => {
  const pkg = sign(KEY, build('nimbra_next'), path.join(work, 'next.pkg'));
  const { stack, inst, app, page } = await startInstalled(pkg);
  const oldVersion = await app.call('AppVersion');
  assert.notStrictEqual(oldVersion, nextVersion);
  await page.waitForFunction((v) => document.getElementById('btnVersion').textContent === 'v' + v, oldVersion);

  await openPanelAndCheck(page);
  assert.strictEqual(await page.textContent('#updStatus'), `发现新版本 v${nextVersion}（当前 v${oldVersion}）`);
  assert.match(await page.textContent('#updNote'), /演示更新/);

  // The download is paced over a few seconds: the bar moves below 100 while
  // it runs. Closing the panel leaves it running; a new panel joins it.
  await page.click('#updAction');
  const seen = [];
  await page.waitForFunction(() => /^[1-9]\d?%$/.test(document.getElementById('updPct').textContent), null,
    { timeout: 30000 });
  seen.push(parseInt(await page.textContent('#updPct'), 10));
  await page.click('#updClose');
  assert.strictEqual(await page.$('#updPanel'), null);
  await openPanelAndCheck(page);
  assert.strictEqual(await page.isVisible('#updProg'), false);
  await page.click('#updAction');
  while (true) {
    const t = await page.textContent('#updPct');
    if (t === '下载完成') break;
    const n = /^(\d+)%$/.exec(t);
    if (n) seen.push(Number(n[1]));
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(seen.every((n) => n >= 0 && n <= 99), `progress seen: ${seen}`);
  assert.ok(seen[seen.length - 1] >= seen[0], `the joined download went on from where it was: ${seen}`);
  assert.strictEqual(await page.getAttribute('#updBar', 'style'), 'width: 100%;');
  assert.strictEqual(await page.textContent('#updAction'), '立即安装更新');

  const exited = new Promise((resolve) => app.entry.proc.once('exit', (code) => resolve(code)));
  await page.click('#updAction');
  assert.strictEqual(await exited, 0);

  // The helper installs the new build at the same path and starts it under 店铺2.
  let version;
  for (const until = Date.now() + 30000; version === undefined && Date.now() < until;) {
    try { version = await callAt(app.url, 'AppVersion'); } catch (e) { await new Promise((r) => setTimeout(r, 200)); }
  }
  assert.strictEqual(version, nextVersion);
  assert.strictEqual(await callAt(app.url, 'ProfileName'), '店铺2');
  const procs = runningFrom(inst.exe);
  procs.forEach((p) => relaunched.push(p.pid));
  assert.strictEqual(procs.length, 1, JSON.stringify(procs));
  assert.ok(procs[0].args.includes('--update-restart') && procs[0].args.includes('--profile=店铺2'), procs[0].args);
  const installed = fs.readFileSync(inst.exe);
  const next = fs.readFileSync(build('nimbra_next'));
  assert.ok(installed.equals(next), 'the installed file is the new build (the package without its signature)');
  assert.match(fs.readFileSync(inst.log, 'utf8'), /\[更新助手\] 复制成功，启动新版本 /);

  // The page of the new version shows it.
  await page.goto(app.url);
  await page.waitForFunction((v) => document.getElementById('btnVersion').textContent === 'v' + v, nextVersion);
  assert.deepStrictEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);

  // Across the update the login stayed protected: neither the password nor
  // any cloud token shows in the files, the page or the answers.
  const secrets = { password: stack.pass };
  const tokens = await h.get(stack.cloudUrl, '/_fake/tokens');
  (Array.isArray(tokens) ? tokens : []).forEach((t, k) => { secrets[`cloud token ${k}`] = t; });
  assert.ok(Object.keys(secrets).length > 1, 'the cloud service lists its tokens');
  assert.deepStrictEqual(await h.scanForSecrets({ app, pages: [page] }, secrets), []);
});

test('a tampered or foreign-signed package is refused at installation and by the helper', async () => {
  const signed = fs.readFileSync(sign(KEY, build('nimbra_next'), path.join(work, 'good.pkg')));
  const tampered = Buffer.from(signed);
  tampered[4096] ^= 0x01;
  fs.writeFileSync(path.join(work, 'tampered.pkg'), tampered, { mode: 0o755 });
  const other = path.join(work, 'other-key');
  assert.strictEqual(spawnSync(build('nimbra_sign'), ['keygen', other]).status, 0);
  sign(path.join(other, 'publisher.key'), build('nimbra_next'), path.join(work, 'foreign.pkg'));
  fs.chmodSync(path.join(work, 'foreign.pkg'), 0o755);

  for (const [name, why] of [['tampered.pkg', '签名不符'], ['foreign.pkg', '不是本程序发布者签名']]) {
    const pkg = path.join(work, name);
    const { inst, app, page } = await startInstalled(pkg);
    const before = fs.readFileSync(inst.exe);
    const oldVersion = await app.call('AppVersion');
    await openPanelAndCheck(page);
    await downloadInPanel(page);
    await page.click('#updAction');
    await page.waitForFunction(() => /^安装失败：/.test(document.getElementById('updPct').textContent));
    const text = await page.textContent('#updPct');
    assert.ok(text.startsWith('安装失败：更新包校验失败：') && text.includes(why), text);
    assert.strictEqual(await page.textContent('#updAction'), '立即安装更新');
    await new Promise((r) => setTimeout(r, 1500));
    assert.strictEqual(app.entry.proc.exitCode, null, 'the program keeps running');
    assert.strictEqual(await app.call('AppVersion'), oldVersion);

    // Started directly as the helper, the package refuses to install itself.
    const helper = spawnSync(pkg, ['--update-apply', inst.exe, '--profile=店铺2'], {
      env: app.env, encoding: 'utf8', timeout: 30000
    });
    assert.strictEqual(helper.status, 1, name);
    assert.ok(fs.readFileSync(inst.exe).equals(before), 'the installed program is untouched');
    assert.match(fs.readFileSync(inst.log, 'utf8'), new RegExp(`\\[更新助手\\] 更新包校验失败：[^\\n]*${why}`));
    await app.stop();
  }
});

// The panel's states against a scripted cloud on 127.0.0.1: a failed check,
// an offer without a note, a download that fails and is retried, 99.6 percent
// shown as 99, and the end of the download.
test('the version panel reports a failed check, retries a failed download and never shows 100 while downloading', async () => {
  // The document fails until the test says otherwise; the program's own
  // automatic check (3 s after start) is let past first, so that only the
  // panel asks from then on (the next automatic check is 10 minutes away).
  const script = { docFails: true, docAsked: 0, pkg: [500] };
  const total = 1000;
  let release = null;
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/ai-assistant-version.json')) {
      script.docAsked++;
      if (script.docFails) { res.writeHead(500); return res.end(); }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ version: ' 9.9 ', note: '', url: '' }));
    }
    if (req.url.endsWith('.exe')) { // the default package address
      if (script.pkg.shift() === 500) { res.writeHead(500); return res.end(); }
      res.writeHead(200, { 'Content-Length': String(total) });
      res.write(Buffer.alloc(996, 1));
      release = () => res.end(Buffer.alloc(total - 996, 1));
      return undefined;
    }
    res.writeHead(404);
    return res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    const app = await h.startApp({ env: { NIMBRA_CLOUD_URL: `http://127.0.0.1:${server.address().port}` } });
    const { page } = await h.openPage(app);
    for (const until = Date.now() + 15000; script.docAsked === 0 && Date.now() < until;) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.strictEqual(script.docAsked, 1, 'the automatic check asked once');
    // The login card covers the top bar; the button is clicked as a script would.
    const open = async () => {
      await page.$eval('#btnVersion', (b) => b.click());
      await page.waitForFunction(() => !/正在检查/.test(document.getElementById('updStatus').textContent));
    };
    await open();
    assert.strictEqual(await page.textContent('#updStatus'), '检查失败，请稍后重试。');
    script.docFails = false;
    await page.click('#updAction');
    await page.waitForFunction(() => /发现新版本/.test(document.getElementById('updStatus').textContent));
    assert.match(await page.innerHTML('#updStatus'), /发现新版本 <b>v9\.9<\/b>（当前 v/);
    assert.strictEqual(await page.isVisible('#updNote'), false);

    await page.click('#updAction');
    await page.waitForFunction(() => /^下载失败：/.test(document.getElementById('updPct').textContent));
    assert.strictEqual(await page.textContent('#updPct'), '下载失败：下载失败（HTTP 500）');
    assert.strictEqual(await page.textContent('#updAction'), '重试');
    await page.click('#updAction');
    await page.waitForFunction(() => document.getElementById('updPct').textContent === '99%');
    assert.strictEqual(await page.getAttribute('#updBar', 'style'), 'width: 99%;');
    assert.strictEqual(await page.isDisabled('#updAction'), true);
    release();
    await page.waitForFunction(() => document.getElementById('updPct').textContent === '下载完成');
    const p = await app.call('GetUpdateProgress');
    assert.deepStrictEqual([p.status, p.progress, p.done, p.total], ['done', 100, total, total]);
    // The file is named after the version as sent, blanks made safe.
    assert.strictEqual(p.fileName, '晴岚换图助手-v_9.9_.exe');

    // Escape leaves the panel open; the backdrop closes it.
    await page.keyboard.press('Escape');
    assert.ok(await page.$('#updPanel'));
    await page.mouse.click(5, 5);
    assert.strictEqual(await page.$('#updPanel'), null);
    await app.stop();
  } finally {
    server.close();
  }
});
