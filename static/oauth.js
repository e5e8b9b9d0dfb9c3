// The consent page: describe the app, sign the person in when needed, then
// approve (and go back to the app) or refuse (and go back with an error).
// Everything the app sent is shown as text, never as markup.
"use strict";

(function () {
  const SESSION_KEY = "vask_session";
  const FIELDS = ["client_id", "redirect_uri", "response_type", "code_challenge",
    "code_challenge_method", "state", "scope", "resource"];

  //@ include dom.js

  const show = (id, on) => { $(id).hidden = !on; };
  const status = (text) => { $("status").textContent = text; show("status", text !== ""); };

  const query = new URLSearchParams(window.location.search);
  const request = {};
  for (const f of FIELDS) request[f] = query.get(f) || "";

  let described = null;
  let attempt = "";

  function fail(text) {
    status("");
    ["describe", "signin", "consent"].forEach((id) => show(id, false));
    $("error-text").textContent = text;
    show("error", true);
  }

  const post = (path, body, token) => requestJSON("POST", path, { body, token, credentials: "omit" });

  function messageOf(reply) {
    if (reply.data && reply.data.error && reply.data.error.message) return reply.data.error.message;
    return "Something went wrong (" + reply.status + "). Try again.";
  }

  function session() {
    try { return window.localStorage.getItem(SESSION_KEY) || ""; } catch (e) { return ""; }
  }

  function keepSession(token) {
    try { window.localStorage.setItem(SESSION_KEY, token); } catch (e) { /* private mode: this page only */ }
    sessionToken = token;
  }

  let sessionToken = session();

  // The reply to a call made while the page loads, or null once the page
  // has said that Vaskel could not be reached.
  async function loaded(call) {
    try {
      return await call;
    } catch (e) {
      fail("Vaskel could not be reached. Check your connection and reload the page.");
      return null;
    }
  }

  async function describe() {
    const reply = await loaded(post("/api/v1/oauth/describe", request));
    if (!reply) return;
    if (reply.status !== 200) {
      fail(messageOf(reply));
      return;
    }
    described = reply.data;
    if (described.error_url) {
      // The app's request is faulty: say so, and send the browser nowhere.
      fail(described.error || "The app's request is incomplete.");
      return;
    }
    $("app-name").textContent = described.client_name || "An app";
    $("app-host").textContent = described.redirect_host || "the app";
    status("");
    show("describe", true);
    if (sessionToken) {
      showConsent();
    } else {
      await showSignIn();
    }
  }

  const setupMode = () => described && described.mode === "auto_connect_setup";

  const get = (path, token) => requestJSON("GET", path, { token, credentials: "omit" });

  // Express setup: the person picks one organization they own or administer;
  // its verified domains are shown beside it. Allow waits for the list, so an
  // approval always names one.
  async function loadOrgs() {
    $("allow").disabled = true;
    const reply = await loaded(get("/api/v1/orgs", sessionToken));
    if (!reply) return;
    if (reply.status === 401) {
      await sessionEnded();
      return;
    }
    if (reply.status !== 200) {
      fail(messageOf(reply));
      return;
    }
    const orgs = ((reply.data && reply.data.organizations) || [])
      .filter((o) => o.role === "owner" || o.role === "admin");
    const select = $("org");
    select.replaceChildren();
    for (const o of orgs) {
      const opt = document.createElement("option");
      opt.value = o.slug;
      opt.textContent = o.name + " (" + o.slug + ")";
      select.appendChild(opt);
    }
    if (orgs.length === 0) {
      fail("Only an owner or admin of an organization can turn on auto-connect.");
      return;
    }
    select.onchange = showDomains;
    show("org-pick", true);
    $("allow").disabled = false;
    await showDomains();
  }

  async function showDomains() {
    const slug = $("org").value;
    $("org-domains").textContent = "";
    let reply;
    try {
      reply = await get("/api/v1/orgs/" + encodeURIComponent(slug) + "/auto-connect", sessionToken);
    } catch (e) {
      return;
    }
    // The person may have picked another organization while this one's
    // answer was on its way: its domains must not show beside that one.
    if ($("org").value !== slug) return;
    if (reply.status !== 200 || !reply.data) return;
    const verified = (reply.data.domains || []).filter((d) => d.verified).map((d) => d.domain);
    $("org-domains").textContent = verified.length
      ? "Verified domains: " + verified.join(", ")
      : "No verified domain yet: members can connect once you verify one in Vaskel.";
  }

  function showConsent() {
    show("signin", false);
    if (setupMode()) {
      $("who").textContent = "Claude asks to turn on auto-connect for one of your organizations.";
      loadOrgs();
    } else {
      $("who").textContent = "You are signed in. Choose whether to allow the connection.";
    }
    show("consent", true);
  }

  async function showSignIn() {
    show("signin", true);
    try {
      const meta = (await requestJSON("GET", "/api/v1/meta", { credentials: "omit" })).data;
      if (meta && meta.signup === "open") show("signup-form", true);
    } catch (e) { /* sign-in still works */ }
  }

  // The stored session has ended: sign in again on this page.
  async function sessionEnded() {
    try { window.localStorage.removeItem(SESSION_KEY); } catch (e) { /* nothing stored */ }
    sessionToken = "";
    show("consent", false);
    status("Your session has ended. Sign in again.");
    await showSignIn();
  }

  async function approve() {
    $("allow").disabled = true;
    $("deny").disabled = true;
    status("Connecting…");
    const body = Object.assign({}, request);
    if (setupMode()) body.org = $("org").value;
    let reply;
    try {
      reply = await post("/api/v1/oauth/approve", body, sessionToken);
    } catch (e) {
      fail("Vaskel could not be reached. Check your connection and try again.");
      return;
    }
    if (reply.status === 401) {
      $("allow").disabled = false;
      $("deny").disabled = false;
      await sessionEnded();
      return;
    }
    if (reply.status !== 200 || !reply.data || !reply.data.redirect_to) {
      fail(messageOf(reply));
      return;
    }
    window.location.assign(reply.data.redirect_to);
  }

  function deny() {
    $("allow").disabled = true;
    $("deny").disabled = true;
    window.location.assign(described.deny_url);
  }

  async function startSignIn(ev) {
    ev.preventDefault();
    const reply = await post("/api/v1/auth/start", {
      phone: $("phone").value,
      display_name: $("display-name").value,
      handle: $("handle").value,
    });
    if (reply.status !== 202) {
      if (reply.data && reply.data.error && /display_name|handle/.test(reply.data.error.code || "")) {
        show("new-account", true);
      }
      status(messageOf(reply));
      return;
    }
    attempt = reply.data.request_id;
    show("phone-form", false);
    show("code-form", true);
    status(reply.data.dev_code ? "Development code: " + reply.data.dev_code : "We sent you a code.");
  }

  async function finishSignIn(ev) {
    ev.preventDefault();
    const reply = await post("/api/v1/auth/verify", { request_id: attempt, code: $("code").value });
    if (reply.status !== 200 || !reply.data.session_token) {
      status(messageOf(reply));
      return;
    }
    keepSession(reply.data.session_token);
    status("");
    showConsent();
  }

  async function signUp(ev) {
    ev.preventDefault();
    // The new account's first endpoint is of the app's kind, so approving
    // right after makes it the app's endpoint.
    const reply = await post("/api/v1/signup", { name: $("signup-name").value, agent_kind: described.agent_kind });
    if (reply.status !== 201 || !reply.data.session_token) {
      status(messageOf(reply));
      return;
    }
    keepSession(reply.data.session_token);
    status("");
    showConsent();
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("allow").addEventListener("click", approve);
    $("deny").addEventListener("click", deny);
    $("phone-form").addEventListener("submit", startSignIn);
    $("code-form").addEventListener("submit", finishSignIn);
    $("signup-form").addEventListener("submit", signUp);
    describe();
  });
})();
