'use strict';
// The serve host's large results as a real page receives them: headless
// Chromium, the page's own timing from the call to the parsed value, and the
// longest gap between animation frames meanwhile (the aim: under 50 ms).
//
//   NIMBRA_BUILD_DIR=build/rel node bench/bridge_page.js [--file BOOK.xlsx]
//       runs `bench_bridge_bench serve-page [BOOK]` as the host: the three
//       10 MB results, and the import of BOOK when given
//   node bench/bridge_page.js --url URL --import
//       a running host (bench_bridge_bench import FILE serve): the import only
//
// Needs the page-test packages (cd tests/e2e && npm ci).
const path = require('node:path');
const { spawn } = require('node:child_process');
const h = require(path.join(__dirname, '..', 'tests', 'e2e', 'harness'));

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

function startHost(file) {
  const build = process.env.NIMBRA_BUILD_DIR || path.join(__dirname, '..', 'build', 'dev');
  const proc = spawn(path.join(path.resolve(build), 'bench_bridge_bench'), ['serve-page', ...(file ? [file] : [])],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /serving (\S+)/.exec(out);
      if (m) resolve({ url: m[1], stop: () => proc.kill('SIGTERM') });
    });
    proc.on('exit', (code) => reject(new Error(`host ended (${code}) before serving`)));
  });
}

async function main() {
  const runs = 5;
  const file = arg('--file');
  const host = arg('--url') ? { url: arg('--url'), stop() {} } : await startHost(file);
  const browser = await h.browser();
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('pageerror:', e.message));
  await page.goto(host.url);
  await page.waitForFunction(() => window.nimbra && window.nimbra.App);
  await page.evaluate(() => {
    window.withFrameGaps = function (work) {
      let max = 0, last = performance.now(), running = true, longest = 0;
      // Tasks of the page's main thread over 50 ms: a frame gap without one
      // was the machine or the host, not the page's script.
      const obs = new PerformanceObserver((l) => l.getEntries().forEach((e) => { longest = Math.max(longest, e.duration); }));
      obs.observe({ type: 'longtask' });
      const frame = (t) => {
        max = Math.max(max, t - last);
        last = t;
        if (running) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const t0 = performance.now();
      return Promise.resolve().then(work).then((v) => {
        running = false;
        const gap = Math.max(max, performance.now() - last);
        return new Promise((r) => setTimeout(r, 0)).then(() => {
          obs.disconnect();
          return { n: v.length, ms: performance.now() - t0, gap, longTask: longest };
        });
      });
    };
  });
  const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
  const rows = [];
  async function measure(label, op, args, times) {
    const ms = [], gaps = [], tasks = [];
    let n = 0;
    for (let r = 0; r < times; r++) {
      const m = await page.evaluate(([op, args]) => window.withFrameGaps(() => window.nimbra.App[op](...args)), [op, args]);
      ms.push(m.ms);
      gaps.push(m.gap);
      tasks.push(m.longTask);
      n = m.n;
    }
    rows.push({ result: label, length: n, medianMs: +median(ms).toFixed(1), maxFrameGapMs: +Math.max(...gaps).toFixed(1),
      longestTaskMs: +Math.max(...tasks).toFixed(1) });
  }
  if (!process.argv.includes('--import')) {
    await measure("10 MB 'A' string", 'Big', [10 << 20], runs);
    await measure('10 MB random data URL', 'BigDataUrl', [], runs);
    await measure('10 MB product list', 'BigList', [], runs);
  }
  if (!process.argv.includes('--import')) {
    // 500 small calls in flight at once, each answering after 1 s.
    const m = await page.evaluate(() => window.withFrameGaps(() => {
      const all = [];
      for (let i = 0; i < 500; i++) all.push(window.nimbra.App.Wait(1000));
      return Promise.all(all);
    }));
    rows.push({ result: '500 calls in flight', length: m.n, medianMs: +m.ms.toFixed(1), maxFrameGapMs: +m.gap.toFixed(1),
      longestTaskMs: +m.longTask.toFixed(1) });
  }
  if (file || process.argv.includes('--import')) await measure('import (products)', 'OpenImageExcel', [], 1);
  if (file) await measure('import, answer made before', 'Answer', [], 3);
  for (const r of rows) {
    console.log(`serve page (Chromium) ${r.result.padEnd(24)} ${String(r.medianMs).padStart(8)} ms` +
      `  longest frame gap ${r.maxFrameGapMs} ms  longest task ${r.longestTaskMs || '< 50'} ms  length ${r.length}`);
  }
  await context.close();
  host.stop();
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
}).finally(() => h.stopAll());
