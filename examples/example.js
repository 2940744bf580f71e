// The code both example pages share. It reads the page's query: ?server= (where
// tileproxy listens), ?provider= (the source key), ?center=lat,lon and ?zoom=
// (so a seeded or imported region can be looked at); it knows each source's
// attribution; it loads tiles; and it keeps a report of tile loads in the
// element #report, so a person (or a headless browser) can see that every
// tile arrived, or why one did not.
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

  // ?center=lat,lon in degrees (WGS84, as a GPS or a map tool gives them);
  // anything else, or a point off the Web Mercator map, is the default.
  function center(fallback) {
    var parts = (params.get('center') || '').split(',');
    if (parts.length !== 2) return fallback;
    var lat = Number(parts[0]), lon = Number(parts[1]);
    if (parts[0].trim() === '' || parts[1].trim() === '' || !isFinite(lat) || !isFinite(lon) ||
        Math.abs(lat) > 85.0511 || Math.abs(lon) > 180) return fallback;
    return { lat: lat, lon: lon };
  }

  // What each source's terms ask a map to show. The operator's mirror serves
  // whatever it mirrors, so its page says only where its tiles come from.
  function attribution(provider) {
    if (provider === 'osm')
      return '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors';
    if (/^google/.test(provider)) return 'Map data &copy; Google';
    if (/^tianditu/.test(provider)) return '&copy; <a href="https://www.tianditu.gov.cn/">Tianditu (\u5929\u5730\u56fe)</a>';
    if (provider === 'ostrel') return 'Tiles from your own mirror';
    return '';
  }

  // Why tiles failed, in the order first seen: reason -> tile list.
  var report = { loaded: [], failed: 0, reasons: new Map(), done: false };

  function show() {
    var el = document.getElementById('report');
    if (!el) return;
    var lines = ['tiles loaded: ' + report.loaded.length + ', failed: ' + report.failed +
                 ', view complete: ' + (report.done ? 'yes' : 'no')];
    report.reasons.forEach(function (tiles, reason) {
      lines.push('failed, ' + reason + ': ' + tiles.join(' '));
    });
    lines.push('loaded: ' + report.loaded.join(' '));
    el.textContent = lines.join('\n');
    el.setAttribute('data-done', report.done ? 'yes' : 'no');
  }

  // Fetches one tile's bytes. An image element's error event says nothing of
  // the cause, so the tile is asked for with fetch(), whose answer carries the
  // status, and the page then draws the bytes received: one request per tile,
  // and the reason shown is that of the very answer that failed. Resolves with
  // an object URL of the bytes (revoke it once the image has loaded); rejects
  // with an Error whose message is the reason: "status 404", "server
  // unreachable". The request is a cross-origin one; the server's CORS answer
  // lets the page read it (without one, the browser withholds the answer as if
  // no server had answered).
  function fetchTile(url) {
    return fetch(url).then(function (response) {
      if (!response.ok) throw new Error('status ' + response.status);
      return response.blob();
    }, function () {
      throw new Error('server unreachable');
    }).then(function (blob) {
      return URL.createObjectURL(blob);
    });
  }

  window.tileproxyExample = {
    server: serverBase(),
    provider: params.get('provider') || 'osm',
    zoom: zoom,
    center: center,
    attribution: function () { return attribution(this.provider); },
    tileUrlTemplate: function () {
      return serverBase() + '/wmts/' + encodeURIComponent(this.provider) + '?x={x}&y={y}&z={z}';
    },
    fetchTile: fetchTile,
    // The reason when the fetched bytes do not make an image.
    NOT_AN_IMAGE: 'status 200, not an image',
    tileLoaded: function (z, x, y) { report.loaded.push(z + '/' + x + '/' + y); show(); },
    tileFailed: function (z, x, y, reason) {
      reason = reason || 'unknown';
      if (!report.reasons.has(reason)) report.reasons.set(reason, []);
      report.reasons.get(reason).push(z + '/' + x + '/' + y);
      report.failed++;
      show();
    },
    viewComplete: function () { report.done = true; show(); },
    showAddress: function () {
      var el = document.getElementById('address');
      if (el) el.textContent = this.tileUrlTemplate();
    }
  };
})();
