'use strict';
// Page-test harness: starts the demo services (devstack) and the program in
// serve mode under temporary user folders, opens the page in Debian's
// Chromium, and answers the program's file dialogs with paths the test chose.
//
//   const h = require('./harness');
//   const stack = await h.startStack();            // fake services, demo account, sample workbook
//   const app = await h.startApp({ stack });        // nimbra --serve, own temp home
//   const { browser, page } = await h.openPage(app);
//   await h.login(page, stack.user, stack.pass);
//   app.answerDialogs([stack.workbook]);           // next open-file dialog picks this
//   ...
//   await h.stopAll();                              // in after(); stops everything started

const { spawn, execFileSync } = require('node:child_process');
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BUILD_DIR = path.resolve(__dirname, process.env.NIMBRA_BUILD_DIR || '../../build/dev');
const CHROMIUM = process.env.NIMBRA_TEST_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.join(__dirname, 'artifacts');
// Set to the cross-built nimbra.exe, the program runs under Wine (WINEPREFIX
// names a prepared prefix): its folders and dialog answers become Z: paths,
// as Wine shows this machine's files to a Windows program.
const WINE_EXE = process.env.NIMBRA_WINE_EXE || '';
// The page's boot waits for the backend's first answers, which under Wine now
// and then take longer than 20 s.
const BOOT_WAIT = WINE_EXE ? 60000 : 20000;
const winPath = (p) => 'Z:' + path.resolve(p).replace(/\//g, '\\');
// A path as the program shows it (in its log lines).
const shownPath = (p) => (WINE_EXE ? winPath(p) : p);
// Wine gives every Windows process the prefix's own APPDATA and LOCALAPPDATA,
// whatever the caller's environment says; it takes them from the prefix's
// volatile environment, which the harness points at the test's folders
// before each start (tests run one at a time). A persistent wineserver keeps
// that key from being rebuilt between starts.
// reg.exe by its path: `wine reg` goes through start.exe, whose
// ShellExecuteEx now and then failed ("Internal error"). Its output goes to
// a file, not a pipe: the first Windows program of a wineserver starts the
// prefix's services, which inherit its output and would hold a pipe open
// long after reg.exe ended.
function pointWineFolders(env) {
  const out = path.join(os.tmpdir(), `nimbra-reg-${process.pid}.txt`);
  for (const [name, value] of [['APPDATA', env.AppData], ['LOCALAPPDATA', env.LocalAppData]]) {
    const fd = fs.openSync(out, 'w');
    try {
      execFileSync('wine', ['C:\\windows\\system32\\reg.exe', 'add', 'HKCU\\Volatile Environment', '/v', name, '/d', value, '/f'],
        { env, stdio: ['ignore', fd, fd], timeout: 60000 });
    } catch (e) {
      e.message += `\nstatus ${e.status} signal ${e.signal}\noutput: ${fs.readFileSync(out, 'utf8')}`;
      throw e;
    } finally {
      fs.closeSync(fd);
      fs.rmSync(out, { force: true });
    }
  }
}
if (WINE_EXE) {
  try {
    execFileSync('wineserver', ['-p'], { stdio: 'ignore', timeout: 60000 });
  } catch (e) { /* one already runs */ }
}
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

const started = [];

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function bin(name) {
  const p = path.join(BUILD_DIR, name);
  if (!fs.existsSync(p)) throw new Error(`${p} not found: build first (cmake --build build/dev)`);
  return p;
}

function waitFor(check, timeoutMs, what) {
  const until = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const tick = () => {
      let v;
      try { v = check(); } catch (e) { v = undefined; }
      if (v) return resolve(v);
      if (Date.now() > until) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

// KEY='value' lines as written by devstack (single-quoted for sh).
function parseEnvFile(text) {
  const out = {};
  for (const line of text.split('\n')) {
    const m = /^([A-Z0-9_]+)=(.*)$/.exec(line);
    if (!m) continue;
    let v = m[2];
    if (v.startsWith("'")) v = v.slice(1, -1).replace(/'\\''/g, "'");
    out[m[1]] = v;
  }
  return out;
}

function track(proc, name) {
  const entry = { proc, name, out: '', err: '' };
  proc.stdout.on('data', (d) => { entry.out += d; });
  proc.stderr.on('data', (d) => { entry.err += d; });
  started.push(entry);
  return entry;
}

function stopProc(entry) {
  return new Promise((resolve) => {
    const p = entry.proc;
    if (p.exitCode !== null || p.signalCode !== null) return resolve();
    const timer = setTimeout(() => { try { p.kill('SIGKILL'); } catch (e) { /* gone */ } }, 5000);
    p.once('exit', () => { clearTimeout(timer); resolve(); });
    try { p.kill('SIGTERM'); } catch (e) { clearTimeout(timer); resolve(); }
  });
}

// Starts devstack. Returns { env, user, pass, workbook, cloudUrl, imagesUrl, dir, stop }.
async function startStack(opts = {}) {
  const dir = tempDir('nimbra-stack-');
  const envFile = path.join(dir, 'devstack.env');
  const args = ['--env-file', envFile];
  if (opts.products) args.push('--products', String(opts.products));
  if (opts.args) args.push(...opts.args);
  const proc = spawn(bin('devstack'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const entry = track(proc, 'devstack');
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`devstack exited: ${entry.err}`);
    return fs.existsSync(envFile) && fs.statSync(envFile).size > 0;
  }, 15000, 'devstack env file');
  const env = parseEnvFile(fs.readFileSync(envFile, 'utf8'));
  return {
    env,
    dir,
    user: env.NIMBRA_DEMO_USER,
    pass: env.NIMBRA_DEMO_PASS,
    workbook: env.NIMBRA_DEMO_WORKBOOK,
    cloudUrl: env.NIMBRA_CLOUD_URL,
    imagesUrl: env.NIMBRA_DEMO_IMAGES,
    stop: () => stopProc(entry)
  };
}

const DIALOG_SCRIPT = `#!/bin/sh
# Answers the program's file dialogs for page tests: records the call, then
# prints the first queued answer (an empty answer or an empty queue = cancel).
dir="$(dirname "$0")"
{ for a in "$@"; do printf '%s\\t' "$a"; done; printf '\\n'; } >> "$dir/dialog.log"
q="$dir/dialog-queue"
[ -s "$q" ] || exit 1
head -n 1 "$q"
tail -n +2 "$q" > "$q.tmp" && mv "$q.tmp" "$q"
`;

// Starts `nimbra --serve` under a fresh (or the given) temp home. Returns an
// app handle: { url, home, env, answerDialogs, dialogCalls, restart, stop, profileDir }.
// opts.exe runs another executable than the build's nimbra (an installed copy).
async function startApp(opts = {}) {
  const home = opts.home || tempDir('nimbra-home-');
  for (const d of ['roaming', 'local', 'home', 'dialog']) fs.mkdirSync(path.join(home, d), { recursive: true });
  const dialogCmd = path.join(home, 'dialog', 'answer.sh');
  fs.writeFileSync(dialogCmd, DIALOG_SCRIPT, { mode: 0o755 });
  const hostPath = WINE_EXE ? winPath : (p) => p;
  const env = Object.assign({}, process.env, (opts.stack && opts.stack.env) || {}, opts.env || {}, {
    AppData: hostPath(path.join(home, 'roaming')),
    LocalAppData: hostPath(path.join(home, 'local')),
    USERPROFILE: hostPath(path.join(home, 'home')),
    HOME: path.join(home, 'home'),
    NIMBRA_DIALOG_COMMAND: dialogCmd
  });
  // Under Wine the answerer is a Windows program beside nimbra.exe (Wine does
  // not hand a shell script's output and exit status back to its caller).
  if (WINE_EXE) {
    // No display for Wine: serve mode needs none, and a crash then ends with
    // its backtrace on stderr instead of waiting in the debugger's window.
    delete env.DISPLAY;
    Object.assign(env, {
      WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=',
      NIMBRA_DIALOG_COMMAND: winPath(path.join(path.dirname(WINE_EXE), 'dialog_answer.exe')),
      NIMBRA_DIALOG_DIR: winPath(path.join(home, 'dialog'))
    });
  }
  for (const k of opts.unset || []) delete env[k];
  const args = ['--serve'].concat(opts.args || []);

  const app = {
    home,
    env,
    url: null,
    entry: null,
    dialogDir: path.join(home, 'dialog'),
    profileDir: path.join(home, 'roaming', 'nimbra-simplified'),
    // Every answer of the serve host seen by the test's calls and its pages
    // (texts; pages add theirs as they arrive, see openPage).
    answers: [],
    pendingAnswers: [],
    answerDialogs(paths) {
      fs.appendFileSync(path.join(this.dialogDir, 'dialog-queue'), paths.map((p) => (p ? hostPath(p) : p) + '\n').join(''));
    },
    // Every dialog shown so far: { kind, title, startDir, defaultName, filters }.
    dialogCalls() {
      const f = path.join(this.dialogDir, 'dialog.log');
      if (!fs.existsSync(f)) return [];
      return fs.readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => {
        const a = l.split('\t');
        return { kind: a[0], title: a[1], startDir: a[2], defaultName: a[3], filters: a.slice(4, -1) };
      });
    },
    async launch() {
      if (WINE_EXE && !opts.exe) pointWineFolders(env);
      const proc = WINE_EXE && !opts.exe
        ? spawn('wine', [WINE_EXE].concat(args), { env, stdio: ['ignore', 'pipe', 'pipe'] })
        : spawn(opts.exe || bin('nimbra'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
      this.entry = track(proc, 'nimbra');
      const entry = this.entry;
      this.url = await waitFor(() => {
        if (proc.exitCode !== null) throw new Error(`nimbra exited: ${entry.err}`);
        const m = /serving (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/.exec(entry.out);
        return m && m[1];
      }, WINE_EXE ? 60000 : 20000, 'nimbra serve line');
      return this;
    },
    async stop() {
      if (this.entry) await stopProc(this.entry);
    },
    async restart() {
      await this.stop();
      return this.launch();
    },
    // Calls an operation straight over the bridge (no page involved).
    async call(op, ...callArgs) {
      const u = new URL(this.url);
      const r = await fetch(`${u.origin}/call/${op}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': u.searchParams.get('token') },
        body: JSON.stringify(callArgs)
      });
      if (r.status === 404) throw new Error(`unknown operation ${op}`);
      const text = await r.text();
      this.answers.push(text);
      const o = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(o, 'error')) throw Object.assign(new Error(o.error.message), { kind: o.error.kind });
      return o.result;
    },
    // Whether the backend binds these operations (probing has no side effect:
    // a known operation answers 400 to a body that is not an array).
    async hasOps(...ops) {
      const u = new URL(this.url);
      for (const op of ops) {
        const r = await fetch(`${u.origin}/call/${op}`, {
          method: 'POST',
          headers: { 'X-Bridge-Token': u.searchParams.get('token') },
          body: 'probe'
        });
        if (r.status === 404) return false;
      }
      return true;
    }
  };
  return app.launch();
}

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--no-first-run', '--disable-dev-shm-usage', '--lang=zh-CN'
];

let sharedBrowser = null;

async function browser() {
  if (!sharedBrowser) {
    sharedBrowser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  }
  return sharedBrowser;
}

function debugLogTail(app) {
  try {
    return fs.readFileSync(path.join(app.home, 'local', 'nimbra-simplified', 'debug.log'), 'utf8').slice(-2000);
  } catch (e) {
    return '(none)';
  }
}

// Whether the program answers a plain request within 10 s, and how fast.
async function probe(origin) {
  const t = Date.now();
  try {
    const r = await fetch(origin + '/', { signal: AbortSignal.timeout(10000) });
    await r.text();
    return `HTTP ${r.status} after ${Date.now() - t} ms`;
  } catch (e) {
    return `${e.name}: ${e.message} after ${Date.now() - t} ms`;
  }
}

// Whether the page's first calls answer when made directly, within 10 s each.
async function probeCalls(app) {
  const u = new URL(app.url);
  const out = [];
  for (const op of ['LoadConfig', 'Session']) {
    const t = Date.now();
    try {
      const r = await fetch(`${u.origin}/call/${op}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': u.searchParams.get('token') },
        body: '[]',
        signal: AbortSignal.timeout(10000)
      });
      out.push(`${op}: HTTP ${r.status} ${(await r.text()).slice(0, 60)} after ${Date.now() - t} ms`);
    } catch (e) {
      out.push(`${op}: ${e.name}: ${e.message} after ${Date.now() - t} ms`);
    }
  }
  return out.join('; ');
}

// Opens the page of a running app in a fresh browser context. The page's
// console errors and failed bridge calls are collected in page.problems.
async function openPage(app, opts = {}) {
  const b = await browser();
  const context = await b.newContext({
    viewport: opts.viewport || { width: 1440, height: 900 },
    locale: 'zh-CN',
    storageState: opts.storageState
  });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  const origin = new URL(app.url).origin;
  page.on('response', (res) => {
    if (!res.url().startsWith(origin + '/') || res.request().method() !== 'POST') return;
    app.pendingAnswers.push(res.text().then((t) => { app.answers.push(t); }, () => {}));
  });
  // The page's requests to the program, for the report of a boot that never
  // ends: when each began and how it ended (ms after the page was opened).
  const seen = [];
  const t0 = Date.now();
  const at = new Map();
  page.on('request', (r) => {
    if (!r.url().startsWith(origin + '/')) return;
    const e = { r, start: Date.now() - t0, end: 'open' };
    at.set(r, e);
    seen.push(e);
  });
  page.on('requestfinished', async (r) => {
    const e = at.get(r);
    if (!e) return;
    e.end = `ended ${Date.now() - t0}`;
    const res = await r.response().catch(() => null);
    if (res) e.end += ` HTTP ${res.status()}`;
  });
  page.on('requestfailed', (r) => {
    const e = at.get(r);
    if (e) e.end = `failed ${Date.now() - t0} ${r.failure() && r.failure().errorText}`;
  });
  await page.goto(app.url);
  try {
    await page.waitForFunction(() => document.getElementById('logImg') &&
      /已就绪|后端未就绪/.test(document.getElementById('logImg').textContent), null, { timeout: BOOT_WAIT });
  } catch (e) {
    // What the program said (a crash's backtrace under Wine) says more than the wait.
    const p = app.entry && app.entry.proc;
    const state = !p ? '' : p.exitCode !== null ? `exited ${p.exitCode}` : p.signalCode ? `killed ${p.signalCode}` : 'running';
    const reqs = seen.map((x) => `  ${x.r.method()} ${x.r.url().replace(origin, '').replace(/token=[0-9a-f]+/, 'token=…')}` +
      ` ${x.start}: ${x.end}${x.r.postData() ? ' ' + x.r.postData().slice(0, 80) : ''}`).join('\n');
    e.message += `\nnimbra (${state}) stderr, last 3000 characters:\n${app.entry ? app.entry.err.slice(-3000) : ''}` +
      `\npage requests (ms after the page was opened):\n${reqs}\na direct request now: ${await probe(origin)}` +
      `\nthe first calls, made directly now: ${await probeCalls(app)}` +
      `\nanswers the program sent (each cut at 200 characters):\n${app.answers.map((t) => '  ' + t.slice(0, 200)).join('\n')}` +
      `\ndebug.log: ${debugLogTail(app)}` +
      `\npage log: ${await page.evaluate(() => document.getElementById('logImg') && document.getElementById('logImg').textContent).catch(() => '?')}`;
    throw e;
  }
  return { context, page };
}

// Text of the log area.
function logText(page) {
  return page.$eval('#logImg', (el) => el.textContent);
}

// Waits until the log area contains the text (string or RegExp).
async function waitLog(page, pattern, timeout = 20000) {
  const src = pattern instanceof RegExp ? { re: pattern.source, flags: pattern.flags } : { s: pattern };
  await page.waitForFunction((p) => {
    const t = document.getElementById('logImg').textContent;
    return p.re ? new RegExp(p.re, p.flags).test(t) : t.includes(p.s);
  }, src, { timeout });
}

async function login(page, user, pass) {
  await page.fill('#loginUser', user);
  await page.fill('#loginPass', pass);
  await page.click('#btnLogin');
  await page.waitForSelector('#loginOverlay.hidden', { state: 'attached', timeout: BOOT_WAIT });
  await waitLog(page, '✅ 已登录：');
}

// Opens the page logged in to the stack's account, or, without an account
// service or its operations, with the login overlay put aside (the list works
// without an account).
async function openLoggedInPage(app, stack) {
  const { page, context } = await openPage(app);
  if (stack.cloudUrl && (await app.hasOps('Login', 'Balance'))) {
    if (await page.isVisible('#loginOverlay')) await login(page, stack.user, stack.pass);
  } else {
    await page.evaluate(() => document.getElementById('loginOverlay').classList.add('hidden'));
  }
  return { page, context };
}

// Logs in to the stack's account and imports its workbook of `count` products.
async function loginAndImport(page, app, stack, count) {
  await login(page, stack.user, stack.pass);
  await importWorkbook(page, app, stack.workbook);
  await waitLog(page, `✅ 导入成功：${count} 个商品`);
}

// Imports a workbook through the page's import button.
async function importWorkbook(page, app, file) {
  app.answerDialogs([file]);
  const before = (await logText(page)).split('\n').filter((l) => l.startsWith('✅ 导入成功')).length;
  await page.click('#btnImportImg');
  await page.waitForFunction((n) => document.getElementById('logImg').textContent.split('\n')
    .filter((l) => /^(✅ 导入成功|❌ 导入失败|⚠️ 未导入)/.test(l)).length > n, before, { timeout: 30000 });
}

// Answers the page's question card ('askYes', 'askAlt' or 'askNo') once it
// shows; returns the question's text.
async function answerAsk(page, button = 'askYes', timeout = 20000) {
  await page.waitForSelector('#askOverlay:not(.hidden)', { timeout });
  const text = await page.textContent('#askText');
  await page.click('#' + button);
  await page.waitForSelector('#askOverlay.hidden', { state: 'attached', timeout });
  return text;
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name.endsWith('.png') ? name : `${name}.png`);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// Reads every row of the first sheet of an xlsx file as cell texts without
// trailing empty cells (openpyxl: a reader other than the one that wrote it).
function readXlsx(file) {
  const script = [
    'import json, sys, openpyxl',
    'wb = openpyxl.load_workbook(sys.argv[1], read_only=True)',
    'ws = wb.worksheets[0]',
    'def trim(r):',
    '    r = ["" if v is None else str(v) for v in r]',
    '    while r and r[-1] == "": r.pop()',
    '    return r',
    'rows = [trim(r) for r in ws.iter_rows(values_only=True)]',
    'print(json.dumps({"sheet": ws.title, "sheets": wb.sheetnames, "rows": rows}))'
  ].join('\n');
  return JSON.parse(execFileSync(PYTHON, ['-c', script, file], { encoding: 'utf8' }));
}

// Writes an xlsx file from rows of texts (openpyxl), for fixtures a test makes.
function writeXlsx(file, rows, sheet = 'media_info') {
  const script = [
    'import json, sys, openpyxl',
    'wb = openpyxl.Workbook()',
    'ws = wb.active',
    'ws.title = sys.argv[2]',
    'for r in json.load(sys.stdin): ws.append(r)',
    'wb.save(sys.argv[1])'
  ].join('\n');
  execFileSync(PYTHON, ['-c', script, file, sheet], { input: JSON.stringify(rows) });
  return file;
}

// A request to one of the demo services (their control endpoints). Goes
// straight to 127.0.0.1 with the service's own Host (the seller centre's is
// a *.localhost name). An object body is sent as JSON; JSON answers are parsed.
function request(origin, method, pathName, body, headers = {}) {
  const u = new URL(origin);
  let data = body;
  const hdrs = Object.assign({ Host: u.host }, headers);
  if (body !== undefined && typeof body !== 'string') {
    data = JSON.stringify(body);
    hdrs['Content-Type'] = 'application/json';
  }
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: u.port, path: pathName, method, headers: hdrs }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch (e) { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, body: text, json });
      });
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error(`${method} ${pathName}: no answer`)));
    req.end(data);
  });
}

const post = (origin, pathName, body, headers) => request(origin, 'POST', pathName, body, headers);
const get = async (origin, pathName) => (await request(origin, 'GET', pathName)).json;

// Logs in to the seller-centre simulator the way its login form does and
// returns the login cookie's value.
async function sellerCookie(origin) {
  const r = await post(origin, '/login', 'user=seller&password=demo', { 'Content-Type': 'application/x-www-form-urlencoded' });
  const m = /SPC_CDS=([^;]+)/.exec((r.headers['set-cookie'] || []).join('\n'));
  if (!m) throw new Error('no login cookie');
  return m[1];
}

// A PNG signature over bytes no decoder accepts (base64): stored like any
// image, refused when the page draws it for upload.
const BROKEN_PNG_B64 = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(64, 7)])
  .toString('base64');

// Where a secret must never be: the program's diagnostic log and output,
// every file it wrote under its folders (the protected stores included: their
// secrets are encrypted, so the raw bytes never show), the DOM and the input
// values of the given open pages, and every answer of the serve host the
// test's calls and its pages received. Each secret is looked for as is, in
// Base64 and URL-encoded. `ctx`: { app, pages = [] }; `secrets`: name -> value.
// Returns the findings ("<name> in <where>"); empty when nothing leaked.
// The managed browser's own profile ("shopee-profile") is the browser's
// store, not the program's, and is left out.
async function scanForSecrets(ctx, secrets) {
  const { app } = ctx;
  const pages = ctx.pages || [];
  const needles = [];
  for (const [name, value] of Object.entries(secrets)) {
    if (!value || String(value).length < 6) throw new Error(`secret ${name} is too short to look for`);
    const v = String(value);
    const forms = new Set([v, Buffer.from(v).toString('base64').replace(/=+$/, ''), encodeURIComponent(v)]);
    for (const f of forms) needles.push({ name, bytes: Buffer.from(f) });
  }
  const found = [];
  const look = (where, data) => {
    const buf = Buffer.isBuffer(data) ? data : Buffer.from(String(data));
    for (const n of needles) {
      if (buf.includes(n.bytes)) found.push(`${n.name} in ${where}`);
    }
  };

  const walk = (dir) => {
    let entries = [];
    try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch (e) { return; }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (e.name !== 'shopee-profile') walk(p);
      } else if (e.isFile()) {
        look(path.relative(app.home, p), fs.readFileSync(p));
      }
    }
  };
  for (const d of ['roaming', 'local', 'home']) walk(path.join(app.home, d));
  for (const e of started) if (e.name === 'nimbra') look('nimbra output', e.out + e.err);

  for (const [k, page] of pages.entries()) {
    const dom = await page.evaluate(() => document.documentElement.outerHTML +
      Array.from(document.querySelectorAll('input, textarea, select')).map((el) => '\n' + el.value).join(''));
    look(`page ${k} DOM`, dom);
  }
  await Promise.allSettled(app.pendingAnswers);
  app.answers.forEach((t, k) => look(`bridge answer ${k}: ${t.slice(0, 80)}`, t));
  return found;
}

async function stopAll() {
  if (sharedBrowser) {
    await sharedBrowser.close().catch(() => {});
    sharedBrowser = null;
  }
  while (started.length) await stopProc(started.pop());
}

// Output of the processes started so far, for failure messages.
function processOutput() {
  return started.map((e) => `--- ${e.name} stdout\n${e.out}\n--- ${e.name} stderr\n${e.err}`).join('\n');
}

module.exports = {
  BUILD_DIR, ARTIFACTS, WINE_EXE, winPath, shownPath, startStack, startApp, openPage, openLoggedInPage, browser, login, loginAndImport, logText, waitLog, importWorkbook, answerAsk,
  screenshot, readXlsx, writeXlsx, stopAll, request, post, get, sellerCookie, BROKEN_PNG_B64, processOutput, tempDir, waitFor, parseEnvFile,
  scanForSecrets
};
