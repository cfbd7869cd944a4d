// Paging of a list, shared by the product list and the title list. The
// controls of a list carry its suffix: pgPrev<suffix>, pgNext<suffix>,
// pgInfo<suffix>, pgTotal<suffix>, pgSize<suffix> and, where the list has
// one, pgJump<suffix>. The page number itself stays with the list's owner.

import { $, on } from './shell.js';

// Rows per page for the size setting ('all' or a number as text).
export function pageSize(setting, count) {
  if (setting === 'all') return Math.max(1, count);
  var n = parseInt(setting, 10);
  return n > 0 ? n : 50;
}

export function pageCount(setting, count) {
  return Math.max(1, Math.ceil(count / pageSize(setting, count)));
}

// The page as [first, end) of the list's rows.
export function pageRange(page, setting, count) {
  var size = pageSize(setting, count);
  var start = page * size;
  return [start, Math.min(count, start + size)];
}

export function clampPage(page, setting, count) {
  return Math.max(0, Math.min(page, pageCount(setting, count) - 1));
}

// Draws the controls for `page` (already clamped) of a list of `count` rows.
export function renderPager(suffix, page, setting, count) {
  var pages = pageCount(setting, count);
  $('pgPrev' + suffix).disabled = page <= 0;
  $('pgNext' + suffix).disabled = page >= pages - 1;
  $('pgInfo' + suffix).textContent = '第 ' + (page + 1) + ' / ' + pages + ' 页';
  var jump = $('pgJump' + suffix);
  if (jump) {
    jump.value = String(page + 1);
    jump.max = String(pages);
  }
  $('pgTotal' + suffix).textContent = String(count);
}

// Wires the controls. `o`: page() and pages() now, go(n) to show page n,
// resize(setting) for a new page size.
export function wirePager(suffix, o) {
  var jumpTo = function () {
    var n = parseInt($('pgJump' + suffix).value, 10);
    var pages = o.pages();
    if (!(n >= 1)) n = 1;
    if (n > pages) n = pages;
    o.go(n - 1);
  };
  on('pgSize' + suffix, 'change', function () { o.resize($('pgSize' + suffix).value); });
  on('pgPrev' + suffix, 'click', function () {
    if (o.page() > 0) o.go(o.page() - 1);
  });
  on('pgNext' + suffix, 'click', function () {
    if (o.page() < o.pages() - 1) o.go(o.page() + 1);
  });
  on('pgJump' + suffix, 'change', jumpTo);
  on('pgJump' + suffix, 'keydown', function (ev) {
    if (ev.key === 'Enter') jumpTo();
  });
}
