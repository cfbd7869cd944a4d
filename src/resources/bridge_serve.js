// The bridge in serve mode: window.nimbra.App over fetch to this program's
// own HTTP host. Served as /nimbra-bridge.js; the host puts bridge_shared.js
// in place of the SHARED marker. A failed call rejects with an Error whose
// message is the backend's text and whose kind says what went wrong.
(function () {
  var q = new URLSearchParams(location.search);
  var token = q.get('token') || sessionStorage.getItem('nimbraBridgeToken') || '';
  if (token) sessionStorage.setItem('nimbraBridgeToken', token);
  // The token leaves the address bar and the history once the tab holds it.
  if (q.has('token') && window.history && history.replaceState) {
    q.delete('token');
    var rest = q.toString();
    history.replaceState(history.state, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
  }
  var channel = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var pending = new Map();
  // A fast call can finish, and its answer come back on the poll, before the
  // page has read the id its submission returned: keep such answers here.
  var early = new Map();
  var polling = false;
  function headers() {
    return { 'Content-Type': 'application/json', 'X-Bridge-Token': token, 'X-Bridge-Channel': channel };
  }
/*SHARED*/
  // A large result waits at a one-time address. Two are fetched at a time,
  // so the poll and new calls keep connections of their own.
  var largeQueue = [], largeRunning = 0;
  function fetchLarge(p, ref) {
    largeQueue.push(function () {
      return fetch('/reply/' + ref, { method: 'POST', headers: headers(), body: '[]' }).then(function (r) {
        if (!r.ok || !r.body) throw 'bridge: result lost';
        return readAnswer(r.body);
      }).then(p.resolve, function (e) { p.reject(wayError(e)); });
    });
    nextLarge();
  }
  function nextLarge() {
    while (largeRunning < 2 && largeQueue.length) {
      largeRunning++;
      largeQueue.shift()().then(function () { largeRunning--; nextLarge(); });
    }
  }
  function settle(p, o) {
    if (Object.prototype.hasOwnProperty.call(o, 'error')) p.reject(answerError(o.error));
    else if (Object.prototype.hasOwnProperty.call(o, 'large')) fetchLarge(p, o.large);
    else p.resolve(o.result);
  }
  function poll() {
    if (polling || pending.size === 0) return;
    polling = true;
    fetch('/poll', { method: 'POST', headers: headers(), body: '[]' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).then(function (items) {
      items.forEach(function (o) {
        var p = pending.get(o.id);
        if (!p) { early.set(o.id, o); return; }
        pending.delete(o.id);
        settle(p, o);
      });
    }, function () {
      return new Promise(function (res) { setTimeout(res, 500); });
    }).then(function () { polling = false; poll(); });
  }
  // Calls made in one turn of the page go out together in one request.
  var queue = [];
  var queuedBytes = 0;
  function flush() {
    var batch = queue;
    queue = [];
    queuedBytes = 0;
    if (!batch.length) return;
    fetch('/submit', {
      method: 'POST', headers: headers(), body: '[' + batch.map(function (c) { return c.body; }).join(',') + ']'
    }).then(function (r) {
      if (!r.ok) return r.text().then(function (t) { throw (t || ('HTTP ' + r.status)); });
      return r.json();
    }, function (e) { throw String(e && e.message || e); }).then(function (answers) {
      batch.forEach(function (c, k) {
        var a = answers[k] || { error: 'no answer' };
        if (!Object.prototype.hasOwnProperty.call(a, 'id')) { c.reject(answerError(a.error)); return; }
        var done = early.get(a.id);
        if (done) {
          early.delete(a.id);
          settle(c, done);
          return;
        }
        pending.set(a.id, c);
      });
      poll();
    }, function (e) {
      batch.forEach(function (c) { c.reject(wayError(e)); });
    });
  }
  function call(name, args) {
    return new Promise(function (resolve, reject) {
      var body = JSON.stringify([name, args]);
      if (!queue.length) Promise.resolve().then(flush);
      queue.push({ body: body, resolve: resolve, reject: reject });
      // Large arguments (image data) go without waiting for the rest.
      queuedBytes += body.length;
      if (queuedBytes > 8 * 1024 * 1024) flush();
    });
  }
  var app = new Proxy({}, {
    get: function (t, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () { return call(name, Array.prototype.slice.call(arguments)); };
    }
  });
  window.nimbra = Object.freeze({ App: app });
})();
