// The page "标题优化": import a workbook, optimise the ticked products'
// titles through the title model in parallel, let the seller review, edit or
// reject each new title, and export the accepted ones into the workbook's
// name column.

import { bridge } from './api.js';
import { errKind, errText } from './errors.js';
import { clampPage, pageCount, pageRange, renderPager, wirePager } from './pager.js';
import { $, arr, esc, escAttr, logTo, noop, on } from './shell.js';

// Page-only members of a product: tStatus ('' | 'queued' | 'running' | 'done'
// | 'failed'), tNew (the new title as the seller left it), tModel (as the
// model's clean-up gave it), tStripped (forbidden words removed), tErr,
// tRejected.
export const titleState = {
  products: [],
  checked: new Set(),
  page: 0,
  pageSize: '50',
  running: false,
  stopping: false,
  modes: []
};

const TITLE_CONC_DEFAULT = 25;

export function logTitle(text) {
  logTo($('logTitle'), text);
}

function titleConcurrency() {
  var n = parseInt($('titleConc').value, 10);
  if (!(n >= 1 && n <= 30)) return TITLE_CONC_DEFAULT;
  return n;
}

function codePoints(s) {
  return Array.from(String(s || '')).length;
}

/* ---- title work kept on disk ---- */

// Results and the seller's edits are saved per product id (SaveTitleStates)
// a moment after they change, a batch's results together; an import merges
// them back (LoadTitleStates).
const TITLE_SAVE_DELAY_MS = 300;
const titleSaves = { pending: new Map(), timer: null, chain: Promise.resolve() };

function titleRecord(p) {
  var kept = p.tStatus === 'done' || p.tStatus === 'failed';
  return {
    id: String(p.id), status: kept ? p.tStatus : '', title: String(p.tNew || ''), model: String(p.tModel || ''),
    stripped: arr(p.tStripped).map(String), error: String(p.tErr || ''), rejected: !!p.tRejected
  };
}

function queueTitleSave(p) {
  if (!p || p.id === undefined || p.id === null || p.id === '') return;
  titleSaves.pending.set(String(p.id), p);
  clearTimeout(titleSaves.timer);
  titleSaves.timer = setTimeout(flushTitleSaves, TITLE_SAVE_DELAY_MS);
}

// Sends what is waiting; resolves once every save sent so far has landed.
export function flushTitleSaves() {
  clearTimeout(titleSaves.timer);
  titleSaves.timer = null;
  var b = bridge();
  if (!titleSaves.pending.size || !b) return titleSaves.chain;
  var list = Array.from(titleSaves.pending.values()).map(titleRecord);
  titleSaves.pending = new Map();
  titleSaves.chain = titleSaves.chain.then(function () {
    return b.SaveTitleStates(list);
  }).catch(function (e) {
    logTitle('⚠️ 标题结果保存失败：' + errText(e));
  });
  return titleSaves.chain;
}

// Saved title work → the imported products, by id. Returns how many came back.
function mergeTitleStates(records) {
  var byId = new Map();
  arr(records).forEach(function (r) {
    if (r && r.id !== undefined && r.id !== null) byId.set(String(r.id), r);
  });
  var n = 0;
  titleState.products.forEach(function (p) {
    var r = byId.get(String(p.id));
    if (!r || (r.status !== 'done' && r.status !== 'failed')) return;
    p.tStatus = r.status;
    p.tNew = String(r.title || '');
    p.tModel = String(r.model || '');
    p.tStripped = arr(r.stripped).map(String);
    p.tErr = String(r.error || '');
    p.tRejected = !!r.rejected;
    n++;
  });
  return n;
}

// Adopted titles by product id, as the exports write them: done, not
// rejected, not blank.
export function adoptedTitles() {
  var b = bridge();
  if (!b) return Promise.resolve(new Map());
  return flushTitleSaves().then(function () {
    return b.LoadTitleStates();
  }).then(function (records) {
    var out = new Map();
    arr(records).forEach(function (r) {
      if (!r || r.status !== 'done' || r.rejected) return;
      var t = String(r.title || '').trim();
      if (t) out.set(String(r.id), t);
    });
    return out;
  }, function () {
    return new Map();
  });
}

/* ---- settings of the title model ---- */

export function fillTitleConfig(cfg) {
  cfg = cfg || {};
  // The key never comes into the page: the field only says whether one is
  // kept, and a typed value replaces it.
  var key = $('titleKey');
  key.value = '';
  key.dataset.saved = cfg.hasTitleKey || cfg.hasOpenaiKey ? '1' : '';
  key.placeholder = key.dataset.saved ? '已保存（留空则不修改）' : '中转站 API Key，例如 sk-…';
  $('titleBaseUrl').value = cfg.titleBaseUrl || '';
  $('titleBaseUrl').placeholder = '留空则用 ' + (cfg.baseUrl || 'https://api.openai.com/v1');
  $('titleModel').value = cfg.titleModel || '';
  $('titleConc').value = String(cfg.titleConcurrency > 0 ? cfg.titleConcurrency : TITLE_CONC_DEFAULT);
  $('titleVocabOn').checked = cfg.titleVocabEnabled !== false;
  $('titleForbiddenOn').checked = cfg.forbiddenEnabled !== false;
  $('titleTraditionalOn').checked = cfg.titleTraditionalEnabled !== false;
}

// Only what this tab edits; the store keeps every other field.
function collectTitleConfig() {
  var cfg = {
    titleBaseUrl: $('titleBaseUrl').value.trim(),
    titleModel: $('titleModel').value.trim(),
    titleConcurrency: titleConcurrency(),
    titleVocabEnabled: $('titleVocabOn').checked,
    forbiddenEnabled: $('titleForbiddenOn').checked,
    titleTraditionalEnabled: $('titleTraditionalOn').checked
  };
  var key = $('titleKey').value.trim();
  if (key) cfg.titleKey = key;
  return cfg;
}

function saveTitleConfig(b) {
  var cfg = collectTitleConfig();
  return b.SaveConfig(cfg).then(function () {
    var key = $('titleKey');
    if (cfg.titleKey) {
      key.value = '';
      key.dataset.saved = '1';
      key.placeholder = '已保存（留空则不修改）';
    }
    $('titleConc').value = String(cfg.titleConcurrency);
  });
}

function clearTitleKey() {
  var b = bridge();
  if (!b) return Promise.resolve();
  return b.SaveConfig({ titleKey: '' }).then(function () {
    var key = $('titleKey');
    key.value = '';
    key.dataset.saved = '';
    key.placeholder = '中转站 API Key，例如 sk-…';
    logTitle('🗑 已清除标题 API Key');
  }, function (e) {
    logTitle('❌ 保存设置失败：' + errText(e));
  });
}

/* ---- modes and options ---- */

export function loadTitleModes() {
  var b = bridge();
  if (!b) return Promise.resolve();
  return Promise.resolve().then(function () { return b.ListTitleModes(); }).then(function (list) {
    titleState.modes = arr(list);
    var sel = $('titleMode');
    sel.innerHTML = titleState.modes.map(function (m) {
      return '<option value="' + escAttr(m.key) + '"' + (m.recommended ? ' selected' : '') + '>' +
        esc(m.displayName || m.key) + (m.recommended ? '（推荐）' : '') + '</option>';
    }).join('');
    showModeHint();
  }, function (e) {
    logTitle('❌ 加载标题模式失败：' + errText(e));
  });
}

function showModeHint() {
  var key = $('titleMode').value;
  var m = titleState.modes.filter(function (x) { return x.key === key; })[0];
  $('titleModeHint').textContent = m ? m.clientHint || '' : '';
}

// The keyword field can be filled from elsewhere (a keyword picker); the
// batch reads it when it starts.
export function setTitleKeywords(text) {
  var el = $('titleKeywords');
  el.value = text === undefined || text === null ? '' : String(text);
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

// ---- keyword picker: the library's words, highest search index first ----

var kwLib = [];
var KW_SHOWN = 50;

function kwWordsInField() {
  return $('titleKeywords').value.split(/\s+/).filter(Boolean);
}

function renderKeywordPicker() {
  var q = $('kwFilter').value.trim().toLowerCase();
  var picked = new Set(kwWordsInField());
  var hits = kwLib.filter(function (k) { return !q || String(k.word).toLowerCase().indexOf(q) >= 0; });
  $('kwInfo').textContent = kwLib.length
    ? '词库 ' + kwLib.length + ' 个词' + (q ? '，匹配 ' + hits.length + ' 个' : '') + '；点击加入推荐关键词'
    : '词库为空：导入关键词网站导出的表格后可在此挑选';
  $('kwList').innerHTML = hits.slice(0, KW_SHOWN).map(function (k) {
    return '<li tabindex="0" data-word="' + escAttr(k.word) + '"' + (picked.has(k.word) ? ' class="kw-picked"' : '') +
      '><span>' + esc(k.word) + '</span><span class="kw-idx">' + esc(k.searchVal || String(k.searchIdx || '')) +
      '</span></li>';
  }).join('');
}

function loadKeywordPicker() {
  var b = bridge();
  if (!b || typeof b.LoadKeywordLibrary !== 'function') return Promise.resolve();
  return b.LoadKeywordLibrary().then(function (text) {
    var list;
    try { list = JSON.parse(text || '[]'); } catch (e) { list = []; }
    kwLib = arr(list).filter(function (k) { return k && k.word; });
    kwLib.sort(function (a, b2) { return (b2.searchIdx || 0) - (a.searchIdx || 0); });
    renderKeywordPicker();
  }, function (e) {
    logTitle('❌ 读取词库失败：' + errText(e));
  });
}

function importKeywordLibrary() {
  var b = bridge();
  if (!b) return;
  b.ImportKeywordLibrary().then(function (text) {
    if (!text) return;
    var r = {};
    try { r = JSON.parse(text); } catch (e) { r = {}; }
    logTitle('📥 词库已导入：新增 ' + (r.added || 0) + ' 个，共 ' + (r.total || 0) + ' 个');
    return loadKeywordPicker();
  }, function (e) {
    logTitle('❌ 导入词库失败：' + errText(e));
  });
}

function pickKeyword(word) {
  var words = kwWordsInField();
  if (words.indexOf(word) < 0) words.push(word);
  setTitleKeywords(words.join(' '));
  renderKeywordPicker();
}

function titleOptions() {
  var num = function (id) {
    var n = parseInt($(id).value, 10);
    return n > 0 ? n : 0;
  };
  return {
    mode: $('titleMode').value,
    keywords: $('titleKeywords').value,
    requirements: $('titleReq').value,
    minLen: num('titleMinLen'),
    maxLen: num('titleMaxLen'),
    prefix: $('titlePrefix').value
  };
}

/* ---- list ---- */

function titlePageCount() {
  return pageCount(titleState.pageSize, titleState.products.length);
}

function titlePageRange() {
  return pageRange(titleState.page, titleState.pageSize, titleState.products.length);
}

function renderTitlePager() {
  titleState.page = clampPage(titleState.page, titleState.pageSize, titleState.products.length);
  renderPager('Title', titleState.page, titleState.pageSize, titleState.products.length);
}

function titleAccepted(p) {
  return p.tStatus === 'done' && !p.tRejected && !!String(p.tNew || '').trim();
}

function titleLimit() {
  var n = parseInt($('titleMaxLen').value, 10);
  return n > 0 ? n : 60;
}

function titleInfoHtml(p) {
  var n = codePoints(String(p.tNew || '').trim());
  var out = '<span class="tlen' + (n > titleLimit() ? ' over' : '') + '">' + n + ' 字</span>';
  if (p.tRejected) out += '<span class="badge badge-block">已不采用</span>';
  else if (String(p.tNew || '').trim() !== p.tModel) out += '<span class="badge badge-rep">已编辑</span>';
  if (arr(p.tStripped).length) {
    out += '<span class="tstrip">已去除违禁词：' + p.tStripped.map(function (w) {
      return '<s>' + esc(w) + '</s>';
    }).join('、') + '</span>';
  }
  return out;
}

function titleRowHtml(i) {
  var p = titleState.products[i];
  var cell;
  var acts = '';
  // One product at a time is optimised only between batches.
  var again = function (label, kind) {
    return titleState.running ? '' : '<button type="button" class="btn ' + kind + ' btn-xs" data-act="one">' + label + '</button>';
  };
  switch (p.tStatus) {
    case 'queued':
      cell = '<span class="muted">⏳ 排队中</span>';
      break;
    case 'running':
      cell = '<span class="muted">⏳ 优化中…</span>';
      break;
    case 'failed':
      cell = '<div class="terr" title="' + escAttr(p.tErrRaw || '') + '">❌ ' + esc(p.tErr) + '</div>';
      acts = again('🔁 重试', 'btn-plain');
      break;
    case 'done':
      cell = '<textarea class="input tedit" rows="2" data-i="' + i + '" aria-label="新标题 ' + escAttr(p.id) + '"' +
        (p.tRejected ? ' readonly' : '') + '>' + esc(p.tNew) + '</textarea>' +
        '<div class="tinfo">' + titleInfoHtml(p) + '</div>';
      acts = (p.tRejected
        ? '<button type="button" class="btn btn-plain btn-xs" data-act="accept">✓ 采用</button>'
        : '<button type="button" class="btn btn-plain btn-xs" data-act="reject">✕ 不采用</button>') +
        again('↻ 重新优化', 'btn-ghost');
      break;
    default:
      cell = '<span class="faint">—</span>';
      acts = again('✨ 优化', 'btn-ghost');
  }
  return '<div class="trow t-' + (p.tStatus || 'idle') + (p.tRejected ? ' t-rejected' : '') + '" data-i="' + i + '">' +
    '<div class="tc-check"><input type="checkbox" class="tcheck" data-i="' + i + '"' +
    (titleState.checked.has(i) ? ' checked' : '') + ' aria-label="勾选商品 ' + escAttr(p.id) + '"></div>' +
    '<div class="tc-meta">第' + (i + 1) + '个<br>#' + esc(p.id) + '</div>' +
    '<div class="tc-old">' + (p.name ? esc(p.name) : '<span class="faint">(无名称)</span>') + '</div>' +
    '<div class="tc-new">' + cell + '</div>' +
    '<div class="tc-act">' + acts + '</div></div>';
}

export function renderTitleList() {
  renderTitlePager();
  var list = $('listTitle');
  if (!titleState.products.length) {
    list.innerHTML = '<div class="empty">尚未导入</div>';
    return;
  }
  var r = titlePageRange();
  var html = ['<div class="trow thead"><div></div><div>商品</div><div>原标题</div><div>新标题</div><div>操作</div></div>'];
  for (var i = r[0]; i < r[1]; i++) html.push(titleRowHtml(i));
  list.innerHTML = html.join('');
}

// Only the row that changed is drawn again, so a seller editing another
// row during a batch keeps the caret.
function renderTitleRow(i) {
  var row = $('listTitle').querySelector('.trow[data-i="' + i + '"]');
  if (!row) return;
  var tmp = document.createElement('div');
  tmp.innerHTML = titleRowHtml(i);
  row.replaceWith(tmp.firstChild);
}

function updateTitleUI() {
  $('checkedCountTitle').textContent = String(titleState.checked.size);
  var failed = titleState.products.filter(function (p) { return p.tStatus === 'failed'; }).length;
  $('batchTitleBtn').disabled = titleState.running || titleState.checked.size === 0;
  $('stopTitleBtn').disabled = !titleState.running;
  var retry = $('retryTitleBtn');
  retry.disabled = titleState.running || failed === 0;
  retry.textContent = failed ? '🔁 补跑失败（' + failed + ' 个）' : '🔁 补跑失败';
  $('btnExportTitle').disabled = !titleState.products.length;
}

/* ---- import ---- */

function importTitles() {
  var b = bridge();
  if (!b) {
    logTitle('❌ 后端未就绪');
    return Promise.resolve();
  }
  if (titleState.running) {
    logTitle('⚠️ 正在优化标题，请等结束后再导入');
    return Promise.resolve();
  }
  logTitle('⏳ 正在打开文件对话框…');
  return b.OpenTitleExcel().then(function (list) {
    if (!list || !list.length) {
      logTitle('⚠️ 未导入（可能已取消，或表里没有可用商品）');
      return;
    }
    titleState.products = list.map(function (p) {
      return Object.assign(p, { tStatus: '', tNew: '', tModel: '', tStripped: [], tErr: '', tRejected: false });
    });
    titleState.checked = new Set();
    titleState.page = 0;
    return flushTitleSaves().then(function () {
      return b.LoadTitleStates();
    }).then(function (records) {
      var n = mergeTitleStates(records);
      if (n > 0) logTitle('💾 已恢复 ' + n + ' 个商品上次的标题结果');
    }, function (e) {
      logTitle('⚠️ 读取上次的标题结果失败：' + errText(e));
    }).then(function () {
      renderTitleList();
      updateTitleUI();
      logTitle('✅ 导入成功：' + list.length + ' 个商品');
    });
  }, function (e) {
    logTitle('❌ 导入失败：' + errText(e));
  });
}

/* ---- optimisation ---- */

// A failure of the title service in the seller's words; the service's own
// text stays in the row's tooltip.
const TITLE_KEY_REFUSED = '标题接口拒绝了 API Key，请检查左侧的 Key 和接口地址';
const TITLE_BUSY = '标题服务繁忙或超时，请稍后点「🔁 重试」';
const TITLE_FRIENDLY = {
  auth: TITLE_KEY_REFUSED,
  blocked: TITLE_KEY_REFUSED,
  balance: '标题接口的余额/额度不足，请充值后重试',
  notfound: '标题接口地址或模型不对，请检查左侧的接口地址和模型',
  ratelimit: '请求太频繁被限流，请稍后点「🔁 重试」',
  busy: TITLE_BUSY,
  timeout: TITLE_BUSY,
  network: '网络异常，请检查网络或代理设置后重试'
};

export function friendlyTitleErr(e) {
  return TITLE_FRIENDLY[errKind(e)] || errText(e) || '未知错误';
}

function optimizeOne(b, i, opts) {
  var p = titleState.products[i];
  p.tStatus = 'running';
  renderTitleRow(i);
  var req = Object.assign({ title: p.name || '' }, opts);
  return b.OptimizeTitle(req).then(function (r) {
    r = r || {};
    p.tStatus = 'done';
    p.tModel = String(r.title || '').trim();
    p.tNew = p.tModel;
    p.tStripped = arr(r.stripped);
    p.tErr = '';
    p.tRejected = false;
    queueTitleSave(p);
    logTitle('  ✅ #' + p.id + ' → ' + p.tNew);
    return true;
  }, function (e) {
    p.tStatus = 'failed';
    p.tErrRaw = errText(e) || '未知错误';
    p.tErr = friendlyTitleErr(e);
    queueTitleSave(p);
    logTitle('  ❌ #' + p.id + ' 标题优化失败：' + p.tErr);
    return false;
  }).then(function (ok) {
    renderTitleRow(i);
    return ok;
  });
}

// Runs the given positions with at most the configured number in flight.
function runTitles(b, positions, label) {
  var opts = titleOptions();
  if (!opts.mode) {
    logTitle('❌ 请先选择优化模式');
    return Promise.resolve();
  }
  titleState.running = true;
  titleState.stopping = false;
  positions.forEach(function (i) {
    titleState.products[i].tStatus = 'queued';
  });
  renderTitleList();
  updateTitleUI();
  var done = { ok: 0, fail: 0 };
  return saveTitleConfig(b).then(function () {
    var conc = Math.min(titleConcurrency(), positions.length);
    logTitle(label + '：' + positions.length + ' 个商品（并发 ' + conc + '）…');
    var queue = positions.slice();
    var worker = function () {
      if (titleState.stopping || !queue.length) return Promise.resolve();
      var i = queue.shift();
      return optimizeOne(b, i, opts).then(function (ok) {
        if (ok) done.ok++;
        else done.fail++;
        return worker();
      });
    };
    var workers = [];
    for (var k = 0; k < conc; k++) workers.push(worker());
    return Promise.all(workers).then(function () {
      var skipped = queue.length;
      queue.forEach(function (i) { titleState.products[i].tStatus = ''; });
      logTitle('🎉 标题优化结束：成功 ' + done.ok + '，失败 ' + done.fail +
        (skipped ? '，已停止（' + skipped + ' 个未开始）' : '') +
        (done.fail ? '。可点「🔁 补跑失败」或单条「🔁 重试」' : '。检查后可编辑或不采用，再点「📤 导出新标题 xlsx」'));
    });
  }, function (e) {
    positions.forEach(function (i) {
      if (titleState.products[i].tStatus === 'queued') titleState.products[i].tStatus = '';
    });
    logTitle('❌ 保存设置失败：' + errText(e));
  }).then(function () {
    titleState.running = false;
    titleState.stopping = false;
    renderTitleList();
    updateTitleUI();
  });
}

export function batchOptimizeTitles() {
  var b = bridge();
  if (!b) {
    logTitle('❌ 后端未就绪');
    return Promise.resolve();
  }
  if (titleState.running) return Promise.resolve();
  var positions = Array.from(titleState.checked).sort(function (a, c) { return a - c; });
  if (!positions.length) {
    logTitle('❌ 请先勾选要优化标题的商品');
    return Promise.resolve();
  }
  return runTitles(b, positions, '🚀 批量优化标题');
}

function retryFailedTitles() {
  var b = bridge();
  if (!b || titleState.running) return Promise.resolve();
  var positions = [];
  titleState.products.forEach(function (p, i) {
    if (p.tStatus === 'failed') positions.push(i);
  });
  if (!positions.length) {
    logTitle('⚠️ 没有失败的标题需要补跑');
    return Promise.resolve();
  }
  return runTitles(b, positions, '🔁 补跑失败标题');
}

function optimizeSingle(i) {
  var b = bridge();
  if (!b || titleState.running) return Promise.resolve();
  var p = titleState.products[i];
  if (!p) return Promise.resolve();
  return runTitles(b, [i], '✨ 优化 #' + p.id);
}

/* ---- edits ---- */

// Edits being converted; the export waits for them.
const titleEditsPending = new Set();

// A saved edit goes through the Taiwan wording a model's answer gets; the
// row shows the converted text unless the seller typed on meanwhile.
function convertTitleEdit(i) {
  var b = bridge();
  var p = titleState.products[i];
  if (!b || !p) return;
  var sent = String(p.tNew || '');
  if (!sent.trim()) return;
  var job = b.ConvertEditedTitle(sent).then(function (t) {
    if (typeof t !== 'string' || titleState.products[i] !== p || String(p.tNew || '') !== sent || t === sent) return;
    p.tNew = t;
    renderTitleRow(i);
  }, function (e) {
    logTitle('⚠️ #' + p.id + ' 的修改未能转换为台湾用语：' + errText(e));
  }).then(function () {
    titleEditsPending.delete(job);
  });
  titleEditsPending.add(job);
}

/* ---- export ---- */

function exportTitles() {
  var b = bridge();
  if (!b) {
    logTitle('❌ 后端未就绪');
    return Promise.resolve();
  }
  if (titleEditsPending.size) {
    return Promise.all(Array.from(titleEditsPending)).then(exportTitles);
  }
  if (!titleState.products.length) {
    logTitle('❌ 请先导入 xlsx');
    return Promise.resolve();
  }
  var rows = [];
  titleState.products.forEach(function (p) {
    if (!titleAccepted(p)) return;
    var t = String(p.tNew).trim();
    if (t === String(p.name || '').trim()) return;
    rows.push({ rowIndex: p.rowIndex, coverUrl: '', replaced: false, newName: t });
  });
  if (!rows.length) {
    logTitle('⚠️ 没有可导出的新标题，请先优化并采用标题');
    return Promise.resolve();
  }
  return flushTitleSaves().then(function () {
    return b.ExportTitleExcel(rows);
  }).then(function (path) {
    if (path) logTitle('📤 已导出 ' + rows.length + ' 个商品的新标题 xlsx：' + path);
    else logTitle('⚠️ 已取消导出');
  }, function (e) {
    logTitle('❌ 导出失败：' + errText(e));
  });
}

/* ---- wiring ---- */

function tickTitlePage(onOff) {
  var r = titlePageRange();
  for (var i = r[0]; i < r[1]; i++) {
    if (onOff) titleState.checked.add(i);
    else titleState.checked.delete(i);
  }
  renderTitleList();
  updateTitleUI();
}

function onTitleListClick(ev) {
  var btn = ev.target.closest && ev.target.closest('button[data-act]');
  if (!btn) return;
  var row = btn.closest('.trow');
  var i = parseInt(row && row.dataset.i, 10);
  var p = titleState.products[i];
  if (!p) return;
  switch (btn.dataset.act) {
    case 'reject':
      p.tRejected = true;
      renderTitleRow(i);
      queueTitleSave(p);
      break;
    case 'accept':
      p.tRejected = false;
      renderTitleRow(i);
      queueTitleSave(p);
      break;
    case 'one':
      optimizeSingle(i);
      break;
  }
}

export function wireTitles() {
  on('btnImportTitle', 'click', function () { importTitles(); });
  on('btnCheckAllTitle', 'click', function () { tickTitlePage(true); });
  on('btnCheckNoneTitle', 'click', function () { tickTitlePage(false); });
  on('btnCheckUndoneTitle', 'click', function () {
    titleState.checked = new Set();
    titleState.products.forEach(function (p, i) {
      if (p.tStatus !== 'done') titleState.checked.add(i);
    });
    renderTitleList();
    updateTitleUI();
  });
  on('batchTitleBtn', 'click', function () { batchOptimizeTitles(); });
  on('retryTitleBtn', 'click', function () { retryFailedTitles(); });
  on('stopTitleBtn', 'click', function () {
    if (!titleState.running) return;
    titleState.stopping = true;
    $('stopTitleBtn').disabled = true;
    logTitle('⏹ 正在停止：进行中的请求完成后不再开始新的');
  });
  on('btnExportTitle', 'click', function () { exportTitles(); });
  on('btnSaveTitleCfg', 'click', function () {
    var b = bridge();
    if (!b) return;
    saveTitleConfig(b).then(function () {
      logTitle('✅ 标题设置已保存');
    }, function (e) {
      logTitle('❌ 保存设置失败：' + errText(e));
    });
  });
  on('btnClearTitleKey', 'click', function () { clearTitleKey(); });
  on('titleMode', 'change', showModeHint);
  on('kwFilter', 'input', renderKeywordPicker);
  on('titleKeywords', 'input', renderKeywordPicker);
  on('btnImportKw', 'click', importKeywordLibrary);
  on('kwList', 'click', function (ev) {
    var li = ev.target.closest ? ev.target.closest('li[data-word]') : null;
    if (li) pickKeyword(li.dataset.word);
  });
  on('kwList', 'keydown', function (ev) {
    var li = ev.target.closest ? ev.target.closest('li[data-word]') : null;
    if (li && (ev.key === 'Enter' || ev.key === ' ')) {
      ev.preventDefault();
      pickKeyword(li.dataset.word);
    }
  });
  loadKeywordPicker();
  on('titleMaxLen', 'input', function () {
    titleState.products.forEach(function (p, i) {
      if (p.tStatus === 'done') renderTitleRow(i);
    });
  });
  wirePager('Title', {
    page: function () { return titleState.page; },
    pages: titlePageCount,
    go: function (n) {
      titleState.page = n;
      renderTitleList();
    },
    resize: function (size) {
      titleState.pageSize = size;
      titleState.page = 0;
      renderTitleList();
    }
  });
  on('listTitle', 'click', onTitleListClick);
  on('listTitle', 'change', function (ev) {
    var t = ev.target;
    if (!t.classList || !t.classList.contains('tcheck')) return;
    var i = parseInt(t.dataset.i, 10);
    if (t.checked) titleState.checked.add(i);
    else titleState.checked.delete(i);
    updateTitleUI();
  });
  on('listTitle', 'change', function (ev) {
    var t = ev.target;
    if (t.classList && t.classList.contains('tedit')) convertTitleEdit(parseInt(t.dataset.i, 10));
  });
  on('listTitle', 'input', function (ev) {
    var t = ev.target;
    if (!t.classList || !t.classList.contains('tedit')) return;
    var i = parseInt(t.dataset.i, 10);
    var p = titleState.products[i];
    if (!p) return;
    p.tNew = t.value;
    var info = t.parentNode.querySelector('.tinfo');
    if (info) info.innerHTML = titleInfoHtml(p);
    queueTitleSave(p);
  });
  // What waits for its moment goes out before the page goes.
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') flushTitleSaves();
  });
  renderTitleList();
  updateTitleUI();
  loadTitleModes().catch(noop);
}
