// The host's bridge of a page that tessiva-sim serves.
(function () {
  "use strict";
  if (window.tessivaHost) return;
  // Every address of the window lies below the window's token.
  var base = "@BASE_PATH@";
  var outgoing = Promise.resolve();
  // One request after the other, so that the plug-in gets the texts in order.
  function post(path, text) {
    outgoing = outgoing.then(function () {
      return fetch(base + path, { method: "POST", body: text, cache: "no-store" });
    }).catch(function () {});
  }
  var host = {
    closed: false,
    send: function (text) { post("/bridge/send", String(text)); },
    pageReady: function () { post("/bridge/ready", ""); }
  };
  function poll() {
    fetch(base + "/bridge/next", { cache: "no-store" }).then(function (response) {
      if (response.status === 410) {
        host.closed = true;
        window.dispatchEvent(new Event("tessiva-window-closed"));
        return;
      }
      if (response.status !== 200) {
        poll();
        return;
      }
      return response.text().then(function (text) {
        window.dispatchEvent(new CustomEvent("tessiva-message", { detail: text }));
        poll();
      });
    }, function () {
      setTimeout(poll, 1000);
    });
  }
  window.tessivaHost = host;
  poll();
  window.dispatchEvent(new Event("tessiva-host-ready"));
})();
