// The public site, the web app and the operator page in headless Chromium:
// pages render under the content policy without console errors, a sign-in
// link's session leaves the address at once, names stay text, and the
// operator page shows its numbers only to an operator's statistics link.
// RELAY_URL, SESSION_TOKEN, OTHER_SESSION (not an operator), ADMIN_KEY,
// CHROMIUM and SCREENSHOTS (a folder) come from the test.
import assert from "node:assert/strict";
import { launch, open as openContext } from "./browser.mjs";

const relay = process.env.RELAY_URL;
const session = process.env.SESSION_TOKEN;
const shots = process.env.SCREENSHOTS;
const hostile = "<img src=x onerror=alert(1)>";

const browser = await launch(process.env.CHROMIUM);
const open = (allowed = []) => openContext(browser, { allowed });

try {
  {
    const { context, page, problems, screen } = await open();
    await page.goto(`${relay}/`);
    assert.equal(await page.locator("main h1").count(), 1);
    assert.equal(await page.locator('link[rel="alternate"][type="text/markdown"]').getAttribute("href"), "/index.md");
    await screen("home page");
    await page.screenshot({ path: `${shots}/home.png`, fullPage: true });
    await page.goto(`${relay}/docs`);
    assert.match(await page.locator("main h1").textContent(), /Docs/);
    assert.ok((await page.locator("main table tr").count()) > 3);
    await screen("docs");
    await page.screenshot({ path: `${shots}/docs.png`, fullPage: true });
    assert.deepEqual(problems, []);
    await context.close();
  }

  // A hostile display name, set through the API, stays text in the app.
  const renamed = await fetch(`${relay}/api/v1/me`, {
    method: "PATCH",
    headers: { Authorization: `Bearer ${session}`, "Content-Type": "application/json" },
    body: JSON.stringify({ display_name: hostile }),
  });
  assert.equal(renamed.status, 200);
  {
    const { context, page, problems } = await open();
    await page.goto(`${relay}/app#session=${session}`);
    await page.locator("#account").waitFor({ state: "visible" });
    assert.equal(new URL(page.url()).hash, "");
    assert.equal(await page.evaluate(() => localStorage.getItem("vask_session")), session);
    assert.equal(await page.locator("#person").textContent(), hostile);
    // A fragment that is not a session token's form is dropped: the stored
    // session stays, and the address loses it all the same.
    for (const bad of ["vask_agent_abc", "vask_sess_a%20b", "x", ""]) {
      // From another page, so the app loads anew rather than only scrolling.
      await page.goto(`${relay}/health`);
      await page.goto(`${relay}/app#session=${bad}`);
      await page.locator("#account").waitFor({ state: "visible" });
      assert.equal(new URL(page.url()).hash, "", bad);
      assert.equal(await page.evaluate(() => localStorage.getItem("vask_session")), session, bad);
    }
    assert.equal(await page.locator("main img").count(), 0);
    await page.click("#views a[data-view=agents]");
    await page.locator("#agents > li[data-agent]").first().waitFor();
    await page.screenshot({ path: `${shots}/app.png`, fullPage: true });
    assert.deepEqual(problems, []);
    await context.close();
  }

  // The operator page from a statistics link.
  const minted = await fetch(`${relay}/api/v1/admin/users/tavo/session`, {
    method: "POST",
    headers: { Authorization: `Bearer ${process.env.ADMIN_KEY}`, "Content-Type": "application/json" },
    body: JSON.stringify({ scope: "stats", days: 1 }),
  });
  assert.equal(minted.status, 201);
  const link = new URL((await minted.json()).url);
  {
    const { context, page, problems } = await open();
    await page.goto(`${relay}/admin${link.hash}`);
    await page.locator("#view-stats").waitFor({ state: "visible" });
    assert.equal(new URL(page.url()).hash, "");
    assert.equal(await page.locator("#version").textContent(), "v0.33.1");
    assert.equal(await page.locator("#tiles .tile").count(), 4);
    await page.screenshot({ path: `${shots}/admin.png`, fullPage: true });
    assert.deepEqual(problems, []);
    await context.close();
  }
  {
    // A person who is not an operator gets the page of a missing address.
    const { context, page, problems } = await open([/Failed to load resource.*404/]);
    await page.goto(`${relay}/health`);
    await page.evaluate((t) => localStorage.setItem("vask_session", t), process.env.OTHER_SESSION);
    await page.goto(`${relay}/admin`);
    await page.getByText("There is no page at this address.").waitFor({ state: "visible" });
    assert.equal(await page.locator("#view-stats").isVisible(), false);
    await page.screenshot({ path: `${shots}/admin-not-found.png` });
    assert.deepEqual(problems, []);
    await context.close();
  }
  console.log("ok site pages, app sign-in link, operator page, text-only names");
} finally {
  await browser.close();
}
