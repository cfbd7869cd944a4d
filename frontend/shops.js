// Shops: the header names this window's profile; its menu opens another
// shop in a new window, a recent one or one under a name the seller types.

import { bridge } from './api.js';
import { errText } from './errors.js';
import { $, esc, escAttr, logImg, on, show } from './shell.js';

// The backend's rule for profile names (config.cpp validProfileName).
const SHOP_NAME_RE = /^[A-Za-z0-9_\u4e00-\u9fff-]{1,32}$/;
const SHOP_NAME_RULE = '店铺名只能用中文、英文字母、数字、- 和 _，最多 32 个字';
const SHOP_RECENT_MAX = 6;

let shopName = '';

function shopLabel(name) {
  return name === 'default' ? '默认店铺' : name;
}

export function checkShopName(name) {
  var t = String(name || '').trim();
  if (!t) return '请输入店铺名';
  if (!SHOP_NAME_RE.test(t)) return SHOP_NAME_RULE;
  if (t === shopName) return '店铺「' + shopLabel(t) + '」就是当前窗口';
  return '';
}

function renderRecent(names) {
  var others = names.filter(function (n) { return n !== shopName; }).slice(0, SHOP_RECENT_MAX);
  $('shopRecent').innerHTML = others.length
    ? others.map(function (n) {
      return '<button type="button" class="btn btn-plain btn-sm shop-recent" data-shop="' + escAttr(n) + '">' +
        esc(shopLabel(n)) + '</button>';
    }).join('')
    : '<span class="muted small">还没有其他店铺</span>';
}

function openShopMenu() {
  var menu = $('shopMenu');
  var opening = menu.classList.contains('hidden');
  show(menu, opening);
  if (!opening) return Promise.resolve();
  $('shopErr').textContent = '';
  var b = bridge();
  if (!b) return Promise.resolve();
  return b.ListProfiles().then(function (list) {
    renderRecent(Array.isArray(list) ? list.map(String) : []);
  }, function () {
    renderRecent([]);
  });
}

function launchShop(name) {
  var b = bridge();
  var why = checkShopName(name);
  if (why) {
    $('shopErr').textContent = why;
    return Promise.resolve();
  }
  if (!b) return Promise.resolve();
  var t = String(name).trim();
  $('shopErr').textContent = '';
  return b.LaunchNewInstance(t).then(function () {
    show($('shopMenu'), false);
    $('shopNewName').value = '';
    logImg('🏪 已在新窗口打开店铺「' + shopLabel(t) + '」');
  }, function (e) {
    $('shopErr').textContent = errText(e);
  });
}

export function initShops() {
  var b = bridge();
  if (!b) return Promise.resolve();
  return Promise.resolve().then(function () { return b.ProfileName(); }).then(function (name) {
    shopName = String(name || 'default');
    var el = $('shopName');
    el.textContent = '🏪 ' + shopLabel(shopName);
    el.title = '当前店铺：' + shopLabel(shopName) + '（点此切换或打开另一个店铺）';
    show($('shopBox'), true);
  }, function () { /* an old backend: no shop shown */ });
}

export function wireShops() {
  on('shopName', 'click', function () { openShopMenu(); });
  on('shopRecent', 'click', function (ev) {
    var btn = ev.target.closest ? ev.target.closest('[data-shop]') : null;
    if (btn) launchShop(btn.getAttribute('data-shop'));
  });
  on('shopOpenNew', 'click', function () { launchShop($('shopNewName').value); });
  on('shopNewName', 'keydown', function (ev) {
    if (ev.key === 'Enter') launchShop($('shopNewName').value);
  });
  document.addEventListener('click', function (ev) {
    var box = $('shopBox');
    if (box && !box.contains(ev.target)) show($('shopMenu'), false);
  });
}
