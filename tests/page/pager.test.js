'use strict';
// The paging shared by the product list and the title list.
const test = require('node:test');
const assert = require('node:assert/strict');
const { pageModule } = require('./load');

test('page sizes, counts, ranges and clamping', async () => {
  const m = await pageModule('pager.js');
  const cases = [
    // setting, rows, page → size, pages, range, clamped page
    ['50', 0, 0, 50, 1, [0, 0], 0],
    ['50', 120, 2, 50, 3, [100, 120], 2],
    ['50', 120, 9, 50, 3, [450, 120], 2],
    ['all', 120, 0, 120, 1, [0, 120], 0],
    ['all', 0, 0, 1, 1, [0, 0], 0],
    ['x', 51, 1, 50, 2, [50, 51], 1],
    ['100', 5, -1, 100, 1, [-100, 0], 0]
  ];
  for (const [setting, rows, page, size, pages, range, clamped] of cases) {
    const what = `${setting} × ${rows} at ${page}`;
    assert.equal(m.pageSize(setting, rows), size, what);
    assert.equal(m.pageCount(setting, rows), pages, what);
    assert.deepEqual(m.pageRange(page, setting, rows), range, what);
    assert.equal(m.clampPage(page, setting, rows), clamped, what);
  }
});
