// The exports: the modified workbook of the ticked replaced products, the
// workbook that puts the original images back, and the preview of what an
// export rewrites. Adopted titles go into the same rows.

import { img } from './state.js';
import { bridge } from './api.js';
import { errText } from './errors.js';
import { $, ask, esc, escAttr, logImg, on, show } from './shell.js';
import { exportRow, revertRow, rowChanges } from './product.js';
import { adoptedTitles } from './titles.js';

// Sets each row's newName to its product's adopted title, when that differs
// from the name in the workbook.
function withAdoptedTitles(rows) {
  return adoptedTitles().then(function (titles) {
    rows.forEach(function (r) {
      var t = titles.get(String(r.id));
      if (t && t !== String(r.name || '').trim()) r.newName = t;
    });
    return rows;
  });
}

function exportImg() {
  var b = bridge();
  if (!img.products.length || !b) {
    logImg('❌ 请先导入 xlsx');
    return Promise.resolve();
  }
  // One workbook for every ticked replaced product: covers in the cover
  // column, image sets in their own columns.
  var list = [];
  var stale = 0;
  img.products.forEach(function (p, i) {
    var row = img.checked.has(i) ? exportRow(p) : null;
    if (!row) return;
    list.push(row);
    if (p.newSinceReplace) stale++;
  });
  if (!list.length) {
    logImg('⚠️ 没有勾选且已替换的商品，请先勾选并替换再导出');
    return Promise.resolve();
  }
  var btn = $('btnExportImg');
  btn.disabled = true;
  // Adopted titles go into the same rows, so this file and the title
  // export never put back each other's old values.
  return withAdoptedTitles(list).then(function () {
    return confirmExport(list, 'new');
  }).then(function (ok) {
    if (!ok) return { path: '' };
    return b.ExportReplacedExcel(list, '');
  }).then(function (r) {
    r = r || {};
    if (!r.existing) return r;
    return ask({
      title: '文件已存在',
      text: '「' + r.existing + '」已经存在。\n覆盖它吗？原来的内容会被这次导出替换。',
      yes: '覆盖',
      no: '不覆盖'
    }).then(function (answer) {
      if (answer !== 'yes') return { path: '' };
      return b.ExportReplacedExcel(list, r.existing);
    });
  }).then(function (r) {
    r = r || {};
    if (r.path) {
      logImg('📤 已导出 ' + (r.rows || 0) + ' 个勾选商品的修改后 xlsx：' + r.path);
      if (stale > 0) logImg('  ⚠️ 其中 ' + stale + ' 个商品重新生成的新图还没上传，导出的是上次替换的图；需要新图请先点「一键替换」再导出');
    } else {
      logImg('⚠️ 已取消导出');
    }
  }, function (e) {
    logImg('❌ 导出失败：' + errText(e));
  }).then(function () {
    btn.disabled = img.products.length === 0;
  });
}

/* ---- export preview ---- */

// Per product, column by column: the cell's current URL and what the export writes.
function changesOf(rows, mode) {
  var byRow = new Map();
  img.products.forEach(function (p) { byRow.set(p.rowIndex, p); });
  var out = [];
  rows.forEach(function (r) {
    var p = byRow.get(r.rowIndex);
    if (!p) return;
    var cols = rowChanges(p, r, mode);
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

// The ticked replaced products, or every replaced one when none is ticked.
function revertRows() {
  var rows = [];
  var picked = img.products.filter(function (p, i) { return img.checked.has(i) && p.replaced; });
  if (!picked.length) picked = img.products.filter(function (p) { return p.replaced; });
  picked.forEach(function (p) {
    var row = revertRow(p);
    if (row) rows.push(row);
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

export function bindExportControls() {
  on('btnExportImg', 'click', function () { exportImg(); });
  on('btnExportRevert', 'click', function () { exportRevert(); });
  on('exportPreviewOk', 'click', function () { if (previewAnswer) previewAnswer(true); });
  on('exportPreviewCancel', 'click', function () { if (previewAnswer) previewAnswer(false); });
}
