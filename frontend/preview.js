// The preview of the shown product: its reference images, the result area,
// and the results stored by earlier runs, loaded when asked.

import { img, setCurrent, setRefSelected, setSelected } from './state.js';
import { bridge } from './api.js';
import { emit } from './events.js';
import { $, arr, bindZoomImgs, escAttr, logImg, noop, on, show } from './shell.js';
import { countGood, emptySlots, slotLabel } from './product.js';

export const MAX_REFS = 16;

export function curProduct() {
  return img.current === null ? null : img.products[img.current] || null;
}

export function ensureSuiteResultSet(p) {
  if (arr(p.resultSet).length) return Promise.resolve(p.resultSet);
  if (!(p.genCount > 0)) return Promise.resolve(null);
  var b = bridge();
  if (!b) return Promise.resolve(null);
  return b.LoadGeneratedImageSet(p.id, p.genCount).then(function (list) {
    p.resultSet = arr(list);
    return p.resultSet;
  }, function () {
    return null;
  });
}

// Makes product i the shown one, every reference image ticked; false when
// there is no such product.
export function showProduct(i) {
  var p = img.products[i];
  if (!p) return false;
  setCurrent(i);
  setSelected(arr(p.images).map(function (_, k) { return k; }));
  $('prodTitleImg').textContent = '第' + (i + 1) + '个 · #' + p.id + '\u3000' + (p.name || '');
  if (p.resultUrl) {
    showResult(p.resultUrl, coverPreviewHint(p));
  } else if (arr(p.resultSet).length) {
    showSuiteResult(p.resultSet, '✅ 商品 #' + p.id + ' 已生成套图（共 ' + p.resultSet.length + ' 张）');
  } else {
    clearResult();
    if (p.hasGenerated) loadStoredResult(i);
  }
  renderImgPreview();
  return true;
}

function coverPreviewHint(p) {
  return '👀 预览商品 #' + p.id + ' 已生成的候选首图（可点「⬇ 下载成品图」人工核对）';
}

function ensureResultUrl(p) {
  if (!p) return Promise.resolve(null);
  if (p.resultUrl) return Promise.resolve(p.resultUrl);
  var b = bridge();
  if (!p.hasGenerated || !b) return Promise.resolve(null);
  return b.LoadGeneratedImage(p.id).then(function (url) {
    if (!url) return null;
    p.resultUrl = url;
    return url;
  }, function () {
    return null;
  });
}

// Loads a product's stored result in the background; shows it only if the
// product is still the one selected when it arrives.
function loadStoredResult(i) {
  var p = img.products[i];
  var b = bridge();
  if (!p || !b) return;
  var stillShown = function () { return img.current === i && img.products[i] === p; };
  if (p.genCount > 0) {
    b.LoadGeneratedImageSet(p.id, p.genCount).then(function (list) {
      list = arr(list);
      p.resultSet = list;
      p.failedSlots = emptySlots(list);
      var good = countGood(list);
      if (stillShown()) {
        showSuiteResult(list, '💾 已载入商品 #' + p.id + ' 上次生成的套图（成功 ' + good + '/' + list.length + ' 张）');
      }
      emit('products-changed');
    }, noop);
    return;
  }
  ensureResultUrl(p).then(function (url) {
    if (!url) return;
    if (stillShown()) showResult(url, coverPreviewHint(p));
    emit('products-changed');
  });
}

function renderImgPreview() {
  var grid = $('gridImg');
  var p = curProduct();
  if (!p) {
    grid.innerHTML = '';
    $('selInfoImg').textContent = '';
    return;
  }
  var images = arr(p.images);
  grid.innerHTML = images.map(function (u, k) {
    var on = img.selected.has(k);
    return '<div class="thumb' + (on ? '' : ' off') + '" data-k="' + k + '">' +
      '<img loading="lazy" alt="' + escAttr(slotLabel(k)) + '" src="' + escAttr(u) + '">' +
      '<input type="checkbox" class="tcheck" data-k="' + k + '"' + (on ? ' checked' : '') +
      ' aria-label="参考图 ' + escAttr(slotLabel(k)) + '">' +
      '<span class="tlabel">' + slotLabel(k) + '</span></div>';
  }).join('');
  grid.querySelectorAll('img').forEach(function (im) {
    im.addEventListener('error', function () { im.parentNode.classList.add('broken'); });
  });
  bindZoomImgs(grid);
  $('selInfoImg').textContent = '已选 ' + img.selected.size + ' / ' + images.length + ' 张参考图（最多 ' + MAX_REFS + ' 张）';
}

function toggleRef(k) {
  if (img.selected.has(k)) {
    setRefSelected(k, false);
  } else if (img.selected.size >= MAX_REFS) {
    logImg('⚠️ gpt-image-2 最多支持 16 张参考图');
  } else {
    setRefSelected(k, true);
  }
  renderImgPreview();
}

function selectAllRefs() {
  var p = curProduct();
  if (!p) return;
  setSelected(arr(p.images).map(function (_, k) { return k; }));
  renderImgPreview();
}

function selectNoRefs() {
  setSelected([]);
  renderImgPreview();
}

/* ---- result area ---- */

function clearResult() {
  show($('result'), false);
  $('resultImg').removeAttribute('src');
  $('dl').removeAttribute('href');
  $('resultGrid').innerHTML = '';
  $('resultHint').textContent = '';
}

export function showResult(dataUrl, hint) {
  show($('result'), true);
  var single = $('resultImg').parentNode;
  show(single, true);
  $('resultImg').src = dataUrl;
  var dl = $('dl');
  dl.href = dataUrl;
  dl.download = '首图.png';
  $('resultGrid').innerHTML = '';
  $('resultHint').textContent = hint || '';
}

export function showSuiteResult(list, hint) {
  show($('result'), true);
  show($('resultImg').parentNode, false);
  $('resultImg').removeAttribute('src');
  $('dl').removeAttribute('href');
  var grid = $('resultGrid');
  grid.innerHTML = arr(list).map(function (u, k) {
    if (!u) {
      return '<div class="thumb failed" data-k="' + k + '"><div class="tfail">✕</div>' +
        '<span class="tlabel">' + slotLabel(k) + ' ·失败</span></div>';
    }
    return '<div class="thumb" data-k="' + k + '"><img alt="' + escAttr(slotLabel(k)) + '" src="' + escAttr(u) + '">' +
      '<span class="tlabel">' + slotLabel(k) + '</span></div>';
  }).join('');
  bindZoomImgs(grid);
  $('resultHint').textContent = hint || '';
}

export function wirePreview() {
  on('btnAllImg', 'click', selectAllRefs);
  on('btnNoneImg', 'click', selectNoRefs);
  var grid = $('gridImg');
  grid.addEventListener('click', function (ev) {
    var t = ev.target;
    if (t.tagName === 'IMG' || t.classList.contains('tcheck')) return;
    var th = t.closest('.thumb');
    if (th) toggleRef(parseInt(th.dataset.k, 10));
  });
  grid.addEventListener('change', function (ev) {
    if (ev.target.classList.contains('tcheck')) toggleRef(parseInt(ev.target.dataset.k, 10));
  });
}
