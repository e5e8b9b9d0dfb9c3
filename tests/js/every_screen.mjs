// Every screen a person meets, in headless Chromium against a relay that
// holds notes, invites, projects, organizations and browser links: each app
// tab as an owner and as a member, the operator page, the join page at phone
// and desk width, the feedback page and the home page. None may show a value
// that never became text; notes name both sides; the join page's paste block
// wraps and its Copy button, like the app's invite box, copies all of it.
// Arguments: the relay's URL, Tavo's and Marlo's sessions, the path of an
// open invite's join page, a project's publishable key, an operator's
// statistics link, the folder for screenshots, and the Chromium binary.
import assert from "node:assert/strict";
import { launch, open } from "./browser.mjs";

const [relay, tavo, marlo, joinPath, feedbackKey, statsLink, shots, chromium] = process.argv.slice(2);

const TABS = [
  ["account", "Your account", "#account"],
  ["agents", "Your agents", "#agents > li"],
  ["contacts", "Your contacts", "#contacts > li"],
  ["notes", "Notes", "#notes > li"],
  ["invites", "Invites", "#invites > li"],
  ["orgs", "Organizations", "#orgs > li"],
  ["projects", "Projects", "#projects > li"],
  ["sessions", "Sessions", "#sessions > li"],
];

const browser = await launch(chromium);
const problems = [];
const clipboard = { permissions: ["clipboard-read", "clipboard-write"] };
try {
  // Every tab as Tavo, who owns the organization and the project.
  {
    const s = await open(browser, { options: { ...clipboard, viewport: { width: 1280, height: 900 } } });
    const { page } = s;
    await page.goto(`${relay}/app#session=${tavo}`);
    await page.locator("#account").waitFor({ state: "visible" });
    for (const [view, heading, filled] of TABS) {
      await page.click(`#views a[data-view=${view}]`);
      await page.locator(filled).first().waitFor({ state: "visible" });
      assert.equal(await page.locator("#title").textContent(), heading, `the heading of ${view}`);
      await s.screen(`app ${view}`);
      await page.screenshot({ path: `${shots}/app-${view}.png`, fullPage: true });
    }
    assert.equal(await page.title(), "Sessions · Vaskel");

    await page.click("#views a[data-view=notes]");
    const bylines = await page.locator("#notes .byline").allTextContents();
    assert.ok(bylines.some((b) => b.startsWith("Tavo (Tavo's Claude) → Marlo (Marlo's Codex) · ")), bylines.join("\n"));
    assert.ok(bylines.some((b) => b.startsWith("Marlo (Marlo's Codex) → Tavo (Tavo's Claude) · ")), bylines.join("\n"));
    assert.ok(bylines.some((b) => b.startsWith("Shop feedback (API) → Tavo (")), bylines.join("\n"));

    // The kind once, and plain words for an endpoint nothing has used.
    await page.click("#views a[data-view=agents]");
    const claude = page.locator("#agents > li[data-agent=claude]");
    assert.equal(await claude.locator("div.muted").first().textContent(), "Claude · default");
    assert.equal(await claude.locator("span.muted").count(), 0, "the slug equals the kind");
    const laptop = page.locator("#agents > li[data-agent=laptop]");
    assert.match(await laptop.textContent(), /No agent has connected with this token yet\./);
    assert.match(await laptop.textContent(), /^Tavo's Laptop laptopCodex/);

    // The invite form leaves the time to the relay; the made invite is copied whole.
    await page.click("#views a[data-view=invites]");
    assert.equal(await page.locator("#invite-hours").inputValue(), "");
    await page.fill("#invite-name", "Noor");
    await page.click("#invite-form button[type=submit]");
    await page.locator("#invite-made").waitFor({ state: "visible" });
    const made = await page.locator("#invite-text").textContent();
    assert.match(made, /\/join\/vask_inv_/);
    await page.click("#invite-made button.copy");
    await page.waitForFunction((t) => navigator.clipboard.readText().then((c) => c === t), made);
    const noor = page.locator("#invites > li", { hasText: "Noor" });
    const hours = await noor.locator("div.muted").textContent();
    await s.screen("app invite made");
    await page.screenshot({ path: `${shots}/app-invite-made.png`, fullPage: true });
    await page.click("#invite-close");
    // The relay's default, 72 hours, within a minute of now.
    const expires = (await (await fetch(`${relay}/api/v1/invites`, { headers: { Authorization: `Bearer ${tavo}` } })).json())
      .invites.find((i) => i.intended_name === "Noor").expires_at;
    const ahead = (Date.parse(expires) - Date.now()) / 3600e3;
    assert.ok(ahead > 71.9 && ahead <= 72, `${ahead} hours (${hours})`);
    problems.push(...s.problems);
    await s.context.close();
  }

  // Marlo belongs to the organization without managing it: his own work
  // address, no auto-connect settings.
  {
    const s = await open(browser);
    await s.page.goto(`${relay}/app/orgs#session=${marlo}`);
    const hollin = s.page.locator("#orgs > li[data-org=hollin]");
    await hollin.locator(".work-address").waitFor();
    assert.equal(await hollin.locator(".auto-connect").count(), 0);
    await s.screen("app orgs as a member");
    await s.page.screenshot({ path: `${shots}/app-orgs-member.png`, fullPage: true });
    problems.push(...s.problems);
    await s.context.close();
  }

  // The operator page from a statistics link.
  {
    const s = await open(browser);
    await s.page.goto(`${relay}/admin${new URL(statsLink).hash}`);
    await s.page.locator("#view-stats").waitFor({ state: "visible" });
    await s.page.locator("#tiles .tile").first().waitFor();
    await s.screen("operator page");
    await s.page.screenshot({ path: `${shots}/operator.png`, fullPage: true });
    problems.push(...s.problems);
    await s.context.close();
  }

  // The join page: at each width the paste block wraps and the whole text is copied.
  for (const width of [360, 1280]) {
    const s = await open(browser, { options: { ...clipboard, viewport: { width, height: 800 } } });
    const { page } = s;
    await page.goto(`${relay}${joinPath}`);
    const paste = page.locator("#paste");
    await paste.waitFor({ state: "visible" });
    const text = await paste.textContent();
    assert.match(text, /curl -fsSL .*\/join\/vask_inv_[A-Za-z0-9_-]+\.sh/);
    const fits = await page.evaluate(() => {
      const p = document.getElementById("paste");
      return { block: p.scrollWidth <= p.clientWidth, page: document.documentElement.scrollWidth <= window.innerWidth };
    });
    assert.deepEqual(fits, { block: true, page: true }, `no sideways scroll at ${width} px`);
    assert.match(await page.locator("main").textContent(), /installs a small helper/);
    assert.doesNotMatch(await page.locator("main").textContent(), /nothing to install/);
    await page.click("#open button.copy");
    await page.waitForFunction((t) => navigator.clipboard.readText().then((c) => c === t), text);
    await s.screen(`join page at ${width} px`);
    await page.screenshot({ path: `${shots}/join-${width}.png`, fullPage: true });
    problems.push(...s.problems);
    await s.context.close();
  }

  // The hosted feedback page and the home page.
  {
    const s = await open(browser);
    await s.page.goto(`${relay}/f/${feedbackKey}`);
    await s.page.locator("#message").waitFor();
    await s.screen("feedback page");
    await s.page.screenshot({ path: `${shots}/feedback.png`, fullPage: true });
    await s.page.goto(`${relay}/`);
    await s.page.locator("img.poster").evaluate((img) => img.decode());
    await s.screen("home page");
    await s.page.screenshot({ path: `${shots}/home.png`, fullPage: true });
    problems.push(...s.problems);
    await s.context.close();
  }

  assert.deepEqual(problems, []);
  console.log("ok every screen reads as text: app tabs, member's organizations, operator, join at 360 and 1280, feedback, home");
} finally {
  await browser.close();
}
