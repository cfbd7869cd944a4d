'use strict';
// What the page decides about one product, without a document or a backend.
const test = require('node:test');
const assert = require('node:assert/strict');
const { pageModule } = require('./load');

const plain = (v) => JSON.parse(JSON.stringify(v));

test('a stored progress record merges into a product with its review decisions', async () => {
  const m = await pageModule('product.js');
  const p = m.asPageProduct({ id: 7, images: ['a', 'b', 'c'] });
  assert.equal(p.id, '7');
  const generated = m.mergeProgressRecord(p, {
    id: '7', generated: true, generatedCount: 3, replaced: true, newImages: ['', 'nb', ''],
    coverUrl: 'cov', origCover: 'orig', review: 'bogus', slotReview: [null, 'rejected', 'accepted'], origImages: ['', 'b', '']
  });
  assert.equal(generated, true);
  assert.equal(p.hasGenerated, true);
  assert.equal(p.genCount, 3);
  assert.equal(p.replaced, true);
  assert.deepEqual(p.newImages, ['', 'nb', '']);
  assert.equal(p.review, '', 'an unknown decision is none');
  assert.deepEqual(p.slotReview, ['', 'rejected', 'accepted']);
  assert.equal(m.coverRejected(p), false);
  assert.equal(m.slotRejected(p, 1), true);
  assert.equal(m.slotRejected(p, 2), false);
  assert.equal(m.decisionOf(p, 2), 'accepted');
  // A cover already known is kept.
  m.mergeProgressRecord(p, { origCover: 'later' });
  assert.equal(p.origCover, 'orig');
  assert.equal(m.mergeProgressRecord(m.asPageProduct({ id: 1 }), { replaced: false }), false);
});

test('decisions: setting one returns the entry the store keeps', async () => {
  const m = await pageModule('product.js');
  const p = m.asPageProduct({ id: 'x', images: ['a', 'b'] });
  assert.deepEqual(m.setDecision(p, -1, 'rejected'), { id: 'x', review: 'rejected' });
  assert.equal(m.coverRejected(p), true);
  assert.deepEqual(m.setDecision(p, 2, 'accepted'), { id: 'x', slotReview: ['', '', 'accepted'] });
  assert.equal(m.decisionOf(p, 1), '');
  assert.equal(m.coverRejected(null), false);
});

test('what a product has: new images, results, a set, untouched', async () => {
  const m = await pageModule('product.js');
  const p = m.asPageProduct({ id: 'p', images: ['a', 'b'] });
  assert.equal(m.hasAnyNewImage(p), false);
  assert.equal(m.hasResult(p), false);
  assert.equal(m.untouched(p), true);
  assert.equal(m.reviewable(p), false);
  p.resultSet = ['', 'r1'];
  assert.equal(m.isSet(p), true);
  assert.equal(m.hasSetImage(p), true);
  assert.equal(m.reviewable(p), true);
  p.newImages = ['', 'n1'];
  assert.equal(m.hasAnyNewImage(p), true);
  p.genCount = 2;
  assert.equal(m.hasResult(p), true);
  assert.equal(m.countGood(['', 'x', 'y']), 2);
  assert.deepEqual([...m.emptySlots(['', 'x', ''])], [0, 2]);
  assert.deepEqual(m.withSlot(['a'], 2, 'c'), ['a', '', 'c']);
  assert.equal(m.slotLabel(0), '封面');
  assert.equal(m.slotLabel(3), '图3');
  m.markRegenerated(p);
  assert.equal(p.newSinceReplace, undefined, 'only a replaced product');
  p.replaced = true;
  m.markRegenerated(p);
  assert.equal(p.newSinceReplace, true);
});

test('an uploaded set slot keeps the image it replaces; the set settles once every kept image is up', async () => {
  const m = await pageModule('product.js');
  const p = m.asPageProduct({ id: 's', images: ['o0', 'o1', 'o2'] });
  p.resultSet = ['r0', 'r1', 'r2'];
  p.slotReview = ['', '', 'rejected'];
  m.setNewImage(p, 1, 'u1');
  assert.deepEqual(p.newImages, ['', 'u1', '']);
  assert.deepEqual(p.origImages, ['', 'o1', '']);
  assert.equal(m.settleSet(p), true, 'slot 0 is still missing');
  assert.equal(p.replaced, true);
  p.newSinceReplace = true;
  m.setNewImage(p, 0, 'u0');
  assert.equal(m.settleSet(p), false, 'the rejected slot is not missing');
  assert.equal(p.newSinceReplace, false);
  assert.deepEqual(p.origImages, ['o0', 'o1', '']);
});

test('export rows: the modified workbook, the revert workbook and the preview of their cells', async () => {
  const m = await pageModule('product.js');
  const cover = m.asPageProduct({ id: 'c', name: 'N', rowIndex: 4, images: ['i0', 'i1'] });
  assert.equal(m.exportRow(cover), null, 'not replaced');
  cover.replaced = true;
  assert.equal(m.exportRow(cover), null, 'replaced without a cover');
  cover.coverUrl = 'new';
  cover.origCover = 'old';
  assert.deepEqual(plain(m.exportRow(cover)), { id: 'c', name: 'N', rowIndex: 4, coverUrl: 'new', replaced: true, newName: '' });
  assert.deepEqual(plain(m.revertRow(cover)),
    { id: 'c', name: 'N', rowIndex: 4, imageCols: [], origImages: [], replaced: true, origCover: 'old' });
  assert.deepEqual(m.rowChanges(cover, Object.assign(m.exportRow(cover), { newName: 'T' }), 'new'), [
    { col: '主图', from: 'old', to: 'new' },
    { col: '标题', from: 'N', to: 'T', text: true }
  ]);

  const set = m.asPageProduct({ id: 's', rowIndex: 5, images: ['i0', 'i1'], imageCols: [3, 4] });
  set.replaced = true;
  m.setNewImage(set, 1, 'n1');
  const row = m.exportRow(set);
  assert.deepEqual(plain(row), { id: 's', name: '', rowIndex: 5, imageCols: [3, 4], newImages: ['', 'n1'] });
  assert.deepEqual(m.rowChanges(set, row, 'new'), [{ col: '图1', from: 'i1', to: 'n1' }]);
  const back = m.revertRow(set);
  assert.deepEqual(plain(back.origImages), ['', 'i1']);
  assert.deepEqual(m.rowChanges(set, back, 'revert'), [{ col: '图1', from: 'n1', to: 'i1' }]);
  assert.equal(m.revertRow(m.asPageProduct({ id: 'none' })), null, 'nothing to put back');
});
