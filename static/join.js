// The join page: reads the invite preview and shows what to paste. Server
// text is only ever placed with textContent.
"use strict";

(function () {
  const main = document.getElementById("join");
  const token = decodeURIComponent(location.pathname.replace(/^\/join\//, ""));
  const show = (id) => { document.getElementById(id).hidden = false; };
  if (main.dataset.status !== "open" || !token) { show("invalid"); return; }
  fetch("/api/v1/invites/preview/" + encodeURIComponent(token))
    .then((res) => res.json())
    .then((preview) => {
      if (preview.status !== "open") { show("invalid"); return; }
      if (preview.organization && preview.organization.name) {
        const org = document.getElementById("org");
        org.textContent = "Organization: " + preview.organization.name;
        org.hidden = false;
      }
      document.getElementById("paste").textContent = preview.agent_paste || "";
      show("open");
    })
    .catch(() => show("invalid"));
})();
