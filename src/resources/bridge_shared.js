// Part of both bridge shims (bridge_serve.js, bridge_window.js): the host
// puts it in their place of the SHARED marker, inside their function.

  // A failed call as the page sees it: an Error whose message is the
  // backend's text and whose kind says what went wrong (see ErrorKind).
  function callError(message, kind) {
    var e = new Error(String(message));
    e.kind = typeof kind === 'string' && kind ? kind : 'internal';
    return e;
  }
  // An answer's "error": {message, kind}.
  function answerError(o) {
    return o !== null && typeof o === 'object' ? callError(o.message, o.kind) : callError(o);
  }
  // A failure on the way (a refused request, a lost connection, a broken reply).
  function wayError(e) {
    if (e instanceof Error && typeof e.kind === 'string') return e;
    return callError(typeof e === 'string' ? e : String((e && e.message) || e));
  }

  // Large results: read in pieces, parsed in batches, with pauses for the page.
  var answerSlice = 256 * 1024, answerBudgetMs = 8;
  // A plain task, not scheduler.yield(): Chromium runs yield() continuations
  // ahead of drawing, so the page would draw only when its starvation guard
  // steps in (every 100 ms or so).
  var pauseForPage = (function () {
    if (typeof MessageChannel === 'function') {
      var ch = new MessageChannel(), waiting = [];
      ch.port1.onmessage = function () { var w = waiting.shift(); if (w) w(); };
      return function () { return new Promise(function (r) { waiting.push(r); ch.port2.postMessage(0); }); };
    }
    return function () { return new Promise(function (r) { setTimeout(r, 0); }); };
  })();
  // Inflates in small steps: fed whole, the page's inflater holds the page
  // for as long as it takes to write out megabytes.
  function gunzip(stream) {
    var pieces = new TransformStream({
      transform: function (chunk, ctl) {
        for (var i = 0; i < chunk.length; i += 32768) ctl.enqueue(chunk.subarray(i, i + 32768));
      }
    });
    return stream.pipeThrough(pieces).pipeThrough(new DecompressionStream('gzip'));
  }
  function readAnswer(stream) {
    var reader = stream.getReader();
    var dec = new TextDecoder();
    var list = null, head = '', rest = '', parts = [], out = [], escapes = false;
    var began = performance.now();
    // Complete lines of a list: elements, each but the last followed by ','.
    function batch(lines) {
      var end = lines.length;
      while (end > 0 && (lines.charCodeAt(end - 1) === 44 || lines.charCodeAt(end - 1) <= 32)) end--;
      if (end === 0) return;
      var items = JSON.parse('[' + lines.slice(0, end) + ']');
      for (var i = 0; i < items.length; i++) out.push(items[i]);
    }
    function feed(s) {
      if (list === null) {
        head += s;
        if (head.length < 2) return;
        list = head.charCodeAt(0) === 91 && head.charCodeAt(1) === 10;
        s = list ? head.slice(2) : head;
        head = '';
      }
      if (!list) {
        if (!escapes && s.indexOf('\\') >= 0) escapes = true;
        if (s) parts.push(s);
        return;
      }
      s = rest + s;
      var nl = s.lastIndexOf('\n');
      if (nl < 0) { rest = s; return; }
      rest = s.slice(nl + 1);
      batch(s.slice(0, nl));
    }
    // A long string without escapes (image data) is its own value: JSON.parse
    // of ten megabytes holds the page for a frame or more. (The host writes
    // valid JSON: quotes and control characters inside a string come escaped.)
    function whole() {
      var n = parts.length, first = parts[0] || '', last = parts[n - 1] || '';
      if (n > 1 && !escapes && first.charCodeAt(0) === 34 && last.charCodeAt(last.length - 1) === 34) {
        parts[0] = first.slice(1);
        parts[n - 1] = parts[n - 1].slice(0, -1);
        return parts.join('');
      }
      return JSON.parse(parts.join(''));
    }
    function finish() {
      feed(dec.decode());
      if (list === null) { list = false; parts.push(head); }
      if (!list) return whole();
      var end = rest.length;
      while (end > 0 && rest.charCodeAt(end - 1) <= 32) end--;
      if (end === 0 || rest.charCodeAt(end - 1) !== 93) throw new SyntaxError('bridge: incomplete result');
      batch(rest.slice(0, end - 1));
      return out;
    }
    function step(v, at) {
      while (at < v.length) {
        var to = Math.min(at + answerSlice, v.length);
        feed(dec.decode(v.subarray(at, to), { stream: true }));
        at = to;
        if (performance.now() - began > answerBudgetMs) {
          return pauseForPage().then(function () {
            began = performance.now();
            return step(v, at);
          });
        }
      }
      return next();
    }
    function next() {
      var asked = performance.now();
      return reader.read().then(function (r) {
        // Waited for the network: the page had its turn meanwhile.
        if (performance.now() - asked > 1) began = performance.now();
        return r.done ? finish() : step(r.value, 0);
      });
    }
    return next();
  }
