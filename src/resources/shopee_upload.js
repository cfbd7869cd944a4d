(function () {
  // Nothing leaves a page of another origin; checked before any of the
  // page's own functions can run.
  if (location.origin !== __ORIGIN__) return 'off-origin';
  return new Promise(function (resolve) {
    function done(o) { resolve(JSON.stringify(o)); }
    var m = (document.cookie || '').match(/(?:^|;\s*)SPC_CDS=([^;]+)/);
    if (!m) { done({ ok: false, error: '未登录虾皮卖家中心' }); return; }
    var spc = m[1];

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

    function firstId(j) {
      var d = (j.data && typeof j.data === 'object') ? j.data : {};
      var c = [d.resource_id, d.resourceId, d.image, j.resource_id, j.resourceId];
      for (var i = 0; i < c.length; i++) if (typeof c[i] === 'string' && c[i]) return c[i];
      return '';
    }

    function send(blob) {
      var fd = new FormData();
      fd.append('file', blob, 'tarn-' + Date.now() + '.jpg');
      var q = new URLSearchParams();
      q.append('ratio', '1');
      q.append('SPC_CDS', spc);
      q.append('SPC_CDS_VER', '2');
      fetch(location.origin + '/api/v3/general/upload_image/?' + q.toString(), {
        method: 'POST', body: fd, headers: headers, referrer: location.href,
        credentials: 'include', mode: 'cors'
      }).then(function (resp) {
        return resp.text().then(function (text) {
          var j = {};
          try { j = JSON.parse(text); } catch (e) { j = {}; }
          if (!j || typeof j !== 'object') j = {};
          var rid = firstId(j);
          if (resp.status >= 200 && resp.status < 300 && rid) { done({ ok: true, rid: rid }); return; }
          var msg = (typeof j.message === 'string' && j.message) ? j.message : (text || ('HTTP ' + resp.status));
          done({ ok: false, error: msg, status: resp.status });
        });
      }).catch(function (e) {
        done({ ok: false, error: (e && e.message) ? e.message : String(e) });
      });
    }

    var img = new Image();
    img.onload = function () {
      try {
        var w = img.naturalWidth || img.width, h = img.naturalHeight || img.height;
        var canvas = document.createElement('canvas');
        canvas.width = w; canvas.height = h;
        var g = canvas.getContext('2d');
        // Transparent areas become white, not black, in the JPEG.
        g.fillStyle = '#fff';
        g.fillRect(0, 0, w, h);
        g.drawImage(img, 0, 0, w, h);
        canvas.toBlob(function (blob) {
          if (!blob) { done({ ok: false, error: '图片转换失败' }); return; }
          send(blob);
        }, 'image/jpeg', 0.9);
      } catch (e) {
        done({ ok: false, error: '图片转换失败' });
      }
    };
    img.onerror = function () { done({ ok: false, error: '图片解析失败' }); };
    img.src = __DATAURL__;
  });
})()
