'use strict';
// The page saves its settings before every generation and replacement run.
// Those saves carry only what the page edits: the keys, switches, cookie,
// extra headers and image folder set through the bridge survive both runs.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

describe('settings across page runs', () => {
  let stack;
  let app;

  before(async () => {
    stack = await h.startStack({ products: 3 });
    // A browser that exits at once: the replacement run saves its settings,
    // then stops when the seller-centre session cannot be prepared.
    app = await h.startApp({ stack, env: { NIMBRA_BROWSER: '/bin/false' } });
  });
  after(() => h.stopAll());

  it('a generation and a replacement from the page keep every setting they do not edit', async () => {
    const folder = h.tempDir('nimbra-gen-');
    const set = {
      openaiKey: 'sk-openai-kept',
      titleKey: 'sk-title-kept',
      titleModel: 'gpt-kept',
      titleVocabEnabled: false,
      forbiddenEnabled: false,
      titleTraditionalEnabled: false,
      shopeeCookie: 'SPC_EC=kept',
      shopeeMeta: { 'x-extra': 'kept' },
      generatedDir: folder,
      titleConcurrency: 9
    };
    await app.call('SaveConfig', set);
    // The page sees no secret, only whether one is kept; the extra headers
    // stay in the backend too, and the file holds them in the clear.
    const SECRET = { openaiKey: 'hasOpenaiKey', titleKey: 'hasTitleKey', shopeeCookie: 'hasShopeeCookie' };
    const expectKept = (got) => {
      const file = JSON.parse(fs.readFileSync(path.join(app.profileDir, 'config.json'), 'utf8'));
      for (const [k, v] of Object.entries(set)) {
        if (SECRET[k]) {
          assert.equal(got[k], undefined, k);
          assert.equal(got[SECRET[k]], true, SECRET[k]);
          assert.ok(file[k] && file[k] !== v, `${k} is kept protected`);
        } else if (k === 'shopeeMeta') {
          assert.equal(got[k], undefined, k);
          assert.deepEqual(file[k], v, k);
        } else {
          assert.deepEqual(got[k], v, k);
        }
      }
    };

    const { page, context } = await h.openPage(app);
    if (await page.isVisible('#loginOverlay')) await h.login(page, stack.user, stack.pass);
    await h.importWorkbook(page, app, stack.workbook);
    await h.waitLog(page, '✅ 导入成功：3 个商品');
    await page.fill('#shopeeProxy', 'http://127.0.0.1:7890');

    await page.click('#listImg .pitem:nth-child(1) .pcheck');
    await page.click('#batchGenBtn');
    await h.answerAsk(page);
    await h.waitLog(page, '🎉 批量生成结束：成功 1，失败 0', 60000);
    // The generated picture went to the seller's folder, which the run's save kept.
    assert.ok(fs.readdirSync(folder).length > 0, 'the generated image is stored in the chosen folder');

    await page.click('#batchReplaceBtn');
    await h.waitLog(page, /❌ 准备虾皮会话失败：\S/, 60000);

    const cfg = await app.call('LoadConfig');
    expectKept(cfg);
    assert.equal(cfg.proxy, 'http://127.0.0.1:7890');

    // And after a restart, from the file.
    await app.restart();
    expectKept(await app.call('LoadConfig'));
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await context.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });
});
