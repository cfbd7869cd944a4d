// Prompt composition and the mode table, run in node against the page's own
// modes.js with a minimal stand-in for the three controls it reads.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const M = require(path.join(__dirname, '..', '..', 'frontend', 'modes.js'));
const { MODES, NO_WATERMARK_RULE: RULE } = M;

function controls({ mode = '0', text = '', ticked = false } = {}) {
  const els = {
    modeSelect: { value: mode },
    prompt: { value: text },
    appendSystem: { checked: ticked }
  };
  global.document = { getElementById: (id) => els[id] || null };
}

test('the table: order, keys, names, strategies and slot structure', () => {
  const want = [
    ['legacy-headline-three-points-white', '【首图】大标题+三卖点+白底图'],
    ['legacy-headline-three-points-scene', '【首图】大标题+三卖点+场景图'],
    ['legacy-premium-brand', '【首图】高档大牌感'],
    ['hero-subject-selling-points-soft-bg', '【首图】突出主体+卖点+温和背景'],
    ['realistic-studio-photo', '【首图】写实实拍风'],
    ['universal-differential', '【套图】通用差异化优化'],
    ['functional-selling-suite', '【套图】功能卖点套图'],
    ['apparel-styling-suite', '【套图】服饰穿搭套图'],
    ['watermark-differential', '【套图】去水印差异化']
  ];
  assert.deepEqual(MODES.map((m) => [m.key, m.displayName]), want);
  // One bracket style and one word for selling points in what the seller reads.
  for (const m of MODES) {
    assert.match(m.displayName, /^【(首图|套图)】/);
    for (const text of [m.displayName, m.clientHint, m.coverHint]) assert.ok(!text.includes('买点'), text);
  }
  assert.equal(RULE, '【全局铁律·禁止店铺水印】优化后的图片不允许出现任何店铺水印、店铺名、卖家ID、LOGO、二维码、网址、联系方式或其他第三方覆盖水印；参考图中覆盖在画面上的这类水印必须清除、不得出现在输出中。商品本体、包装、吊牌上真实印刷的品牌、型号、规格、尺寸、认证等必要文字属于商品事实，必须保留、不得删除或伪造。');

  const names = {
    5: ['首图（封面）', ...Array(8).fill('副图优化')],
    6: ['首图（封面）', '痛点解决图', '细节证据图', '使用价值图', '使用场景图', '尺寸说明图', '优势对比图', '使用方法图', '特点明细图'],
    7: ['首图（封面）', '正面版型展示', '版型轮廓展示', '面料细节展示', '设计细节展示', '上身效果展示', '穿搭场景展示', '颜色款式展示', '尺码信息展示'],
    8: ['首图（去水印差异化）', ...Array(8).fill('副图去水印差异化')]
  };
  const strategies = { 5: 'current_only', 6: 'product_images', 7: 'product_images', 8: 'current_only' };
  MODES.forEach((m, i) => {
    assert.ok(m.coverPrompt.length > 100, `${m.key} has a real cover text`);
    assert.ok(m.systemPrompt.length > 100, `${m.key} has fidelity rules`);
    assert.equal(!!m.userPrompt, i <= 2 || i >= 5, `${m.key} userPrompt`);
    assert.equal(!!m.secondaryPrompt, i <= 2 || i >= 5, `${m.key} secondaryPrompt`);
    if (m.generationStrategy !== undefined) {
      assert.equal(m.generationStrategy, i === 6 || i === 7 ? 'fill_template' : 'existing_images');
    }
    const slots = m.templateSlots || [];
    assert.equal(slots.length, i <= 2 ? 1 : i <= 4 ? 0 : 9, `${m.key} slot count`);
    slots.forEach((s, k) => {
      assert.equal(s.targetIndex, k);
      if (k === 0) {
        assert.equal(s.prompt, m.coverPrompt, `${m.key} slot 0 is the cover text`);
        assert.equal(s.referenceStrategy, 'product_images');
      } else {
        assert.equal(s.referenceStrategy, strategies[i]);
        assert.equal(s.name, names[i][k]);
        assert.equal(s.referenceCount, s.referenceStrategy === 'current_only' ? 1 : 9);
      }
      if (s.referenceStrategy === 'current_only') assert.equal(s.prompt, m.secondaryPrompt);
      else if (k > 0) assert.ok(s.prompt.includes(s.name), `${m.key} slot ${k} text is about ${s.name}`);
    });
    if (names[i]) assert.equal(slots[0].name, names[i][0]);
  });
  // The watermark suite carries the removal rules on top of the truth rules.
  assert.ok(MODES[8].systemPrompt.startsWith(MODES[5].systemPrompt));
  assert.ok(MODES[8].systemPrompt.includes('水印'));
});

test('buildFinalPrompt: cover text, free text and the system-rules box', () => {
  const cases = [
    { name: 'empty text, unticked', c: { mode: '0' }, want: MODES[0].coverPrompt + '\n\n' + RULE },
    { name: 'text replaces the cover text, box adds the rules', c: { mode: '1', text: '  只换背景  ', ticked: true },
      want: MODES[1].systemPrompt + '\n\n只换背景\n\n' + RULE },
    { name: 'text without the box', c: { mode: '2', text: '加亮' }, want: '加亮\n\n' + RULE },
    { name: 'invalid selector value falls back to the first mode', c: { mode: 'x' },
      want: MODES[0].coverPrompt + '\n\n' + RULE },
    { name: 'out of range falls back too', c: { mode: '9', ticked: true },
      want: MODES[0].systemPrompt + '\n\n' + MODES[0].coverPrompt + '\n\n' + RULE }
  ];
  for (const t of cases) {
    controls(t.c);
    assert.equal(M.buildFinalPrompt(), t.want, t.name);
  }
  // A mode without a cover text leaves only the rule.
  const saved = MODES[3].coverPrompt;
  MODES[3].coverPrompt = undefined;
  controls({ mode: '3' });
  assert.equal(M.buildFinalPrompt(), '\n\n' + RULE);
  MODES[3].coverPrompt = saved;
});

test('suite composition, slot texts and references', () => {
  const urls = Array.from({ length: 11 }, (_, k) => `http://img/${k}.jpg`);
  controls({ mode: '5', text: ' 背景改浅色 ', ticked: false });
  assert.equal(M.isSuiteMode(), true);
  const m = MODES[5];
  assert.equal(M.buildSuitePrompt(0), [m.systemPrompt, m.userPrompt, m.coverPrompt, '背景改浅色', RULE].join('\n\n'));
  assert.equal(M.buildSuitePrompt(3), [m.systemPrompt, m.userPrompt, m.secondaryPrompt, '背景改浅色', RULE].join('\n\n'));
  assert.deepEqual(M.getSlotRefs(m, 0, urls), urls);
  assert.deepEqual(M.getSlotRefs(m, 4, urls), [urls[4]]);
  // Beyond the nine slots: the secondary text and every image.
  assert.equal(M.getSlotPrompt(m, 10), m.secondaryPrompt);
  assert.deepEqual(M.getSlotRefs(m, 10, urls), urls);

  controls({ mode: '6' });
  const f = MODES[6];
  assert.equal(M.buildSuitePrompt(2), [f.systemPrompt, f.userPrompt, f.templateSlots[2].prompt, RULE].join('\n\n'));
  assert.deepEqual(M.getSlotRefs(f, 2, urls.slice(0, 5)), urls.slice(0, 5));

  // Cover modes: not suites even with slots; slot text and references still resolve.
  controls({ mode: '0' });
  assert.equal(M.isSuiteMode(), false);
  assert.equal(M.getSlotPrompt(MODES[0], 0), MODES[0].coverPrompt);
  assert.equal(M.getSlotPrompt(MODES[4], 1), '');
  // Empty pieces are skipped; nothing at all leaves the bare rule.
  const bare = { displayName: '【套图】x' };
  MODES.push(bare);
  controls({ mode: String(MODES.length - 1) });
  assert.equal(M.buildSuitePrompt(1), RULE);
  MODES.pop();
});
