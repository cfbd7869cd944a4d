(function () {
  // Nothing leaves a page of another origin; checked before any of the
  // page's own functions can run.
  if (location.origin !== __ORIGIN__) return 'off-origin';
  return new Promise(function (resolve) {
__UPLOADER__
    function done(o) { resolve(JSON.stringify(o)); }
    var up = uploader(function () { return 'tarn-' + Date.now() + '.jpg'; });
    if (!up) { done({ ok: false, error: '未登录虾皮卖家中心' }); return; }
    up.viaCanvas(__DATAURL__).then(done);
  });
})()
