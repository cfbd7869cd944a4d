// The page "AI 优化图": the entry module. It wires the controls of every part
// and boots the page; the parts themselves live in their own modules.

import { account, img, setSession } from './state.js';
import { bridge } from './api.js';
import { friendlyCloudErr, friendlyErr } from './errors.js';
import { initTheme } from './theme.js';
import {
  MODES, NO_WATERMARK_RULE, buildFinalPrompt, buildSuitePrompt, fillModeSelect
} from './modes.js';
import {
  $, clampInt, esc, escAttr, fmtMoney, fmtPoints, logImg, noop, onLoggedIn, openZoom, show, wireShell
} from './shell.js';
import { curProduct, showResult } from './preview.js';
import { fillConfig, wireList } from './list.js';
import { batchGenerate, bindGenControls, retryFailed } from './generation.js';
import { bindReplaceControls } from './replacement.js';
import { bindReviewControls, openReviewBoard } from './review.js';
import { bindExportControls } from './export.js';
import { fillTitleConfig, setTitleKeywords, titleState, wireTitles } from './titles.js';
import { initVersionUI, watchDownloadedUpdate, wireVersionPanel } from './update.js';
import { initShops, wireShops } from './shops.js';

function boot() {
  var b = bridge();
  if (!b) {
    logImg('❌ 后端未就绪（window.nimbra.App 不存在）');
    return Promise.resolve();
  }
  return b.LoadConfig().then(function (cfg) {
    fillConfig(cfg);
    fillTitleConfig(cfg);
  }, noop).then(function () {
    return b.Session().then(function (s) {
      setSession(s);
      return onLoggedIn();
    }, function () {
      show($('loginOverlay'), true);
      var user = $('loginUser');
      if (user) user.focus();
    });
  }).then(function () {
    logImg('✅ 已就绪。登录后请先「导入 xlsx」。');
  });
}

// Test and automation hooks: the page tests drive and inspect the page
// through these names from the browser (page.evaluate), as they could when
// the page was one classic script. Nothing in the page reads them.
Object.assign(window, {
  MODES, NO_WATERMARK_RULE, buildFinalPrompt, buildSuitePrompt,
  clampInt, esc, escAttr, fmtMoney, fmtPoints, friendlyCloudErr, friendlyErr, logImg, openZoom, setSession,
  img, curProduct, showResult, batchGenerate, retryFailed, titleState, setTitleKeywords, openReviewBoard
});
['session', 'concurrency', 'balanceTimer'].forEach(function (name) {
  Object.defineProperty(window, name, { configurable: true, get: function () { return account[name]; } });
});

wireShell();
wireList();
fillModeSelect();
bindGenControls();
bindReplaceControls();
bindReviewControls();
bindExportControls();
wireTitles();
wireVersionPanel();
wireShops();
boot();
initShops();
initVersionUI();
watchDownloadedUpdate();
initTheme();
