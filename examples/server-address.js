// Reads the page's query: ?server= (where tileproxy listens), ?provider= (the
// source key) and ?zoom=. Both example pages load this before their map code.
// The page also keeps a small report of tile loads in the element #report, so
// a person (or a headless browser) can see that every tile arrived.
(function () {
  'use strict';
  var params = new URLSearchParams(window.location.search);

  function serverBase() {
    var server = params.get('server') || 'http://localhost:21133';
    if (!/^https?:\/\//i.test(server)) server = 'http://' + server;
    return server.replace(/\/+$/, '');
  }

  function zoom(fallback) {
    var z = parseInt(params.get('zoom'), 10);
    return isNaN(z) ? fallback : z;
  }

  var report = { loaded: [], failed: [], done: false };

  function show() {
    var el = document.getElementById('report');
    if (!el) return;
    el.textContent =
      'tiles loaded: ' + report.loaded.length + '\n' +
      'tiles failed: ' + report.failed.length + '\n' +
      'view complete: ' + (report.done ? 'yes' : 'no') + '\n' +
      (report.failed.length ? 'failed: ' + report.failed.join(' ') + '\n' : '') +
      'loaded: ' + report.loaded.join(' ');
    el.setAttribute('data-done', report.done ? 'yes' : 'no');
  }

  window.tileproxyExample = {
    server: serverBase(),
    provider: params.get('provider') || 'osm',
    zoom: zoom,
    tileUrlTemplate: function () {
      return serverBase() + '/wmts/' + encodeURIComponent(this.provider) + '?x={x}&y={y}&z={z}';
    },
    tileLoaded: function (z, x, y) { report.loaded.push(z + '/' + x + '/' + y); show(); },
    tileFailed: function (z, x, y) { report.failed.push(z + '/' + x + '/' + y); show(); },
    viewComplete: function () { report.done = true; show(); },
    showAddress: function () {
      var el = document.getElementById('address');
      if (el) el.textContent = this.tileUrlTemplate();
    }
  };
})();
