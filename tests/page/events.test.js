'use strict';
// The named events between the page's modules.
const test = require('node:test');
const assert = require('node:assert/strict');
const { pageModule } = require('./load');

test('listeners run at once, in order, and off removes one', async () => {
  const { on, off, emit } = await pageModule('events.js');
  const seen = [];
  const a = (d) => seen.push('a' + d);
  const b = (d) => { seen.push('b' + d); off('t-once', b); };
  on('t-once', a);
  on('t-once', b);
  on('t-other', () => seen.push('other'));
  emit('t-once', 1);
  emit('t-once', 2);
  emit('t-none');
  assert.deepEqual(seen, ['a1', 'b1', 'a2']);
  off('t-once', a);
  emit('t-once', 3);
  assert.deepEqual(seen, ['a1', 'b1', 'a2']);
});
