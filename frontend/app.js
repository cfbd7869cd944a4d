'use strict';
// The page "AI 优化图": shell, account and points, product list and preview.
// Every backend call goes through bridge() and returns a promise; a rejected
// call carries the backend's error text as a plain string.

/* ====================================================================
 * Shell: helpers, log, formatting, error texts
 * ==================================================================== */

function bridge() {
  return (window.nimbra && window.nimbra.App) || null;
}

function $(id) {
  return document.getElementById(id);
}

function errText(e) {
  if (e === undefined || e === null) return '';
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function noop() {}

var LOG_MAX_LINES = 400;
var logBuffers = new Map();

// Many concurrent flows write here; lines are buffered and the element is
// repainted at most once per animation frame.
function logTo(el, text) {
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

function logImg(text) {
  logTo($('logImg'), text);
}

function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function escAttr(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/&/g, '&amp;').replace(/"/g, '&quot;');
}

function clampInt(value, fallback) {
  var n = parseInt(String(value), 10);
  if (isNaN(n)) return fallback;
  return Math.max(0, Math.min(100, n));
}

function fmtPoints(value) {
  var n = Number(value);
  if (!isFinite(n)) return '—';
  var s = String(Math.abs(Math.round(n)));
  s = s.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return (Math.round(n) < 0 ? '-' : '') + s;
}

function fmtMoney(value) {
  var n = Number(value);
  if (value === undefined || !isFinite(n)) return '';
  return Number.isInteger(n) ? String(n) : n.toFixed(2);
}

var ERR_AUTH = '生图服务鉴权失败，请联系管理员检查中转站配置';
var ERR_QUOTA = '账户余额/额度不足，请充值后重试';
var ERR_RATE = '请求太频繁被限流，可稍后点「补跑」重试';
var ERR_BUSY = '服务繁忙或超时，请稍后重试';
var ERR_NET = '网络异常，请检查网络或代理设置';
var ERR_CLOUD_NET = '无法连接服务器，请检查网络或代理后重试';

var FRIENDLY_BY_CODE = {
  401: ERR_AUTH,
  402: ERR_QUOTA,
  403: '无访问权限（可能触发内容安全策略）',
  429: ERR_RATE,
  500: ERR_BUSY, 502: ERR_BUSY, 503: ERR_BUSY, 504: ERR_BUSY, 524: ERR_BUSY
};
var FRIENDLY_BY_WORDS = [
  [/invalid api key|unauthorized/, ERR_AUTH],
  [/insufficient.?quota|billing|余额|额度不足/, ERR_QUOTA],
  [/rate.?limit|too many requests|限流|频率/, ERR_RATE],
  [/timeout|超时/, ERR_BUSY],
  [/network|网络|下载失败|failed to download|refused|proxy|代理|dns/, ERR_NET]
];

// Errors of the AI relay in plain words.
function friendlyErr(message) {
  var text = errText(message);
  var key = text.toLowerCase();
  var m = /http\s*(\d{3})/.exec(key);
  if (m && FRIENDLY_BY_CODE[m[1]]) return FRIENDLY_BY_CODE[m[1]];
  for (var i = 0; i < FRIENDLY_BY_WORDS.length; i++) {
    if (FRIENDLY_BY_WORDS[i][0].test(key)) return FRIENDLY_BY_WORDS[i][1];
  }
  return text;
}

// Connection problems of the cloud service in plain words; the service's own
// messages are shown as they are.
function friendlyCloudErr(message) {
  var text = errText(message);
  if (/无法连接云服务器|网络|connection|timeout|超时|dial|refused|dns/i.test(text)) return ERR_CLOUD_NET;
  return text;
}

/* ====================================================================
 * Shell: session, login, points
 * ==================================================================== */

var session = null;
var concurrency = 500;
var balanceTimer = null;

function setSession(s) {
  session = s || null;
  var lim = session ? Number(session.concLimit) : 0;
  concurrency = lim > 0 ? Math.floor(lim) : 500;
}

function show(el, on) {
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
    setSession(s);
    return onLoggedIn();
  }, function (e) {
    err.textContent = friendlyCloudErr(e);
  }).then(function () {
    btn.disabled = false;
  });
}

function onLoggedIn() {
  show($('loginOverlay'), false);
  show($('btnLogout'), true);
  var acct = $('acctInfo');
  acct.textContent = '👤 ' + (session.username || '') + (session.isAdmin ? '（管理员）' : '');
  acct.title = acct.textContent;
  show(acct, true);
  return refreshBalance().then(function () {
    if (balanceTimer) clearInterval(balanceTimer);
    balanceTimer = null;
    // An administrator sees the relay's real balance, which is slow to query:
    // refreshed only after generations and by hand.
    if (session && !session.isAdmin) balanceTimer = setInterval(refreshBalance, 30000);
    logImg('✅ 已登录：' + (session ? session.username : '') + '（并发生图 ' + concurrency + '，由管理员调控）');
  });
}

function resetBalancePanel() {
  $('balancePanel').innerHTML = '<span class="muted">登录后显示</span>';
  $('balanceUpdated').textContent = '';
}

function doLogout() {
  var b = bridge();
  var done = b ? b.Logout().catch(noop) : Promise.resolve();
  return done.then(function () {
    setSession(null);
    if (balanceTimer) clearInterval(balanceTimer);
    balanceTimer = null;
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

function refreshBalance() {
  var b = bridge();
  if (!b || !session) return Promise.resolve();
  var asked = session;
  return b.Balance().then(function (info) {
    // A logout while the query ran has already reset the panel.
    if (session !== asked) return;
    renderBalance(info || {});
    $('balanceUpdated').textContent = '更新于 ' + clockText(new Date());
  }, function (e) {
    if (session !== asked) return;
    var text = asked.isAdmin
      ? '余额加载失败：中转站 key 可能已失效，请到晴岚后台更新生图中转站 key'
      : '积分查询失败：' + esc(friendlyCloudErr(e));
    $('balancePanel').innerHTML = '<span class="muted">' + text + '</span>';
    $('balanceUpdated').textContent = '';
  });
}

function ensureSession() {
  if (session) return Promise.resolve(session);
  var b = bridge();
  if (!b) return Promise.reject('后端未就绪');
  return b.Session().then(function (s) {
    setSession(s);
    return session;
  });
}

function preCheck(count) {
  var b = bridge();
  if (!b) return Promise.resolve(false);
  return b.CheckPoints(count).then(function () {
    return true;
  }, function (e) {
    logImg('❌ ' + friendlyCloudErr(e));
    return false;
  });
}

/* ====================================================================
 * Shell: lightbox, tabs
 * ==================================================================== */

function openZoom(source) {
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

function bindZoomImgs(container) {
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

function switchPage() {
  $('tabImage').classList.add('active');
  $('pageImage').classList.add('active');
}

/* ====================================================================
 * Product list and preview
 * ==================================================================== */

var img = {
  products: [],
  current: null,
  checked: new Set(),
  selected: new Set(),
  page: 0,
  pageSize: '50',
  failed: new Set(),
  genFailed: new Map()
};

var MAX_REFS = 16;

function collectConfig() {
  // The seller-centre origin stays blank so the store fills its default
  // (which honours the run-time override).
  return {
    proxy: $('shopeeProxy').value.trim(),
    shopeeBase: '',
    shopeeCookie: '',
    shopeeMeta: {},
    generatedDir: ''
  };
}

function fillConfig(cfg) {
  $('shopeeProxy').value = (cfg && cfg.proxy) || '';
}

function arr(v) {
  return Array.isArray(v) ? v : [];
}

function curProduct() {
  return img.current === null ? null : img.products[img.current] || null;
}

function hasAnyNewImage(p) {
  return arr(p.newImages).some(function (u) { return !!u; });
}

function effPageSize() {
  if (img.pageSize === 'all') return Math.max(1, img.products.length);
  var n = parseInt(img.pageSize, 10);
  return n > 0 ? n : 50;
}

function pageCount() {
  return Math.max(1, Math.ceil(img.products.length / effPageSize()));
}

function pageRange() {
  var size = effPageSize();
  var start = img.page * size;
  return [start, Math.min(img.products.length, start + size)];
}

function renderPager() {
  var pages = pageCount();
  if (img.page > pages - 1) img.page = pages - 1;
  if (img.page < 0) img.page = 0;
  $('pgPrevImg').disabled = img.page <= 0;
  $('pgNextImg').disabled = img.page >= pages - 1;
  $('pgInfoImg').textContent = '第 ' + (img.page + 1) + ' / ' + pages + ' 页';
  var jump = $('pgJumpImg');
  jump.value = String(img.page + 1);
  jump.max = String(pages);
  $('pgTotalImg').textContent = String(img.products.length);
}

function productBadges(i, p) {
  var out = '';
  if (p.resultUrl || p.hasGenerated) out += '<span class="badge badge-gen">🎨已生成</span>';
  if (p.replaced) out += '<span class="badge badge-rep">✅已替换</span>';
  if (img.genFailed.has(i)) {
    out += img.genFailed.get(i) === 'blocked'
      ? '<span class="badge badge-block">🚫版权/违规</span>'
      : '<span class="badge badge-retry">⚠️限流失败</span>';
  }
  return out;
}

function productFoot(i, p) {
  return '📷 ' + arr(p.images).length + ' 张图' + productBadges(i, p);
}

// Hundreds of products can finish within one frame during a batch: their
// marks are redrawn in place on the next frame, without rebuilding the list.
var marksDirty = new Set();
var marksQueued = false;

function scheduleMarks(i) {
  marksDirty.add(i);
  if (marksQueued) return;
  marksQueued = true;
  requestAnimationFrame(function () {
    marksQueued = false;
    var todo = marksDirty;
    marksDirty = new Set();
    var list = $('listImg');
    todo.forEach(function (k) {
      var p = img.products[k];
      var foot = p && list.querySelector('.pitem[data-i="' + k + '"] .pfoot');
      if (foot) foot.innerHTML = productFoot(k, p);
    });
  });
}

function renderImgList() {
  renderPager();
  var list = $('listImg');
  if (!img.products.length) {
    list.innerHTML = '<div class="empty">尚未导入</div>';
    return;
  }
  var r = pageRange();
  var html = [];
  for (var i = r[0]; i < r[1]; i++) {
    var p = img.products[i];
    var images = arr(p.images);
    var thumb = images.length
      ? '<img class="pthumb" loading="lazy" alt="" src="' + escAttr(images[0]) + '">'
      : '<span class="pthumb"></span>';
    html.push(
      '<div class="pitem' + (i === img.current ? ' active' : '') + '" data-i="' + i + '">' +
      '<input type="checkbox" class="pcheck" data-i="' + i + '"' + (img.checked.has(i) ? ' checked' : '') +
      ' aria-label="勾选商品 ' + escAttr(p.id) + '">' + thumb +
      '<div class="pbody"><div class="pmeta">第' + (i + 1) + '个 · #' + esc(p.id) + '</div>' +
      '<div class="pname" title="' + escAttr(p.name || '') + '">' + (p.name ? esc(p.name) : '(无名称)') + '</div>' +
      '<div class="pfoot">' + productFoot(i, p) + '</div></div></div>');
  }
  list.innerHTML = html.join('');
}

function selectImgProduct(i) {
  var p = img.products[i];
  if (!p) return;
  img.current = i;
  img.selected = new Set(arr(p.images).map(function (_, k) { return k; }));
  $('prodTitleImg').textContent = '第' + (i + 1) + '个 · #' + p.id + '\u3000' + (p.name || '');
  if (p.resultUrl) {
    showResult(p.resultUrl, coverPreviewHint(p));
  } else if (arr(p.resultSet).length) {
    showSuiteResult(p.resultSet, '✅ 商品 #' + p.id + ' 已生成套图（共 ' + p.resultSet.length + ' 张）');
  } else {
    clearResult();
    if (p.hasGenerated) loadStoredResult(i);
  }
  renderImgList();
  renderImgPreview();
  updateImgReplaceUI();
}

function coverPreviewHint(p) {
  return '👀 预览商品 #' + p.id + ' 已生成的候选首图（可点「⬇ 下载成品图」人工核对）';
}

function ensureResultUrl(p) {
  if (!p) return Promise.resolve(null);
  if (p.resultUrl) return Promise.resolve(p.resultUrl);
  var b = bridge();
  if (!p.hasGenerated || !b) return Promise.resolve(null);
  return b.LoadGeneratedImage(p.id).then(function (url) {
    if (!url) return null;
    p.resultUrl = url;
    return url;
  }, function () {
    return null;
  });
}

// Loads a product's stored result in the background; shows it only if the
// product is still the one selected when it arrives.
function loadStoredResult(i) {
  var p = img.products[i];
  var b = bridge();
  if (!p || !b) return;
  var stillShown = function () { return img.current === i && img.products[i] === p; };
  if (p.genCount > 0) {
    b.LoadGeneratedImageSet(p.id, p.genCount).then(function (list) {
      list = arr(list);
      p.resultSet = list;
      p.failedSlots = new Set();
      var good = 0;
      list.forEach(function (u, k) {
        if (u) good++;
        else p.failedSlots.add(k);
      });
      if (stillShown()) {
        showSuiteResult(list, '💾 已载入商品 #' + p.id + ' 上次生成的套图（成功 ' + good + '/' + list.length + ' 张）');
      }
      renderImgList();
    }, noop);
    return;
  }
  ensureResultUrl(p).then(function (url) {
    if (!url) return;
    if (stillShown()) showResult(url, coverPreviewHint(p));
    renderImgList();
  });
}

function refLabel(k) {
  return k === 0 ? '封面' : '图' + k;
}

function renderImgPreview() {
  var grid = $('gridImg');
  var p = curProduct();
  if (!p) {
    grid.innerHTML = '';
    $('selInfoImg').textContent = '';
    return;
  }
  var images = arr(p.images);
  grid.innerHTML = images.map(function (u, k) {
    var on = img.selected.has(k);
    return '<div class="thumb' + (on ? '' : ' off') + '" data-k="' + k + '">' +
      '<img loading="lazy" alt="' + escAttr(refLabel(k)) + '" src="' + escAttr(u) + '">' +
      '<input type="checkbox" class="tcheck" data-k="' + k + '"' + (on ? ' checked' : '') +
      ' aria-label="参考图 ' + escAttr(refLabel(k)) + '">' +
      '<span class="tlabel">' + refLabel(k) + '</span></div>';
  }).join('');
  grid.querySelectorAll('img').forEach(function (im) {
    im.addEventListener('error', function () { im.parentNode.classList.add('broken'); });
  });
  bindZoomImgs(grid);
  $('selInfoImg').textContent = '已选 ' + img.selected.size + ' / ' + images.length + ' 张参考图（最多 ' + MAX_REFS + ' 张）';
}

function toggleRef(k) {
  if (img.selected.has(k)) {
    img.selected.delete(k);
  } else {
    img.selected.add(k);
    if (img.selected.size > MAX_REFS) {
      img.selected.delete(k);
      logImg('⚠️ gpt-image-2 最多支持 16 张参考图');
    }
  }
  renderImgPreview();
}

function selectAllRefs() {
  var p = curProduct();
  if (!p) return;
  img.selected = new Set(arr(p.images).map(function (_, k) { return k; }));
  renderImgPreview();
}

function selectNoRefs() {
  img.selected = new Set();
  renderImgPreview();
}

/* ---- result area ---- */

function clearResult() {
  show($('result'), false);
  $('resultImg').removeAttribute('src');
  $('dl').removeAttribute('href');
  $('resultGrid').innerHTML = '';
  $('resultHint').textContent = '';
}

function showResult(dataUrl, hint) {
  show($('result'), true);
  var single = $('resultImg').parentNode;
  show(single, true);
  $('resultImg').src = dataUrl;
  var dl = $('dl');
  dl.href = dataUrl;
  dl.download = '首图.png';
  $('resultGrid').innerHTML = '';
  $('resultHint').textContent = hint || '';
}

function showSuiteResult(list, hint) {
  show($('result'), true);
  show($('resultImg').parentNode, false);
  $('resultImg').removeAttribute('src');
  $('dl').removeAttribute('href');
  var grid = $('resultGrid');
  grid.innerHTML = arr(list).map(function (u, k) {
    if (!u) {
      return '<div class="thumb failed" data-k="' + k + '"><div class="tfail">✕</div>' +
        '<span class="tlabel">' + refLabel(k) + ' ·失败</span></div>';
    }
    return '<div class="thumb" data-k="' + k + '"><img alt="' + escAttr(refLabel(k)) + '" src="' + escAttr(u) + '">' +
      '<span class="tlabel">' + refLabel(k) + '</span></div>';
  }).join('');
  bindZoomImgs(grid);
  $('resultHint').textContent = hint || '';
}

/* ---- control states ---- */

function updateRetryUI() {
  var btn = $('retryReplaceBtn');
  if (img.failed.size > 0) {
    btn.disabled = false;
    btn.textContent = '🔁 补跑失败主图（' + img.failed.size + ' 个）';
  } else {
    btn.disabled = true;
    btn.textContent = '🔁 补跑失败主图';
  }
}

function updateImgReplaceUI() {
  var p = curProduct();
  $('undoBtn').disabled = !(p && p.replaced);
  $('btnExportImg').disabled = img.products.length === 0;
  updateRetryUI();
  if (typeof updateGenRetryUI === 'function') updateGenRetryUI();
}

function updateImgCheckUI() {
  var n = img.checked.size;
  $('checkedCountImg').textContent = String(n);
  $('batchGenBtn').disabled = n === 0;
  $('batchReplaceBtn').disabled = n === 0;
}

/* ---- ticking ---- */

function checkPage(on) {
  var r = pageRange();
  for (var i = r[0]; i < r[1]; i++) {
    if (on) img.checked.add(i);
    else img.checked.delete(i);
  }
  updateImgCheckUI();
  renderImgList();
}

function checkUngenerated() {
  var next = new Set();
  img.products.forEach(function (p, i) {
    if (!p.resultUrl && !p.hasGenerated && !p.replaced) next.add(i);
  });
  img.checked = next;
  updateImgCheckUI();
  renderImgList();
}

/* ---- import ---- */

function asPageProduct(p) {
  p = p || {};
  p.id = p.id === undefined || p.id === null ? '' : String(p.id);
  p.images = arr(p.images);
  p.imageCols = arr(p.imageCols);
  p.newImages = arr(p.newImages);
  p.hasGenerated = false;
  p.genCount = 0;
  p.resultUrl = p.resultUrl || '';
  p.resultSet = [];
  p.failedSlots = new Set();
  return p;
}

// Merges the progress saved by earlier runs; returns how many products have
// a stored result.
function mergeProgress(records) {
  var byId = new Map();
  arr(records).forEach(function (r) {
    if (r && r.id !== undefined && r.id !== null) byId.set(String(r.id), r);
  });
  var generated = 0;
  img.products.forEach(function (p) {
    var rec = byId.get(p.id);
    if (!rec) return;
    if (rec.replaced) {
      p.replaced = true;
      if (rec.coverUrl) p.coverUrl = rec.coverUrl;
      if (arr(rec.newImages).length) p.newImages = rec.newImages.slice();
      if (rec.origCover && !p.origCover) p.origCover = rec.origCover;
      return;
    }
    if (rec.generated) {
      p.hasGenerated = true;
      generated++;
    }
    if (rec.generatedCount > 0) p.genCount = rec.generatedCount;
    if (rec.coverUrl) p.coverUrl = rec.coverUrl;
    if (rec.origCover && !p.origCover) p.origCover = rec.origCover;
  });
  return generated;
}

function importImg() {
  var b = bridge();
  if (!b) {
    logImg('❌ 后端未就绪');
    return Promise.resolve();
  }
  var btn = $('btnImportImg');
  btn.disabled = true;
  logImg('⏳ 正在打开文件对话框…');
  return b.OpenImageExcel().then(function (list) {
    if (!list || !list.length) {
      logImg('⚠️ 未导入（可能已取消，或表里没有可用商品）');
      return;
    }
    img.products = list.map(asPageProduct);
    img.checked = new Set();
    img.genFailed = new Map();
    img.failed = new Set();
    img.current = null;
    img.selected = new Set();
    img.page = 0;
    return b.LoadProgress().then(function (records) {
      var n = mergeProgress(records);
      if (n > 0) logImg('💾 已识别 ' + n + ' 个上次已生成的商品（选中时自动载入，可继续「一键替换」）');
    }, noop).then(function () {
      updateImgCheckUI();
      renderImgList();
      if (img.products.length) selectImgProduct(0);
      else updateImgReplaceUI();
      logImg('✅ 导入成功：' + img.products.length + ' 个商品');
    });
  }, function (e) {
    logImg('❌ 导入失败：' + errText(e));
  }).then(function () {
    btn.disabled = false;
  });
}

/* ---- undo and export ---- */

function undoReplace() {
  var p = curProduct();
  if (!p || !p.replaced) return Promise.resolve();
  var b = bridge();
  var save;
  if (hasAnyNewImage(p)) {
    p.newImages = arr(p.images).map(function () { return ''; });
    p.replaced = false;
    save = b ? b.SaveReplaceStates([{
      id: p.id, coverUrl: '', replaced: false, origCover: p.origCover || '', newImages: []
    }]) : Promise.resolve();
  } else {
    p.coverUrl = p.origCover || '';
    p.replaced = false;
    save = b ? b.SaveReplaceState(p.id, p.coverUrl, false, p.origCover || '') : Promise.resolve();
  }
  return save.catch(noop).then(function () {
    logImg('↩ 已撤销商品 #' + p.id + ' 的主图替换');
    renderImgList();
    updateImgReplaceUI();
  });
}

function exportImg() {
  var b = bridge();
  if (!img.products.length || !b) {
    logImg('❌ 请先导入 xlsx');
    return Promise.resolve();
  }
  var singles = [];
  var sets = [];
  img.products.forEach(function (p, i) {
    if (!img.checked.has(i) || !p.replaced) return;
    if (hasAnyNewImage(p)) {
      sets.push({ rowIndex: p.rowIndex, imageCols: arr(p.imageCols), newImages: arr(p.newImages) });
    } else if (p.coverUrl) {
      singles.push({ rowIndex: p.rowIndex, coverUrl: p.coverUrl, replaced: true, newName: '' });
    }
  });
  if (!singles.length && !sets.length) {
    logImg('⚠️ 没有勾选且已替换的商品，请先勾选并替换再导出');
    return Promise.resolve();
  }
  var path = '';
  var run = Promise.resolve();
  if (singles.length) run = run.then(function () { return b.ExportImageExcel(singles); }).then(function (p) { path = p || ''; });
  if (sets.length) run = run.then(function () { return b.ExportImageSetExcel(sets); }).then(function (p) { path = p || ''; });
  return run.then(function () {
    if (path) logImg('📤 已导出 ' + (singles.length + sets.length) + ' 个勾选商品的修改后 xlsx：' + path);
    else logImg('⚠️ 已取消导出');
  }, function (e) {
    logImg('❌ 导出失败：' + errText(e));
  });
}

/* ---- pager ---- */

function setPage(n) {
  img.page = n;
  renderImgList();
}

function jumpToPage() {
  var n = parseInt($('pgJumpImg').value, 10);
  var pages = pageCount();
  if (!(n >= 1)) n = 1;
  if (n > pages) n = pages;
  setPage(n - 1);
}

/* ====================================================================
 * Generation flows: the shown product (cover or suite), the batch over the
 * ticked products with pause and resume, and the retry of what failed.
 * Every result is saved the moment it exists; points are checked before a
 * run and deducted once after it for the images actually made.
 * ==================================================================== */

var batchRunning = false;
var batchPaused = false;
var pauseWaiters = [];
var retryRunning = false;

function slotLabel(k) {
  return k === 0 ? '封面' : '图' + k;
}

function setBatchPaused(paused) {
  batchPaused = !!paused;
  if (batchPaused) return;
  var waiting = pauseWaiters;
  pauseWaiters = [];
  waiting.forEach(function (release) { release(); });
}

// Resolves once the batch is not paused (at once when it is not).
function waitIfPaused() {
  if (!batchPaused) return Promise.resolve();
  return new Promise(function (resolve) { pauseWaiters.push(resolve); }).then(waitIfPaused);
}

var RETRY_WORDS = /429|rate.?limit|too many requests|requests per|concurrent|限流|频率|timeout|超时|network|下载失败|failed to download|refused|5\d\d/;
var BLOCKED_WORDS = /copyright|版权|content.?policy|safety|inappropriate|violat|违规|敏感|安全系统|内容政策|disallowed|not allowed|rejected|unsafe|insufficient.?quota|billing|余额|额度|invalid api key|401|403/;

// "blocked" failures (refused by the relay for the content or the account)
// are not worth another paid attempt; everything else may be retried.
function classifyGenError(msg) {
  var t = errText(msg).toLowerCase();
  var m = /http\s*(\d{3})/.exec(t);
  if (m) {
    var code = parseInt(m[1], 10);
    return code >= 400 && code <= 403 ? 'blocked' : 'retry';
  }
  if (RETRY_WORDS.test(t)) return 'retry';
  if (BLOCKED_WORDS.test(t)) return 'blocked';
  return 'retry';
}

function updateGenRetryUI() {
  var retry = 0;
  var blocked = 0;
  img.genFailed.forEach(function (cls) {
    if (cls === 'blocked') blocked++;
    else retry++;
  });
  var slots = 0;
  var suite = false;
  img.products.forEach(function (p) {
    if (p.failedSlots) slots += p.failedSlots.size;
    if (p.genCount > 0) suite = true;
  });
  var btn = $('retryGenBtn');
  var n = retry + slots;
  btn.disabled = retryRunning || !(n > 0 || suite);
  btn.textContent = n > 0 ? '🔁 补跑失败（' + n + ' 张）' : '🔁 补跑失败';
  var info = $('genBlockedInfo');
  if (info) info.textContent = blocked > 0 ? ' · 已排除 ' + blocked + ' 个版权/违规无法生成' : '';
}

function ensureSuiteResultSet(p) {
  if (arr(p.resultSet).length) return Promise.resolve(p.resultSet);
  if (!(p.genCount > 0)) return Promise.resolve(null);
  var b = bridge();
  if (!b) return Promise.resolve(null);
  return b.LoadGeneratedImageSet(p.id, p.genCount).then(function (list) {
    p.resultSet = arr(list);
    return p.resultSet;
  }, function () {
    return null;
  });
}

// One image per product image; `conc` slots at a time (one when not given).
// Resolves with { set, failed }; never rejects.
function generateSuiteSet(b, p, conc) {
  var mode = selectedMode();
  var urls = arr(p.images);
  var set = urls.map(function () { return ''; });
  var failed = [];
  var workers = Math.max(1, Math.min(urls.length, conc || 1));
  var cursor = 0;
  function next() {
    if (cursor >= urls.length) return Promise.resolve();
    var k = cursor++;
    return b.GenerateImage(getSlotRefs(mode, k, urls), buildSuitePrompt(k)).then(function (u) {
      set[k] = u || '';
    }, function (e) {
      var msg = friendlyErr(e);
      failed.push({ k: k, message: msg });
      logImg('  ⚠️ 第' + (k + 1) + '张（' + slotLabel(k) + '）生成失败：' + msg);
    }).then(next);
  }
  var running = [];
  for (var w = 0; w < workers; w++) running.push(next());
  return Promise.all(running).then(function () {
    p.failedSlots = new Set(failed.map(function (f) { return f.k; }));
    return { set: set, failed: failed };
  });
}

function countGood(list) {
  return arr(list).filter(function (u) { return !!u; }).length;
}

function deductFor(b, n) {
  if (!(n > 0)) return Promise.resolve();
  return b.DeductPoints(n).then(function () {
    return refreshBalance();
  }, function (e) {
    logImg('⚠️ 扣分失败：' + friendlyCloudErr(e));
  });
}

function startFlow() {
  var b = bridge();
  if (!b) return Promise.resolve(null);
  return ensureSession().then(function () {
    return b;
  }, function (e) {
    logImg('❌ ' + friendlyCloudErr(e));
    return null;
  });
}

/* ---- the shown product ---- */

function generateCover() {
  return startFlow().then(function (b) {
    if (!b) return;
    var p = curProduct();
    if (!p) {
      logImg('❌ 请先在左侧选择商品');
      return;
    }
    var suite = isSuiteMode();
    var images = arr(p.images);
    var refs = [];
    if (!suite) {
      refs = images.filter(function (_, k) { return img.selected.has(k); });
      if (!refs.length) {
        logImg('❌ 请至少勾选 1 张参考图');
        return;
      }
      if (refs.length > MAX_REFS) {
        logImg('❌ 参考图超过 16 张，请减少');
        return;
      }
    }
    return preCheck(suite ? images.length : 1).then(function (ok) {
      if (!ok) return;
      var btn = $('genBtn');
      btn.disabled = true;
      logImg(suite
        ? '⏳ 正在生成套图（' + images.length + ' 张，全部并发），每张约 10~40 秒…'
        : '⏳ 正在下载参考图并生成首图（' + refs.length + ' 张参考图），约 10~40 秒…');
      var got = 0;
      var shown = function () { return curProduct() === p; };
      return b.SaveConfig(collectConfig()).then(function () {
        if (suite) {
          return generateSuiteSet(b, p, images.length).then(function (r) {
            var total = r.set.length;
            var f = r.failed.length;
            got = countGood(r.set);
            p.resultSet = r.set;
            p.genCount = total;
            p.hasGenerated = true;
            return b.SaveGeneratedImageSet(p.id, r.set).catch(function (e) {
              logImg('⚠️ 保底留存失败：' + errText(e));
            }).then(function () {
              if (shown()) {
                showSuiteResult(r.set, '✅ 商品 #' + p.id + ' 套图生成 ' + got + '/' + total + ' 张' +
                  (f > 0 ? '（' + f + ' 张失败，可点「补跑失败」重试）' : ''));
              }
              logImg((got > 0 ? '✅' : '⚠️') + ' 套图生成（成功 ' + got + '/' + total + ' 张）' +
                (f > 0 ? '，' + f + ' 张失败，可点「补跑失败」重试' : '') + '！');
            });
          });
        }
        return b.GenerateImage(refs, buildFinalPrompt()).then(function (dataUrl) {
          got = 1;
          if (shown()) showResult(dataUrl, '✅ 刚刚生成完成：商品 #' + p.id + ' 的新首图');
          p.resultUrl = dataUrl;
          return b.SaveGeneratedImage(p.id, dataUrl).catch(function (e) {
            logImg('⚠️ 保底留存失败：' + errText(e));
          }).then(function () {
            logImg('✅ 生成完成！');
          });
        });
      }).then(function () {
        return deductFor(b, got);
      }).then(function () {
        renderImgList();
        updateImgReplaceUI();
      }).catch(function (e) {
        logImg('❌ 生成失败：' + friendlyErr(e));
      }).then(function () {
        btn.disabled = false;
      });
    });
  });
}

/* ---- batch over the ticked products ---- */

function setPauseButton(paused) {
  var btn = $('pauseGenBtn');
  btn.textContent = paused ? '▶ 继续' : '⏸ 暂停';
  btn.classList.toggle('btn-success', paused);
  btn.classList.toggle('btn-warning', !paused);
}

function togglePause() {
  if (!batchRunning) return;
  if (!batchPaused) {
    setBatchPaused(true);
    setPauseButton(true);
    logImg('⏸ 已暂停：可先做「替换主图 / 导出 xlsx」等操作，再点「继续」');
  } else {
    setBatchPaused(false);
    setPauseButton(false);
    logImg('▶ 已继续批量生成');
  }
}

function endBatch() {
  batchRunning = false;
  setBatchPaused(false);
  setPauseButton(false);
  $('pauseGenBtn').disabled = true;
  $('batchGenBtn').disabled = false;
}

function batchGenerate() {
  if (batchRunning) return Promise.resolve();
  return startFlow().then(function (b) {
    if (!b) return;
    // Ticks keep their order of ticking.
    var work = Array.from(img.checked);
    if (!work.length) {
      logImg('❌ 请先勾选要生成的商品');
      return;
    }
    var coverPrompt = buildFinalPrompt();
    var suite = isSuiteMode();
    var need = work.reduce(function (sum, i) {
      var p = img.products[i];
      return sum + (suite ? arr(p && p.images).length : 1);
    }, 0);
    return preCheck(need).then(function (ok) {
      if (!ok) return;
      batchRunning = true;
      setBatchPaused(false);
      setPauseButton(false);
      $('batchGenBtn').disabled = true;
      $('pauseGenBtn').disabled = false;
      return b.SaveConfig(collectConfig()).then(function () {
        return runBatch(b, work, suite, coverPrompt);
      }, function (e) {
        logImg('❌ 生成失败：' + friendlyErr(e));
      }).then(endBatch, function (e) {
        endBatch();
        logImg('❌ 生成失败：' + friendlyErr(e));
      }).then(function () {
        updateImgReplaceUI();
      });
    });
  });
}

function runBatch(b, work, suite, coverPrompt) {
  var CONC = Math.max(1, concurrency);
  var n = work.length;
  var ok = 0;
  var fail = 0;
  var generatedOk = 0;
  var done = 0;
  var cursor = 0;
  logImg('🚀 批量生成开始：共 ' + n + ' 个商品，并发 ' + CONC + '（⏸ 暂停只拦新任务、已开始的会跑完）');

  function one(i, p) {
    if (suite) {
      return generateSuiteSet(b, p).then(function (r) {
        var total = r.set.length;
        var f = r.failed.length;
        var got = countGood(r.set);
        p.resultSet = r.set;
        p.genCount = total;
        p.hasGenerated = true;
        return b.SaveGeneratedImageSet(p.id, r.set).catch(function (e) {
          logImg('  ⚠️ #' + p.id + ' 保底留存失败：' + errText(e));
        }).then(function () {
          img.genFailed.delete(i);
          generatedOk += got;
          if (got > 0) ok++;
          else fail++;
          logImg('  ' + (got > 0 ? '✅' : '⚠️') + ' #' + p.id + ' 套图生成（成功 ' + got + '/' + total + ' 张）' +
            (f > 0 ? '，' + f + ' 张失败，可点「补跑失败」重试' : ''));
        });
      });
    }
    return b.GenerateImage(arr(p.images), coverPrompt).then(function (dataUrl) {
      p.resultUrl = dataUrl;
      return b.SaveGeneratedImage(p.id, dataUrl).catch(function (e) {
        logImg('  ⚠️ #' + p.id + ' 保底留存失败：' + errText(e));
      }).then(function () {
        img.genFailed.delete(i);
        generatedOk++;
        ok++;
        logImg('  ✅ #' + p.id + ' 生成完成');
      });
    }, function (e) {
      var cls = classifyGenError(e);
      img.genFailed.set(i, cls);
      fail++;
      logImg('  ❌ #' + p.id + (cls === 'blocked' ? ' 版权/违规无法生成' : ' 失败（可补跑）') + '：' + friendlyErr(e));
    });
  }

  function worker() {
    return waitIfPaused().then(function () {
      if (cursor >= n) return;
      var i = work[cursor++];
      var p = img.products[i];
      if (!p) return worker();  // the list was replaced by an import meanwhile
      done++;
      logImg('  ⏳ (' + done + '/' + n + ') 商品 #' + p.id + ' …');
      return one(i, p).then(function () {
        scheduleMarks(i);
      }).then(worker);
    });
  }

  var workers = [];
  for (var w = 0; w < Math.min(CONC, n); w++) workers.push(worker());
  return Promise.all(workers).then(function () {
    return deductFor(b, generatedOk);
  }).then(function () {
    endBatch();
    logImg('🎉 批量生成结束：成功 ' + ok + '，失败 ' + fail);
  });
}

/* ---- retry ---- */

function retryFailed() {
  if (retryRunning) return Promise.resolve();
  return startFlow().then(function (b) {
    if (!b) return;
    var btn = $('retryGenBtn');
    retryRunning = true;
    btn.disabled = true;
    var finish = function () {
      retryRunning = false;
      btn.disabled = false;
      updateImgReplaceUI();
    };
    return b.SaveConfig(collectConfig()).then(function () {
      return runRetry(b, selectedMode());
    }).catch(function (e) {
      logImg('❌ 生成失败：' + friendlyErr(e));
    }).then(finish);
  });
}

function runRetry(b, mode) {
  var suiteJobs = [];
  var collect = Promise.resolve();
  img.products.forEach(function (p) {
    if (!(p.genCount > 0)) return;
    collect = collect.then(function () {
      return ensureSuiteResultSet(p).then(function (list) {
        if (!list) return;
        var slots = [];
        for (var k = 0; k < arr(p.images).length; k++) {
          if (!list[k]) slots.push(k);
        }
        if (slots.length) suiteJobs.push({ p: p, slots: slots });
      });
    });
  });
  return collect.then(function () {
    var singles = [];
    img.genFailed.forEach(function (cls, i) {
      if (cls !== 'blocked') singles.push(i);
    });
    var s = suiteJobs.reduce(function (sum, j) { return sum + j.slots.length; }, 0);
    var m = singles.length;
    if (s + m === 0) {
      logImg('⚠️ 没有失败的图片需要补跑');
      return;
    }
    return preCheck(s + m).then(function (allowed) {
      if (!allowed) return;
      logImg('🔁 补跑失败开始：套图失败图 ' + s + ' 张 + 单图 ' + m + ' 个，逐张重生成');
      var ok = 0;
      var fail = 0;
      var run = Promise.resolve();
      suiteJobs.forEach(function (job) {
        var p = job.p;
        var urls = arr(p.images);
        var set = arr(p.resultSet).slice();
        for (var k = 0; k < urls.length; k++) {
          if (!set[k]) set[k] = '';
        }
        p.resultSet = set;
        job.slots.forEach(function (k) {
          run = run.then(function () {
            return b.GenerateImage(getSlotRefs(mode, k, urls), buildSuitePrompt(k)).then(function (u) {
              p.resultSet[k] = u || '';
              ok++;
              logImg('  ✅ #' + p.id + ' 第' + (k + 1) + '张（' + slotLabel(k) + '）补跑成功');
            }, function (e) {
              fail++;
              logImg('  ❌ #' + p.id + ' 第' + (k + 1) + '张补跑仍失败：' + friendlyErr(e));
            });
          });
        });
        run = run.then(function () {
          var list = p.resultSet;
          p.failedSlots = new Set();
          list.forEach(function (u, k) {
            if (!u) p.failedSlots.add(k);
          });
          p.genCount = list.length;
          p.hasGenerated = true;
          return b.SaveGeneratedImageSet(p.id, list).catch(function (e) {
            logImg('  ⚠️ #' + p.id + ' 保底留存失败：' + errText(e));
          }).then(function () {
            if (curProduct() === p) showSuiteResult(list, '✅ 补跑后共 ' + countGood(list) + '/' + list.length + ' 张');
            renderImgList();
          });
        });
      });
      singles.forEach(function (i) {
        run = run.then(function () {
          var p = img.products[i];
          if (!p) {
            img.genFailed.delete(i);
            return;
          }
          logImg('  ⏳ 补跑 #' + p.id + ' …');
          return b.GenerateImage(arr(p.images), buildFinalPrompt()).then(function (dataUrl) {
            p.resultUrl = dataUrl;
            return b.SaveGeneratedImage(p.id, dataUrl).catch(function (e) {
              logImg('  ⚠️ #' + p.id + ' 保底留存失败：' + errText(e));
            }).then(function () {
              img.genFailed.delete(i);
              ok++;
              logImg('  ✅ #' + p.id + ' 补跑成功');
            });
          }, function (e) {
            var cls = classifyGenError(e);
            img.genFailed.set(i, cls);
            fail++;
            logImg('  ❌ #' + p.id + (cls === 'blocked' ? ' 版权/违规无法生成（已排除）' : ' 仍失败') + '：' + friendlyErr(e));
          }).then(function () {
            renderImgList();
          });
        });
      });
      return run.then(function () {
        return deductFor(b, ok);
      }).then(function () {
        logImg('🎉 补跑结束：成功 ' + ok + '，仍失败 ' + fail + (fail > 0 ? '（可再次点「补跑失败」）' : ''));
      });
    });
  });
}

function bindGenControls() {
  on('genBtn', 'click', function () { generateCover(); });
  on('batchGenBtn', 'click', function () { batchGenerate(); });
  on('pauseGenBtn', 'click', togglePause);
  on('retryGenBtn', 'click', function () { retryFailed(); });
  updateGenRetryUI();
}

/* ====================================================================
 * Wiring and boot
 * ==================================================================== */

function on(id, ev, fn) {
  var el = $(id);
  if (el) el.addEventListener(ev, fn);
}

function wireShell() {
  on('loginForm', 'submit', function (ev) {
    ev.preventDefault();
    doLogin();
  });
  on('btnLogout', 'click', function () { doLogout(); });
  on('balanceRefresh', 'click', function () { refreshBalance(); });
  on('tabImage', 'click', switchPage);
  on('btnVersion', 'click', function () {
    if (typeof openVersionPanel === 'function') openVersionPanel();
  });
  on('zoomClose', 'click', closeZoom);
  on('zoomOverlay', 'click', function (ev) {
    if (ev.target === $('zoomOverlay')) closeZoom();
  });
  on('resultImg', 'click', function () { openZoom($('resultImg').src); });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape' && zoomOpen()) closeZoom();
  });
}

function wireList() {
  on('btnImportImg', 'click', function () { importImg(); });
  on('btnCheckAllImg', 'click', function () { checkPage(true); });
  on('btnCheckNoneImg', 'click', function () { checkPage(false); });
  on('btnCheckUngenImg', 'click', checkUngenerated);
  on('btnAllImg', 'click', selectAllRefs);
  on('btnNoneImg', 'click', selectNoRefs);
  on('undoBtn', 'click', function () { undoReplace(); });
  on('btnExportImg', 'click', function () { exportImg(); });

  var list = $('listImg');
  list.addEventListener('click', function (ev) {
    if (ev.target.classList.contains('pcheck')) return;
    var item = ev.target.closest('.pitem');
    if (item) selectImgProduct(parseInt(item.dataset.i, 10));
  });
  list.addEventListener('change', function (ev) {
    var t = ev.target;
    if (!t.classList.contains('pcheck')) return;
    var i = parseInt(t.dataset.i, 10);
    if (t.checked) img.checked.add(i);
    else img.checked.delete(i);
    updateImgCheckUI();
  });
  // A missing product image leaves an empty tile rather than a broken icon.
  list.addEventListener('error', function (ev) {
    if (ev.target.classList && ev.target.classList.contains('pthumb')) ev.target.style.visibility = 'hidden';
  }, true);

  var grid = $('gridImg');
  grid.addEventListener('click', function (ev) {
    var t = ev.target;
    if (t.tagName === 'IMG' || t.classList.contains('tcheck')) return;
    var th = t.closest('.thumb');
    if (th) toggleRef(parseInt(th.dataset.k, 10));
  });
  grid.addEventListener('change', function (ev) {
    if (ev.target.classList.contains('tcheck')) toggleRef(parseInt(ev.target.dataset.k, 10));
  });

  on('pgSizeImg', 'change', function () {
    img.pageSize = $('pgSizeImg').value;
    setPage(0);
  });
  on('pgPrevImg', 'click', function () {
    if (img.page > 0) setPage(img.page - 1);
  });
  on('pgNextImg', 'click', function () {
    if (img.page < pageCount() - 1) setPage(img.page + 1);
  });
  on('pgJumpImg', 'change', jumpToPage);
  on('pgJumpImg', 'keydown', function (ev) {
    if (ev.key === 'Enter') jumpToPage();
  });

  renderImgList();
  updateImgCheckUI();
  updateImgReplaceUI();
}

// Controls of the generation, replacement and version parts register
// themselves through these optional functions when they are present.
function wireOptional() {
  ['fillModeSelect', 'bindGenControls', 'bindReplaceControls'].forEach(function (name) {
    if (typeof window[name] === 'function') window[name]();
  });
}

function boot() {
  var b = bridge();
  if (!b) {
    logImg('❌ 后端未就绪（window.nimbra.App 不存在）');
    return Promise.resolve();
  }
  if (typeof initVersionUI === 'function') {
    try {
      Promise.resolve(initVersionUI()).catch(noop);
    } catch (e) { /* the version button keeps its label */ }
  }
  return b.LoadConfig().then(fillConfig, noop).then(function () {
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

wireShell();
wireList();
wireOptional();
boot();

/* ====================================================================
 * Replacement flows: the seller-centre login window, batch replacement
 * of the ticked products (covers 8 per call, suite images 16 per call),
 * and the retry of what failed. Every window's outcome is mirrored to the
 * store at once so a restart picks up where the run stopped.
 * ==================================================================== */

var REPL_COVER_WINDOW = 8;
var REPL_SUITE_WINDOW = 16;

// The generation part owns the suite loader; this fallback only covers a
// page built without it.
function replLoadSuite(p) {
  if (typeof window.ensureSuiteResultSet === 'function') return window.ensureSuiteResultSet(p);
  if (arr(p.resultSet).length) return Promise.resolve(p.resultSet);
  var b = bridge();
  if (!(p.genCount > 0) || !b) return Promise.resolve(null);
  return b.LoadGeneratedImageSet(p.id, p.genCount).then(function (list) {
    p.resultSet = arr(list);
    return p.resultSet;
  }, function () {
    return null;
  });
}

function replHasSuite(p) {
  return arr(p.resultSet).some(function (u) { return !!u; });
}

// Sorts positions into suite and cover products; what has nothing
// generated lands in `skipped`.
function replClassify(positions) {
  var out = { suites: [], covers: [], skipped: [] };
  var chain = Promise.resolve();
  positions.forEach(function (i) {
    chain = chain.then(function () {
      var p = img.products[i];
      if (!p) {
        out.skipped.push(i);
        return;
      }
      var load = (p.genCount > 0 && !arr(p.resultSet).length) ? replLoadSuite(p).catch(noop) : Promise.resolve();
      return load.then(function () {
        if (arr(p.resultSet).length && replHasSuite(p)) out.suites.push(i);
        else if (p.hasGenerated || p.resultUrl) out.covers.push(i);
        else out.skipped.push(i);
      });
    });
  });
  return chain.then(function () { return out; });
}

function replSuiteEntry(p) {
  return {
    id: p.id, coverUrl: '', replaced: true, origCover: p.origCover || '',
    newImages: arr(p.newImages).slice()
  };
}

function replSaveStates(b, entries) {
  if (!entries.length) return Promise.resolve();
  return b.SaveReplaceStates(entries).catch(noop);
}

function replSlotLabel(k) {
  return k === 0 ? '封面' : '图' + k;
}

function imgUploadSuiteSlots(slots) {
  var b = bridge();
  var res = { ok: 0, fail: 0, aborted: false };
  var done = 0;
  var total = slots.length;
  if (!b) {
    res.aborted = true;
    return Promise.resolve(res);
  }
  function windowAt(start) {
    if (start >= total || res.aborted) return Promise.resolve();
    var win = slots.slice(start, start + REPL_SUITE_WINDOW);
    var urls = win.map(function (s) { return s.dataUrl; });
    return b.UploadWatermarkedChunk(urls).then(function (results) {
      results = arr(results);
      var winFail = 0;
      var touched = [];
      win.forEach(function (s, n) {
        // Fewer results than images: the missing ones fail without a text.
        var r = results[n] || {};
        var p = img.products[s.pos];
        done++;
        if (touched.indexOf(s.pos) < 0) touched.push(s.pos);
        if (r.url && p) {
          var imgs = arr(p.images);
          if (!Array.isArray(p.newImages) || p.newImages.length !== imgs.length) {
            var prev = arr(p.newImages);
            p.newImages = imgs.map(function (_, j) { return prev[j] || ''; });
          }
          p.newImages[s.k] = r.url;
          res.ok++;
        } else {
          res.fail++;
          winFail++;
          logImg('    ❌ #' + (p ? p.id : '') + ' 第' + (s.k + 1) + '张（' + replSlotLabel(s.k) + '）上传失败：' + (r.error || '未知错误'));
        }
      });
      logImg('  ↻ 套图上传进度 ' + done + '/' + total + ' 张  ✅成功 ' + res.ok + '  ❌失败 ' + res.fail);
      if (winFail > 0 && winFail * 2 >= win.length) {
        logImg('  ⚠️ 本批失败 ' + winFail + '/' + win.length + ' 张，疑似被虾皮限流，建议稍后点「🔁 补跑失败主图」重传');
      }
      var entries = [];
      touched.forEach(function (i) {
        var p = img.products[i];
        if (p && hasAnyNewImage(p)) entries.push(replSuiteEntry(p));
      });
      return replSaveStates(b, entries).then(function () {
        renderImgList();
        return windowAt(start + REPL_SUITE_WINDOW);
      });
    }, function (e) {
      for (var n = start; n < total; n++) {
        img.failed.add(slots[n].pos);
        done++;
        res.fail++;
      }
      logImg('  ❌ 会话中断：' + errText(e));
      res.aborted = true;
    });
  }
  return windowAt(0).then(function () { return res; });
}

function imgSettleSuite(i) {
  var p = img.products[i];
  if (!p) return;
  var news = arr(p.newImages);
  if (news.some(function (u) { return !!u; })) p.replaced = true;
  var missing = arr(p.resultSet).some(function (u, k) { return !!u && !news[k]; });
  if (missing) img.failed.add(i);
  else img.failed.delete(i);
}

// Uploads the covers of `positions` 8 ids per call. `retry` changes the
// failure wording and leaves `failed` alone for what still fails.
function replUploadCovers(b, positions, retry, tally) {
  var total = positions.length;
  var done = 0;
  var word = retry ? ' 仍失败：' : ' 上传失败：';
  function windowAt(start) {
    if (start >= total) return Promise.resolve();
    var win = positions.slice(start, start + REPL_COVER_WINDOW);
    var ids = win.map(function (i) { return img.products[i].id; });
    return b.ReplaceImagesChunk(ids).then(function (results) {
      results = arr(results);
      var entries = [];
      win.forEach(function (i, n) {
        var p = img.products[i];
        var r = results[n] || {};
        done++;
        if (r.url) {
          if (!p.replaced) p.origCover = p.coverUrl || '';
          p.coverUrl = r.url;
          p.replaced = true;
          entries.push({ id: p.id, coverUrl: r.url, replaced: true, origCover: p.origCover || '' });
          img.failed.delete(i);
          tally.ok++;
          logImg('  ✅ (' + done + '/' + total + ') #' + p.id + ' → ' + r.url);
        } else {
          if (!retry) img.failed.add(i);
          tally.fail++;
          logImg('  ❌ (' + done + '/' + total + ') #' + p.id + word + (r.error || '未知错误'));
        }
      });
      return replSaveStates(b, entries).then(function () {
        renderImgList();
        return windowAt(start + REPL_COVER_WINDOW);
      });
    }, function (e) {
      var msg = errText(e);
      positions.slice(start).forEach(function (i) {
        done++;
        tally.fail++;
        img.failed.add(i);
        logImg('  ❌ (' + done + '/' + total + ') #' + img.products[i].id + word + msg);
      });
      if (!retry) tally.aborted = true;
    });
  }
  return windowAt(0);
}

function replSuiteSlots(positions, onlyMissing) {
  var slots = [];
  positions.forEach(function (i) {
    var p = img.products[i];
    var news = arr(p.newImages);
    arr(p.resultSet).forEach(function (u, k) {
      if (!u) return;
      if (onlyMissing && news[k]) return;
      slots.push({ pos: i, k: k, dataUrl: u });
    });
  });
  return slots;
}

function replPrepare(b) {
  return b.PrepareShopeeUpload().then(function () {
    return true;
  }, function (e) {
    logImg('  ❌ 准备虾皮会话失败：' + errText(e));
    return false;
  });
}

function openShopeeLogin() {
  var b = bridge();
  if (!b) return Promise.resolve();
  logImg('🔑 正在打开虾皮登录 Chrome 窗口，请在窗口里登录卖家中心…');
  return b.OpenShopeeLogin().then(function () {
    logImg('✅ 虾皮 Chrome 窗口已就绪');
  }, function (e) {
    logImg('❌ 打开虾皮窗口失败：' + errText(e));
  });
}

var replRunning = false;

function batchReplace() {
  var b = bridge();
  if (!b || replRunning) return Promise.resolve();
  var positions = Array.from(img.checked);
  if (!positions.length) {
    logImg('❌ 请先勾选要替换的商品');
    return Promise.resolve();
  }
  var btn = $('batchReplaceBtn');
  var tally = { ok: 0, fail: 0, aborted: false };
  var cls = null;
  replRunning = true;
  return b.SaveConfig(collectConfig()).then(function () {
    btn.disabled = true;
    return replClassify(positions).then(function (c) {
      cls = c;
      logImg('↻ 一键替换开始：上传 ' + (c.covers.length + c.suites.length) + ' 个候选图到虾皮媒体库（套图 ' +
        c.suites.length + ' 个 + 首图 ' + c.covers.length + ' 个，实时回报）…');
      return replPrepare(b);
    }).then(function (ready) {
      if (!ready) return false;
      logImg('  ✅ 会话就绪，开始逐批上传…');
      return replUploadCovers(b, cls.covers, false, tally).then(function () {
        var slots = replSuiteSlots(cls.suites, false);
        if (!cls.suites.length) return;
        logImg('↻ 套图上传：' + cls.suites.length + ' 个商品共 ' + slots.length + ' 张…');
        return imgUploadSuiteSlots(slots).then(function (r) {
          tally.ok += r.ok;
          tally.fail += r.fail;
          if (r.aborted) tally.aborted = true;
          cls.suites.forEach(imgSettleSuite);
          renderImgList();
        });
      }).then(function () { return true; });
    }).then(function (finished) {
      btn.disabled = false;
      if (finished) {
        logImg('🎉 一键替换结束：成功 ' + tally.ok + '，失败 ' + tally.fail +
          (cls.skipped.length > 0 ? '，跳过 ' + cls.skipped.length + '（未生成）' : '') +
          (tally.aborted ? '（中途中断）' : '') + '。记得点「导出修改后的 xlsx」。');
        if (tally.fail > 0) logImg('  ↻ 有 ' + tally.fail + ' 个上传失败，可点右上「🔁 补跑失败主图」只重传失败项。');
      }
      updateImgReplaceUI();
    });
  }, noop).then(function () {
    replRunning = false;
  }, function (e) {
    replRunning = false;
    btn.disabled = false;
    updateImgReplaceUI();
    logImg('❌ ' + errText(e));
  });
}

function retryReplace() {
  var b = bridge();
  if (!b || replRunning) return Promise.resolve();
  if (img.failed.size === 0) {
    logImg('⚠️ 没有失败的主图需要补跑');
    return Promise.resolve();
  }
  var btn = $('retryReplaceBtn');
  var positions = Array.from(img.failed);
  var tally = { ok: 0, fail: 0, aborted: false };
  var cls = null;
  replRunning = true;
  btn.disabled = true;
  logImg('🔁 补跑失败主图开始：' + positions.length + ' 个（实时回报）…');
  return replClassify(positions).then(function (c) {
    cls = c;
    c.skipped.forEach(function (i) { img.failed.delete(i); });
    return replPrepare(b);
  }).then(function (ready) {
    if (!ready) return false;
    return replUploadCovers(b, cls.covers, true, tally).then(function () {
      var slots = replSuiteSlots(cls.suites, true);
      var run = Promise.resolve();
      if (slots.length) {
        logImg('  套图共需补跑 ' + slots.length + ' 张图…');
        run = imgUploadSuiteSlots(slots).then(function (r) {
          tally.ok += r.ok;
          tally.fail += r.fail;
        });
      }
      return run.then(function () {
        cls.suites.forEach(imgSettleSuite);
        renderImgList();
        return true;
      });
    });
  }).then(function (finished) {
    btn.disabled = false;
    updateImgReplaceUI();
    if (finished) {
      logImg('🎉 补跑结束：成功 ' + tally.ok + '，仍失败 ' + tally.fail +
        (tally.fail > 0 ? '（可再次点「补跑失败主图」）' : '') + '。');
    }
  }, function (e) {
    btn.disabled = false;
    updateImgReplaceUI();
    logImg('❌ ' + errText(e));
  }).then(function () {
    replRunning = false;
  });
}

function bindReplaceControls() {
  on('btnShopeeLogin', 'click', function () { openShopeeLogin(); });
  on('batchReplaceBtn', 'click', function () { batchReplace(); });
  on('retryReplaceBtn', 'click', function () { retryReplace(); });
}
