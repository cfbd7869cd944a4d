(function(){
  var urls = __URLS__;
  // Nothing leaves a page of another origin; checked before any of the
  // page's own functions can run.
  if (location.origin !== __ORIGIN__) return 'off-origin';
  return new Promise(function (resolve) {
    var m = (document.cookie || '').match(/(?:^|;\s*)SPC_CDS=([^;]+)/);
    if (!m) {
      resolve(JSON.stringify(urls.map(function () { return { ok: false, error: '未登录虾皮卖家中心' }; })));
      return;
    }
    var spc = m[1];

    // One set of headers (and one upload session) for the whole run.
    var headers = {
      'accept': 'application/json, text/plain, */*',
      'referer': location.href,
      'locale': 'zh-Hant'
    };
    ['sc-fe-session', 'sc-fe-ver', 'sc-listing-sign', 'sc-listing-sign-t', 'af-ac-enc-sz-token'].forEach(function (name) {
      var el = document.querySelector('meta[name="' + name + '"]');
      var v = el && el.getAttribute('content');
      if (v) headers[name] = v;
    });
    headers['upload-session-ID'] = (window.crypto && typeof crypto.randomUUID === 'function')
      ? crypto.randomUUID() : 'tarn-' + Date.now();

    var q = new URLSearchParams();
    q.append('ratio', '1');
    q.append('SPC_CDS', spc);
    q.append('SPC_CDS_VER', '2');
    var endpoint = location.origin + '/api/v3/general/upload_image/?' + q.toString();

    function firstId(j) {
      var d = (j.data && typeof j.data === 'object') ? j.data : {};
      var c = [d.resource_id, d.resourceId, d.image, j.resource_id, j.resourceId];
      for (var i = 0; i < c.length; i++) if (typeof c[i] === 'string' && c[i]) return c[i];
      return '';
    }

    function post(blob) {
      var fd = new FormData();
      fd.append('file', blob, 'tarn-' + Date.now() + '-' + Math.random().toString(36).slice(2) + '.jpg');
      return fetch(endpoint, {
        method: 'POST', body: fd, headers: headers, referrer: location.href,
        credentials: 'include', mode: 'cors'
      }).then(function (resp) {
        return resp.text().then(function (text) {
          var j = {};
          try { j = JSON.parse(text); } catch (e) { j = {}; }
          if (!j || typeof j !== 'object') j = {};
          var rid = firstId(j);
          if (resp.status >= 200 && resp.status < 300 && rid) return { ok: true, rid: rid };
          var msg = (typeof j.message === 'string' && j.message) ? j.message : (text || ('HTTP ' + resp.status));
          return { ok: false, error: msg, status: resp.status };
        });
      }, function (e) {
        return { ok: false, error: (e && e.message) ? e.message : String(e) };
      });
    }

    function viaCanvas(url) {
      return new Promise(function (done) {
        var img = new Image();
        img.onload = function () {
          try {
            var w = img.naturalWidth || img.width, h = img.naturalHeight || img.height;
            var canvas = document.createElement('canvas');
            canvas.width = w; canvas.height = h;
            var g = canvas.getContext('2d');
            g.fillStyle = '#fff';
            g.fillRect(0, 0, w, h);
            g.drawImage(img, 0, 0, w, h);
            canvas.toBlob(function (blob) {
              if (!blob) { done({ ok: false, error: '图片转换失败' }); return; }
              post(blob).then(done);
            }, 'image/jpeg', 0.9);
          } catch (e) {
            done({ ok: false, error: '图片转换失败' });
          }
        };
        img.onerror = function () { done({ ok: false, error: '图片解析失败' }); };
        img.src = url;
      });
    }

    function uploadOne(url) {
      if (typeof url === 'string' && (url.indexOf('data:image/jpeg') === 0 || url.indexOf('data:image/jpg') === 0)) {
        // Already JPEG: send the bytes as they are. Saves the decode and
        // re-encode and avoids compressing twice.
        var blob;
        try {
          var bin = atob(url.slice(url.indexOf(',') + 1));
          var bytes = new Uint8Array(bin.length);
          for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
          blob = new Blob([bytes], { type: 'image/jpeg' });
        } catch (e) {
          return Promise.resolve({ ok: false, error: '图片解析失败' });
        }
        return post(blob);
      }
      return viaCanvas(url);
    }

    var results = new Array(urls.length);
    var next = 0, inFlight = 0;
    var CONC = __CONC__;
    if (!(CONC > 0)) CONC = 1;

    function pump() {
      if (next >= urls.length && inFlight === 0) { resolve(JSON.stringify(results)); return; }
      while (inFlight < CONC && next < urls.length) {
        (function (i) {
          inFlight++;
          uploadOne(urls[i]).then(function (r) { return r; }, function (e) {
            return { ok: false, error: (e && e.message) ? e.message : String(e) };
          }).then(function (r) {
            results[i] = r;
            inFlight--;
            pump();
          });
        })(next++);
      }
    }
    pump();
  });
})()
