// The page's shell: helpers, the log, formatting, the session with the
// login overlay and the points panel, the questions, the lightbox, and the
// wiring of these controls.

import { account, img, setBalance, setBalanceTimer, setSession } from './state.js';
import { bridge } from './api.js';
import { friendlyCloudErr } from './errors.js';
import { emit } from './events.js';

/* ====================================================================
 * Helpers, log, formatting
 * ==================================================================== */

export function $(id) {
  return document.getElementById(id);
}

export function noop() {}

export function arr(v) {
  return Array.isArray(v) ? v : [];
}

const LOG_MAX_LINES = 400;
const logBuffers = new Map();

// Many concurrent flows write here; lines are buffered and the element is
// repainted at most once per animation frame.
export function logTo(el, text) {
  if (!el) return;
  var buf = logBuffers.get(el);
  if (!buf) {
    buf = { lines: [], pending: false };
    logBuffers.set(el, buf);
  }
  buf.lines.push(String(text));
  if (buf.lines.length > LOG_MAX_LINES) buf.lines.splice(0, buf.lines.length - LOG_MAX_LINES);
  if (buf.pending) return;
  buf.pending = true;
  requestAnimationFrame(function () {
    buf.pending = false;
    el.textContent = buf.lines.join('\n');
    el.scrollTop = el.scrollHeight;
  });
}

export function logImg(text) {
  logTo($('logImg'), text);
}

export function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

export function escAttr(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/&/g, '&amp;').replace(/"/g, '&quot;');
}

export function clampInt(value, fallback) {
  var n = parseInt(String(value), 10);
  if (isNaN(n)) return fallback;
  return Math.max(0, Math.min(100, n));
}

export function fmtPoints(value) {
  var n = Number(value);
  if (!isFinite(n)) return '—';
  var s = String(Math.abs(Math.round(n)));
  s = s.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return (Math.round(n) < 0 ? '-' : '') + s;
}

export function fmtMoney(value) {
  var n = Number(value);
  if (value === undefined || !isFinite(n)) return '';
  return Number.isInteger(n) ? String(n) : n.toFixed(2);
}

/* ====================================================================
 * Session, login, points
 * ==================================================================== */

export function show(el, on) {
  if (el) el.classList.toggle('hidden', !on);
}

function doLogin() {
  var err = $('loginErr');
  var b = bridge();
  if (!b) {
    err.textContent = '后端未就绪';
    return Promise.resolve();
  }
  var user = $('loginUser').value.trim();
  var pass = $('loginPass').value;
  if (!user || !pass) {
    err.textContent = '请输入账号和密码';
    return Promise.resolve();
  }
  var btn = $('btnLogin');
  btn.disabled = true;
  err.textContent = '';
  return b.Login(user, pass).then(function (s) {
    // The password stays in the page no longer than the login takes.
    $('loginPass').value = '';
    setSession(s);
    return onLoggedIn();
  }, function (e) {
    err.textContent = friendlyCloudErr(e);
  }).then(function () {
    btn.disabled = false;
  });
}

export function onLoggedIn() {
  show($('loginOverlay'), false);
  show($('btnLogout'), true);
  var acct = $('acctInfo');
  acct.textContent = '👤 ' + (account.session.username || '') + (account.session.isAdmin ? '（管理员）' : '');
  acct.title = acct.textContent;
  show(acct, true);
  $('loginErr').textContent = '';
  return refreshBalance().then(function () {
    // The service refused the stored login while the points loaded: the
    // login form is back and nothing here may claim a login.
    if (!account.session) return;
    setBalanceTimer(null);
    // An administrator sees the relay's real balance, which is slow to query:
    // refreshed only after generations and by hand.
    if (account.session && !account.session.isAdmin) setBalanceTimer(refreshBalance, 30000);
    logImg('✅ 已登录：' + (account.session ? account.session.username : '') + '（并发生图 ' + account.concurrency + '，由管理员调控）');
  });
}

function resetBalancePanel(text) {
  $('balancePanel').innerHTML = '<span class="muted">' + esc(text || '登录后显示') + '</span>';
  $('balanceUpdated').textContent = '';
  setBalance(null);
}

const LOGIN_EXPIRED = '登录已失效，请重新登录';
let loginCheck = null;

// The backend drops a login the cloud service refused; after a failed cloud
// call this asks whether the login is still held, and if it is not, brings
// the login form back. Products, ticks and results stay on the page.
export function checkLogin() {
  var b = bridge();
  if (!b || !account.session) return Promise.resolve(!!account.session);
  if (loginCheck) return loginCheck;
  loginCheck = b.Session().then(function () {
    return true;
  }, function () {
    loginExpired();
    return false;
  }).then(function (alive) {
    loginCheck = null;
    return alive;
  });
  return loginCheck;
}

function loginExpired() {
  if (!account.session) return;
  setSession(null);
  setBalanceTimer(null);
  show($('acctInfo'), false);
  $('acctInfo').textContent = '';
  show($('btnLogout'), false);
  resetBalancePanel(LOGIN_EXPIRED);
  $('loginPass').value = '';
  $('loginErr').textContent = LOGIN_EXPIRED;
  show($('loginOverlay'), true);
  // Only a page with products has anything that stayed.
  logImg('⚠️ ' + LOGIN_EXPIRED + (img.products.length ? '（页面上的商品、勾选和生成结果都还在，登录后可继续）' : ''));
  // Flows that must stop spending when the login ends (a running batch).
  emit('login-lost');
  var pass = $('loginPass');
  if (pass && $('loginUser').value) pass.focus();
}

function doLogout() {
  var b = bridge();
  var done = b ? b.Logout().catch(noop) : Promise.resolve();
  return done.then(function () {
    setSession(null);
    setBalanceTimer(null);
    show($('acctInfo'), false);
    $('acctInfo').textContent = '';
    show($('btnLogout'), false);
    resetBalancePanel();
    $('loginUser').value = '';
    $('loginPass').value = '';
    $('loginErr').textContent = '';
    show($('loginOverlay'), true);
    logImg('已退出登录');
  });
}

function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

function clockText(d) {
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

function renderBalance(info) {
  info = info || {};
  var lines = ['<div>每张图扣 <b>' + fmtPoints(info.pointsPerImage) + '</b> 积分</div>'];
  if (info.isLedger === true) {
    lines.push('<div>已生成 <b>' + esc(info.totalImages || 0) + '</b> 张 · 累计消耗 <b>' +
      fmtPoints(info.totalSpent || 0) + '</b> 积分</div>');
  } else if (info.balance !== undefined && info.balance !== null) {
    lines.push('<div class="muted">中转站真实剩余：<b>$' + esc(fmtMoney(info.balance)) + '</b> ' + esc(info.unit || '') +
      (info.planName ? '（' + esc(info.planName) + '）' : '') + '</div>');
  }
  $('balancePanel').innerHTML =
    '<div class="bal-row"><div class="bal-points"><span class="bal-num">' + fmtPoints(info.points) +
    '</span><span class="bal-unit">积分</span></div><div class="bal-lines">' + lines.join('') + '</div></div>';
}

export function refreshBalance() {
  var b = bridge();
  if (!b || !account.session) return Promise.resolve();
  var asked = account.session;
  return b.Balance().then(function (info) {
    // A logout while the query ran has already reset the panel.
    if (account.session !== asked) return;
    setBalance(info || {});
    renderBalance(info || {});
    $('balanceUpdated').textContent = '更新于 ' + clockText(new Date());
  }, function (e) {
    if (account.session !== asked) return;
    var text = asked.isAdmin
      ? '余额加载失败：中转站 key 可能已失效，请到晴岚后台更新生图中转站 key'
      : '积分查询失败：' + esc(friendlyCloudErr(e));
    $('balancePanel').innerHTML = '<span class="muted">' + text + '</span>';
    $('balanceUpdated').textContent = '';
    return checkLogin();
  });
}

export function ensureSession() {
  if (account.session) return Promise.resolve(account.session);
  var b = bridge();
  if (!b) return Promise.reject('后端未就绪');
  return b.Session().then(function (s) {
    setSession(s);
    return account.session;
  });
}

export function preCheck(count) {
  var b = bridge();
  if (!b) return Promise.resolve(false);
  return b.CheckPoints(count).then(function () {
    return true;
  }, function (e) {
    logImg('❌ ' + friendlyCloudErr(e));
    return checkLogin().then(function () { return false; });
  });
}

/* ====================================================================
 * Questions (before spending points, before overwriting a file)
 * ==================================================================== */

let askPending = null;

// Shows the question card; resolves with 'yes', 'alt' or 'no'. `alt` is
// an optional third choice; Escape and "取消" answer 'no'.
export function ask(q) {
  if (askPending) askPending('no');
  $('askTitle').textContent = q.title || '';
  $('askText').textContent = q.text || '';
  $('askYes').textContent = q.yes || '确定';
  $('askNo').textContent = q.no || '取消';
  var alt = $('askAlt');
  alt.textContent = q.alt || '';
  show(alt, !!q.alt);
  show($('askOverlay'), true);
  return new Promise(function (resolve) {
    askPending = function (answer) {
      askPending = null;
      show($('askOverlay'), false);
      resolve(answer);
    };
    var yes = $('askYes');
    if (yes && yes.focus) yes.focus();
  });
}

// Below or at this many points a spend goes ahead without the question
// (0: always asked). Kept in the web view's storage, per profile like the theme.
const SPEND_QUIET_KEY = 'nimbraSpendQuiet';

export function spendQuietLimit() {
  var n = 0;
  try {
    n = parseInt(localStorage.getItem(SPEND_QUIET_KEY) || '0', 10);
  } catch (e) {
    n = 0;
  }
  return n > 0 ? n : 0;
}

function setSpendQuietLimit(value) {
  var n = parseInt(String(value), 10);
  n = n > 0 ? n : 0;
  try {
    localStorage.setItem(SPEND_QUIET_KEY, String(n));
  } catch (e) { /* storage refused: the question stays */ }
  return n;
}

// The one question before points are spent, worded alike on every path:
// products, images and points against the balance. `o`: { products, images,
// kind (what is made, in parentheses), extra(cost) → more lines, yes, alt,
// mustAsk (a warning the seller has to see) }.
// Resolves 'yes', 'alt', 'no', or 'no-login' when the login ended meanwhile
// (the login form is up and nothing is asked). A spend within the seller's
// quiet limit that the balance covers, with no other choice to make, answers
// 'yes' without asking.
export function askSpend(o) {
  return refreshBalance().then(function () {
    if (!account.session) return 'no-login';
    var info = account.balance || {};
    var ppi = Number(info.pointsPerImage) > 0 ? Number(info.pointsPerImage) : 0;
    var images = o.images;
    var cost = function (n) { return ppi > 0 ? fmtPoints(n * ppi) + ' 积分' : n + ' 张图的积分'; };
    var known = info.points !== undefined && info.points !== null;
    var short = ppi > 0 && known && Number(info.points) < images * ppi;
    var quiet = spendQuietLimit();
    if (!o.alt && !o.mustAsk && quiet > 0 && ppi > 0 && known && !short && images * ppi <= quiet) return 'yes';
    var lines = ['将为 ' + o.products + ' 个商品生成 ' + images + ' 张图（' + o.kind + '），' +
      '需要 ' + cost(images) + (ppi > 0 ? '（每张 ' + fmtPoints(ppi) + ' 积分）' : '') + '。'];
    if (known) lines.push('当前余额 ' + fmtPoints(info.points) + ' 积分' + (short ? '，不够这次全部生成。' : '。'));
    if (o.extra) lines = lines.concat(o.extra(cost));
    return ask({
      title: '确认消耗积分',
      text: lines.join('\n'),
      yes: o.yes || '开始生成',
      alt: o.alt || '',
      no: '取消'
    });
  });
}

function answerAsk(answer) {
  if (askPending) askPending(answer);
}

/* ====================================================================
 * Lightbox, tabs
 * ==================================================================== */

export function openZoom(source) {
  if (!source) return;
  $('zoomImg').src = source;
  show($('zoomOverlay'), true);
}

function closeZoom() {
  show($('zoomOverlay'), false);
  $('zoomImg').removeAttribute('src');
}

function zoomOpen() {
  return !$('zoomOverlay').classList.contains('hidden');
}

export function bindZoomImgs(container) {
  if (!container) return;
  container.querySelectorAll('img').forEach(function (im) {
    if (im.dataset.zoomBound) return;
    im.dataset.zoomBound = '1';
    im.addEventListener('click', function (ev) {
      ev.stopPropagation();
      ev.preventDefault();
      openZoom(im.currentSrc || im.src);
    });
  });
}

// Each tab names its page in data-page; exactly one pair is active. The
// window scrolls as one, so each page keeps its own place: a page opens
// where it was left, at the top the first time.
const pageScroll = new Map();

function switchPage(ev) {
  var tab = (ev && ev.currentTarget) || $('tabImage');
  var shown = document.querySelector('.tabs .tab.active');
  if (shown && shown !== tab) pageScroll.set(shown.dataset.page, window.scrollY || 0);
  document.querySelectorAll('.tabs .tab').forEach(function (t) {
    var onIt = t === tab;
    t.classList.toggle('active', onIt);
    var pg = $(t.dataset.page);
    if (pg) pg.classList.toggle('active', onIt);
  });
  if (shown !== tab && window.scrollTo) window.scrollTo(0, pageScroll.get(tab.dataset.page) || 0);
}

/* ====================================================================
 * Wiring
 * ==================================================================== */

export function on(id, ev, fn) {
  var el = $(id);
  if (el) el.addEventListener(ev, fn);
}

export function wireShell() {
  on('loginForm', 'submit', function (ev) {
    ev.preventDefault();
    doLogin();
  });
  on('btnLogout', 'click', function () { doLogout(); });
  on('balanceRefresh', 'click', function () { refreshBalance(); });
  on('tabImage', 'click', switchPage);
  on('tabTitle', 'click', switchPage);
  on('zoomClose', 'click', closeZoom);
  on('zoomOverlay', 'click', function (ev) {
    if (ev.target === $('zoomOverlay')) closeZoom();
  });
  on('resultImg', 'click', function () { openZoom($('resultImg').src); });
  on('askYes', 'click', function () { answerAsk('yes'); });
  on('askAlt', 'click', function () { answerAsk('alt'); });
  on('askNo', 'click', function () { answerAsk('no'); });
  var quiet = $('spendQuietMax');
  if (quiet) {
    var n = spendQuietLimit();
    quiet.value = n > 0 ? String(n) : '';
    quiet.addEventListener('change', function () {
      var v = setSpendQuietLimit(quiet.value);
      quiet.value = v > 0 ? String(v) : '';
      logImg(v > 0 ? '⚙️ 不超过 ' + fmtPoints(v) + ' 积分的生成不再询问' : '⚙️ 每次消耗积分前都会询问');
    });
  }
  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape') return;
    if (zoomOpen()) closeZoom();
    else answerAsk('no');
  });
}
