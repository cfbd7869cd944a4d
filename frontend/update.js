// The version panel: the top bar's version button opens a modal card that
// checks for an update, downloads it with a progress bar and starts the
// installation. The backend keeps one download per program, shared with its
// automatic check, so a panel opened again joins a running download.

import { account } from './state.js';
import { bridge } from './api.js';
import { errText } from './errors.js';
import { $, ask, esc, logImg, on } from './shell.js';

const UPD_POLL_MS = 300;
let updPollTimer = null;

function updStopPolling() {
  if (updPollTimer !== null) clearInterval(updPollTimer);
  updPollTimer = null;
}

function updEl(tag, attrs, text) {
  var el = document.createElement(tag);
  Object.keys(attrs || {}).forEach(function (k) { el.setAttribute(k, attrs[k]); });
  if (text !== undefined) el.textContent = text;
  return el;
}

function updBuildPanel() {
  var overlay = updEl('div', { id: 'updPanel', class: 'upd-overlay', role: 'dialog', 'aria-modal': 'true' });
  var card = updEl('div', { class: 'upd-card' });
  card.appendChild(updEl('h3', { class: 'upd-title' }, '版本更新'));
  card.appendChild(updEl('div', { id: 'updStatus', class: 'upd-status muted' }, '正在检查…'));
  card.appendChild(updEl('div', { id: 'updNote', class: 'upd-note hidden' }));
  var prog = updEl('div', { id: 'updProg', class: 'upd-prog hidden' });
  var track = updEl('div', { class: 'upd-track' });
  track.appendChild(updEl('div', { id: 'updBar', class: 'upd-bar' }));
  prog.appendChild(track);
  prog.appendChild(updEl('div', { id: 'updPct', class: 'upd-pct' }, '0%'));
  card.appendChild(prog);
  var buttons = updEl('div', { class: 'upd-buttons' });
  buttons.appendChild(updEl('button', { type: 'button', id: 'updClose', class: 'btn btn-plain' }, '关闭'));
  buttons.appendChild(updEl('button', { type: 'button', id: 'updAction', class: 'btn btn-primary' }, '检查更新'));
  card.appendChild(buttons);
  overlay.appendChild(card);
  return overlay;
}

function updClosePanel() {
  updStopPolling();
  var p = $('updPanel');
  if (p) p.remove();
}

// The action button: label, handler and look; null handler = busy.
function updSetAction(label, handler, primary) {
  var btn = $('updAction');
  if (!btn) return;
  btn.textContent = label;
  btn.className = 'btn ' + (primary ? 'btn-primary' : 'btn-plain');
  btn.disabled = !handler;
  btn.onclick = handler;
}

function updSetBar(percent, text) {
  updShow('updProg', true);
  var bar = $('updBar');
  if (bar) bar.style.width = percent + '%';
  var pct = $('updPct');
  if (pct) pct.textContent = text;
}

function updShow(id, on) {
  var el = $(id);
  if (el) el.classList.toggle('hidden', !on);
}

function updCheck() {
  var b = bridge();
  var status = $('updStatus');
  if (!b || !status) return Promise.resolve();
  status.textContent = '正在检查更新…';
  updShow('updNote', false);
  return b.CheckUpdate().then(function (r) {
    if (!$('updStatus')) return;
    if (!r || r.err) {
      $('updStatus').textContent = '检查失败，请稍后重试。';
      return;
    }
    if (r.hasUpdate) {
      $('updStatus').innerHTML = '发现新版本 <b>v' + esc(r.latest) + '</b>（当前 v' + esc(r.current) + '）';
      if (r.note) {
        $('updNote').textContent = r.note;
        updShow('updNote', true);
      }
      updSetAction('立即更新', updDownload, true);
      return updReuseDownload(r.latest);
    } else {
      $('updStatus').textContent = '已是最新版本（v' + r.current + '）。';
      updSetAction('检查更新', updCheck, false);
    }
  }, function () {
    if ($('updStatus')) $('updStatus').textContent = '检查失败，请稍后重试。';
  });
}

// The version in a package's file name ("…-v<version>.<ext>", unsafe
// characters made "_").
function updFileVersion(fileName) {
  var m = /-v(.*)\.[^.]+$/.exec(String(fileName || ''));
  return m ? m[1].replace(/^_+|_+$/g, '') : '';
}

// A package of this very version already downloaded (by the automatic check
// or an earlier panel) is installed as it is, not fetched again; the
// installation verifies it before anything runs.
function updReuseDownload(latest) {
  var b = bridge();
  if (!b) return Promise.resolve();
  return b.GetUpdateProgress().then(function (p) {
    if (!p || p.status !== 'done' || !$('updPanel')) return;
    if (updFileVersion(p.fileName) !== String(latest).replace(/[^0-9A-Za-z.-]/g, '_').replace(/^_+|_+$/g, '')) return;
    updSetBar(100, '已下载完成');
    updSetAction('立即安装更新', updInstall, true);
  }, function () { /* asked again at the next check */ });
}

function updDownload() {
  var b = bridge();
  if (!b) return Promise.resolve();
  updStopPolling();
  updSetBar(0, '正在下载…');
  updSetAction('下载中…', null, true);
  return b.StartUpdateDownload().then(function () {
    if (!$('updPanel')) return;
    updPollTimer = setInterval(updPoll, UPD_POLL_MS);
  }, function (e) {
    updSetBar(0, '下载失败：' + errText(e));
    updSetAction('重试', updDownload, true);
  });
}

function updPoll() {
  var b = bridge();
  if (!b) return;
  b.GetUpdateProgress().then(function (p) {
    if (!p || updPollTimer === null) return;
    if (p.status === 'downloading') {
      var n = Math.min(99, Number(p.progress) || 0);
      updSetBar(n, Math.round(n) + '%');
    } else if (p.status === 'done') {
      updStopPolling();
      updSetBar(100, '下载完成');
      updSetAction('立即安装更新', updInstall, true);
    } else if (p.status === 'error') {
      updStopPolling();
      updSetBar(0, '下载失败：' + (p.err || '未知错误'));
      updSetAction('重试', updDownload, true);
    }
  }, function () { /* a lost poll: the next one asks again */ });
}

function updInstall() {
  var b = bridge();
  if (!b) return Promise.resolve();
  updSetAction('安装中…', null, true);
  return b.ApplyUpdate().then(function () {
    // The program closes within half a second; the new version starts.
  }, function (e) {
    var pct = $('updPct');
    if (pct) pct.textContent = '安装失败：' + errText(e);
    updSetAction('立即安装更新', updInstall, true);
  });
}

export function openVersionPanel() {
  if (!bridge()) return;
  updClosePanel();
  var panel = updBuildPanel();
  document.body.appendChild(panel);
  $('updClose').addEventListener('click', updClosePanel);
  panel.addEventListener('click', function (ev) {
    if (ev.target === panel) updClosePanel();
  });
  updSetAction('检查更新', updCheck, true);
  updCheck();
}

export function initVersionUI() {
  var b = bridge();
  var btn = $('btnVersion');
  if (!b || !btn) return Promise.resolve();
  return Promise.resolve().then(function () { return b.AppVersion(); }).then(function (v) {
    btn.textContent = 'v' + v;
  }, function () { /* keeps "版本" */ });
}

// The automatic check downloads a newer version in the background; the
// question to install it comes on the page once the seller is logged in
// (never over the login card), once per package, and not while the version
// panel or another question is open.
const UPD_OFFER_MS = 3000;
const UPD_OFFERED_KEY = 'nimbraUpdateOffered';

let updOfferedHere = '';

// The package already offered in this window (kept over a reload).
function updOffered(name) {
  if (name !== undefined) updOfferedHere = name;
  try {
    if (name !== undefined) sessionStorage.setItem(UPD_OFFERED_KEY, name);
    return sessionStorage.getItem(UPD_OFFERED_KEY) || updOfferedHere;
  } catch (e) {
    return updOfferedHere;
  }
}

function updQuiet() {
  return !account.session || !!$('updPanel') || !$('askOverlay').classList.contains('hidden');
}

function updOfferInstall() {
  var b = bridge();
  if (!b || updQuiet()) return Promise.resolve();
  return b.GetUpdateProgress().then(function (p) {
    if (!p || p.status !== 'done' || !p.fileName || p.fileName === updOffered() || updQuiet()) return;
    updOffered(p.fileName);
    return ask({
      title: '版本更新',
      text: '新版本已下载完成，是否立即重启更新？\n更新过程软件会自动关闭并重新打开。',
      yes: '立即重启更新',
      no: '稍后'
    }).then(function (answer) {
      if (answer !== 'yes') return;
      return b.ApplyUpdate().then(function () {
        logImg('🔄 正在重启更新…');
      }, function (e) {
        logImg('❌ 安装更新失败：' + errText(e));
      });
    });
  }, function () { /* asked again at the next round */ });
}

export function watchDownloadedUpdate() {
  if (!bridge()) return;
  setInterval(updOfferInstall, UPD_OFFER_MS);
}

export function wireVersionPanel() {
  on('btnVersion', 'click', openVersionPanel);
}
