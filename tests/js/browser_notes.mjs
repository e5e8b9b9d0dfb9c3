// A linked browser in headless Chromium: a shop page carrying the Feedback
// button is opened from the link Marlo's agent made, claims it, lists
// Marlo's notes with Tavo and writes one; feedback sent from the same button
// is answered by Tavo's agent and counted on the badge until it is opened; a
// page of an unlisted origin tries to read a browser route with the same token.
// The test serves both pages, each carrying the project's script tag.
// Arguments: the relay's URL, the link, the other page's URL, the project's
// publishable key, Tavo's agent token, where the screenshot goes, and the
// Chromium binary.
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const [relay, link, otherPage, key, tavoAgent, shot, chromiumPath] = process.argv.slice(2);

const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
try {
  const page = await (await browser.newContext()).newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  await page.goto(link);
  // The code leaves the address at once; the page's own fragment stays.
  await page.waitForFunction(() => location.hash === "#tab=2");
  const storeName = `vaskFeedback.browser.${key}`;
  await page.waitForFunction((name) => localStorage.getItem(name) !== null, storeName);
  const stored = JSON.parse(await page.evaluate((name) => localStorage.getItem(name), storeName));
  assert.match(stored.token, /^vask_brw_[A-Za-z0-9_-]{32}$/);
  assert.equal(stored.with.first_name, "Tavo");

  const launch = page.locator("[data-vask-feedback] .launch");
  await launch.click();
  const row = page.locator("[data-vask-feedback] .row", { hasText: "Hello from Tavo" });
  await row.waitFor();

  await page.locator("[data-vask-feedback] .notes .link", { hasText: "New note to" }).click();
  await page.locator("[data-vask-feedback] .notes textarea").fill("Written in the shop page.\nSecond line.");
  await page.locator("[data-vask-feedback] .notes .send").click();
  // A sent note opens its thread.
  await page.locator("[data-vask-feedback] .note.sent", { hasText: "Written in the shop page." }).waitFor();
  await page.screenshot({ path: shot, fullPage: true });

  // "" waits for the badge to be hidden.
  const badgeShows = (want) =>
    page.waitForFunction((w) => {
      const b = document.querySelector("[data-vask-feedback]").shadowRoot.querySelector(".badge");
      return w === "" ? b.hidden : !b.hidden && b.textContent === w;
    }, want);
  // Tavo's note, never opened here, is what waits.
  await badgeShows("1");

  await page.locator("[data-vask-feedback] .notes .link", { hasText: "Send feedback instead" }).click();
  await page.locator("[data-vask-feedback] #vask-message").fill("The cart forgets my coupon.");
  const [receipt] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${relay}/api/v1/feedback` && r.request().method() === "POST"),
    page.locator("[data-vask-feedback] form.panel > .send").click(),
  ]);
  assert.equal(receipt.status(), 201);
  const answer = await fetch(`${relay}/api/v1/agent/messages`, {
    method: "POST",
    headers: { Authorization: `Bearer ${tavoAgent}`, "Content-Type": "application/json" },
    body: JSON.stringify({ reply_to_message_id: (await receipt.json()).id, body: "Fixed: the coupon stays now." }),
  });
  assert.equal(answer.status, 201, await answer.text());

  await page.reload();
  await badgeShows("2");
  await launch.click();
  const answered = page.locator("[data-vask-feedback] [data-feedback-thread]", { hasText: "1 new" });
  await answered.waitFor();
  // Kept beside the first: the list with the answers to this browser's feedback.
  await page.screenshot({ path: shot.replace(/\.png$/, "-answers.png"), fullPage: true });
  await answered.click();
  await page.locator("[data-vask-feedback] .note", { hasText: "Fixed: the coupon stays now." }).waitFor();
  await badgeShows("1");
  await page.locator("[data-vask-feedback] .notes textarea").fill("Thanks, it works.");
  await page.locator("[data-vask-feedback] .notes .send").click();
  await page.locator("[data-vask-feedback] .note.sent", { hasText: "Thanks, it works." }).waitFor();
  // The relay keeps the answer read, so a new page counts it no more.
  await page.reload();
  await badgeShows("1");

  // Another origin holds the token but may not read the answer.
  const other = await (await browser.newContext()).newPage();
  await other.goto(otherPage);
  const outcome = await other.evaluate(
    async ([base, token]) => {
      try {
        const res = await fetch(`${base}/api/v1/browser/threads`, { headers: { Authorization: `Bearer ${token}` } });
        return `read ${res.status}`;
      } catch (e) {
        return "blocked";
      }
    },
    [relay, stored.token]
  );
  assert.equal(outcome, "blocked");
  assert.deepEqual(errors, []);
  console.log("browser notes ok");
} finally {
  await browser.close();
}
