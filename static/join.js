// The join page: reads the invite preview and shows what to paste. Server
// text is only ever placed with textContent.
"use strict";

(function () {
  //@ include dom.js

  const token = decodeURIComponent(location.pathname.replace(/^\/join\//, ""));
  const show = (id) => { $(id).hidden = false; };
  if ($("join").dataset.status !== "open" || !token) { show("invalid"); return; }
  requestJSON("GET", "/api/v1/invites/preview/" + encodeURIComponent(token))
    .then(({ data: preview }) => {
      if (preview.status !== "open") { show("invalid"); return; }
      if (preview.organization && preview.organization.name) {
        const org = $("org");
        org.textContent = "Organization: " + preview.organization.name;
        org.hidden = false;
      }
      $("paste").textContent = preview.agent_paste || "";
      show("open");
    })
    .catch(() => show("invalid"));
})();
