'use strict';
// Whole-process measurement of a page batch: N ticked products in cover mode
// against the demo relay answering after a fixed delay. Reports how long the
// batch took against the relay delay, how many requests the relay held at
// once, and how the page kept up (animation-frame gaps, log repaints).
//
//   node bench/page_batch.js [--products 500] [--delay-ms 2000]
//   NIMBRA_BUILD_DIR=build/release node bench/page_batch.js
//
// Needs the page-test packages (scripts/bootstrap installs them) and a display
// or xvfb-run for nothing: the browser runs headless.
const path = require('node:path');
const h = require(path.join(__dirname, '..', 'tests', 'e2e', 'harness'));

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
    const m = { gaps: [], repaints: 0, frames: 0, running: true };
    window.__bench = m;
    let last = performance.now();
    const frame = (t) => {
      m.gaps.push(t - last);
      m.frames++;
      last = t;
      if (m.running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    new MutationObserver(() => { m.repaints++; }).observe(document.getElementById('logImg'), { childList: true, characterData: true, subtree: true });
  });

  if (process.env.BENCH_TRACE) {
    await page.evaluate(() => {
      const tr = window.__trace = { sub: [], got: [], polls: 0 };
      const f = window.fetch;
      window.fetch = function (u, o) {
        return f.call(this, u, o).then((r) => {
          if (String(u).startsWith('/submit/')) r.clone().json().then((j) => tr.sub.push([String(u).slice(8), j.id]));
          if (String(u) === '/poll') { tr.polls++; r.clone().json().then((a) => a.forEach((x) => tr.got.push(x.id))); }
          return r;
        });
      };
    });
  }
  const t0 = Date.now();
  await page.click('#batchGenBtn');
  try {
    await h.waitLog(page, /🎉 批量生成结束/, arg('--timeout-s', 600) * 1000);
  } catch (e) {
    const log = (await h.logText(page)).split('\n');
    if (process.env.BENCH_TRACE) {
      console.error(await page.evaluate(() => {
        const tr = window.__trace;
        const got = new Set(tr.got);
        return JSON.stringify({ submitted: tr.sub.length, received: tr.got.length, polls: tr.polls,
          missing: tr.sub.filter((s) => !got.has(s[1])), withResult: img.products.filter((p) => p.resultUrl).length });
      }));
    }
    console.error(`no end of batch; ${log.filter((l) => l.includes('生成完成')).length} products done; last lines:\n` +
      log.slice(-8).join('\n') + '\npage problems:\n' + page.problems.slice(0, 10).join('\n') +
      '\nrelay: ' + JSON.stringify(await h.get(stack.env.NIMBRA_DEMO_RELAY, '/_fake/stats')) + '\nhome: ' + app.home);
    if (process.env.BENCH_HOLD) await new Promise((r) => setTimeout(r, Number(process.env.BENCH_HOLD) * 1000));
    throw e;
  }
  const wall = Date.now() - t0;
  const m = await page.evaluate(() => {
    const b = window.__bench;
    b.running = false;
    const g = b.gaps.slice(1).sort((x, y) => x - y);
    const q = (p) => g[Math.min(g.length - 1, Math.floor(p * g.length))] || 0;
    return { frames: b.frames, repaints: b.repaints, p50: q(0.5), p95: q(0.95), max: g[g.length - 1] || 0 };
  });
  const end = (await h.logText(page)).split('\n').filter((l) => l.startsWith('🎉 批量生成结束'));
  const stats = await h.get(stack.env.NIMBRA_DEMO_RELAY, '/_fake/stats');

  console.log(JSON.stringify({
    products: n,
    relayDelayMs: delayMs,
    result: end[end.length - 1],
    batchMs: wall,
    overRelayDelayMs: wall - delayMs,
    relayRequests: stats.requests,
    relayMaxInFlight: stats.maxInFlight,
    frames: m.frames,
    logRepaints: m.repaints,
    frameGapMs: { p50: +m.p50.toFixed(1), p95: +m.p95.toFixed(1), max: +m.max.toFixed(1) }
  }, null, 2));
}

main().catch((e) => {
  console.error(e);
  console.error(h.processOutput());
  process.exitCode = 1;
}).finally(() => h.stopAll());
