(function(){
  var urls = __URLS__;
  // Nothing leaves a page of another origin; checked before any of the
  // page's own functions can run.
  if (location.origin !== __ORIGIN__) return 'off-origin';
  return new Promise(function (resolve) {
__UPLOADER__
    var up = uploader(function () {
      return 'tarn-' + Date.now() + '-' + Math.random().toString(36).slice(2) + '.jpg';
    });
    if (!up) {
      resolve(JSON.stringify(urls.map(function () { return { ok: false, error: '未登录虾皮卖家中心' }; })));
      return;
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
        return up.post(blob);
      }
      return up.viaCanvas(url);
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
          uploadOne(urls[i]).catch(up.failed).then(function (r) {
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
