// The captured list as JSON text. The live list comes first: the stored copy
// lags it by up to 200 ms.
(function () {
  var list = window.__tqCap;
  if (Array.isArray(list)) {
    try { return JSON.stringify(list); } catch (e) {}
  }
  var s = '';
  try { s = window.sessionStorage.getItem('__tqCap') || ''; } catch (e) {}
  return s || '[]';
})()
