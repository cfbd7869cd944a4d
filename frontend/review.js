// The review board: generated results beside the images they replace, one
// decision per cover or set slot, kept in the progress store. Also the hooks
// the replacement flows and the exports use (rejected images stay home, the
// originals of replaced set slots are remembered), the export preview and the
// revert workbook.

import { img } from './state.js';
import { $, arr, bridge, errText, esc, escAttr, logImg, noop, on, openZoom, show } from './shell.js';
import { renderImgList, withAdoptedTitles } from './products.js';
import { ensureSuiteResultSet, regenerateForReview } from './generation.js';

const REVIEW_PAGE = 24;

const rv = { items: [], page: 0, cursor: 0, busy: false };

/* ---- decisions on the products ---- */

// Progress record → page product (LoadProgress at import).
export function mergeReview(p, rec) {
  p.review = rec.review === 'accepted' || rec.review === 'rejected' ? rec.review : '';
  p.slotReview = arr(rec.slotReview).map(function (d) { return d || ''; });
  if (arr(rec.origImages).length) p.origImages = rec.origImages.slice();
}

export function coverRejected(p) {
  return !!p && p.review === 'rejected';
}

export function slotRejected(p, k) {
  return !!p && arr(p.slotReview)[k] === 'rejected';
}

// Called before a set slot's new URL is stored: keeps the URL it replaces.
export function noteOrigSlot(p, k) {
  var imgs = arr(p.images);
  if (!Array.isArray(p.origImages) || p.origImages.length !== imgs.length) {
    var prev = arr(p.origImages);
    p.origImages = imgs.map(function (_, j) { return prev[j] || ''; });
  }
  if (!p.origImages[k]) p.origImages[k] = imgs[k] || '';
}

function decisionOf(p, k) {
  return k < 0 ? (p.review || '') : (arr(p.slotReview)[k] || '');
}

function setDecision(p, k, d) {
  if (k < 0) {
    p.review = d;
    return { id: p.id, review: d };
  }
  var list = arr(p.slotReview).slice();
  while (list.length <= k) list.push('');
  list[k] = d;
  p.slotReview = list;
  return { id: p.id, slotReview: list };
}

function saveDecisions(entries) {
  var b = bridge();
  if (!b || !entries.length) return Promise.resolve();
  return b.SaveReviewDecisions(entries).catch(function (e) {
    logImg('⚠️ 审核结果保存失败：' + errText(e));
  });
}

/* ---- the board ---- */

function isSet(p) {
  return p.genCount > 0 || arr(p.resultSet).some(function (u) { return !!u; });
}

// Ticked generated (or already replaced) products, or all of them when none is ticked.
function boardProducts() {
  var generated = function (p) { return p && (p.hasGenerated || p.resultUrl || p.replaced || isSet(p)); };
  var pos = Array.from(img.checked).filter(function (i) { return generated(img.products[i]); });
  if (!pos.length) pos = img.products.map(function (_, i) { return i; }).filter(function (i) { return generated(img.products[i]); });
  return pos.sort(function (a, c) { return a - c; });
}

function loadResults(positions) {
  var b = bridge();
  var chain = Promise.resolve();
  positions.forEach(function (i) {
    var p = img.products[i];
    chain = chain.then(function () {
      if (isSet(p)) return ensureSuiteResultSet(p).catch(noop);
      if (p.resultUrl || !b) return;
      return b.LoadGeneratedImage(p.id).then(function (u) { p.resultUrl = u || ''; }, noop);
    });
  });
  return chain;
}

function buildItems(positions) {
  var items = [];
  positions.forEach(function (i) {
    var p = img.products[i];
    if (isSet(p) && arr(p.resultSet).length) {
      arr(p.resultSet).forEach(function (u, k) { if (u) items.push({ pos: i, k: k }); });
    } else if (p.resultUrl) {
      items.push({ pos: i, k: -1 });
    }
  });
  return items;
}

function beforeOf(p, k) {
  var imgs = arr(p.images);
  if (k >= 0) return arr(p.origImages)[k] || imgs[k] || '';
  return p.origCover || (p.replaced ? '' : p.coverUrl) || imgs[0] || '';
}

function afterOf(p, k) {
  return k >= 0 ? arr(p.resultSet)[k] || '' : p.resultUrl || '';
}

function renderCounts() {
  var acc = 0, rej = 0;
  rv.items.forEach(function (it) {
    var d = decisionOf(img.products[it.pos], it.k);
    if (d === 'accepted') acc++;
    else if (d === 'rejected') rej++;
  });
  $('reviewCounts').textContent = '已接受 ' + acc + ' · 已拒绝 ' + rej + ' · 未审核 ' + (rv.items.length - acc - rej);
}

function pageCountOf() {
  return Math.max(1, Math.ceil(rv.items.length / REVIEW_PAGE));
}

function renderBoard() {
  var grid = $('reviewGrid');
  var start = rv.page * REVIEW_PAGE;
  var html = rv.items.slice(start, start + REVIEW_PAGE).map(function (it, n) {
    var p = img.products[it.pos];
    var d = decisionOf(p, it.k);
    var label = it.k < 0 ? '首图' : (it.k === 0 ? '封面' : '图' + it.k);
    var cls = 'rv-card' + (d ? ' rv-' + d : '') + (start + n === rv.cursor ? ' rv-cursor' : '');
    var before = beforeOf(p, it.k);
    return '<div class="' + cls + '" data-idx="' + (start + n) + '" tabindex="-1">' +
      '<div class="rv-head"><span>#' + esc(p.id) + ' · ' + label + '</span><span class="rv-state">' +
      (d === 'accepted' ? '✅ 已接受' : d === 'rejected' ? '⛔ 已拒绝' : '未审核') + '</span></div>' +
      '<div class="rv-pair">' +
      (before ? '<img class="rv-before" alt="原图" src="' + escAttr(before) + '">' : '<div class="rv-before rv-none">无原图</div>') +
      '<img class="rv-after" alt="新图" src="' + escAttr(afterOf(p, it.k)) + '"></div>' +
      '<div class="rv-actions">' +
      '<button type="button" class="btn btn-plain rv-accept" data-act="accepted">接受 (A)</button>' +
      '<button type="button" class="btn btn-plain rv-reject" data-act="rejected">拒绝 (R)</button>' +
      (d === 'rejected' ? '<button type="button" class="btn btn-plain rv-regen" data-act="regen">🔁 重新生成</button>' : '') +
      '</div>' +
      (d === 'rejected' ? '<input class="input rv-prompt" type="text" placeholder="可选：修改后的提示词（留空沿用当前模式）" spellcheck="false">' : '') +
      '</div>';
  }).join('');
  grid.innerHTML = html || '<p class="note">没有可审核的生成结果</p>';
  $('reviewPage').textContent = (rv.page + 1) + ' / ' + pageCountOf();
  renderCounts();
}

function moveTo(idx) {
  if (!rv.items.length) return;
  rv.cursor = Math.max(0, Math.min(rv.items.length - 1, idx));
  rv.page = Math.floor(rv.cursor / REVIEW_PAGE);
  renderBoard();
  var el = document.querySelector('#reviewGrid .rv-cursor');
  if (el && el.scrollIntoView) el.scrollIntoView({ block: 'nearest' });
}

function decide(idx, d) {
  var it = rv.items[idx];
  if (!it) return Promise.resolve();
  var entry = setDecision(img.products[it.pos], it.k, d);
  renderBoard();
  return saveDecisions([entry]);
}

function regenerate(idx, prompt) {
  var it = rv.items[idx];
  if (!it || rv.busy) return Promise.resolve();
  var p = img.products[it.pos];
  rv.busy = true;
  logImg('🔁 重新生成商品 #' + p.id + (it.k < 0 ? ' 的首图' : ' 第' + (it.k + 1) + '张') + '…');
  return regenerateForReview(p, it.k, prompt).then(function (ok) {
    if (!ok) return;
    var entry = setDecision(p, it.k, '');
    // The board shows the new image as not reviewed before the log says so.
    renderBoard();
    renderImgList();
    logImg('✅ 商品 #' + p.id + ' 已重新生成，等待审核');
    return saveDecisions([entry]);
  }).then(function () {
    rv.busy = false;
    renderBoard();
    renderImgList();
  }, function (e) {
    rv.busy = false;
    logImg('❌ 重新生成失败：' + errText(e));
  });
}

export function openReviewBoard() {
  var positions = boardProducts();
  if (!positions.length) {
    logImg('⚠️ 没有已生成的商品可审核');
    return Promise.resolve();
  }
  return loadResults(positions).then(function () {
    rv.items = buildItems(positions);
    rv.page = 0;
    rv.cursor = 0;
    show($('reviewOverlay'), true);
    renderBoard();
    $('reviewOverlay').focus();
  });
}

function closeReviewBoard() {
  show($('reviewOverlay'), false);
  updateReviewButton();
}

function boardOpen() {
  return !$('reviewOverlay').classList.contains('hidden');
}

export function updateReviewButton() {
  var btn = $('btnReview');
  if (btn) btn.disabled = !img.products.length;
}

// Keys typed into a field are the seller's text, never the board's shortcuts.
function isField(el) {
  return !!el && (/^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName || '') || !!el.isContentEditable);
}

function onBoardKey(ev) {
  if (!boardOpen() || !$('zoomOverlay').classList.contains('hidden')) return;
  if (isField(ev.target) || isField(document.activeElement)) return;
  if (!$('askOverlay').classList.contains('hidden')) return;
  var cols = Math.max(1, Math.round($('reviewGrid').clientWidth / 260));
  var k = ev.key;
  if (k === 'ArrowRight') moveTo(rv.cursor + 1);
  else if (k === 'ArrowLeft') moveTo(rv.cursor - 1);
  else if (k === 'ArrowDown') moveTo(rv.cursor + cols);
  else if (k === 'ArrowUp') moveTo(rv.cursor - cols);
  else if (k === 'a' || k === 'A') decide(rv.cursor, 'accepted');
  else if (k === 'r' || k === 'R') decide(rv.cursor, 'rejected');
  else if (k === ' ') {
    var it = rv.items[rv.cursor];
    if (it) openZoom(afterOf(img.products[it.pos], it.k));
  } else if (k === 'Escape') closeReviewBoard();
  else return;
  ev.preventDefault();
}

function onBoardClick(ev) {
  var card = ev.target.closest ? ev.target.closest('.rv-card') : null;
  if (!card) return;
  // A click into the prompt box leaves the board as it is, so the box keeps
  // its focus and its text.
  if (isField(ev.target)) return;
  var idx = Number(card.getAttribute('data-idx'));
  var act = ev.target.getAttribute('data-act');
  rv.cursor = idx;
  if (act === 'regen') {
    var input = card.querySelector('.rv-prompt');
    regenerate(idx, input ? input.value.trim() : '');
  } else if (act) {
    decide(idx, act);
  } else if (ev.target.tagName === 'IMG') {
    openZoom(ev.target.src);
  } else {
    renderBoard();
  }
}

/* ---- export preview ---- */

function slotName(k) {
  return k === 0 ? '封面' : '图' + k;
}

// Per product, column by column: the cell's current URL and what the export writes.
function changesOf(rows, mode) {
  var byRow = new Map();
  img.products.forEach(function (p) { byRow.set(p.rowIndex, p); });
  var out = [];
  rows.forEach(function (r) {
    var p = byRow.get(r.rowIndex);
    if (!p) return;
    var cols = [];
    var imgs = arr(p.images);
    if (mode === 'revert') {
      if (r.origCover) cols.push({ col: '主图', from: p.coverUrl || '', to: r.origCover });
      arr(r.origImages).forEach(function (u, k) {
        if (u) cols.push({ col: slotName(k), from: arr(p.newImages)[k] || imgs[k] || '', to: u });
      });
    } else if (r.newImages) {
      arr(r.newImages).forEach(function (u, k) {
        if (u) cols.push({ col: slotName(k), from: arr(p.origImages)[k] || imgs[k] || '', to: u });
      });
    } else if (r.coverUrl) {
      cols.push({ col: '主图', from: p.origCover || imgs[0] || '', to: r.coverUrl });
    }
    if (r.newName) cols.push({ col: '标题', from: p.name || '', to: r.newName, text: true });
    if (cols.length) out.push({ id: p.id, cols: cols });
  });
  return out;
}

let previewAnswer = null;

// Resolves true when the export may write its file. Without the preview
// ticked it answers at once.
export function confirmExport(rows, mode) {
  var box = $('exportPreviewOn');
  if (!box || !box.checked) return Promise.resolve(true);
  var changes = changesOf(rows, mode);
  var cells = 0;
  var html = changes.map(function (c) {
    cells += c.cols.length;
    return '<div class="xp-product"><b>#' + esc(c.id) + '</b>' + c.cols.map(function (x) {
      var thumb = function (u) { return x.text ? '' : '<img class="xp-thumb" alt="" src="' + escAttr(u) + '">'; };
      return '<div class="xp-row"><span class="xp-col">' + esc(x.col) + '</span>' +
        thumb(x.from) + '<span class="xp-url">' + esc(x.from || '（空）') + '</span>' +
        '<span class="xp-arrow">→</span>' +
        thumb(x.to) + '<span class="xp-url">' + esc(x.to) + '</span></div>';
    }).join('') + '</div>';
  }).join('');
  $('exportPreviewList').innerHTML = html;
  $('exportPreviewTotals').textContent = '共 ' + changes.length + ' 个商品，' + cells + ' 个单元格将被改写';
  show($('exportPreviewOverlay'), true);
  return new Promise(function (resolve) {
    previewAnswer = function (ok) {
      previewAnswer = null;
      show($('exportPreviewOverlay'), false);
      resolve(ok);
    };
  });
}

/* ---- revert workbook ---- */

export function revertRows() {
  var rows = [];
  var picked = img.products.filter(function (p, i) { return img.checked.has(i) && p.replaced; });
  if (!picked.length) picked = img.products.filter(function (p) { return p.replaced; });
  picked.forEach(function (p) {
    var orig = arr(p.origImages).filter(function (u) { return !!u; }).length ? arr(p.origImages).slice() : [];
    var row = { id: p.id, name: p.name || '', rowIndex: p.rowIndex, imageCols: arr(p.imageCols), origImages: orig, replaced: true };
    if (!orig.length && p.origCover) row.origCover = p.origCover;
    if (row.origCover || orig.length) rows.push(row);
  });
  return rows;
}

function exportRevert() {
  var b = bridge();
  if (!img.products.length || !b) {
    logImg('❌ 请先导入 xlsx');
    return Promise.resolve();
  }
  var rows = revertRows();
  if (!rows.length) {
    logImg('⚠️ 没有已替换的商品可还原');
    return Promise.resolve();
  }
  return withAdoptedTitles(rows).then(function () {
    return confirmExport(rows, 'revert');
  }).then(function (ok) {
    if (!ok) {
      logImg('⚠️ 已取消导出');
      return;
    }
    return b.ExportRevertExcel(rows).then(function (path) {
      if (path) logImg('📤 已导出 ' + rows.length + ' 个商品的还原用 xlsx：' + path);
      else logImg('⚠️ 已取消导出');
    });
  }).catch(function (e) {
    logImg('❌ 导出失败：' + errText(e));
  });
}

export function bindReviewControls() {
  on('btnReview', 'click', function () { openReviewBoard(); });
  on('reviewClose', 'click', closeReviewBoard);
  on('reviewPrev', 'click', function () { moveTo((rv.page - 1) * REVIEW_PAGE); });
  on('reviewNext', 'click', function () { moveTo((rv.page + 1) * REVIEW_PAGE); });
  on('reviewGrid', 'click', onBoardClick);
  on('btnExportRevert', 'click', function () { exportRevert(); });
  on('exportPreviewOk', 'click', function () { if (previewAnswer) previewAnswer(true); });
  on('exportPreviewCancel', 'click', function () { if (previewAnswer) previewAnswer(false); });
  document.addEventListener('keydown', onBoardKey, true);
}

// The replacement summaries' note on rejected images.
export function rejectedNote(n) {
  return n > 0 ? '，跳过 ' + n + '（已拒绝）' : '';
}
