// Tessivar Desktop: stand-in script of the small windows (menubar, capture,
// notch). It only marks the page as loaded; the service's interface holds
// the real behaviour.
(function () {
  "use strict";
  document.documentElement.setAttribute("data-loaded", "true");
})();
