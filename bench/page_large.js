'use strict';
// The page with a large shop, in Chromium against `nimbra --serve`: imports a
// workbook of N products (bench_xlsx_cli gen, 30 columns), then pages, ticks
// and filters, measuring each step the way bench/page_batch.js does: the gaps
// between animation frames while it runs (the aim: every gap under 50 ms),
// and how many product rows the list holds afterwards.
//
//   NIMBRA_BUILD_DIR=build/rel node bench/page_large.js [--products 50000]
//
// Needs nimbra, devstack and bench_xlsx_cli in the build, and the page-test
// packages; the browser runs headless.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
// A relative build folder means one under the current folder, here and in the harness.
if (process.env.NIMBRA_BUILD_DIR) process.env.NIMBRA_BUILD_DIR = path.resolve(process.env.NIMBRA_BUILD_DIR);
const h = require(path.join(__dirname, '..', 'tests', 'e2e', 'harness'));

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
}

async function main() {
  const n = arg('--products', 50000);
  const build = h.BUILD_DIR;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbra-page-large-'));
  const book = path.join(dir, 'mass_update.xlsx');
  execFileSync(path.join(build, 'bench_xlsx_cli'), ['gen', book, String(n)]);

  const stack = await h.startStack({ products: 10 });
  const app = await h.startApp({ stack });
  const { page } = await h.openPage(app);
  await h.login(page, stack.user, stack.pass);

  // Frame gaps from start() to stop(); a step ends two frames after its
  // condition holds, so its own render is inside.
  await page.evaluate(() => {
    window.__gaps = {
      start() {
        const m = this;
        m.gaps = [];
        m.running = true;
        let last = performance.now();
        const frame = (t) => {
          m.gaps.push(t - last);
          last = t;
          if (m.running) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      },
      stop() {
        this.running = false;
        const g = this.gaps.slice(1).sort((a, b) => a - b);
        return { frames: g.length, p50: g[Math.floor(g.length / 2)] || 0, max: g[g.length - 1] || 0 };
      }
    };
  });
  const twoFrames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const results = [];
  async function step(name, act, until) {
    await page.evaluate(() => window.__gaps.start());
    const t0 = Date.now();
    await act();
    if (until) await page.waitForFunction(until, n, { timeout: 120000, polling: 50 });
    await twoFrames();
    const ms = Date.now() - t0;
    const g = await page.evaluate(() => window.__gaps.stop());
    const rows = await page.evaluate(() => document.querySelectorAll('#listImg .pitem').length);
    results.push({ step: name, ms, listRows: rows, frameGapMs: { p50: +g.p50.toFixed(1), max: +g.max.toFixed(1) } });
  }

  app.answerDialogs([book]);
  // Includes the import itself: the page waits on the bridge, its frames must go on.
  await step('import (click to list shown)', () => page.click('#btnImportImg'),
    (k) => document.getElementById('pgTotalImg').textContent === String(k) && document.querySelector('#listImg .pitem'));
  await step('next page', () => page.click('#pgNextImg'), () => /第 2 \//.test(document.getElementById('pgInfoImg').textContent));
  await step('jump to last page', async () => {
    await page.fill('#pgJumpImg', String(Math.ceil(n / 50)));
    await page.press('#pgJumpImg', 'Enter');
  }, null);
  await step('page size 1000', () => page.selectOption('#pgSizeImg', '1000'), null);
  await step('tick page', () => page.click('#btnCheckAllImg'), null);
  await step('tick one box (page of 1000)', () => page.click('#listImg .pitem:nth-child(5) .pcheck'), null);
  await step('tick ungenerated (all products)', () => page.click('#btnCheckUngenImg'),
    (k) => document.getElementById('checkedCountImg').textContent === String(k));
  await step('clear ticks', () => page.click('#btnCheckClearImg'),
    () => document.getElementById('checkedCountImg').textContent === '0');
  await step('page size all', () => page.selectOption('#pgSizeImg', 'all'),
    () => /第 1 \/ 1 页/.test(document.getElementById('pgInfoImg').textContent) && document.querySelector('#listImg .pitem'));
  // Scrolls through the whole list in 40 frames, then waits for the last row.
  await step('scroll page all to the end', () => page.evaluate(() => new Promise((done) => {
    const list = document.getElementById('listImg');
    let k = 0;
    const frame = () => {
      k++;
      list.scrollTop = (list.scrollHeight - list.clientHeight) * k / 40;
      if (k < 40) requestAnimationFrame(frame);
      else done();
    };
    requestAnimationFrame(frame);
  })), (k) => {
    const rows = document.querySelectorAll('#listImg .pitem');
    return rows.length && rows[rows.length - 1].dataset.i === String(k - 1);
  });
  await step('tick one box (page all)', () => page.click('#listImg .pitem:last-child .pcheck'),
    () => document.getElementById('checkedCountImg').textContent === '1');
  await step('tick page all', () => page.click('#btnCheckAllImg'),
    (k) => document.getElementById('checkedCountImg').textContent === String(k));
  await step('untick page all', () => page.click('#btnCheckNoneImg'),
    () => document.getElementById('checkedCountImg').textContent === '0');
  if (await page.$('#filterImg')) {
    // Typed key by key; the list follows once typing pauses.
    await step('type a filter (11 matches)', () => page.type('#filterImg', '名稱 4999', { delay: 40 }),
      () => document.getElementById('pgTotalImg').textContent === '11');
    await step('clear the filter (Escape)', () => page.press('#filterImg', 'Escape'),
      (k) => document.getElementById('pgTotalImg').textContent === String(k));
    await step('type a filter matching all', () => page.type('#filterImg', '運動鞋', { delay: 40 }),
      () => document.getElementById('pgFilterNoteImg').textContent !== '');
    await step('tick page all (filtered)', () => page.click('#btnCheckAllImg'),
      (k) => document.getElementById('checkedCountImg').textContent === String(k));
    await step('clear the filter (button)', () => page.click('#filterClearImg'),
      () => document.getElementById('pgFilterNoteImg').textContent === '');
    await step('clear ticks (after the filter)', () => page.click('#btnCheckClearImg'),
      () => document.getElementById('checkedCountImg').textContent === '0');
  } else {
    results.push({ step: 'filter steps', skipped: 'the page has no #filterImg' });
  }
  await step('page size 50', () => page.selectOption('#pgSizeImg', '50'), null);

  console.log(JSON.stringify({ products: n, steps: results, over50ms: results.filter((r) => r.frameGapMs && r.frameGapMs.max >= 50).map((r) => r.step) }, null, 2));
  fs.rmSync(dir, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  console.error(h.processOutput());
  process.exitCode = 1;
}).finally(() => h.stopAll());
