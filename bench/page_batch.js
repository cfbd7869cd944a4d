'use strict';
// Whole-process measurement of a page batch: N ticked products in cover mode
// against the demo relay answering after a fixed delay. Reports how long the
// batch took against the relay delay, how many requests the relay held at
// once, and how the page kept up (animation-frame gaps, log repaints).
//
//   node bench/page_batch.js [--products 500] [--delay-ms 2000] [--timeout-s 600]
//   NIMBRA_BUILD_DIR=build/release node bench/page_batch.js
// BENCH_TRACE=FILE records every bridge submission and poll answer in the
// page with its time, and writes them to FILE (or tells which answers are
// missing when a batch does not end).
//
// Needs the page-test packages (scripts/bootstrap installs them); the browser
// runs headless, so no display is needed.
const path = require('node:path');
// A relative build folder means one under the current folder, here and in the harness.
if (process.env.NIMBRA_BUILD_DIR) process.env.NIMBRA_BUILD_DIR = path.resolve(process.env.NIMBRA_BUILD_DIR);
const h = require(path.join(__dirname, '..', 'tests', 'e2e', 'harness'));

// CPU seconds used so far by the processes of each name (Linux /proc).
function cpuByName(names) {
  const fs = require('node:fs');
  const out = Object.fromEntries(names.map((n) => [n, 0]));
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      if (!(comm in out)) continue;
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out[comm] += (Number(f[11]) + Number(f[12])) / 100;
    } catch (e) { /* gone */ }
  }
  return out;
}

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
}

async function main() {
  const n = arg('--products', 500);
  const delayMs = arg('--delay-ms', 2000);
  const stack = await h.startStack({ products: n, args: ['--relay-delay-ms', String(delayMs), '--points', String(n * 100)] });
  const app = await h.startApp({ stack });
  const { page } = await h.openPage(app);
  page.on('requestfailed', (r) => console.error('request failed', r.url().slice(0, 60), r.failure() && r.failure().errorText));
  await h.login(page, stack.user, stack.pass);
  await h.importWorkbook(page, app, stack.workbook);
  await h.waitLog(page, `✅ 导入成功：${n} 个商品`, 60000);

  await page.selectOption('#modeSelect', '0');
  await page.selectOption('#pgSizeImg', 'all');
  await page.click('#btnCheckAllImg');
  await page.waitForFunction((k) => document.getElementById('checkedCountImg').textContent === String(k), n);

  // Frame gaps and log repaints while the batch runs.
  await page.evaluate(() => {
    const m = { gaps: [], long: [], repaints: 0, frames: 0, running: true, t0: performance.now() };
    window.__bench = m;
    let last = performance.now();
    const frame = (t) => {
      m.gaps.push(t - last);
      // Where the page stalled: ms after the batch's click, and for how long.
      if (t - last > 100) m.long.push([Math.round(last - m.t0), Math.round(t - last)]);
      m.frames++;
      last = t;
      if (m.running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    new MutationObserver(() => { m.repaints++; }).observe(document.getElementById('logImg'), { childList: true, characterData: true, subtree: true });
  });

  if (process.env.BENCH_TRACE) {
    await page.evaluate(() => {
      const tr = window.__trace = { sub: [], got: [], errors: [], polls: 0, t0: performance.now() };
      const f = window.fetch;
      const now = () => Math.round(performance.now() - tr.t0);
      window.fetch = function (u, o) {
        const sent = now();
        return f.call(this, u, o).then((r) => {
          if (String(u).startsWith('/submit/')) r.clone().json().then((j) => tr.sub.push([String(u).slice(8), j.id, sent, now()]));
          if (String(u) === '/poll') { tr.polls++; r.clone().json().then((a) => a.forEach((x) => {
            tr.got.push(x.id, now());
            if ('error' in x) tr.errors.push(x.error);
          })); }
          return r;
        });
      };
    });
  }
  // How the relay's load develops: requests received and held, every 500 ms.
  const timeline = [];
  const relay = stack.env.NIMBRA_DEMO_RELAY;
  const PROCS = ['nimbra', 'devstack', 'chromium'];
  const cpu0 = cpuByName(PROCS);
  const t0 = Date.now();
  const sampler = setInterval(() => {
    h.get(relay, '/_fake/stats').then((s) => timeline.push([Date.now() - t0, s.requests, s.inFlight]), () => {});
  }, 500);
  await page.evaluate(() => { window.__bench.t0 = performance.now(); });
  await page.click('#batchGenBtn');
  // The cost question before a batch.
  await h.answerAsk(page);
  try {
    await h.waitLog(page, /🎉 批量生成结束/, arg('--timeout-s', 600) * 1000);
  } catch (e) {
    const log = (await h.logText(page)).split('\n');
    if (process.env.BENCH_TRACE) {
      console.error(await page.evaluate(() => {
        const tr = window.__trace;
        const got = new Set(tr.got.filter((_, k) => k % 2 === 0));
        return JSON.stringify({ submitted: tr.sub.length, received: tr.got.length, polls: tr.polls,
          missing: tr.sub.filter((s) => !got.has(s[1])), withResult: img.products.filter((p) => p.resultUrl).length });
      }));
    }
    console.error(`no end of batch; ${log.filter((l) => l.includes('生成完成')).length} products done; last lines:\n` +
      log.slice(-8).join('\n') + '\npage problems:\n' + page.problems.slice(0, 10).join('\n') +
      '\nrelay: ' + JSON.stringify(await h.get(stack.env.NIMBRA_DEMO_RELAY, '/_fake/stats')) + '\nhome: ' + app.home);
    throw e;
  }
  const wall = Date.now() - t0;
  clearInterval(sampler);
  const cpu1 = cpuByName(PROCS);
  const cpuSeconds = Object.fromEntries(PROCS.map((k) => [k, +(cpu1[k] - cpu0[k]).toFixed(2)]));
  const m = await page.evaluate(() => {
    const b = window.__bench;
    b.running = false;
    const g = b.gaps.slice(1).sort((x, y) => x - y);
    const q = (p) => g[Math.min(g.length - 1, Math.floor(p * g.length))] || 0;
    return { frames: b.frames, repaints: b.repaints, p50: q(0.5), p95: q(0.95), max: g[g.length - 1] || 0, long: b.long };
  });
  if (process.env.BENCH_TRACE) {
    require('node:fs').writeFileSync(process.env.BENCH_TRACE, JSON.stringify(await page.evaluate(() => window.__trace)));
  }
  const logLines = (await h.logText(page)).split('\n');
  const end = logLines.filter((l) => l.startsWith('🎉 批量生成结束'));
  const failures = logLines.filter((l) => l.startsWith('  ❌')).slice(0, 5);
  const stats = await h.get(stack.env.NIMBRA_DEMO_RELAY, '/_fake/stats');

  console.log(JSON.stringify({
    products: n,
    relayDelayMs: delayMs,
    result: end[end.length - 1],
    failures,
    batchMs: wall,
    overRelayDelayMs: wall - delayMs,
    relayRequests: stats.requests,
    relayMaxInFlight: stats.maxInFlight,
    cpuSecondsDuringBatch: cpuSeconds,
    frames: m.frames,
    logRepaints: m.repaints,
    frameGapMs: { p50: +m.p50.toFixed(1), p95: +m.p95.toFixed(1), max: +m.max.toFixed(1) },
    gapsOver100ms: m.long.map(([at, ms]) => `${ms} ms at ${at} ms`)
  }, null, 2));
  if (process.env.BENCH_TIMELINE) console.log('ms requests inFlight\n' + timeline.map((r) => r.join(' ')).join('\n'));
}

main().catch((e) => {
  console.error(e);
  console.error(h.processOutput());
  process.exitCode = 1;
}).finally(() => h.stopAll());
