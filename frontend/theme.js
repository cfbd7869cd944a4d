// Colour theme picker. The chosen theme lives in the web view's local storage,
// which is per profile because every profile has its own web-view data.

const THEME_KEY = 'tqTheme';
const THEMES = [
  { id: 'peach', name: '蜜桃粉', color: '#e07b91' },
  { id: 'mint', name: '薄荷绿', color: '#3f9e7c' },
  { id: 'taro', name: '香芋紫', color: '#8d7fd0' },
  { id: 'lemon', name: '奶油黄', color: '#d99a2b' },
  { id: 'sky', name: '天青蓝', color: '#6f9bd0' },
  { id: 'shopee', name: '经典虾皮橙', color: '#ee4d2d' }
];

function themeKnown(id) {
  return THEMES.some(function (t) { return t.id === id; });
}

function storedTheme() {
  try {
    return localStorage.getItem(THEME_KEY) || 'peach';
  } catch (e) {
    return 'peach';
  }
}

function drawThemePicker(current) {
  var box = document.getElementById('themePicker');
  if (!box) return;
  box.textContent = '';
  THEMES.forEach(function (t) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'theme-dot' + (t.id === current ? ' current' : '');
    b.style.background = t.color;
    b.title = t.name;
    b.setAttribute('aria-label', t.name);
    b.setAttribute('role', 'radio');
    b.setAttribute('aria-checked', t.id === current ? 'true' : 'false');
    b.dataset.theme = t.id;
    b.addEventListener('click', function () { applyTheme(t.id); });
    box.appendChild(b);
  });
}

function applyTheme(id) {
  if (!themeKnown(id)) id = 'peach';
  document.documentElement.setAttribute('data-theme', id);
  try {
    localStorage.setItem(THEME_KEY, id);
  } catch (e) { /* storage may be unavailable; the theme still applies */ }
  drawThemePicker(id);
}

export function initTheme() { applyTheme(storedTheme()); }

