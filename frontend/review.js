// The review board: generated results beside the images they replace, one
// decision per cover or set slot, kept in the progress store. Rejected
// images stay home: the replacement flows read the decisions off the products.

import { img } from './state.js';
import { bridge } from './api.js';
import { errText } from './errors.js';
import { $, arr, esc, escAttr, logImg, noop, on, openZoom, show } from './shell.js';
import { afterOf, beforeOf, decisionOf, isSet, reviewable, setDecision } from './product.js';
import { ensureSuiteResultSet } from './preview.js';
import { renderImgList } from './list.js';
import { regenerateForReview } from './generation.js';

const REVIEW_PAGE = 24;

const rv = { items: [], page: 0, cursor: 0, busy: false };

function saveDecisions(entries) {
  var b = bridge();
  if (!b || !entries.length) return Promise.resolve();
  return b.SaveReviewDecisions(entries).catch(function (e) {
    logImg('⚠️ 审核结果保存失败：' + errText(e));
  });
}

/* ---- the board ---- */

// Ticked generated (or already replaced) products, or all of them when none is ticked.
function boardProducts() {
  var pos = Array.from(img.checked).filter(function (i) { return reviewable(img.products[i]); });
  if (!pos.length) pos = img.products.map(function (_, i) { return i; }).filter(function (i) { return reviewable(img.products[i]); });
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

export function bindReviewControls() {
  on('btnReview', 'click', function () { openReviewBoard(); });
  on('reviewClose', 'click', closeReviewBoard);
  on('reviewPrev', 'click', function () { moveTo((rv.page - 1) * REVIEW_PAGE); });
  on('reviewNext', 'click', function () { moveTo((rv.page + 1) * REVIEW_PAGE); });
  on('reviewGrid', 'click', onBoardClick);
  document.addEventListener('keydown', onBoardKey, true);
}

