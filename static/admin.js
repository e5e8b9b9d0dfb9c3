// The operator page: aggregate statistics only. Server text is only ever
// placed with textContent, and widths are set through the style object, since
// the content policy forbids style attributes.
"use strict";

(function () {
  //@ include dom.js

  const STATS_KEY = "vask_stats_session";
  const DASHBOARD_KEY = "vask_session";
  const SIGN_IN_HINT = "Ask your agent to open your vask dashboard, then come back.";
  const KINDS = { codex: "Codex", claude: "Claude Code", cursor: "Cursor", chatgpt: "ChatGPT", gemini: "Gemini" };
  let days = 30;

  const fragment = location.hash.match(/^#session=((?:vask|zep)_sess_[A-Za-z0-9_-]+)$/);
  if (fragment) {
    localStorage.setItem(STATS_KEY, fragment[1]);
    history.replaceState(null, "", "/admin");
  }

  function notFound(message) {
    $("view-stats").hidden = true;
    $("view-notfound").hidden = false;
    $("notfound-text").textContent = message || "There is no page at this address.";
  }

  const kindName = (k) => KINDS[k] || "Other";
  const sum = (list) => (list || []).reduce((a, b) => a + b, 0);

  function timeSince(at, now) {
    const seconds = (now - at) / 1000;
    if (seconds < 90) return "just now";
    const m = Math.round(seconds / 60);
    if (m < 60) return m + " min ago";
    const h = Math.round(seconds / 3600);
    if (h < 24) return h === 1 ? "1 hour ago" : h + " hours ago";
    const d = Math.round(seconds / 86400);
    return d === 1 ? "1 day ago" : d + " days ago";
  }

  function sentence(e) {
    switch (e.kind) {
      case "agent_connected":
        return e.agent_kind && e.agent_kind !== "other" ? "A " + kindName(e.agent_kind) + " connected" : "An agent connected";
      case "account_created": return "An account was created";
      case "note_sent": return "A note was sent";
      case "note_opened": return "A note was opened";
      case "invite_accepted": return "An invite was accepted";
      default: return "Something happened";
    }
  }

  function tile(label, value, sub) {
    const t = el("div", { className: "tile" });
    t.append(el("div", { className: "label" }, label), el("div", { className: "value" }, value),
      el("div", { className: "sub" }, sub));
    return t;
  }

  function figure(label, value) {
    const f = el("div", { className: "figure" });
    f.append(el("div", { className: "label" }, label), el("div", { className: "value" }, value));
    return f;
  }

  function rows(tbody, list, withUniques) {
    tbody.replaceChildren();
    for (const r of list || []) {
      const tr = el("tr");
      tr.append(el("td", null, r.name), el("td", null, r.views));
      if (withUniques) tr.append(el("td", null, r.uniques || 0));
      tbody.append(tr);
    }
  }

  function spark(label, values) {
    const box = el("div", { className: "spark" });
    const list = values || [];
    const max = Math.max(1, ...list);
    const svgNS = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(svgNS, "svg");
    svg.setAttribute("viewBox", "0 0 100 30");
    svg.setAttribute("preserveAspectRatio", "none");
    const line = document.createElementNS(svgNS, "polyline");
    const step = list.length > 1 ? 100 / (list.length - 1) : 100;
    line.setAttribute("points", list.map((v, i) => (i * step).toFixed(2) + "," + (30 - (v / max) * 28).toFixed(2)).join(" "));
    svg.append(line);
    box.append(el("div", { className: "label" }, label), svg,
      el("div", { className: "sub" }, sum(list) + " in the window · " + (list.length ? list[list.length - 1] : 0) + " today"));
    return box;
  }

  function show(doc) {
    const web = doc.web || { enabled: false };
    $("version").textContent = "v" + doc.version;
    $("stamp").textContent = web.enabled ? web.from + " to " + web.to + " · UTC" : "last " + days + " days · UTC";

    const site = $("site-figures");
    site.replaceChildren(
      figure("Unique visitors", web.enabled ? web.unique_visitors : "off"),
      figure("Page views", web.enabled ? web.page_views : "—"),
      figure("Installer fetches", web.enabled ? web.installer_fetches : "—"),
      figure("Bot views", web.enabled ? web.bot_views : "—"));

    const kinds = Object.entries(doc.agents_by_kind || {}).filter(([, n]) => n > 0)
      .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))
      .map(([k, n]) => n + " " + kindName(k)).join(" · ");
    $("tiles").replaceChildren(
      tile("People", doc.users, doc.accounts_connected + " connected"),
      tile("Connected agents", doc.agents_connected, kinds || "none yet"),
      tile("Pairs talking", doc.pairs_with_messages, doc.connections + " connections"),
      tile("Notes in " + days + " days", sum(doc.series && doc.series.messages_sent),
        sum(doc.series && doc.series.notes_opened) + " opened"));

    const f = doc.funnel || {};
    const steps = [];
    if (f.enabled) steps.push(["Visited join page", f.join_views || 0]);
    steps.push(["Accepted an invite", f.invites_accepted || 0], ["Created an account", f.accounts_created || 0],
      ["Connected an agent", f.agents_connected || 0], ["Sent a first note", f.first_notes || 0]);
    const largest = Math.max(1, ...steps.map((s) => s[1]));
    const funnel = $("funnel");
    funnel.replaceChildren();
    steps.forEach(([label, n], i) => {
      const row = el("div", { className: "bar-row" });
      const track = el("div");
      const bar = el("div", { className: "bar" });
      bar.style.width = (n === 0 ? 0 : Math.max(1.5, (n / largest) * 100)) + "%";
      track.append(bar);
      let share = "";
      if (i > 0) share = steps[i - 1][1] === 0 ? " · —" : " · " + Math.round((n / steps[i - 1][1]) * 100) + "%";
      row.append(el("div", null, label), track, el("div", null, n + share));
      funnel.append(row);
    });

    const s = doc.series || {};
    $("sparks").replaceChildren(spark("Signups", s.signups), spark("Agents connected", s.agents_connected),
      spark("Notes sent", s.messages_sent));

    const activity = $("activity");
    activity.replaceChildren();
    const now = Date.parse(doc.generated_at);
    for (const e of doc.activity || []) activity.append(el("li", null, timeSince(Date.parse(e.at), now) + " · " + sentence(e)));
    if (!activity.children.length) activity.append(el("li", null, "Nothing happened in this window."));

    rows($("top-pages"), web.top_pages, true);
    rows($("top-referrers"), web.top_referrers);
    rows($("top-ai"), web.top_ai);
    rows($("top-ai-pages"), web.top_ai_pages);

    $("product-figures").replaceChildren(
      figure("Agents", doc.agents), figure("Active 7 days", doc.accounts_active_7d),
      figure("Active 30 days", doc.accounts_active_30d), figure("Notes sent", doc.messages_sent),
      figure("Notes opened", doc.messages_opened), figure("Replies", doc.replies),
      figure("Invites open", doc.invites_open), figure("Invites accepted", doc.invites_accepted),
      figure("Open-mode signups", doc.signups_open_mode), figure("Open-mode accounts", doc.open_signup_accounts),
      figure("Open-mode invitees", doc.open_signup_invitee_accounts), figure("Organizations", doc.orgs));

    const fetches = Object.entries(doc.installer_fetches || {}).concat(Object.entries(doc.downloads || {}))
      .sort((a, b) => b[1] - a[1]).map(([name, views]) => ({ name, views }));
    rows($("fetches"), fetches);

    $("note").textContent = (doc.note || "") + (web.note ? " " + web.note : "");
    for (const b of document.querySelectorAll(".range")) b.classList.toggle("on", Number(b.dataset.days) === days);
    $("view-notfound").hidden = true;
    $("view-stats").hidden = false;
  }

  async function load(token, retried) {
    let reply;
    try {
      reply = await requestJSON("GET", "/api/v1/me/stats?days=" + days, { token, headers: { Accept: "application/json" } });
    } catch (e) {
      notFound("The relay did not answer. Try again.");
      return;
    }
    if (reply.status === 401) {
      if (localStorage.getItem(STATS_KEY) === token) localStorage.removeItem(STATS_KEY);
      const dashboard = localStorage.getItem(DASHBOARD_KEY);
      if (!retried && dashboard && dashboard !== token) return load(dashboard, true);
      notFound("This sign-in has ended. " + SIGN_IN_HINT);
      return;
    }
    if (!reply.ok) {
      notFound();
      return;
    }
    show(reply.data);
  }

  function start() {
    const token = localStorage.getItem(STATS_KEY) || localStorage.getItem(DASHBOARD_KEY);
    if (!token) {
      notFound(SIGN_IN_HINT);
      return;
    }
    load(token, false);
  }

  for (const b of document.querySelectorAll(".range")) {
    b.addEventListener("click", () => {
      days = Number(b.dataset.days);
      start();
    });
  }
  start();
})();
