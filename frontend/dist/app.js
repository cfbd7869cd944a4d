'use strict';

function bridge() {
  return (window.nimbra && window.nimbra.App) || null;
}

function logImg(text) {
  var el = document.getElementById('logImg');
  if (!el) return;
  el.textContent += (el.textContent ? '\n' : '') + text;
}

document.addEventListener('DOMContentLoaded', function () {
  var b = bridge();
  if (!b) { logImg('⚠️ 后端未连接'); return; }
  b.ProfileName().then(function (p) { logImg('✅ 已就绪（配置：' + p + '）'); }, function (e) { logImg('⚠️ ' + e); });
});
