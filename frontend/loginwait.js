// The backend's wait for a seller-centre login, shown on the page while an
// upload run lasts: a fresh Chrome window is logged out and waits for the
// seller, who is asked to log in there and may stop the wait.

import { bridge } from './api.js';
import { errText } from './errors.js';
import { $, logImg, noop, on, show } from './shell.js';

const LOGIN_WAIT_POLL_MS = 1000;

let loginWatchers = 0;
let loginWatchTimer = null;
let loginWaitShown = false;

function showLoginWait(w) {
  var box = $('shopeeLoginWait');
  if (!box) return;
  if (w && w.waiting) {
    if (!loginWaitShown) {
      logImg('  🔑 Chrome 窗口未登录虾皮：请在弹出的 Chrome 窗口里登录卖家中心，登录后自动继续上传（也可点「⏹ 停止等待」）');
    }
    loginWaitShown = true;
    $('shopeeLoginWaitText').textContent = '🔑 请在弹出的 Chrome 窗口里登录虾皮卖家中心，程序正在等待，登录后自动继续上传' +
      '（已等 ' + (w.seconds || 0) + ' 秒，最多再等 ' + (w.left || 0) + ' 秒）';
    $('btnStopLoginWait').disabled = false;
    show(box, true);
  } else {
    loginWaitShown = false;
    show(box, false);
  }
}

function pollLoginWait() {
  loginWatchTimer = null;
  var b = bridge();
  if (!b || loginWatchers === 0) return;
  b.ShopeeLoginWaitState().then(function (w) {
    if (loginWatchers > 0) showLoginWait(w);
  }, noop).then(function () {
    if (loginWatchers > 0 && !loginWatchTimer) loginWatchTimer = setTimeout(pollLoginWait, LOGIN_WAIT_POLL_MS);
  });
}

// Watches the wait until the returned function is called.
export function watchLoginWait() {
  loginWatchers++;
  if (loginWatchers === 1 && !loginWatchTimer) loginWatchTimer = setTimeout(pollLoginWait, LOGIN_WAIT_POLL_MS);
  var stopped = false;
  return function () {
    if (stopped) return;
    stopped = true;
    loginWatchers--;
    if (loginWatchers > 0) return;
    if (loginWatchTimer) clearTimeout(loginWatchTimer);
    loginWatchTimer = null;
    showLoginWait(null);
  };
}

function stopLoginWait() {
  var b = bridge();
  if (!b) return;
  $('btnStopLoginWait').disabled = true;
  b.CancelShopeeLoginWait().then(function (stopped) {
    if (stopped) logImg('  ⏹ 已停止等待虾皮登录');
    showLoginWait(null);
  }, function (e) {
    $('btnStopLoginWait').disabled = false;
    logImg('  ❌ 停止等待失败：' + errText(e));
  });
}

export function bindLoginWait() {
  on('btnStopLoginWait', 'click', stopLoginWait);
}
