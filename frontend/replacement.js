// Replacement flows: the seller-centre login window, batch replacement of
// the ticked products (covers 8 per call, suite images 16 per call), and the
// retry of what failed. Every window's outcome is mirrored to the store at
// once so a restart picks up where the run stopped.

import { img, setReplaceFailed } from './state.js';
import { bridge } from './api.js';
import { browserClosed, errText } from './errors.js';
import { $, arr, logImg, noop, on } from './shell.js';
import { coverRejected, hasAnyNewImage, hasSetImage, setNewImage, settleSet, slotLabel, slotRejected } from './product.js';
import { ensureSuiteResultSet } from './preview.js';
import { collectConfig, renderImgList, showProgress, updateImgReplaceUI } from './list.js';
import { bindLoginWait, watchLoginWait } from './loginwait.js';

const REPL_COVER_WINDOW = 8;
const REPL_SUITE_WINDOW = 16;

// Sorts positions into suite and cover products; what has nothing
// generated lands in `skipped`.
function replClassify(positions) {
  var out = { suites: [], covers: [], skipped: [], rejected: 0 };
  var chain = Promise.resolve();
  positions.forEach(function (i) {
    chain = chain.then(function () {
      var p = img.products[i];
      if (!p) {
        out.skipped.push(i);
        return;
      }
      var load = (p.genCount > 0 && !arr(p.resultSet).length) ? ensureSuiteResultSet(p).catch(noop) : Promise.resolve();
      return load.then(function () {
        if (arr(p.resultSet).length && hasSetImage(p)) out.suites.push(i);
        else if ((p.hasGenerated || p.resultUrl) && coverRejected(p)) out.rejected++;
        else if (p.hasGenerated || p.resultUrl) out.covers.push(i);
        else out.skipped.push(i);
      });
    });
  });
  return chain.then(function () { return out; });
}

function replSuiteEntry(p) {
  return {
    id: p.id, coverUrl: '', replaced: true, origCover: p.origCover || '',
    newImages: arr(p.newImages).slice(), origImages: arr(p.origImages).slice()
  };
}

function replSaveStates(b, entries) {
  if (!entries.length) return Promise.resolve();
  return b.SaveReplaceStates(entries).catch(noop);
}


function replClosedNote(n, total) {
  logImg('  ⚠️ Chrome 浏览器窗口被关闭了，本批 ' + n + '/' + total + ' 张没有传上去；继续上传时会重新打开 Chrome，' +
    '如未登录请在窗口里登录卖家中心');
}

// The replacement summaries' note on rejected images.
function rejectedNote(n) {
  return n > 0 ? '，跳过 ' + n + '（已拒绝）' : '';
}

// Finished products of a run for the progress bar: a cover when its result
// is in, a suite when the last of its images has been tried.
function replTracker(covers, suitePositions, slots) {
  var total = covers.length + suitePositions.length;
  var done = 0;
  var left = new Map();
  suitePositions.forEach(function (i) { left.set(i, 0); });
  slots.forEach(function (s) { left.set(s.pos, (left.get(s.pos) || 0) + 1); });
  var bump = function () {
    done++;
    showProgress('repl', done, total);
  };
  showProgress('repl', 0, total);
  // Suites with nothing to upload are finished from the start.
  left.forEach(function (n, i) {
    if (n === 0) {
      left.delete(i);
      bump();
    }
  });
  return {
    cover: bump,
    slot: function (pos) {
      if (!left.has(pos)) return;
      var n = left.get(pos) - 1;
      if (n > 0) {
        left.set(pos, n);
        return;
      }
      left.delete(pos);
      bump();
    }
  };
}

function imgUploadSuiteSlots(slots, tracker) {
  var b = bridge();
  var res = { ok: 0, fail: 0, aborted: false, okPos: new Set(), failPos: new Set() };
  var done = 0;
  var total = slots.length;
  if (!b) {
    res.aborted = true;
    return Promise.resolve(res);
  }
  function windowAt(start) {
    if (start >= total || res.aborted) return Promise.resolve();
    var win = slots.slice(start, start + REPL_SUITE_WINDOW);
    var urls = win.map(function (s) { return s.dataUrl; });
    return b.UploadWatermarkedChunk(urls).then(function (results) {
      results = arr(results);
      var winFail = 0;
      var winClosed = 0;
      var touched = [];
      win.forEach(function (s, n) {
        // Fewer results than images: the missing ones fail without a text.
        var r = results[n] || {};
        var p = img.products[s.pos];
        done++;
        if (tracker) tracker.slot(s.pos);
        if (touched.indexOf(s.pos) < 0) touched.push(s.pos);
        if (r.url && p) {
          setNewImage(p, s.k, r.url);
          res.ok++;
          res.okPos.add(s.pos);
        } else {
          res.fail++;
          res.failPos.add(s.pos);
          winFail++;
          if (browserClosed(r)) winClosed++;
          logImg('    ❌ #' + (p ? p.id : '') + ' 第' + (s.k + 1) + '张（' + slotLabel(s.k) + '）上传失败：' + (r.error || '未知错误'));
        }
      });
      logImg('  ↻ 套图上传进度 ' + done + '/' + total + ' 张  ✅成功 ' + res.ok + '  ❌失败 ' + res.fail);
      if (winClosed > 0) {
        replClosedNote(winClosed, win.length);
      } else if (winFail > 0 && winFail * 2 >= win.length) {
        logImg('  ⚠️ 本批失败 ' + winFail + '/' + win.length + ' 张，疑似被虾皮限流，建议稍后点「🔁 补跑失败主图」重传');
      }
      var entries = [];
      touched.forEach(function (i) {
        var p = img.products[i];
        if (p && hasAnyNewImage(p)) entries.push(replSuiteEntry(p));
      });
      return replSaveStates(b, entries).then(function () {
        renderImgList();
        return windowAt(start + REPL_SUITE_WINDOW);
      });
    }, function (e) {
      for (var n = start; n < total; n++) {
        setReplaceFailed(slots[n].pos, true);
        done++;
        res.fail++;
        res.failPos.add(slots[n].pos);
        if (tracker) tracker.slot(slots[n].pos);
      }
      logImg('  ❌ 会话中断：' + errText(e));
      res.aborted = true;
    });
  }
  return windowAt(0).then(function () { return res; });
}

function imgSettleSuite(i) {
  var p = img.products[i];
  if (!p) return;
  setReplaceFailed(i, settleSet(p));
}

// Uploads the covers of `positions` 8 ids per call. `retry` changes the
// failure wording and leaves `failed` alone for what still fails.
function replUploadCovers(b, positions, retry, tally, tracker) {
  var total = positions.length;
  var done = 0;
  var word = retry ? ' 仍失败：' : ' 上传失败：';
  function windowAt(start) {
    if (start >= total) return Promise.resolve();
    var win = positions.slice(start, start + REPL_COVER_WINDOW);
    var ids = win.map(function (i) { return img.products[i].id; });
    return b.ReplaceImagesChunk(ids).then(function (results) {
      results = arr(results);
      var entries = [];
      var winClosed = 0;
      win.forEach(function (i, n) {
        var p = img.products[i];
        var r = results[n] || {};
        done++;
        tracker.cover();
        if (r.url) {
          if (!p.replaced) p.origCover = p.coverUrl || '';
          p.coverUrl = r.url;
          p.replaced = true;
          p.newSinceReplace = false;
          entries.push({ id: p.id, coverUrl: r.url, replaced: true, origCover: p.origCover || '' });
          setReplaceFailed(i, false);
          tally.ok++;
          tally.okPos.add(i);
          logImg('  ✅ (' + done + '/' + total + ') #' + p.id + ' → ' + r.url);
        } else {
          if (!retry) setReplaceFailed(i, true);
          tally.fail++;
          if (browserClosed(r)) winClosed++;
          tally.failPos.add(i);
          logImg('  ❌ (' + done + '/' + total + ') #' + p.id + word + (r.error || '未知错误'));
        }
      });
      if (winClosed > 0) replClosedNote(winClosed, win.length);
      return replSaveStates(b, entries).then(function () {
        renderImgList();
        return windowAt(start + REPL_COVER_WINDOW);
      });
    }, function (e) {
      var msg = errText(e);
      positions.slice(start).forEach(function (i) {
        done++;
        tracker.cover();
        tally.fail++;
        tally.failPos.add(i);
        setReplaceFailed(i, true);
        logImg('  ❌ (' + done + '/' + total + ') #' + img.products[i].id + word + msg);
      });
      // No session: the image sets would only wait for it again.
      tally.broken = true;
      if (!retry) tally.aborted = true;
    });
  }
  return windowAt(0);
}

function replSuiteSlots(positions, onlyMissing) {
  var slots = [];
  positions.forEach(function (i) {
    var p = img.products[i];
    var news = arr(p.newImages);
    arr(p.resultSet).forEach(function (u, k) {
      if (!u) return;
      if (onlyMissing && news[k]) return;
      if (slotRejected(p, k)) {
        slots.rejected = (slots.rejected || 0) + 1;
        return;
      }
      slots.push({ pos: i, k: k, dataUrl: u });
    });
  });
  return slots;
}

// Image sets left out after the session broke: their images count as failed.
function replSkipSuites(cls, slots, tally) {
  slots.forEach(function (s) { setReplaceFailed(s.pos, true); });
  tally.fail += slots.length;
  cls.suites.forEach(imgSettleSuite);
  renderImgList();
}

function replPrepare(b) {
  return b.PrepareShopeeUpload().then(function () {
    return true;
  }, function (e) {
    logImg('  ❌ 准备虾皮会话失败：' + errText(e));
    return false;
  });
}

function openShopeeLogin() {
  var b = bridge();
  if (!b) return Promise.resolve();
  logImg('🔑 正在打开虾皮登录 Chrome 窗口，请在窗口里登录卖家中心…');
  return b.OpenShopeeLogin().then(function () {
    logImg('✅ 虾皮 Chrome 窗口已就绪');
  }, function (e) {
    logImg('❌ 打开虾皮窗口失败：' + errText(e));
  });
}

// Images and products of a run, counted apart: a cover is one image of one
// product, a set many images of one.
function newTally() {
  return { ok: 0, fail: 0, aborted: false, okPos: new Set(), failPos: new Set() };
}

function addTally(tally, r) {
  tally.ok += r.ok;
  tally.fail += r.fail;
  r.okPos.forEach(function (i) { tally.okPos.add(i); });
  r.failPos.forEach(function (i) { tally.failPos.add(i); });
}

function countText(products, images) {
  return images > 0 ? products + ' 个商品（' + images + ' 张图）' : '0';
}

function tallyText(tally, failWord) {
  return '成功 ' + countText(tally.okPos.size, tally.ok) + '，' + failWord + ' ' + countText(tally.failPos.size, tally.fail);
}

let replRunning = false;

function batchReplace() {
  var b = bridge();
  if (!b || replRunning) return Promise.resolve();
  var positions = Array.from(img.checked);
  if (!positions.length) {
    logImg('❌ 请先勾选要替换的商品');
    return Promise.resolve();
  }
  var btn = $('batchReplaceBtn');
  var tally = newTally();
  var cls = null;
  replRunning = true;
  var unwatch = watchLoginWait();
  return b.SaveConfig(collectConfig()).then(function () {
    btn.disabled = true;
    return replClassify(positions).then(function (c) {
      cls = c;
      logImg('↻ 一键替换开始：上传 ' + (c.covers.length + c.suites.length) + ' 个候选图到虾皮媒体库（套图 ' +
        c.suites.length + ' 个 + 首图 ' + c.covers.length + ' 个，实时回报）…');
      return replPrepare(b);
    }).then(function (ready) {
      if (!ready) return false;
      logImg('  ✅ 会话就绪，开始逐批上传…');
      var slots = replSuiteSlots(cls.suites, false);
      cls.rejected += slots.rejected || 0;
      var tracker = replTracker(cls.covers, cls.suites, slots);
      return replUploadCovers(b, cls.covers, false, tally, tracker).then(function () {
        if (!cls.suites.length) return;
        if (tally.broken) return replSkipSuites(cls, slots, tally);
        logImg('↻ 套图上传：' + cls.suites.length + ' 个商品共 ' + slots.length + ' 张…');
        return imgUploadSuiteSlots(slots, tracker).then(function (r) {
          addTally(tally, r);
          if (r.aborted) tally.aborted = true;
          cls.suites.forEach(imgSettleSuite);
          renderImgList();
        });
      }).then(function () { return true; });
    }).then(function (finished) {
      btn.disabled = false;
      if (finished) {
        logImg('🎉 一键替换结束：' + tallyText(tally, '失败') +
          (cls.skipped.length > 0 ? '，跳过 ' + cls.skipped.length + '（未生成）' : '') + rejectedNote(cls.rejected) +
          (tally.aborted ? '（中途中断）' : '') + '。记得点「导出修改后的 xlsx」。');
        if (tally.fail > 0) {
          logImg('  ↻ 有 ' + tally.fail + ' 个上传失败，可点「↻ 一键替换主图」右边的「🔁 补跑失败主图（' + img.failed.size +
            ' 个）」只重传失败项。');
        }
      }
      updateImgReplaceUI();
    });
  }, noop).then(function () {
    replRunning = false;
    unwatch();
  }, function (e) {
    replRunning = false;
    unwatch();
    btn.disabled = false;
    updateImgReplaceUI();
    logImg('❌ ' + errText(e));
  });
}

function retryReplace() {
  var b = bridge();
  if (!b || replRunning) return Promise.resolve();
  if (img.failed.size === 0) {
    logImg('⚠️ 没有失败的主图需要补跑');
    return Promise.resolve();
  }
  var btn = $('retryReplaceBtn');
  var positions = Array.from(img.failed);
  var tally = newTally();
  var cls = null;
  replRunning = true;
  btn.disabled = true;
  var unwatch = watchLoginWait();
  logImg('🔁 补跑失败主图开始：' + positions.length + ' 个（实时回报）…');
  return replClassify(positions).then(function (c) {
    cls = c;
    c.skipped.forEach(function (i) { setReplaceFailed(i, false); });
    return replPrepare(b);
  }).then(function (ready) {
    if (!ready) return false;
    var slots = replSuiteSlots(cls.suites, true);
    cls.rejected += slots.rejected || 0;
    var tracker = replTracker(cls.covers, cls.suites, slots);
    return replUploadCovers(b, cls.covers, true, tally, tracker).then(function () {
      var run = Promise.resolve();
      if (slots.length && tally.broken) {
        replSkipSuites(cls, slots, tally);
      } else if (slots.length) {
        logImg('  套图共需补跑 ' + slots.length + ' 张图…');
        run = imgUploadSuiteSlots(slots, tracker).then(function (r) {
          addTally(tally, r);
        });
      }
      return run.then(function () {
        cls.suites.forEach(imgSettleSuite);
        renderImgList();
        return true;
      });
    });
  }).then(function (finished) {
    btn.disabled = false;
    updateImgReplaceUI();
    if (finished) {
      logImg('🎉 补跑结束：' + tallyText(tally, '仍失败') + rejectedNote(cls.rejected) +
        (tally.fail > 0 ? '，可再次点「补跑失败主图」' : '') + '。');
    }
  }, function (e) {
    btn.disabled = false;
    updateImgReplaceUI();
    logImg('❌ ' + errText(e));
  }).then(function () {
    replRunning = false;
    unwatch();
  });
}

export function bindReplaceControls() {
  on('btnShopeeLogin', 'click', function () { openShopeeLogin(); });
  on('batchReplaceBtn', 'click', function () { batchReplace(); });
  on('retryReplaceBtn', 'click', function () { retryReplace(); });
  bindLoginWait();
}
