// Tessivar Desktop: stand-in web export.
//
// The service ships the real web interface. This small export exists so that
// the desktop build can exercise its embedded asset table, page serving and
// dynamic routes. A dynamic page is exported once, with "_" for each dynamic
// segment; the desktop writes the request's values into the page and into
// its data file (the page's path with ".txt").
(function () {
  "use strict";

  function render(payload) {
    var list = document.querySelector("dl.route");
    if (!list || !payload) return;
    list.textContent = "";
    var params = payload.params || {};
    Object.keys(params).forEach(function (name) {
      var dt = document.createElement("dt");
      var dd = document.createElement("dd");
      dt.textContent = name;
      var value = params[name];
      dd.textContent = Array.isArray(value) ? value.join(" / ") || "(none)" : String(value);
      list.appendChild(dt);
      list.appendChild(dd);
    });
    var path = document.querySelector(".route-path");
    if (path && Array.isArray(payload.c)) path.textContent = payload.c.join("/") || "/";
  }

  function dataFileUrl() {
    var path = location.pathname.replace(/\/$/, "").replace(/\.html$/, "");
    return (path || "/index") + ".txt";
  }

  // The inline payload script only runs while its text matches the hash the
  // page was packed with, which a rewritten page no longer does; the data
  // file carries the same values.
  var queued = self.__tessivarRoute;
  if (queued && queued.length) {
    render(JSON.parse(queued[queued.length - 1]));
  } else if (document.body && document.body.hasAttribute("data-route")) {
    fetch(dataFileUrl())
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(render)
      .catch(function () {});
  }
})();
