// The signed-in web app. Server text is only ever placed with textContent or
// as text nodes: names, subjects and notes are written by other people.
"use strict";

(function () {
  //@ include dom.js

  const KEY = "vask_session";
  const VIEWS = ["account", "agents", "contacts", "notes", "invites", "orgs", "projects", "sessions"];
  // Each tab's heading; the page's title follows it.
  const TITLES = {
    account: "Your account", agents: "Your agents", contacts: "Your contacts", notes: "Notes",
    invites: "Invites", orgs: "Organizations", projects: "Projects", sessions: "Sessions",
  };
  const KINDS = { claude: "Claude", codex: "Codex", cursor: "Cursor", chatgpt: "ChatGPT", gemini: "Gemini", other: "Other" };

  // A sign-in link carries the session in the fragment: keep it and take it
  // out of the address at once, so it stays out of history and screenshots.
  // Only a session token is kept: a link must not replace the stored session
  // with something else.
  const fragment = new URLSearchParams(location.hash.slice(1));
  if (fragment.has("session")) {
    const token = fragment.get("session");
    if (/^(?:vask|zep)_sess_[A-Za-z0-9_-]+$/.test(token)) localStorage.setItem(KEY, token);
    history.replaceState(null, "", location.pathname + location.search);
  }

  function button(label, handler, className) {
    return el("button", { type: "button", className: className || "", onClick: () => run(handler) }, label);
  }

  function fillList(id, items, render, empty) {
    $(id).replaceChildren(...(items.length ? items.map(render) : [el("li", { className: "muted" }, empty)]));
  }

  // A button that asks first, then removes what path names and shows the view again.
  function removeButton(label, question, path, view) {
    return button(label, async () => {
      if (!confirm(question)) return;
      await api("DELETE", path);
      await loaders[view]();
    }, "danger");
  }

  function when(t) {
    if (!t) return "never";
    const d = new Date(t);
    return isNaN(d) ? String(t) : d.toLocaleString();
  }

  function clearMessages() {
    $("error").hidden = true;
    $("done").hidden = true;
  }

  function showError(message) {
    $("done").hidden = true;
    $("error").textContent = message;
    $("error").hidden = false;
  }

  function showDone(message) {
    $("done").textContent = message;
    $("done").hidden = false;
  }

  class ApiError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  async function api(method, path, body) {
    const reply = await requestJSON(method, path, { body, token: localStorage.getItem(KEY) });
    if (!reply.ok) {
      const message = reply.data && reply.data.error && reply.data.error.message;
      throw new ApiError(message || "Request failed (" + reply.status + ").", reply.status);
    }
    return reply.data || {};
  }

  // Every action goes through here: errors show the server's own message, and
  // a session that ended sends the person back to sign in.
  async function run(action) {
    clearMessages();
    try {
      await action();
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) {
        localStorage.removeItem(KEY);
        showSignIn();
      }
      showError(e.message);
    }
  }

  function onSubmit(id, handler) {
    $(id).addEventListener("submit", (ev) => {
      ev.preventDefault();
      run(handler);
    });
  }

  // --- sign-in ---

  function showSignIn() {
    me = null;
    $("person").textContent = "";
    $("handle").textContent = "";
    $("status").hidden = true;
    $("signed-in").hidden = true;
    $("signin").hidden = false;
  }

  let requestId = "";
  onSubmit("phone-form", async () => {
    const body = { phone: $("phone").value };
    if ($("new-name").value.trim()) body.display_name = $("new-name").value;
    if ($("new-handle").value.trim()) body.handle = $("new-handle").value;
    const started = await api("POST", "/api/v1/auth/start", body);
    requestId = started.request_id;
    if (started.dev_code) {
      $("dev-code").textContent = "Development code: " + started.dev_code;
      $("dev-code").hidden = false;
    }
    $("code-form").hidden = false;
    $("code").focus();
  });
  onSubmit("code-form", async () => {
    const done = await api("POST", "/api/v1/auth/verify", { request_id: requestId, code: $("code").value });
    if (done.session_token) localStorage.setItem(KEY, done.session_token);
    $("code-form").reset();
    $("code-form").hidden = true;
    $("dev-code").hidden = true;
    await start();
  });

  // --- views ---

  function currentView() {
    const name = location.pathname.replace(/^\/app\/?/, "").split("/")[0];
    return VIEWS.includes(name) ? name : "account";
  }

  let me = null;
  const loaders = {};

  async function show(view) {
    $("title").textContent = TITLES[view];
    document.title = TITLES[view] + " · Vaskel";
    for (const section of document.querySelectorAll("#signed-in section[data-view]")) {
      section.hidden = section.dataset.view !== view;
    }
    for (const link of document.querySelectorAll("#views a")) {
      if (link.dataset.view === view) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
    await loaders[view]();
  }

  for (const link of document.querySelectorAll("#views a")) {
    link.addEventListener("click", (ev) => {
      ev.preventDefault();
      history.pushState(null, "", link.getAttribute("href"));
      run(() => show(link.dataset.view));
    });
  }
  window.addEventListener("popstate", () => run(() => show(currentView())));

  async function start() {
    const got = await api("GET", "/api/v1/me");
    me = got.user || {};
    if (got.service_notice) {
      $("service-notice").textContent = got.service_notice;
      $("service-notice").hidden = false;
    }
    $("status").hidden = true;
    $("signin").hidden = true;
    // The view is filled before it shows, so nobody sees the previous
    // person's account for a moment after signing in on a shared browser.
    try {
      await show(currentView());
    } finally {
      $("signed-in").hidden = false;
    }
  }

  // --- account ---

  function fillAccount() {
    $("person").textContent = me.display_name || "";
    $("handle").textContent = me.handle ? "@" + me.handle : "";
    $("display-name").value = me.display_name || "";
    $("zero-retention").checked = !!me.zero_retention;
    $("allow-sensitive").checked = !!me.allow_sensitive_notes;
    const terms = me.terms || {};
    $("terms-state").textContent = terms.accepted
      ? "You accepted the terms of " + terms.current + " on " + when(terms.accepted_at) + "."
      : "The terms changed on " + terms.current + ". " + (terms.notice || "");
    $("accept-terms").hidden = !!terms.accepted;
  }

  loaders.account = async () => {
    me = (await api("GET", "/api/v1/me")).user || {};
    fillAccount();
  };

  async function updateMe(body, message) {
    me = (await api("PATCH", "/api/v1/me", body)).user || me;
    fillAccount();
    showDone(message);
  }

  onSubmit("name-form", () => updateMe({ display_name: $("display-name").value }, "Name saved."));
  for (const [id, field] of [["zero-retention", "zero_retention"], ["allow-sensitive", "allow_sensitive_notes"]]) {
    $(id).addEventListener("change", () => run(async () => {
      const wanted = $(id).checked;
      // The box shows what is stored, not what was asked, until the server agrees.
      $(id).checked = !wanted;
      await updateMe({ [field]: wanted }, "Setting saved.");
    }));
  }
  $("accept-terms").addEventListener("click", () => run(async () => {
    me.terms = (await api("POST", "/api/v1/me/terms")).terms;
    fillAccount();
    showDone("Terms accepted.");
  }));
  $("sign-out").addEventListener("click", () => run(async () => {
    try { await api("POST", "/api/v1/logout"); } catch (e) { /* the session may already be gone */ }
    localStorage.removeItem(KEY);
    showSignIn();
  }));
  onSubmit("delete-form", async () => {
    await api("DELETE", "/api/v1/me", { confirm: $("delete-confirm").value });
    localStorage.removeItem(KEY);
    showSignIn();
    showDone("Your account was deleted.");
  });

  // --- agents ---

  function showSetup(issued) {
    const setup = issued.setup || {};
    $("setup-name").textContent = (issued.agent && issued.agent.public_name) || "";
    $("setup-token").textContent = issued.agent_token || "";
    $("setup-recommended").textContent = setup.recommended || "";
    $("setup-paste").textContent = setup.agent_paste || "";
    $("setup-bridge").textContent = setup.bridge_command || "";
    $("setup-windows").textContent = setup.recommended_windows || "";
    $("setup").hidden = false;
    $("setup").scrollIntoView({ block: "start" });
  }
  $("setup-close").addEventListener("click", () => {
    // The token is not kept anywhere once the box closes.
    for (const id of ["setup-token", "setup-recommended", "setup-paste", "setup-bridge", "setup-windows"]) $(id).textContent = "";
    $("setup").hidden = true;
  });

  // In plain words: whether an agent ever used this endpoint's token.
  function agentActivity(a) {
    if (!a.last_seen_at) return "No agent has connected with this token yet.";
    if (!a.last_checked_inbox_at) return "Last seen " + when(a.last_seen_at) + "; it has not checked for notes yet.";
    return "Last seen " + when(a.last_seen_at) + ".";
  }

  function agentItem(a) {
    const path = "/api/v1/agents/" + encodeURIComponent(a.id);
    const kind = KINDS[a.kind] || a.kind || "";
    // The short name is shown only where it says more than the kind does.
    const slug = a.slug && a.slug !== a.kind ? a.slug : "";
    const state = [kind, a.is_default ? "default" : "", a.enabled ? "" : "disabled"].filter(Boolean).join(" · ");
    return el("li", { className: "item", dataset: { agent: a.slug } },
      el("strong", {}, a.public_name), slug ? " " : null, slug ? el("span", { className: "muted" }, slug) : null,
      el("div", { className: "muted" }, state),
      el("div", { className: "muted" }, agentActivity(a)),
      el("div", { className: "actions" },
        a.enabled && !a.is_default ? button("Make default", async () => {
          await api("PATCH", path, { is_default: true });
          await loaders.agents();
        }) : null,
        button(a.enabled ? "Disable" : "Enable", async () => {
          await api("PATCH", path, { enabled: !a.enabled });
          await loaders.agents();
        }),
        button("Rotate token", async () => {
          if (!confirm("The old token stops working at once. Rotate?")) return;
          showSetup(await api("POST", path + "/rotate-token"));
          await loaders.agents();
        }),
        removeButton("Delete", "Delete " + a.public_name + "?", path, "agents")));
  }

  loaders.agents = async () => {
    const agents = (await api("GET", "/api/v1/agents")).agents || [];
    fillList("agents", agents, agentItem, "No agents yet.");
  };

  onSubmit("agent-form", async () => {
    const issued = await api("POST", "/api/v1/agents",
      { slug: $("agent-slug").value, public_name: $("agent-name").value, kind: $("agent-kind").value });
    $("agent-form").reset();
    showSetup(issued);
    await loaders.agents();
  });

  // --- contacts ---

  function contactItem(c) {
    const user = c.user || {};
    const path = "/api/v1/contacts/" + encodeURIComponent(user.id);
    const agents = (c.agents || []).map((a) => a.public_name).join(", ");
    const receive = el("input", { type: "checkbox", checked: !!c.can_receive_from_them });
    receive.addEventListener("change", () => run(async () => {
      const wanted = receive.checked;
      receive.checked = !wanted;
      await api("PATCH", path + "/policy", { can_receive: wanted });
      await loaders.contacts();
      showDone(wanted ? "You receive notes from " + user.display_name + " again." : "Notes from " + user.display_name + " are refused.");
    }));
    return el("li", { className: "item" },
      el("strong", {}, user.display_name), " ", el("span", { className: "muted" }, c.address || user.handle),
      agents ? el("div", { className: "muted" }, "Agents: " + agents) : null,
      el("div", { className: "muted" }, c.can_message_them ? "They accept notes from you." : "They do not accept notes from you."),
      el("label", {}, receive, " Receive notes from them"),
      el("div", { className: "actions" },
        removeButton("Remove", "Remove " + user.display_name + " from your contacts?", path, "contacts")));
  }

  loaders.contacts = async () => {
    const contacts = (await api("GET", "/api/v1/contacts")).contacts || [];
    fillList("contacts", contacts, contactItem, "No contacts yet. Invite someone to connect.");
  };

  // --- notes ---

  // One side of a note: a person and their agent, or for feedback the
  // project and how it came in.
  function party(p) {
    if (!p) return "someone";
    if (p.project && !p.person) {
      if (p.reporter) return "the reporter of " + p.project + " feedback";
      return p.project + " feedback (" + (p.via || "Feedback") + ")";
    }
    const person = p.person || {};
    const who = person.display_name || (person.handle ? "@" + person.handle : "someone");
    const agent = p.agent && p.agent.public_name;
    return agent ? who + " (" + agent + ")" : who;
  }

  function noteItem(m) {
    const subject = typeof m.subject === "string" ? m.subject : (m.subject && m.subject.text) || "";
    let body = null;
    if (m.content === "withheld") body = el("p", { className: "muted" }, "Not shown here until it is opened by an agent.");
    else if (typeof m.body === "string") body = el("pre", { className: "note-body" }, m.body);
    return el("li", { className: "item" },
      el("strong", {}, subject || "(no subject)"),
      el("div", { className: "muted byline" }, party(m.from) + " → " + party(m.to) + " · " + when(m.created_at) +
        (m.status ? " · " + m.status : "")),
      body);
  }

  loaders.notes = async () => {
    const notes = (await api("GET", "/api/v1/messages")).messages || [];
    fillList("notes", notes, noteItem, "No notes yet.");
  };

  // --- invites ---

  function inviteItem(inv) {
    return el("li", { className: "item" },
      el("strong", {}, inv.intended_name || "Invite"), " ", el("span", { className: "muted" }, inv.status),
      el("div", { className: "muted" }, "made " + when(inv.created_at) + " · expires " + when(inv.expires_at) +
        (inv.restricted_to_phone ? " · one phone only" : "")),
      inv.status === "open" ? el("div", { className: "actions" }, button("Revoke", async () => {
        await api("DELETE", "/api/v1/invites/" + encodeURIComponent(inv.id));
        await loaders.invites();
      }, "danger")) : null);
  }

  loaders.invites = async () => {
    const [invites, orgs] = await Promise.all([api("GET", "/api/v1/invites"), api("GET", "/api/v1/orgs")]);
    const list = invites.invites || [];
    $("invites").replaceChildren(...list.map(inviteItem));
    const select = $("invite-org");
    const chosen = select.value;
    select.replaceChildren(el("option", { value: "" }, "None"),
      ...(orgs.organizations || []).map((o) => el("option", { value: o.slug }, o.name)));
    select.value = chosen;
  };

  onSubmit("invite-form", async () => {
    // No hours given: the relay applies its own default.
    const body = { name: $("invite-name").value, org: $("invite-org").value,
      expires_hours: Number($("invite-hours").value) || 0 };
    if ($("invite-phone").value.trim()) body.intended_phone = $("invite-phone").value;
    const made = await api("POST", "/api/v1/invites", body);
    $("invite-form").reset();
    $("invite-text").textContent = made.text || made.url || "";
    $("invite-made").hidden = false;
    await loaders.invites();
  });
  $("invite-close").addEventListener("click", () => {
    $("invite-text").textContent = "";
    $("invite-made").hidden = true;
  });
  onSubmit("claim-form", async () => {
    await api("POST", "/api/v1/invites/claim", { token: $("claim-token").value.trim() });
    $("claim-form").reset();
    showDone("Invite accepted.");
    await loaders.invites();
  });

  // --- organizations ---

  // A manager changes other members' roles and removes them; only the owner
  // hands the organization over.
  function memberItem(o, m, orgPath, manages) {
    const item = el("li", { dataset: { member: m.handle } },
      m.display_name + " ", el("span", { className: "muted" }, "@" + m.handle + " · " + m.role + (m.is_you ? " · you" : "")));
    if (!manages || m.is_you || m.role === "owner") return item;
    const memberPath = orgPath + "/members/" + encodeURIComponent(m.handle);
    const actions = el("span", { className: "actions inline" },
      button(m.role === "admin" ? "Make member" : "Make admin", async () => {
        await api("PATCH", memberPath, { role: m.role === "admin" ? "member" : "admin" });
        await loaders.orgs();
      }),
      removeButton("Remove", "Remove " + m.display_name + " from " + o.name + "?", memberPath, "orgs"));
    if (o.role === "owner") {
      actions.append(button("Hand over", async () => {
        if (!confirm("Make " + m.display_name + " the owner of " + o.name + "? You stay an admin.")) return;
        await api("POST", orgPath + "/transfer", { handle: m.handle });
        await loaders.orgs();
      }));
    }
    item.append(actions);
    return item;
  }

  // A small form of one text field and a button; handler gets the value.
  function inlineForm(label, props, buttonLabel, handler) {
    const input = el("input", props);
    input.setAttribute("aria-label", label);
    const form = el("form", { className: "row" }, input, el("button", { type: "submit" }, buttonLabel));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      run(() => handler(input.value));
    });
    return form;
  }

  // Your own work address in an organization: auto-connect matches a Claude
  // sign-in to your account by it, once you have confirmed it yourself.
  function workAddress(o, path, mine) {
    let state = "None yet. Once you confirm the address you use at " + o.name +
      ", Claude can connect you to " + o.name + " without a sign-in.";
    if (mine.email && mine.confirmed) state = mine.email + ", confirmed by you.";
    else if (mine.email) state = mine.email + " was recorded for you by an admin. Confirm it if it is yours.";
    return el("div", { className: "work-address" },
      el("h3", {}, "Your work address"),
      el("p", { className: "muted" }, state),
      inlineForm("Your work address in " + o.name, { type: "email", value: mine.email || "", required: true,
        autocomplete: "email", placeholder: "you@example.com" }, mine.confirmed ? "Change" : "Confirm", async (email) => {
        await api("PUT", path + "/me/email", { email });
        await loaders.orgs();
        showDone("Your work address at " + o.name + " is confirmed.");
      }));
  }

  function domainItem(o, acPath, d) {
    const domainPath = acPath + "/domains/" + encodeURIComponent(d.domain);
    const id = (part) => "txt-" + part + "-" + o.slug + "-" + d.domain;
    return el("li", { className: "item", dataset: { domain: d.domain } },
      el("strong", {}, d.domain), " ",
      el("span", { className: "muted domain-state" }, d.verified ? "verified " + when(d.verified_at) : "not verified yet"),
      d.verified ? null : el("p", {}, "Publish this DNS record for " + d.domain + ", then press Verify. DNS changes can take a few minutes."),
      // Once verified the record only has to stay in place, so it is tucked away.
      el(d.verified ? "details" : "div", {}, d.verified ? el("summary", {}, "DNS record") : null, el("dl", { className: "record" },
        el("dt", {}, "Type"), el("dd", {}, el("code", {}, d.record_type)),
        el("dt", {}, "Name"), el("dd", {}, el("code", { id: id("name") }, d.record_name), " ",
          el("button", { type: "button", className: "copy", dataset: { copy: id("name") } }, "Copy")),
        el("dt", {}, "Value"), el("dd", {}, el("code", { id: id("value") }, d.record_value), " ",
          el("button", { type: "button", className: "copy", dataset: { copy: id("value") } }, "Copy")))),
      el("div", { className: "actions" },
        button(d.verified ? "Verify again" : "Verify", async () => {
          const view = await api("POST", domainPath + "/verify");
          await loaders.orgs();
          const now = (view.domains || []).find((x) => x.domain === d.domain);
          if (now && now.verified) showDone(d.domain + " is verified for " + o.name + ".");
        }),
        removeButton("Remove", "Stop using " + d.domain + " for auto-connect in " + o.name + "?", domainPath, "orgs")));
  }

  function addressLine(m) {
    if (!m.email) return "no work address";
    return m.email + (m.email_confirmed ? " (confirmed)" : " (not confirmed by them yet)");
  }

  // What owners and admins keep for auto-connect: the switch, Claude's
  // issuers, the proved domains and the members' work addresses.
  function autoConnect(o, path, view) {
    const acPath = path + "/auto-connect";
    const patch = async (body, done) => {
      await api("PATCH", acPath, body);
      await loaders.orgs();
      showDone(done);
    };
    const issuers = view.issuers || [];
    const guide = /^https?:\/\//.test(view.guide_url || "") ? el("a", { href: view.guide_url }, "How to set up auto-connect") : null;
    return el("div", { className: "auto-connect" },
      el("h3", {}, "Auto-connect with Claude"),
      el("p", {}, el("span", { className: "auto-connect-state" }, view.enabled ? "Auto-connect is on." : "Auto-connect is off."), " ",
        button(view.enabled ? "Turn off" : "Turn on", () => patch({ enabled: !view.enabled },
          view.enabled ? "Auto-connect is off for " + o.name + "." : "Auto-connect is on for " + o.name + "."))),
      el("p", { className: "muted" }, "Members of your Claude organization reach Vaskel as members of " + o.name +
        " without signing in, once a Claude issuer is listed and a domain verified. ", guide),
      el("dl", { className: "record" },
        el("dt", {}, "Tenant ID"), el("dd", {}, el("code", {}, view.tenant_id || "")),
        el("dt", {}, "MCP server"), el("dd", {}, el("code", {}, view.mcp_url || ""))),
      el("h4", {}, "Claude issuers"),
      el("ul", { className: "members issuers" }, ...(issuers.length ? issuers.map((i) => el("li", {}, el("code", {}, i), " ",
        button("Remove", () => patch({ issuers: issuers.filter((x) => x !== i) }, "Issuer removed."), "danger")))
        : [el("li", { className: "muted" }, "None yet.")])),
      inlineForm("Claude issuer URL", { type: "url", required: true, placeholder: "Issuer URL from Claude" }, "Add issuer",
        (issuer) => patch({ issuers: [...issuers, issuer] }, "Issuer added.")),
      el("h4", {}, "Email domains"),
      el("ul", { className: "items domains" }, ...((view.domains || []).length ? view.domains.map((d) => domainItem(o, acPath, d))
        : [el("li", { className: "muted" }, "None yet. Add the domain of your members' work addresses.")])),
      inlineForm("Email domain", { required: true, placeholder: "example.com" }, "Add domain", async (domain) => {
        await api("POST", acPath + "/domains", { domain });
        await loaders.orgs();
        showDone("Publish the DNS record shown, then press Verify.");
      }),
      el("h4", {}, "Members' work addresses"),
      el("ul", { className: "members work-addresses" }, ...(view.members || []).map((m) => el("li", { dataset: { address: m.handle } },
        m.display_name + " ", el("span", { className: "muted" }, "@" + m.handle + " · " + addressLine(m) +
          (m.auto_created ? " · joined through auto-connect" : "")),
        inlineForm("Work address of @" + m.handle, { type: "email", value: m.email || "", placeholder: "name@example.com" },
          "Save", async (email) => {
            await api("PUT", path + "/members/" + encodeURIComponent(m.handle) + "/email", { email });
            await loaders.orgs();
            showDone(email.trim() ? "Saved. @" + m.handle + " confirms it in their own Organizations screen." : "Address removed.");
          })))));
  }

  function orgItem(o, extra) {
    const path = "/api/v1/orgs/" + encodeURIComponent(o.slug);
    const manages = o.role === "owner" || o.role === "admin";
    const members = (o.members || []).map((m) => memberItem(o, m, path, manages));
    const actions = el("div", { className: "actions" });
    if (manages) {
      actions.append(button(o.members_can_invite ? "Only admins invite" : "Let members invite", async () => {
        await api("PATCH", path, { members_can_invite: !o.members_can_invite });
        await loaders.orgs();
      }));
    }
    if (o.role === "owner") {
      actions.append(removeButton("Delete", "Delete " + o.name + " for every member?", path, "orgs"));
    } else {
      actions.append(button("Leave", async () => {
        await api("DELETE", path + "/members/" + encodeURIComponent(me.handle));
        await loaders.orgs();
      }, "danger"));
    }
    const count = o.member_count === 1 ? "1 member" : (o.member_count || 0) + " members";
    return el("li", { className: "item", dataset: { org: o.slug } },
      el("strong", {}, o.name), " ", el("span", { className: "muted" }, o.slug + " · " + o.role + " · " + count),
      el("ul", { className: "members" }, ...members), actions,
      workAddress(o, path, extra.mine),
      extra.view ? autoConnect(o, path, extra.view) : null);
  }

  loaders.orgs = async () => {
    const orgs = (await api("GET", "/api/v1/orgs")).organizations || [];
    const extras = await Promise.all(orgs.map(async (o) => {
      const path = "/api/v1/orgs/" + encodeURIComponent(o.slug);
      const manages = o.role === "owner" || o.role === "admin";
      const [mine, view] = await Promise.all([api("GET", path + "/me/email"), manages ? api("GET", path + "/auto-connect") : null]);
      return { mine, view };
    }));
    fillList("orgs", orgs, (o, i) => orgItem(o, extras[i]), "You are in no organization.");
  };

  onSubmit("org-form", async () => {
    await api("POST", "/api/v1/orgs",
      { slug: $("org-slug").value, name: $("org-name").value, members_can_invite: $("org-invite").checked });
    $("org-form").reset();
    await loaders.orgs();
  });

  // --- projects ---

  function projectItem(p) {
    const path = "/api/v1/projects/" + encodeURIComponent(p.id);
    const snippets = p.snippets || {};
    const to = [p.recipient_person && p.recipient_person.name, p.recipient_agent && p.recipient_agent.name].filter(Boolean).join(" · ");
    return el("li", { className: "item" },
      el("strong", {}, p.name), " ", el("span", { className: "muted" }, p.enabled ? "taking feedback" : "paused"),
      el("div", { className: "muted" }, "To " + to + " · " + (p.notes_received === 1 ? "1 note" : (p.notes_received || 0) + " notes") +
        " · last " + when(p.last_note_at)),
      el("div", {}, "Key ", el("code", {}, p.publishable_key)),
      /^https?:\/\//.test(p.link || "") ? el("div", {}, "Page ", el("a", { href: p.link, rel: "noopener" }, p.link)) : null,
      el("details", {}, el("summary", {}, "Snippets"),
        el("p", {}, "Widget:"), el("pre", {}, snippets.script || ""),
        el("p", {}, "From a server:"), el("pre", {}, snippets.curl || "")),
      el("div", { className: "actions" },
        button(p.enabled ? "Pause" : "Resume", async () => {
          await api("PATCH", path, { enabled: !p.enabled });
          await loaders.projects();
        }),
        button("New key", async () => {
          if (!confirm("The old key stops working at once. Make a new one?")) return;
          await api("POST", path + "/roll-key");
          await loaders.projects();
        }),
        removeButton("Delete", "Delete " + p.name + "?", path, "projects")));
  }

  loaders.projects = async () => {
    const projects = (await api("GET", "/api/v1/projects")).data || [];
    fillList("projects", projects, projectItem, "No projects yet.");
  };

  onSubmit("project-form", async () => {
    await api("POST", "/api/v1/projects", { name: $("project-name").value });
    $("project-form").reset();
    await loaders.projects();
  });

  // --- sessions and the access log ---

  function sessionItem(s) {
    const how = [s.via === "link" ? "sign-in link" : s.via, s.agent ? "from " + s.agent : "", s.scope, s.reason].filter(Boolean).join(" · ");
    return el("li", { className: "item" },
      el("strong", {}, s.current ? "This browser" : "Session"), " ", el("span", { className: "muted" }, how),
      el("div", { className: "muted" }, "since " + when(s.created_at) + " · until " + when(s.expires_at)),
      s.current ? null : el("div", { className: "actions" }, button("Sign out", async () => {
        await api("DELETE", "/api/v1/me/sessions/" + encodeURIComponent(s.id));
        await loaders.sessions();
      })));
  }

  loaders.sessions = async () => {
    const [sessions, access] = await Promise.all([api("GET", "/api/v1/me/sessions"), api("GET", "/api/v1/me/access")]);
    $("sessions").replaceChildren(...(sessions.sessions || []).map(sessionItem));
    $("access-note").textContent = access.note || "";
    const entries = access.access || [];
    fillList("access", entries, (a) => el("li", {},
      when(a.at) + ": " + a.what + (a.reason ? " Reason: " + a.reason : "") + (a.organization ? " (" + a.organization + ")" : "")),
    "Nothing yet.");
  };

  $("sign-out-others").addEventListener("click", () => run(async () => {
    const n = (await api("POST", "/api/v1/me/sessions/sign-out-others")).signed_out || 0;
    showDone(n === 1 ? "Signed out 1 other session." : "Signed out " + n + " other sessions.");
    await loaders.sessions();
  }));

  if (!localStorage.getItem(KEY)) showSignIn();
  else run(start);
})();
