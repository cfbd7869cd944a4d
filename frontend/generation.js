// Generation flows: the shown product (cover or suite), the batch over the
// ticked products with pause and resume, and the retry of what failed.
// Every result is saved the moment it exists; points are checked before a
// run and deducted once after it for the images actually made.

import { account, img, setGenFailed } from './state.js';
import { bridge } from './api.js';
import { classifyGenError, errText, friendlyCloudErr, friendlyErr, genFailKind } from './errors.js';
import { on as onEvent } from './events.js';
import { buildFinalPrompt, buildSuitePrompt, getSlotRefs, isSuiteMode, selectedMode } from './modes.js';
import {
  $, arr, askSpend, checkLogin, ensureSession, logImg, on, preCheck, refreshBalance
} from './shell.js';
import { countGood, emptySlots, hasResult, markRegenerated, slotLabel, withSlot } from './product.js';
import { MAX_REFS, curProduct, ensureSuiteResultSet, showResult, showSuiteResult } from './preview.js';
import { collectConfig, renderImgList, scheduleMarks, showProgress, updateImgReplaceUI } from './list.js';

let batchRunning = false;
let batchPaused = false;
let pauseWaiters = [];
let retryRunning = false;

function setBatchPaused(paused) {
  batchPaused = !!paused;
  if (batchPaused) return;
  var waiting = pauseWaiters;
  pauseWaiters = [];
  waiting.forEach(function (release) { release(); });
}

// Resolves once the batch is not paused (at once when it is not).
function waitIfPaused() {
  if (!batchPaused) return Promise.resolve();
  return new Promise(function (resolve) { pauseWaiters.push(resolve); }).then(waitIfPaused);
}

function regenNote(p) {
  return '  ⚠️ 商品 #' + p.id + ' 之前已替换过：新图还没上传，点「一键替换」后才会换上';
}

function notUploadedNote(p) {
  return p.newSinceReplace ? '（此商品已替换过：新图尚未上传，点「一键替换」后才会生效）' : '';
}

export function updateGenRetryUI() {
  var retry = 0;
  var blocked = 0;
  img.genFailed.forEach(function (cls) {
    if (cls === 'blocked') blocked++;
    else retry++;
  });
  var slots = 0;
  var suite = false;
  img.products.forEach(function (p) {
    if (p.failedSlots) slots += p.failedSlots.size;
    if (p.genCount > 0) suite = true;
  });
  var btn = $('retryGenBtn');
  var n = retry + slots;
  btn.disabled = retryRunning || !(n > 0 || suite);
  btn.textContent = n > 0 ? '🔁 补跑失败（' + n + ' 张）' : '🔁 补跑失败';
  var info = $('genBlockedInfo');
  if (info) info.textContent = blocked > 0 ? ' · 已排除 ' + blocked + ' 个版权/违规无法生成' : '';
}

// One image per product image; `conc` slots at a time (one when not given).
// Resolves with { set, failed }; never rejects.
function generateSuiteSet(b, p, conc) {
  var mode = selectedMode();
  var urls = arr(p.images);
  var set = urls.map(function () { return ''; });
  var failed = [];
  var workers = Math.max(1, Math.min(urls.length, conc || 1));
  var cursor = 0;
  function next() {
    if (cursor >= urls.length) return Promise.resolve();
    var k = cursor++;
    return b.GenerateImage(getSlotRefs(mode, k, urls), buildSuitePrompt(k)).then(function (u) {
      set[k] = u || '';
    }, function (e) {
      var msg = friendlyErr(e);
      failed.push({ k: k, message: msg });
      logImg('  ⚠️ 第' + (k + 1) + '张（' + slotLabel(k) + '）生成失败：' + msg);
    }).then(next);
  }
  var running = [];
  for (var w = 0; w < workers; w++) running.push(next());
  return Promise.all(running).then(function () {
    p.failedSlots = new Set(failed.map(function (f) { return f.k; }));
    return { set: set, failed: failed };
  });
}

function deductFor(b, n) {
  if (!(n > 0)) return Promise.resolve();
  return b.DeductPoints(n).then(function () {
    return refreshBalance();
  }, function (e) {
    logImg('⚠️ 扣分失败：' + friendlyCloudErr(e));
    return checkLogin();
  });
}

// Charges images as they are made, so the points panel moves with a run
// and a run cut short has paid for what it made. One deduction at a time;
// images finished meanwhile go into the next one. done() resolves when
// everything added has been charged (or its failure logged).
function makeCharger(b) {
  var pending = 0;
  var running = null;
  function flush() {
    if (running) return running;
    if (!(pending > 0)) return Promise.resolve();
    var n = pending;
    pending = 0;
    running = deductFor(b, n).then(function () {
      running = null;
      return flush();
    });
    return running;
  }
  return {
    add: function (n) {
      if (!(n > 0)) return;
      pending += n;
      flush();
    },
    done: flush
  };
}

function startFlow() {
  var b = bridge();
  if (!b) return Promise.resolve(null);
  return ensureSession().then(function () {
    return b;
  }, function (e) {
    logImg('❌ ' + friendlyCloudErr(e));
    return null;
  });
}

/* ---- the shown product ---- */

export function generateCover() {
  return startFlow().then(function (b) {
    if (!b) return;
    var p = curProduct();
    if (!p) {
      logImg('❌ 请先在左侧选择商品');
      return;
    }
    var suite = isSuiteMode();
    var images = arr(p.images);
    var refs = [];
    if (!suite) {
      refs = images.filter(function (_, k) { return img.selected.has(k); });
      if (!refs.length) {
        logImg('❌ 请至少勾选 1 张参考图');
        return;
      }
      if (refs.length > MAX_REFS) {
        logImg('❌ 参考图超过 16 张，请减少');
        return;
      }
    }
    var need = suite ? images.length : 1;
    return confirmSpend(1, need, suite ? '套图：每张商品图各一张' : '一张首图').then(function (go) {
      return go && preCheck(need);
    }).then(function (ok) {
      if (!ok) return;
      var btn = $('genBtn');
      btn.disabled = true;
      logImg(suite
        ? '⏳ 正在生成套图（' + images.length + ' 张，全部并发），每张约 10~40 秒…'
        : '⏳ 正在下载参考图并生成首图（' + refs.length + ' 张参考图），约 10~40 秒…');
      var got = 0;
      var shown = function () { return curProduct() === p; };
      return b.SaveConfig(collectConfig()).then(function () {
        if (suite) {
          return generateSuiteSet(b, p, images.length).then(function (r) {
            var total = r.set.length;
            var f = r.failed.length;
            got = countGood(r.set);
            p.resultSet = r.set;
            p.genCount = total;
            p.hasGenerated = true;
            if (got > 0) markRegenerated(p);
            return b.SaveGeneratedImageSet(p.id, r.set).catch(function (e) {
              logImg('⚠️ 保底留存失败：' + errText(e));
            }).then(function () {
              if (shown()) {
                showSuiteResult(r.set, '✅ 商品 #' + p.id + ' 套图生成 ' + got + '/' + total + ' 张' +
                  (f > 0 ? '（' + f + ' 张失败，可点「补跑失败」重试）' : '') + notUploadedNote(p));
              }
              logImg((got > 0 ? '✅' : '⚠️') + ' 套图生成（成功 ' + got + '/' + total + ' 张）' +
                (f > 0 ? '，' + f + ' 张失败，可点「补跑失败」重试' : '') + '！');
            });
          });
        }
        return b.GenerateImage(refs, buildFinalPrompt()).then(function (dataUrl) {
          got = 1;
          markRegenerated(p);
          if (shown()) showResult(dataUrl, '✅ 刚刚生成完成：商品 #' + p.id + ' 的新首图' + notUploadedNote(p));
          p.resultUrl = dataUrl;
          return b.SaveGeneratedImage(p.id, dataUrl).catch(function (e) {
            logImg('⚠️ 保底留存失败：' + errText(e));
          }).then(function () {
            logImg('✅ 生成完成！');
          });
        });
      }).then(function () {
        if (got > 0 && p.newSinceReplace) logImg(regenNote(p));
        return deductFor(b, got);
      }).then(function () {
        renderImgList();
        updateImgReplaceUI();
      }).catch(function (e) {
        logImg('❌ 生成失败：' + friendlyErr(e));
      }).then(function () {
        btn.disabled = false;
      });
    });
  });
}

/* ---- batch over the ticked products ---- */

function setPauseButton(paused) {
  var btn = $('pauseGenBtn');
  btn.textContent = paused ? '▶ 继续' : '⏸ 暂停';
  btn.classList.toggle('btn-success', paused);
  btn.classList.toggle('btn-warning', !paused);
}

function togglePause() {
  if (!batchRunning) return;
  if (!batchPaused) {
    setBatchPaused(true);
    setPauseButton(true);
    logImg('⏸ 已暂停：可先做「替换主图 / 导出 xlsx」等操作，再点「继续」');
  } else {
    setBatchPaused(false);
    setPauseButton(false);
    logImg('▶ 已继续批量生成');
  }
}

function endBatch() {
  batchRunning = false;
  setBatchPaused(false);
  setPauseButton(false);
  $('pauseGenBtn').disabled = true;
  $('batchGenBtn').disabled = false;
}

// Asks before a batch spends points (the shared question), with the choice
// to skip products that already have a result. Resolves with the work list
// to run, or null when the seller declines.
function askBatchCost(work, suite) {
  var imagesOf = function (i) {
    var p = img.products[i];
    return suite ? arr(p && p.images).length : 1;
  };
  var sum = function (list) {
    return list.reduce(function (n, i) { return n + imagesOf(i); }, 0);
  };
  var fresh = work.filter(function (i) { return !hasResult(img.products[i]); });
  var had = work.length - fresh.length;
  var replaced = work.filter(function (i) { return img.products[i] && img.products[i].replaced; }).length;
  var choice = had > 0 && fresh.length > 0;
  return askSpend({
    products: work.length,
    images: sum(work),
    kind: suite ? '套图：每张商品图各一张' : '每个商品一张首图',
    mustAsk: had > 0 || replaced > 0,
    extra: function (cost) {
      var lines = [];
      if (choice) {
        lines.push('其中 ' + had + ' 个商品已有生成结果；跳过它们只生成其余 ' + fresh.length + ' 个，需要 ' + cost(sum(fresh)) + '。');
      } else if (had > 0) {
        lines.push('这 ' + had + ' 个商品都已有生成结果，再生成会替换旧结果并重新扣分。');
      }
      if (replaced > 0) lines.push('其中 ' + replaced + ' 个商品已替换过主图：重新生成的新图要再点「一键替换」才会上传。');
      return lines;
    },
    yes: choice ? '全部生成（' + work.length + ' 个）' : '开始生成',
    alt: choice ? '跳过已生成（生成 ' + fresh.length + ' 个）' : ''
  }).then(function (answer) {
    if (answer === 'yes') return work;
    if (answer === 'alt') return fresh;
    return answer === 'no-login' ? [] : null;
  });
}

// The shared question for one spend of `images` images over `products`
// products; resolves true to go on (a refusal is logged).
function confirmSpend(products, images, kind) {
  return askSpend({ products: products, images: images, kind: kind }).then(function (answer) {
    if (answer === 'yes') return true;
    if (answer === 'no') logImg('⚠️ 已取消生成，未消耗积分');
    return false;
  });
}

export function batchGenerate() {
  if (batchRunning) return Promise.resolve();
  batchRunning = true;  // held from the question on, so a second click waits its turn
  $('batchGenBtn').disabled = true;
  var released = false;
  var release = function () {
    if (released) return;
    released = true;
    endBatch();
  };
  return startFlow().then(function (b) {
    if (!b) return;
    // Ticks keep their order of ticking.
    var work = Array.from(img.checked);
    if (!work.length) {
      logImg('❌ 请先勾选要生成的商品');
      return;
    }
    var suite = isSuiteMode();
    return askBatchCost(work, suite).then(function (chosen) {
      if (!chosen) {
        logImg('⚠️ 已取消批量生成');
        return;
      }
      if (!chosen.length) return;
      work = chosen;
      var coverPrompt = buildFinalPrompt();
      var need = work.reduce(function (sum, i) {
        var p = img.products[i];
        return sum + (suite ? arr(p && p.images).length : 1);
      }, 0);
      return preCheck(need).then(function (ok) {
        if (!ok) return;
        setBatchPaused(false);
        setPauseButton(false);
        $('pauseGenBtn').disabled = false;
        return b.SaveConfig(collectConfig()).then(function () {
          return runBatch(b, work, suite, coverPrompt);
        }, function (e) {
          logImg('❌ 生成失败：' + friendlyErr(e));
        });
      });
    });
  }).catch(function (e) {
    logImg('❌ 生成失败：' + friendlyErr(e));
  }).then(function () {
    release();
    updateImgReplaceUI();
  });
}

function runBatch(b, work, suite, coverPrompt) {
  var CONC = Math.max(1, account.concurrency);
  var n = work.length;
  var ok = 0;
  var fail = 0;
  var started = 0;
  var finished = 0;
  var cursor = 0;
  var charger = makeCharger(b);
  logImg('🚀 批量生成开始：共 ' + n + ' 个商品，并发 ' + CONC + '（⏸ 暂停只拦新任务、已开始的会跑完）');
  showProgress('gen', 0, n);

  function failed(i, p, e) {
    var cls = classifyGenError(e);
    setGenFailed(i, cls);
    p.genFailKind = genFailKind(e);
    fail++;
    logImg('  ❌ #' + p.id + (cls === 'blocked' ? ' 版权/违规无法生成' : ' 失败（可补跑）') + '：' + friendlyErr(e));
    checkLogin();
  }

  function one(i, p) {
    if (suite) {
      return generateSuiteSet(b, p).then(function (r) {
        var total = r.set.length;
        var f = r.failed.length;
        var got = countGood(r.set);
        p.resultSet = r.set;
        p.genCount = total;
        p.hasGenerated = true;
        if (got > 0) markRegenerated(p);
        charger.add(got);
        return b.SaveGeneratedImageSet(p.id, r.set).catch(function (e) {
          logImg('  ⚠️ #' + p.id + ' 保底留存失败：' + errText(e));
        }).then(function () {
          setGenFailed(i, '');
          if (got > 0) ok++;
          else fail++;
          logImg('  ' + (got > 0 ? '✅' : '⚠️') + ' #' + p.id + ' 套图生成（成功 ' + got + '/' + total + ' 张）' +
            (f > 0 ? '，' + f + ' 张失败，可点「补跑失败」重试' : ''));
          if (got > 0 && p.newSinceReplace) logImg(regenNote(p));
          if (f > 0) checkLogin();
        });
      });
    }
    return b.GenerateImage(arr(p.images), coverPrompt).then(function (dataUrl) {
      p.resultUrl = dataUrl;
      markRegenerated(p);
      charger.add(1);
      return b.SaveGeneratedImage(p.id, dataUrl).catch(function (e) {
        logImg('  ⚠️ #' + p.id + ' 保底留存失败：' + errText(e));
      }).then(function () {
        setGenFailed(i, '');
        ok++;
        logImg('  ✅ #' + p.id + ' 生成完成');
        if (p.newSinceReplace) logImg(regenNote(p));
      });
    }, function (e) {
      failed(i, p, e);
    });
  }

  // A worker with nothing left to take ends at once, paused or not: the
  // batch then ends (and is charged) as soon as its last product finishes.
  function worker() {
    if (cursor >= n) return Promise.resolve();
    return waitIfPaused().then(function () {
      if (cursor >= n) return;
      var i = work[cursor++];
      var p = img.products[i];
      if (!p) {  // the list was replaced by an import meanwhile
        finished++;
        showProgress('gen', finished, n);
        return worker();
      }
      started++;
      logImg('  ⏳ (' + started + '/' + n + ') 商品 #' + p.id + ' …');
      return one(i, p).then(function () {
        finished++;
        showProgress('gen', finished, n);
        scheduleMarks(i);
      }).then(worker);
    });
  }

  var workers = [];
  for (var w = 0; w < Math.min(CONC, n); w++) workers.push(worker());
  return Promise.all(workers).then(function () {
    return charger.done();
  }).then(function () {
    endBatch();
    logImg('🎉 批量生成结束：成功 ' + ok + '，失败 ' + fail);
  });
}

// The login ended in mid-batch: stop taking products until the seller has
// logged in again and pressed "▶ 继续".
onEvent('login-lost', function () {
  if (!batchRunning || batchPaused || $('pauseGenBtn').disabled) return;
  setBatchPaused(true);
  setPauseButton(true);
  logImg('⏸ 登录已失效，批量生成已暂停：重新登录后点「▶ 继续」');
});

/* ---- retry ---- */

export function retryFailed() {
  if (retryRunning) return Promise.resolve();
  return startFlow().then(function (b) {
    if (!b) return;
    var btn = $('retryGenBtn');
    retryRunning = true;
    btn.disabled = true;
    var finish = function () {
      retryRunning = false;
      btn.disabled = false;
      updateImgReplaceUI();
    };
    return b.SaveConfig(collectConfig()).then(function () {
      return runRetry(b, selectedMode());
    }).catch(function (e) {
      logImg('❌ 生成失败：' + friendlyErr(e));
    }).then(finish);
  });
}

function runRetry(b, mode) {
  var suiteJobs = [];
  var collect = Promise.resolve();
  img.products.forEach(function (p) {
    if (!(p.genCount > 0)) return;
    collect = collect.then(function () {
      return ensureSuiteResultSet(p).then(function (list) {
        if (!list) return;
        var slots = [];
        for (var k = 0; k < arr(p.images).length; k++) {
          if (!list[k]) slots.push(k);
        }
        if (slots.length) suiteJobs.push({ p: p, slots: slots });
      });
    });
  });
  return collect.then(function () {
    var singles = [];
    img.genFailed.forEach(function (cls, i) {
      if (cls !== 'blocked') singles.push(i);
    });
    var s = suiteJobs.reduce(function (sum, j) { return sum + j.slots.length; }, 0);
    var m = singles.length;
    if (s + m === 0) {
      logImg('⚠️ 没有失败的图片需要补跑');
      return;
    }
    return confirmSpend(suiteJobs.length + m, s + m, '补跑失败的图').then(function (go) {
      return go && preCheck(s + m);
    }).then(function (allowed) {
      if (!allowed) return;
      logImg('🔁 补跑失败开始：套图失败图 ' + s + ' 张 + 单图 ' + m + ' 个，逐张重生成');
      var charger = makeCharger(b);
      var ok = 0;
      var fail = 0;
      var run = Promise.resolve();
      suiteJobs.forEach(function (job) {
        var p = job.p;
        var urls = arr(p.images);
        var set = arr(p.resultSet).slice();
        for (var k = 0; k < urls.length; k++) {
          if (!set[k]) set[k] = '';
        }
        p.resultSet = set;
        job.slots.forEach(function (k) {
          run = run.then(function () {
            return b.GenerateImage(getSlotRefs(mode, k, urls), buildSuitePrompt(k)).then(function (u) {
              p.resultSet[k] = u || '';
              markRegenerated(p);
              charger.add(1);
              ok++;
              logImg('  ✅ #' + p.id + ' 第' + (k + 1) + '张（' + slotLabel(k) + '）补跑成功');
            }, function (e) {
              fail++;
              logImg('  ❌ #' + p.id + ' 第' + (k + 1) + '张补跑仍失败：' + friendlyErr(e));
            });
          });
        });
        run = run.then(function () {
          var list = p.resultSet;
          p.failedSlots = emptySlots(list);
          p.genCount = list.length;
          p.hasGenerated = true;
          return b.SaveGeneratedImageSet(p.id, list).catch(function (e) {
            logImg('  ⚠️ #' + p.id + ' 保底留存失败：' + errText(e));
          }).then(function () {
            if (curProduct() === p) showSuiteResult(list, '✅ 补跑后共 ' + countGood(list) + '/' + list.length + ' 张');
            renderImgList();
          });
        });
      });
      singles.forEach(function (i) {
        run = run.then(function () {
          var p = img.products[i];
          if (!p) {
            setGenFailed(i, '');
            return;
          }
          logImg('  ⏳ 补跑 #' + p.id + ' …');
          return b.GenerateImage(arr(p.images), buildFinalPrompt()).then(function (dataUrl) {
            p.resultUrl = dataUrl;
            markRegenerated(p);
            charger.add(1);
            return b.SaveGeneratedImage(p.id, dataUrl).catch(function (e) {
              logImg('  ⚠️ #' + p.id + ' 保底留存失败：' + errText(e));
            }).then(function () {
              setGenFailed(i, '');
              ok++;
              logImg('  ✅ #' + p.id + ' 补跑成功');
            });
          }, function (e) {
            var cls = classifyGenError(e);
            setGenFailed(i, cls);
            p.genFailKind = genFailKind(e);
            fail++;
            logImg('  ❌ #' + p.id + (cls === 'blocked' ? ' 版权/违规无法生成（已排除）' : ' 仍失败') + '：' + friendlyErr(e));
          }).then(function () {
            renderImgList();
          });
        });
      });
      return run.then(function () {
        return charger.done();
      }).then(function () {
        logImg('🎉 补跑结束：成功 ' + ok + '，仍失败 ' + fail + (fail > 0 ? '（可再次点「补跑失败」）' : ''));
      });
    });
  });
}

// The panel's words follow the mode: a cover or a whole image set.
export function updateModeLabels() {
  var suite = isSuiteMode();
  var word = suite ? '套图' : '首图';
  $('genPanelName').textContent = word + '生成';
  $('genBtn').textContent = '✨ 生成当前' + word;
  $('batchGenBtn').textContent = '🚀 批量生成' + word + '（勾选的商品）';
  $('promptLabel').textContent = suite
    ? '补充提示词（可留空；填写的内容附加到套图每张图的提示词后）'
    : '提示词（留空则用所选模式的首图提示词）';
}

// The retry button follows the products' failures.
onEvent('status-changed', updateGenRetryUI);

export function bindGenControls() {
  on('modeSelect', 'change', updateModeLabels);
  updateModeLabels();
  on('genBtn', 'click', function () { generateCover(); });
  on('batchGenBtn', 'click', function () { batchGenerate(); });
  on('pauseGenBtn', 'click', togglePause);
  on('retryGenBtn', 'click', function () { retryFailed(); });
  updateGenRetryUI();
}

/* ---- one image again, from the review board ---- */

// Generates one cover (k < 0) or one set slot again, with the given prompt
// or the current mode's. Resolves true when the new image is stored.
export function regenerateForReview(p, k, prompt) {
  return startFlow().then(function (b) {
    if (!b) return false;
    return confirmSpend(1, 1, k < 0 ? '重新生成首图' : '重新生成套图第' + (k + 1) + '张').then(function (go) {
      return go && preCheck(1);
    }).then(function (ok) {
      if (!ok) return false;
      var urls = arr(p.images);
      var refs = k < 0 ? urls.slice(0, MAX_REFS) : getSlotRefs(selectedMode(), k, urls);
      var text = prompt || (k < 0 ? buildFinalPrompt() : buildSuitePrompt(k));
      return b.GenerateImage(refs, text).then(function (dataUrl) {
        var save;
        if (k < 0) {
          p.resultUrl = dataUrl;
          p.hasGenerated = true;
          save = b.SaveGeneratedImage(p.id, dataUrl);
        } else {
          p.resultSet = withSlot(p.resultSet, k, dataUrl);
          save = b.SaveGeneratedImageSet(p.id, p.resultSet);
        }
        return save.then(function () { return deductFor(b, 1); }).then(function () { return true; });
      });
    });
  });
}
