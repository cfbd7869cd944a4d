// A summary of the page for working out its structure: inputs, short
// buttons, the first tables' markup and the visible text.
(function () {
  function cut(s, n) {
    s = String(s == null ? '' : s);
    return s.length > n ? s.slice(0, n) : s;
  }
  function cls(el) {
    return typeof el.className === 'string' ? el.className : (el.getAttribute('class') || '');
  }
  var inputs = Array.prototype.map.call(document.querySelectorAll('input'), function (el) {
    return { type: el.type || '', placeholder: cut(el.placeholder, 50), cls: cut(cls(el), 70) };
  });
  var buttons = [];
  Array.prototype.forEach.call(document.querySelectorAll('button'), function (el) {
    var text = (el.innerText || '').trim();
    if (text && text.length < 30) buttons.push({ text: text, cls: cut(cls(el), 70) });
  });
  var tables = Array.prototype.slice.call(document.querySelectorAll('table'), 0, 3).map(function (el) {
    return cut(el.outerHTML, 5000);
  });
  return JSON.stringify({
    url: location.href,
    inputs: inputs,
    buttons: buttons,
    tables: tables,
    text: document.body ? cut(document.body.innerText, 3000) : ''
  });
})()
