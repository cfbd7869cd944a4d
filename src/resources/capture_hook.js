// Records the tab's "/api/" traffic (fetch and XMLHttpRequest) into
// window.__tqCap, mirrored into sessionStorage "__tqCap" so the list survives
// navigations within the tab and origin. Runs at the start of every document;
// a second run in the same document does nothing. Nothing here may disturb
// the page: every failure is swallowed and the page's calls return as usual.
(function () {
  if (window.__tqHooked) return;
  window.__tqHooked = true;
  var KEY = '__tqCap';
  var list = [];
  try {
    var saved = window.sessionStorage.getItem(KEY);
    if (saved) {
      var parsed = JSON.parse(saved);
      if (Array.isArray(parsed)) list = parsed;
    }
  } catch (e) {}
  window.__tqCap = list;

  var timer = null;
  function save() {
    timer = null;
    try { window.sessionStorage.setItem(KEY, JSON.stringify(list)); } catch (e) {}
  }
  function cut(s, n) {
    s = String(s == null ? '' : s);
    return s.length > n ? s.slice(0, n) : s;
  }
  function matches(url) {
    try { return /\/api\//i.test(String(url)); } catch (e) { return false; }
  }
  // A typed array is stringified from its head only: its first 2000 characters
  // of JSON are the same, without building text for megabytes of bytes.
  function bodyText(b) {
    if (typeof b === 'string') return b;
    try {
      if (b == null) b = '';
      else if (ArrayBuffer.isView(b) && typeof b.subarray === 'function' && b.length > 2000) b = b.subarray(0, 2000);
      var t = JSON.stringify(b);
      return t === undefined ? '' : t;
    } catch (e) {
      return '';
    }
  }
  function record(kind, url, method, body, resp) {
    try {
      list.push({ t: kind, url: cut(url, 4000), method: method, body: cut(bodyText(body), 2000), resp: cut(resp, 6000) });
      if (timer) clearTimeout(timer);
      timer = setTimeout(save, 200);
    } catch (e) {}
  }
  // The first n characters of a response, without reading a huge body whole.
  function readHead(res, n) {
    if (!res.body || typeof res.body.getReader !== 'function' || typeof TextDecoder !== 'function') return res.text();
    var reader = res.body.getReader();
    var dec = new TextDecoder();
    var text = '';
    function step() {
      return reader.read().then(function (r) {
        if (r.done) return text + dec.decode();
        text += dec.decode(r.value, { stream: true });
        if (text.length >= n) {
          reader.cancel().catch(function () {});
          return text;
        }
        return step();
      });
    }
    return step();
  }

  var realFetch = window.fetch;
  if (typeof realFetch === 'function') {
    window.fetch = function (input, init) {
      var p = realFetch.apply(this, arguments);
      try {
        var url = String((input && input.url) || input);
        if (matches(url)) {
          var method = String((init && init.method) || (input && typeof input === 'object' && input.method) || 'GET').toUpperCase();
          var body = init ? init.body : undefined;
          p.then(function (res) {
            return readHead(res.clone(), 6000).then(function (text) { record('fetch', url, method, body, text); });
          }).catch(function () {});
        }
      } catch (e) {}
      return p;
    };
  }

  var XHR = window.XMLHttpRequest;
  if (XHR && XHR.prototype) {
    var open = XHR.prototype.open;
    var send = XHR.prototype.send;
    XHR.prototype.open = function (method, url) {
      try {
        if (matches(url)) {
          this.__tqUrl = String(url);
          this.__tqMethod = String(method || 'GET').toUpperCase();
        } else {
          this.__tqUrl = undefined;  // a reused request forgets its earlier URL
        }
      } catch (e) {}
      return open.apply(this, arguments);
    };
    XHR.prototype.send = function (body) {
      try {
        var xhr = this;
        if (xhr.__tqUrl) {
          xhr.__tqBody = body;
          // One listener per request object, however often it is reused.
          if (!xhr.__tqListening) {
            xhr.__tqListening = true;
            xhr.addEventListener('load', function () {
              if (!xhr.__tqUrl) return;
              var text = '';
              try {
                if (!xhr.responseType || xhr.responseType === 'text') text = xhr.responseText;
                else if (xhr.responseType === 'json') text = JSON.stringify(xhr.response);
              } catch (e) {}
              record('xhr', xhr.__tqUrl, xhr.__tqMethod || 'GET', xhr.__tqBody, text);
            });
          }
        }
      } catch (e) {}
      return send.apply(this, arguments);
    };
  }
})();
