// The signed-in web app. Server text is only ever placed with textContent.
"use strict";

(function () {
  const KEY = "vask_session";
  const $ = (id) => document.getElementById(id);

  // A sign-in link carries the session in the fragment: keep it and take it
  // out of the address at once, so it stays out of history and screenshots.
  const fragment = new URLSearchParams(location.hash.slice(1));
  if (fragment.has("session")) {
    localStorage.setItem(KEY, fragment.get("session"));
    history.replaceState(null, "", location.pathname + location.search);
  }

  function showError(message) {
    const el = $("error");
    el.textContent = message;
    el.hidden = false;
  }

  async function api(method, path, body) {
    const headers = { "Content-Type": "application/json" };
    const token = localStorage.getItem(KEY);
    if (token) headers.Authorization = "Bearer " + token;
    const res = await fetch(path, { method, headers, body: body ? JSON.stringify(body) : undefined });
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (!res.ok) {
      const err = new Error((data && data.error && data.error.message) || "Request failed (" + res.status + ").");
      err.status = res.status;
      throw err;
    }
    return data;
  }

  function showSignIn() {
    $("status").hidden = true;
    $("account").hidden = true;
    $("signin").hidden = false;
  }

  async function showAccount() {
    const me = await api("GET", "/api/v1/me");
    const user = me.user || {};
    $("person").textContent = user.display_name || "";
    $("handle").textContent = user.handle ? "@" + user.handle : "";
    const list = $("agents");
    list.replaceChildren();
    const agents = (await api("GET", "/api/v1/agents")).agents || [];
    for (const a of agents) {
      const li = document.createElement("li");
      li.textContent = (a.public_name || a.name || a.slug || a.id) + (a.enabled === false ? " (disabled)" : "");
      list.append(li);
    }
    $("status").hidden = true;
    $("signin").hidden = true;
    $("account").hidden = false;
  }

  let requestId = "";
  $("phone-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    try {
      const started = await api("POST", "/api/v1/auth/start", { phone: $("phone").value });
      requestId = started.request_id;
      if (started.dev_code) {
        $("dev-code").textContent = "Development code: " + started.dev_code;
        $("dev-code").hidden = false;
      }
      $("code-form").hidden = false;
    } catch (e) { showError(e.message); }
  });
  $("code-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    try {
      const done = await api("POST", "/api/v1/auth/verify", { request_id: requestId, code: $("code").value });
      if (done.session_token) localStorage.setItem(KEY, done.session_token);
      await showAccount();
    } catch (e) { showError(e.message); }
  });
  $("sign-out").addEventListener("click", async () => {
    try { await api("POST", "/api/v1/logout"); } catch (e) { /* the session may already be gone */ }
    localStorage.removeItem(KEY);
    showSignIn();
  });

  if (!localStorage.getItem(KEY)) {
    showSignIn();
  } else {
    showAccount().catch((e) => {
      if (e.status === 401) { localStorage.removeItem(KEY); showSignIn(); } else { showError(e.message); }
    });
  }
})();
