"use strict";

// Placeholder console: shows which service answers behind this page.
// Text goes in through textContent only, never as markup.
(function () {
  const status = document.getElementById("health");
  if (!status) {
    return;
  }

  function show(text, state) {
    status.textContent = text;
    status.className = "status " + state;
  }

  fetch("/v1/health", { headers: { Accept: "application/json" } })
    .then(function (response) {
      if (!response.ok) {
        throw new Error("HTTP " + response.status);
      }
      return response.json();
    })
    .then(function (body) {
      if (typeof body.service !== "string" || typeof body.version !== "string") {
        throw new Error("unexpected reply");
      }
      show(body.service + " " + body.version, "ready");
    })
    .catch(function (error) {
      show("服务不可用 / Service unavailable: " + error.message, "error");
    });
})();
