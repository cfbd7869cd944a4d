// The bridge in the program's window: window.nimbra.App over WebKit's script
// messages. The host fills in __ORIGIN__, __HANDLER__, __TOKEN__ and
// __NAMES__ (JSON values) and puts bridge_shared.js in place of the SHARED
// marker. A message is "<token> <Operation> <JSON array of arguments>"; the
// reply is "r" + the result's JSON, "f" + the id of a large result to fetch,
// or "e" + {message, kind}. A failed call rejects with an Error whose message
// is the backend's text and whose kind says what went wrong.
(function () {
  'use strict';
  // Only the page's own frames get the bridge (a sandboxed frame's origin is "null").
  if (self.origin !== __ORIGIN__) return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[__HANDLER__];
  if (!h) return;
  var post = h.postMessage.bind(h);
  // Taken now, so a script that replaces fetch later never sees the token.
  var fetchOwn = window.fetch.bind(window);
  var token = __TOKEN__;
/*SHARED*/
  function call(name, args) {
    var msg;
    try {
      msg = token + ' ' + name + ' ' + JSON.stringify(args);
    } catch (e) {
      return Promise.reject(wayError(e));
    }
    return post(msg).then(function (s) {
      if (typeof s !== 'string' || s.length === 0) throw callError('bridge: empty reply');
      var kind = s.charCodeAt(0);
      if (kind === 114) return JSON.parse(s.slice(1));
      // A large result waits at a one-time address.
      if (kind === 102) return fetchOwn(__ORIGIN__ + '/.bridge/reply/' + s.slice(1), {
        headers: { 'X-Bridge-Token': token }, cache: 'no-store'
      }).then(function (res) {
        if (!res.ok || !res.body) throw 'bridge: result lost';
        var body = res.body;
        if (res.headers.get('X-Bridge-Encoding') === 'gzip') body = gunzip(body);
        return readAnswer(body);
      });
      // "e" and the error as {message, kind}.
      var o = JSON.parse(s.slice(1));
      throw callError(o.message, o.kind);
    }).catch(function (e) {
      throw wayError(e);
    });
  }
  var app = {};
  __NAMES__.forEach(function (name) {
    app[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  });
  Object.defineProperty(window, 'nimbra', {
    value: Object.freeze({ App: Object.freeze(app) }), writable: false, configurable: false, enumerable: false
  });
})();
