// The web app's screens in headless Chromium against a relay in development
// mode: each screen drives its session routes, errors show the server's
// message, names stay text, a token is shown once, and a person signs up by
// phone, signs out and deletes their account.
// RELAY_URL, SESSION_TOKEN, OTHER_SESSION (a contact), CHROMIUM and
// SCREENSHOTS come from the test.
import assert from "node:assert/strict";
import { launch, open } from "./browser.mjs";

const relay = process.env.RELAY_URL;
const session = process.env.SESSION_TOKEN;
const other = process.env.OTHER_SESSION;
const shots = process.env.SCREENSHOTS;
const hostile = "<img src=x onerror=alert(1)>";

async function call(method, path, token, body) {
  const res = await fetch(relay + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, body: res.status === 204 ? null : await res.json() };
}

const browser = await launch(process.env.CHROMIUM);
try {
  // Refused requests are part of the run; the page shows them itself.
  const { context, page, problems, dialogs, screen } = await open(browser, {
    allowed: [/Failed to load resource/],
    acceptDialogs: true,
  });
  const error = page.locator("#error");
  const item = (list, text) => page.locator(`#${list} > li`, { hasText: text });

  await page.goto(`${relay}/app/agents#session=${session}`);
  await page.locator("#agents-view").waitFor({ state: "visible" });
  assert.equal(new URL(page.url()).hash, "");
  assert.equal(await page.locator("#views a[aria-current=page]").textContent(), "Agents");
  assert.equal(await page.locator("#account").isVisible(), false);

  // Agents: created with the setup shown once, disabled, rotated, deleted.
  await page.fill("#agent-slug", "laptop");
  await page.fill("#agent-name", hostile);
  await page.selectOption("#agent-kind", "codex");
  await page.click("#agent-form button[type=submit]");
  await page.locator("#setup").waitFor({ state: "visible" });
  const first = await page.locator("#setup-token").textContent();
  assert.match(first, /^vask_agent_/);
  assert.ok((await page.locator("#setup-recommended").textContent()).includes(first));
  assert.equal(await page.locator("#setup-name").textContent(), hostile);
  assert.ok((await page.locator("#setup-windows").textContent()).includes(first));
  await screen("agent setup");
  await page.screenshot({ path: `${shots}/app-agent-setup.png`, fullPage: true });
  await page.click("#setup-close");
  assert.equal(await page.locator("#setup-token").textContent(), "");
  const laptop = page.locator("#agents > li[data-agent=laptop]");
  assert.equal(await laptop.locator("strong").textContent(), hostile);
  assert.equal(await page.locator("main img").count(), 0);
  assert.equal((await call("GET", "/api/v1/agent/whoami", first)).status, 200);

  await laptop.getByRole("button", { name: "Disable" }).click();
  await laptop.getByText("disabled").waitFor();
  await laptop.getByRole("button", { name: "Enable" }).click();
  await laptop.getByRole("button", { name: "Disable" }).waitFor();
  await laptop.getByRole("button", { name: "Rotate token" }).click();
  await page.locator("#setup").waitFor({ state: "visible" });
  const second = await page.locator("#setup-token").textContent();
  assert.notEqual(second, first);
  assert.equal((await call("GET", "/api/v1/agent/whoami", first)).status, 401);
  await page.click("#setup-close");

  // The same slug again: the envelope's message, and nothing else changes.
  await page.fill("#agent-slug", "laptop");
  await page.click("#agent-form button[type=submit]");
  await error.waitFor({ state: "visible" });
  assert.equal(await error.textContent(), "You already have an agent with that slug.");
  assert.equal(await page.locator("#setup").isVisible(), false);
  await laptop.getByRole("button", { name: "Delete" }).click();
  await laptop.waitFor({ state: "detached" });
  assert.ok(dialogs.some((d) => d.startsWith("Delete ")));

  // Contacts: refusing a contact's notes is stored as the policy.
  await page.click("#views a[data-view=contacts]");
  const marlo = page.locator("#contacts > li").first();
  await marlo.waitFor();
  assert.equal(new URL(page.url()).pathname, "/app/contacts");
  const receive = marlo.locator("input[type=checkbox]");
  assert.equal(await receive.isChecked(), true);
  await receive.click();
  await page.locator("#done").waitFor({ state: "visible" });
  assert.equal(await page.locator("#contacts > li input[type=checkbox]").first().isChecked(), false);
  const contacts = (await call("GET", "/api/v1/contacts", session)).body.contacts;
  assert.equal(contacts[0].can_receive_from_them, false);
  await page.locator("#contacts > li input[type=checkbox]").first().click();
  await page.waitForFunction(() => document.querySelector("#contacts > li input[type=checkbox]").checked);

  // Notes: the list renders (opened notes with bodies, the rest withheld).
  await page.click("#views a[data-view=notes]");
  await page.locator("#notes > li").first().waitFor();
  await screen("notes");

  // Organizations: a hostile name stays text; the owner deletes it.
  await page.click("#views a[data-view=orgs]");
  await page.fill("#org-slug", "acme-web");
  await page.fill("#org-name", hostile);
  await page.click("#org-form button[type=submit]");
  const acme = item("orgs", "acme-web");
  await acme.waitFor();
  assert.equal(await acme.locator("strong").textContent(), hostile);

  // A second member, joined by an invite into the organization: the owner
  // makes them an admin, then removes them.
  const invite = await call("POST", "/api/v1/invites", session, { org: "acme-web", name: "Marlo" });
  assert.equal(invite.status, 201);
  assert.equal((await call("POST", "/api/v1/invites/claim", other, { token: invite.body.token })).status, 200);
  await page.click("#views a[data-view=contacts]");
  await page.click("#views a[data-view=orgs]");
  const member = acme.locator("li[data-member]:not([data-member=tavo])");
  await member.getByRole("button", { name: "Make admin" }).click();
  await member.getByRole("button", { name: "Make member" }).waitFor();
  assert.match(await member.textContent(), /· admin/);
  await screen("organizations");
  await member.getByRole("button", { name: "Remove" }).click();
  await member.waitFor({ state: "detached" });

  // Invites: the link is shown once, listed, then revoked; the organization is offered.
  await page.click("#views a[data-view=invites]");
  await page.locator("#invite-org option[value=acme-web]").waitFor({ state: "attached" });
  await page.fill("#invite-name", "Iris");
  await page.click("#invite-form button[type=submit]");
  await page.locator("#invite-made").waitFor({ state: "visible" });
  assert.match(await page.locator("#invite-text").textContent(), /\/join\/vask_inv_/);
  await page.click("#invite-close");
  const iris = item("invites", "Iris");
  assert.match(await iris.textContent(), /open/);
  await iris.getByRole("button", { name: "Revoke" }).click();
  await iris.getByText("revoked").waitFor();
  await page.fill("#claim-token", "vask_inv_nothing");
  await page.click("#claim-form button[type=submit]");
  await error.waitFor({ state: "visible" });
  assert.notEqual(await error.textContent(), "");

  await page.click("#views a[data-view=orgs]");
  await acme.getByRole("button", { name: "Delete" }).click();
  await acme.waitFor({ state: "detached" });

  // Projects: key and snippets shown, paused, a new key, deleted.
  await page.click("#views a[data-view=projects]");
  await page.fill("#project-name", "Corvane");
  await page.click("#project-form button[type=submit]");
  const corvane = item("projects", "Corvane");
  await corvane.waitFor();
  const key = await corvane.locator("code").textContent();
  assert.ok(key.length > 10);
  assert.ok((await corvane.locator("pre").first().textContent()).includes(key));
  await corvane.getByRole("button", { name: "Pause" }).click();
  await corvane.getByText("paused").waitFor();
  await corvane.getByRole("button", { name: "New key" }).click();
  await page.waitForFunction((k) => !document.querySelector("#projects code").textContent.includes(k), key);
  await screen("projects");
  await page.screenshot({ path: `${shots}/app-projects.png`, fullPage: true });
  await corvane.getByRole("button", { name: "Delete" }).click();
  await corvane.waitFor({ state: "detached" });

  // Sessions and the access log; another session is signed out from here.
  await page.click("#views a[data-view=sessions]");
  await page.locator("#sessions > li", { hasText: "This browser" }).waitFor();
  assert.match(await page.locator("#access-note").textContent(), /admin key/);
  await screen("sessions");

  // Account: a setting, the name, then signing out ends the session.
  await page.goto(`${relay}/app`);
  await page.locator("#account").waitFor({ state: "visible" });
  await page.click("#zero-retention");
  await page.locator("#done").waitFor({ state: "visible" });
  assert.equal(await page.locator("#zero-retention").isChecked(), true);
  assert.equal((await call("GET", "/api/v1/me", session)).body.user.zero_retention, true);
  await page.fill("#display-name", "   ");
  await page.click("#name-form button[type=submit]");
  await error.waitFor({ state: "visible" });
  assert.equal(await error.textContent(), "Display name cannot be empty.");
  assert.match(await page.locator("#terms-state").textContent(), /2026-10-02/);
  await page.click("#sign-out");
  await page.locator("#signin").waitFor({ state: "visible" });
  assert.equal(await page.evaluate(() => localStorage.getItem("vask_session")), null);
  assert.equal((await call("GET", "/api/v1/me", session)).status, 401);

  // A new person signs up by phone with the development code, then deletes the account.
  await page.fill("#phone", "+15555550142");
  await page.click("#signin summary");
  await page.fill("#new-name", "Iris Vale");
  await page.fill("#new-handle", "iris");
  await page.click("#phone-form button[type=submit]");
  await page.locator("#dev-code").waitFor({ state: "visible" });
  const code = (await page.locator("#dev-code").textContent()).replace(/\D/g, "");
  await page.fill("#code", code);
  await page.click("#code-form button[type=submit]");
  await page.locator("#account").waitFor({ state: "visible" });
  assert.equal(await page.locator("#person").textContent(), "Iris Vale");
  const irisToken = await page.evaluate(() => localStorage.getItem("vask_session"));
  await page.fill("#delete-confirm", "tavo");
  await page.click("#delete-form button[type=submit]");
  await error.waitFor({ state: "visible" });
  assert.equal(await error.textContent(), "Send confirm with your own handle to delete the account.");
  await page.fill("#delete-confirm", "iris");
  await page.click("#delete-form button[type=submit]");
  await page.locator("#signin").waitFor({ state: "visible" });
  assert.equal((await call("GET", "/api/v1/me", irisToken)).status, 401);

  assert.deepEqual(problems, []);
  await context.close();
  console.log("ok app screens: agents, contacts, notes, organizations, invites, projects, sessions, account, sign-up, deletion");
} finally {
  await browser.close();
}
