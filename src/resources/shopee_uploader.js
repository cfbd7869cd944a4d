// The seller centre's image upload, shared by the single and the batch
// script (inserted inside their promise). uploader() is null when not logged
// in; otherwise one set of headers (and one upload session) for the whole
// run, and fileName() names each file sent.
function uploader(fileName) {
  var m = (document.cookie || '').match(/(?:^|;\s*)SPC_CDS=([^;]+)/);
  if (!m) return null;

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
  q.append('SPC_CDS', m[1]);
  q.append('SPC_CDS_VER', '2');
  var endpoint = location.origin + '/api/v3/general/upload_image/?' + q.toString();

  function failed(e) { return { ok: false, error: (e && e.message) ? e.message : String(e) }; }

  function firstId(j) {
    var d = (j.data && typeof j.data === 'object') ? j.data : {};
    var c = [d.resource_id, d.resourceId, d.image, j.resource_id, j.resourceId];
    for (var i = 0; i < c.length; i++) if (typeof c[i] === 'string' && c[i]) return c[i];
    return '';
  }

  // Sends one JPEG; resolves to { ok, rid } or { ok: false, error[, status] },
  // never rejects.
  function post(blob) {
    var fd = new FormData();
    fd.append('file', blob, fileName());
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
    }).catch(failed);
  }

  // Any image the page can decode, drawn on a canvas and sent as JPEG.
  function viaCanvas(url) {
    return new Promise(function (done) {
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

  return { post: post, viaCanvas: viaCanvas, failed: failed };
}
