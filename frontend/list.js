// The product list: the filter, paging, ticks, the marks of each product,
// the state of the action buttons, the import of a workbook with the
// progress of earlier runs, and undo.

import {
  img, setChecked, setPage, setPageSize, setProducts, setTicked
} from './state.js';
import { bridge } from './api.js';
import { errText } from './errors.js';
import { emit, on as onEvent } from './events.js';
import { $, arr, esc, escAttr, logImg, noop, on, show } from './shell.js';
import { asPageProduct, hasAnyNewImage, mergeProgressRecord, searchKey, untouched } from './product.js';
import { clampPage, pageCount as pagerCount, pageRange as pagerRange, renderPager as drawPager, wirePager } from './pager.js';
import { curProduct, showProduct, wirePreview } from './preview.js';

// The settings this page edits. A save changes only the fields it carries,
// so keys, switches, the seller-centre origin and cookie, extra headers and
// the image folder set elsewhere survive every run.
export function collectConfig() {
  return { proxy: $('shopeeProxy').value.trim() };
}

export function fillConfig(cfg) {
  $('shopeeProxy').value = (cfg && cfg.proxy) || '';
}

// The product filter: the lower-cased text (empty: no filter), the positions
// that match it, and one lower-cased "id\nname" key per product; hits and
// keys belong to the product list they were made from. Names and the typed
// text are folded to simplified characters (nameFold), so either form finds
// the other; seq drops a folded text that arrives after newer typing.
const listFilter = { text: '', hits: null, hitsOf: null, keys: null, keysOf: null, timer: null, seq: 0 };

// One call per import folds every name; the keys are made again from them.
function foldProductNames(b, products) {
  if (!products.length) return;
  b.FoldSearchTexts(products.map(function (p) { return p.name || ''; })).then(function (folded) {
    folded = arr(folded);
    products.forEach(function (p, i) {
      if (typeof folded[i] === 'string') p.nameFold = folded[i];
    });
    if (img.products !== products) return;
    listFilter.keys = products.map(searchKey);
    listFilter.keysOf = products;
    if (!listFilter.text) return;
    listFilter.hitsOf = null;
    renderImgList();
    updateImgCheckUI();
  }, noop);
}

// Filters by the typed text folded like the names.
function filterByTyped(text) {
  var b = bridge();
  var seq = ++listFilter.seq;
  if (!b || !/[^\x00-\x7f]/.test(text)) {
    setListFilter(text);
    return;
  }
  b.FoldSearchTexts([text]).then(function (r) {
    var t = arr(r)[0];
    return typeof t === 'string' ? t : text;
  }, function () { return text; }).then(function (t) {
    if (seq === listFilter.seq) setListFilter(t);
  });
}

function searchKeys() {
  if (listFilter.keysOf !== img.products) {
    listFilter.keys = img.products.map(searchKey);
    listFilter.keysOf = img.products;
  }
  return listFilter.keys;
}

// Positions of the products that match the filter, or null without one.
function filterHits() {
  if (!listFilter.text) return null;
  if (listFilter.hitsOf !== img.products) {
    var keys = searchKeys();
    var text = listFilter.text;
    var hits = [];
    for (var i = 0; i < keys.length; i++) {
      if (keys[i].indexOf(text) >= 0) hits.push(i);
    }
    listFilter.hits = hits;
    listFilter.hitsOf = img.products;
  }
  return listFilter.hits;
}

// The list pages over the shown products: all of them, or the filter's hits.
function shownCount() {
  var hits = filterHits();
  return hits ? hits.length : img.products.length;
}

function shownAt(k) {
  var hits = filterHits();
  return hits ? hits[k] : k;
}

function pageCount() {
  return pagerCount(img.pageSize, shownCount());
}

// The current page as [first, end) in shown order.
function pageRange() {
  return pagerRange(img.page, img.pageSize, shownCount());
}

function renderPager() {
  var count = shownCount();
  setPage(clampPage(img.page, img.pageSize, count));
  drawPager('Img', img.page, img.pageSize, count);
  var note = $('pgFilterNoteImg');
  if (note) note.textContent = listFilter.text ? '（已筛选，共 ' + img.products.length + ' 个商品）' : '';
}

// A retryable failure says what happened: throttling only when the relay said so.
const FAIL_BADGE = { rate: '⚠️限流失败', busy: '⚠️服务繁忙', net: '⚠️网络失败' };

function productBadges(i, p) {
  var out = '';
  if (p.resultUrl || p.hasGenerated) out += '<span class="badge badge-gen">🎨已生成</span>';
  if (p.replaced) out += '<span class="badge badge-rep">✅已替换</span>';
  if (p.replaced && p.newSinceReplace) out += '<span class="badge badge-new" title="重新生成的图还没上传，需再点「一键替换」">🆕新图未上传</span>';
  if (img.genFailed.has(i)) {
    out += img.genFailed.get(i) === 'blocked'
      ? '<span class="badge badge-block">🚫版权/违规</span>'
      : '<span class="badge badge-retry" title="可点「🔁 补跑失败」重试">' + (FAIL_BADGE[p.genFailKind] || '⚠️生成失败') + '</span>';
  }
  return out;
}

function productFoot(i, p) {
  return '📷 ' + arr(p.images).length + ' 张图' + productBadges(i, p);
}

// Hundreds of products can finish within one frame during a batch: their
// marks are redrawn in place on the next frame, without rebuilding the list.
let marksDirty = new Set();
let marksQueued = false;

export function scheduleMarks(i) {
  marksDirty.add(i);
  if (marksQueued) return;
  marksQueued = true;
  requestAnimationFrame(function () {
    marksQueued = false;
    var todo = marksDirty;
    marksDirty = new Set();
    var list = $('listImg');
    todo.forEach(function (k) {
      var p = img.products[k];
      var foot = p && list.querySelector('.pitem[data-i="' + k + '"] .pfoot');
      if (foot) foot.innerHTML = productFoot(k, p);
    });
  });
}

// Rows of the shown products [from, to). Deferred thumbnails get their
// address once scrolling pauses.
function rowsHtml(from, to, deferThumbs) {
  var html = [];
  for (var k = from; k < to; k++) {
    var i = shownAt(k);
    var p = img.products[i];
    var images = arr(p.images);
    var thumb = images.length
      ? '<img class="pthumb" loading="lazy" alt="" ' + (deferThumbs ? 'data-src' : 'src') + '="' + escAttr(images[0]) + '">'
      : '<span class="pthumb"></span>';
    html.push(
      '<div class="pitem' + (i === img.current ? ' active' : '') + '" data-i="' + i + '">' +
      '<input type="checkbox" class="pcheck" data-i="' + i + '"' + (img.checked.has(i) ? ' checked' : '') +
      ' aria-label="勾选商品 ' + escAttr(p.id) + '">' + thumb +
      '<div class="pbody"><div class="pmeta">第' + (i + 1) + '个 · #' + esc(p.id) + '</div>' +
      '<div class="pname" title="' + escAttr(p.name || '') + '">' + (p.name ? esc(p.name) : '(无名称)') + '</div>' +
      '<div class="pfoot">' + productFoot(i, p) + '</div></div></div>');
  }
  return html.join('');
}

// A held row brought up to date without rebuilding it (its picture stays).
function refreshRow(el) {
  var i = parseInt(el.dataset.i, 10);
  var p = img.products[i];
  if (!p) return;
  el.classList.toggle('active', i === img.current);
  var box = el.querySelector('.pcheck');
  if (box) box.checked = img.checked.has(i);
  var foot = el.querySelector('.pfoot');
  var html = productFoot(i, p);
  if (foot && foot.innerHTML !== html) foot.innerHTML = html;
}

// Pages longer than this hold only the rows in sight, and a margin, in the
// document: a page of 50,000 rows takes seconds to build and to lay out.
const LIST_WINDOW_MIN = 200;
const LIST_WINDOW_MARGIN = 8;
// A scroll that brings more new rows than this at once is a fast one: their
// pictures wait until it pauses.
const LIST_DEFER_ROWS = 8;
// What the held rows show: the product list, filter and page range they were
// built for, the held part of the page [first, last), the row height of a
// windowed page (measured once from a row), the queued scroll redraw and the
// timer that loads deferred pictures.
const listWin = {
  products: null, text: '', r0: 0, r1: 0, windowed: false,
  first: 0, last: 0, rowH: 0, queued: false, idle: null
};

function rowHolder(list) {
  var holder = list.firstElementChild;
  return holder && holder.classList.contains('prows') ? holder : null;
}

// The part of the page [first, last) in sight, with the margin.
function windowFor(list, count) {
  var rowH = listWin.rowH || 72;
  var top = Math.min(Math.max(0, list.scrollTop || 0), count * rowH);
  var first = Math.max(0, Math.floor(top / rowH) - LIST_WINDOW_MARGIN);
  var last = Math.min(count, Math.ceil((top + (list.clientHeight || 800)) / rowH) + LIST_WINDOW_MARGIN);
  return [first, last];
}

// Builds the held rows anew.
function buildRows(list, r, windowed) {
  listWin.products = img.products;
  listWin.text = listFilter.text;
  listWin.r0 = r[0];
  listWin.r1 = r[1];
  listWin.windowed = windowed;
  if (!windowed) {
    listWin.first = 0;
    listWin.last = r[1] - r[0];
    list.innerHTML = '<div class="prows">' + rowsHtml(r[0], r[1], false) + '</div>';
    return;
  }
  var count = r[1] - r[0];
  var w = windowFor(list, count);
  var rowH = listWin.rowH || 72;
  listWin.first = w[0];
  listWin.last = w[1];
  // The holder keeps the page's full height; its top padding stands for the
  // rows above the window.
  list.innerHTML = '<div class="prows pwin" style="height:' + count * rowH + 'px;padding-top:' + w[0] * rowH + 'px' +
    (listWin.rowH ? ';--prow-h:' + rowH + 'px' : '') + '">' + rowsHtml(r[0] + w[0], r[0] + w[1], false) + '</div>';
  if (!listWin.rowH) {
    var row = list.querySelector('.pitem');
    var h = row ? row.offsetHeight : 0;
    if (h > 0) {
      listWin.rowH = h;
      buildRows(list, r, true);
    }
  }
}

// Moves the window of a windowed page to what is in sight: rows that stay
// are kept (refreshed when asked), rows that leave are dropped, new ones
// are added at the edges.
function moveWindow(list, holder, refresh, fromScroll) {
  var r0 = listWin.r0;
  var w = windowFor(list, listWin.r1 - r0);
  var first = w[0];
  var last = w[1];
  var rowH = listWin.rowH || 72;
  if (last <= listWin.first || first >= listWin.last) {
    var defer = fromScroll && last - first > LIST_DEFER_ROWS;
    holder.innerHTML = rowsHtml(r0 + first, r0 + last, defer);
    if (defer) queueThumbs();
  } else {
    while (listWin.first < first && holder.firstElementChild) {
      holder.firstElementChild.remove();
      listWin.first++;
    }
    while (listWin.last > last && holder.lastElementChild) {
      holder.lastElementChild.remove();
      listWin.last--;
    }
    if (refresh) Array.prototype.forEach.call(holder.children, refreshRow);
    var added = Math.max(0, listWin.first - first) + Math.max(0, last - listWin.last);
    var lazy = fromScroll && added > LIST_DEFER_ROWS;
    if (first < listWin.first) holder.insertAdjacentHTML('afterbegin', rowsHtml(r0 + first, r0 + listWin.first, lazy));
    if (last > listWin.last) holder.insertAdjacentHTML('beforeend', rowsHtml(r0 + listWin.last, r0 + last, lazy));
    if (lazy) queueThumbs();
  }
  listWin.first = first;
  listWin.last = last;
  holder.style.paddingTop = first * rowH + 'px';
}

// Deferred pictures load once scrolling has paused.
function queueThumbs() {
  clearTimeout(listWin.idle);
  listWin.idle = setTimeout(function () {
    listWin.idle = null;
    $('listImg').querySelectorAll('img[data-src]').forEach(function (im) {
      im.src = im.dataset.src;
      im.removeAttribute('data-src');
    });
  }, 120);
}

// On scroll, at most once per frame: the window follows when rows in sight
// are not all held.
function queueWindow() {
  if (!listWin.windowed || listWin.queued) return;
  listWin.queued = true;
  requestAnimationFrame(function () {
    listWin.queued = false;
    var list = $('listImg');
    var holder = rowHolder(list);
    if (!listWin.windowed || !holder) return;
    // The held rows belong to another list (a new import not drawn yet):
    // the next render builds them anew.
    if (listWin.products !== img.products || listWin.text !== listFilter.text) return;
    // Built while hidden (another tab), it could not measure its rows; the
    // resize as it shows brings it here.
    if (!listWin.rowH) {
      renderImgList();
      return;
    }
    var rowH = listWin.rowH || 72;
    var top = list.scrollTop || 0;
    var first = Math.floor(top / rowH);
    var last = Math.min(listWin.r1 - listWin.r0, Math.ceil((top + (list.clientHeight || 800)) / rowH));
    if (first < listWin.first || last > listWin.last) moveWindow(list, holder, false, true);
    if (listWin.idle) queueThumbs();
  });
}

// Renders the pager and the list. Rows already showing the same page are
// refreshed in place; anything else is built anew.
export function renderImgList() {
  renderPager();
  var list = $('listImg');
  if (!img.products.length) {
    listWin.products = null;
    listWin.windowed = false;
    list.innerHTML = '<div class="empty">尚未导入</div>';
    return;
  }
  var r = pageRange();
  if (r[1] <= r[0]) {
    listWin.products = null;
    listWin.windowed = false;
    list.innerHTML = '<div class="empty">没有匹配的商品</div>';
    return;
  }
  var windowed = r[1] - r[0] > LIST_WINDOW_MIN;
  var holder = rowHolder(list);
  var same = holder && listWin.products === img.products && listWin.text === listFilter.text &&
    listWin.r0 === r[0] && listWin.r1 === r[1] && listWin.windowed === windowed;
  // A list first built while hidden could not measure its rows.
  if (!same || (windowed && !listWin.rowH)) buildRows(list, r, windowed);
  else if (windowed) moveWindow(list, holder, true, false);
  else Array.prototype.forEach.call(holder.children, refreshRow);
}

// Brings the held tick boxes in line with `checked`, without a redraw.
function syncListChecks() {
  $('listImg').querySelectorAll('.pcheck').forEach(function (box) {
    box.checked = img.checked.has(parseInt(box.dataset.i, 10));
  });
}

export function selectImgProduct(i) {
  if (!showProduct(i)) return;
  renderImgList();
  updateImgReplaceUI();
}

/* ---- control states ---- */

// The progress bar beside a batch's buttons ("gen" or "repl"): finished
// products out of the batch's products.
export function showProgress(kind, done, total) {
  var box = $(kind + 'Progress');
  if (!box) return;
  show(box, true);
  box.setAttribute('aria-valuemax', String(total));
  box.setAttribute('aria-valuenow', String(done));
  $(kind + 'ProgressFill').style.width = (total > 0 ? Math.round(done * 100 / total) : 0) + '%';
  $(kind + 'ProgressText').textContent = '已完成 ' + done + ' / ' + total;
}

function updateRetryUI() {
  var btn = $('retryReplaceBtn');
  if (img.failed.size > 0) {
    btn.disabled = false;
    btn.textContent = '🔁 补跑失败主图（' + img.failed.size + ' 个）';
  } else {
    btn.disabled = true;
    btn.textContent = '🔁 补跑失败主图';
  }
}

export function updateImgReplaceUI() {
  var p = curProduct();
  $('undoBtn').disabled = !(p && p.replaced);
  $('btnExportImg').disabled = img.products.length === 0;
  updateRetryUI();
  emit('status-changed');
}

export function updateImgCheckUI() {
  var n = img.checked.size;
  $('checkedCountImg').textContent = String(n);
  // Ticks on other pages are easy to forget: name them.
  var r = pageRange();
  var hits = filterHits();
  var here = 0;
  if (n > 0 && hits) {
    for (var k = r[0]; k < r[1]; k++) {
      if (img.checked.has(hits[k])) here++;
    }
  } else if (n > 0) {
    img.checked.forEach(function (i) {
      if (i >= r[0] && i < r[1]) here++;
    });
  }
  var elsewhere = $('checkedElsewhereImg');
  if (elsewhere) {
    elsewhere.textContent = n <= here ? '' : hits
      ? '（其中 ' + (n - here) + ' 个不在本页）'
      : '（其中 ' + (n - here) + ' 个在其他页）';
  }
  $('batchGenBtn').disabled = n === 0;
  $('batchReplaceBtn').disabled = n === 0;
}

/* ---- ticking ---- */

function checkPage(on) {
  var r = pageRange();
  for (var k = r[0]; k < r[1]; k++) setTicked(shownAt(k), on);
  updateImgCheckUI();
  syncListChecks();
}

function checkNone() {
  setChecked([]);
  updateImgCheckUI();
  syncListChecks();
}

// Over all products, whatever the filter shows.
function checkUngenerated() {
  var next = [];
  var list = img.products;
  for (var i = 0; i < list.length; i++) {
    if (untouched(list[i])) next.push(i);
  }
  setChecked(next);
  updateImgCheckUI();
  syncListChecks();
}

/* ---- filter ---- */

function setListFilter(text) {
  clearTimeout(listFilter.timer);
  listFilter.timer = null;
  text = String(text || '').trim().toLowerCase();
  if (text === listFilter.text) return;
  listFilter.text = text;
  listFilter.hitsOf = null;
  setPage(0);
  $('listImg').scrollTop = 0;
  renderImgList();
  updateImgCheckUI();
}

function emptyFilterField() {
  var field = $('filterImg');
  if (field) field.value = '';
  show($('filterClearImg'), false);
}

function clearListFilter() {
  listFilter.seq++;
  emptyFilterField();
  setListFilter('');
}

// A new product list starts unfiltered; the caller renders.
function dropListFilter() {
  clearTimeout(listFilter.timer);
  listFilter.timer = null;
  listFilter.seq++;
  listFilter.text = '';
  listFilter.hits = null;
  listFilter.hitsOf = null;
  emptyFilterField();
}

/* ---- import ---- */

// A large answer is converted a few milliseconds at a time, so the page
// keeps drawing while it loads.
const IMPORT_SLICE_MS = 8;

function toPageProducts(list) {
  if (list.length <= 2000) return Promise.resolve(list.map(asPageProduct));
  logImg('⏳ 正在载入 ' + list.length + ' 个商品…');
  var out = new Array(list.length);
  // The filter's keys are made here too: made on the first search, they
  // would hold that keystroke for a long frame.
  var keys = new Array(list.length);
  var k = 0;
  return new Promise(function (resolve) {
    (function slice() {
      var until = Date.now() + IMPORT_SLICE_MS;
      while (k < list.length) {
        var p = asPageProduct(list[k]);
        out[k] = p;
        keys[k] = searchKey(p);
        k++;
        if ((k & 255) === 0 && Date.now() >= until) break;
      }
      if (k < list.length) {
        setTimeout(slice, 0);
        return;
      }
      listFilter.keys = keys;
      listFilter.keysOf = out;
      resolve(out);
    })();
  });
}

// Merges the progress saved by earlier runs; returns how many products have
// a stored result.
function mergeProgress(records) {
  var byId = new Map();
  arr(records).forEach(function (r) {
    if (r && r.id !== undefined && r.id !== null) byId.set(String(r.id), r);
  });
  var generated = 0;
  img.products.forEach(function (p) {
    var rec = byId.get(p.id);
    if (rec && mergeProgressRecord(p, rec)) generated++;
  });
  return generated;
}

function importImg() {
  var b = bridge();
  if (!b) {
    logImg('❌ 后端未就绪');
    return Promise.resolve();
  }
  var btn = $('btnImportImg');
  btn.disabled = true;
  logImg('⏳ 正在打开文件对话框…');
  return b.OpenImageExcel().then(function (list) {
    if (!list || !list.length) {
      logImg('⚠️ 未导入（可能已取消，或表里没有可用商品）');
      return;
    }
    return toPageProducts(list).then(function (products) {
      return takeImported(b, products);
    });
  }, function (e) {
    logImg('❌ 导入失败：' + errText(e));
  }).then(function () {
    btn.disabled = false;
  });
}

function takeImported(b, products) {
  setProducts(products);
  dropListFilter();
  $('listImg').scrollTop = 0;
  foldProductNames(b, products);
  return b.LoadProgress().then(function (records) {
    var n = mergeProgress(records);
    if (n > 0) logImg('💾 已识别 ' + n + ' 个上次已生成的商品（选中时自动载入，可继续「一键替换」）');
  }, noop).then(function () {
    updateImgCheckUI();
    renderImgList();
    if (img.products.length) selectImgProduct(0);
    else updateImgReplaceUI();
    logImg('✅ 导入成功：' + img.products.length + ' 个商品');
  });
}

/* ---- undo ---- */

function undoReplace() {
  var p = curProduct();
  if (!p || !p.replaced) return Promise.resolve();
  var b = bridge();
  var save;
  if (hasAnyNewImage(p)) {
    p.newImages = arr(p.images).map(function () { return ''; });
    p.replaced = false;
    save = b ? b.SaveReplaceStates([{
      id: p.id, coverUrl: '', replaced: false, origCover: p.origCover || '', newImages: []
    }]) : Promise.resolve();
  } else {
    p.coverUrl = p.origCover || '';
    p.replaced = false;
    save = b ? b.SaveReplaceState(p.id, p.coverUrl, false, p.origCover || '') : Promise.resolve();
  }
  return save.catch(noop).then(function () {
    logImg('↩ 已撤销商品 #' + p.id + ' 的主图替换');
    renderImgList();
    updateImgReplaceUI();
  });
}

/* ---- pager ---- */

function goPage(n) {
  setPage(n);
  $('listImg').scrollTop = 0;
  renderImgList();
  updateImgCheckUI();
}

/* ---- wiring ---- */

export function wireList() {
  on('btnImportImg', 'click', function () { importImg(); });
  on('btnCheckAllImg', 'click', function () { checkPage(true); });
  on('btnCheckNoneImg', 'click', function () { checkPage(false); });
  on('btnCheckUngenImg', 'click', checkUngenerated);
  on('btnCheckClearImg', 'click', checkNone);
  on('undoBtn', 'click', function () { undoReplace(); });

  var list = $('listImg');
  list.addEventListener('click', function (ev) {
    if (ev.target.classList.contains('pcheck')) return;
    var item = ev.target.closest('.pitem');
    if (item) selectImgProduct(parseInt(item.dataset.i, 10));
  });
  list.addEventListener('change', function (ev) {
    var t = ev.target;
    if (!t.classList.contains('pcheck')) return;
    setTicked(parseInt(t.dataset.i, 10), t.checked);
    updateImgCheckUI();
  });
  list.addEventListener('scroll', queueWindow, { passive: true });
  if (typeof ResizeObserver === 'function') new ResizeObserver(queueWindow).observe(list);
  // A missing product image leaves an empty tile rather than a broken icon.
  list.addEventListener('error', function (ev) {
    if (ev.target.classList && ev.target.classList.contains('pthumb')) ev.target.style.visibility = 'hidden';
  }, true);

  on('filterImg', 'input', function () {
    var field = $('filterImg');
    show($('filterClearImg'), field.value !== '');
    clearTimeout(listFilter.timer);
    listFilter.timer = setTimeout(function () { filterByTyped(field.value); }, 150);
  });
  on('filterImg', 'keydown', function (ev) {
    if (ev.key === 'Escape') clearListFilter();
    else if (ev.key === 'Enter') filterByTyped($('filterImg').value);
  });
  on('filterClearImg', 'click', function () {
    clearListFilter();
    $('filterImg').focus();
  });

  wirePager('Img', {
    page: function () { return img.page; },
    pages: pageCount,
    go: goPage,
    resize: function (size) {
      setPageSize(size);
      goPage(0);
    }
  });
  wirePreview();
  // A lower module changed product records: their rows are drawn again.
  onEvent('products-changed', renderImgList);

  renderImgList();
  updateImgCheckUI();
  updateImgReplaceUI();
}
