// The hosted feedback page and the Feedback button in headless Chromium.
// Arguments: the relay's URL, the key of a project named Corvane, the key of
// a project with a hostile name, Corvane's snippets.script, where the page's
// screenshot goes, and the Chromium binary.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import { launch, open } from "./browser.mjs";

const [relay, key, hostileKey, scriptTag, shot, chromiumPath] = process.argv.slice(2);

const browser = await launch(chromiumPath);
try {
  // The secret step's refusal is a 400 the page answers itself.
  const { context, page, dialogs, problems: errors, screen } = await open(browser, { allowed: [/Failed to load resource/] });

  // The hosted page: the form, then the sent state with the trimmed contact.
  await page.goto(`${relay}/f/${key}?kind=idea&subject=From+the+app&app_version=2.1`);
  assert.equal(await page.title(), "Feedback for Corvane");
  assert.equal(await page.locator("#kind").inputValue(), "idea");
  assert.equal(await page.locator("input[name=subject]").inputValue(), "From the app");
  await screen("feedback page");
  await page.screenshot({ path: shot, fullPage: true });
  assert.deepEqual([...readFileSync(shot).subarray(1, 4)], [0x50, 0x4e, 0x47]);
  await page.fill("#message", "The export button does nothing.");
  await page.fill("#contact", "  ana@example.org  ");
  await page.click("button[type=submit]");
  await page.locator("#sent").waitFor();
  assert.equal(await page.locator("#sent").textContent(), "Sent to Corvane");
  assert.equal(await page.locator("#contact").textContent(), "ana@example.org");
  await page.click("#more");
  await page.locator("#message").waitFor();
  assert.equal(new URL(page.url()).pathname, `/f/${key}`);

  // A secret: the page comes back with the error and what was typed.
  const secret = "token=ghp_0123456789abcdefghijklmnopqrstuvwxyz";
  await page.fill("#message", secret);
  await page.click("button[type=submit]");
  await page.locator("#error").waitFor();
  assert.match(await page.locator("#error").textContent(), /looks like it contains a password, key, or token/);
  assert.equal(await page.locator("#message").inputValue(), secret);

  // Hostile values stay text: the project's name and every query value.
  const hostileQuery = new URLSearchParams({
    message: "</textarea><img src=x onerror=alert(1)>",
    subject: '"><script>alert(2)</script>',
    url: "javascript:alert(3)",
    kind: '"><b>x</b>',
  });
  await page.goto(`${relay}/f/${hostileKey}?${hostileQuery}`);
  assert.equal(await page.locator("#title").textContent(), "Feedback for <img src=x onerror=alert(1)>");
  assert.equal(await page.locator("#message").inputValue(), "</textarea><img src=x onerror=alert(1)>");
  assert.equal(await page.locator("input[name=subject]").inputValue(), '"><script>alert(2)</script>');
  assert.equal(await page.locator("#kind").inputValue(), "bug");
  assert.equal(await page.locator("main img, main script, main b").count(), 0);
  assert.equal(new URL(await page.locator("form").evaluate((f) => f.action)).pathname, `/f/${hostileKey}`);

  // The Feedback button on a product's own page, served on loopback here: a
  // page from a public address may not reach a loopback relay at all.
  const shopServer = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(`<!doctype html><html><head><title>Shop</title>${scriptTag}</head><body><h1>Shop</h1></body></html>`);
  });
  await new Promise((resolve) => shopServer.listen(0, "127.0.0.1", resolve));
  const shop = `http://127.0.0.1:${shopServer.address().port}`;
  const sentKeys = [];
  page.on("request", (req) => {
    if (req.url() === `${relay}/api/v1/feedback` && req.method() === "POST") {
      sentKeys.push(req.headers()["vask-reply-key"] || "");
    }
  });
  await page.goto(`${shop}/checkout`);
  const button = page.locator("[data-vask-feedback] .launch");
  await button.click();
  await page.locator("#vask-message").fill("Export does nothing");
  await page.locator("#vask-kind").selectOption("bug");
  await page.locator("[data-vask-feedback] .send").click();
  await page.locator("#vask-status", { hasText: "Sent" }).waitFor();
  const stored = await page.evaluate((k) => localStorage.getItem("vask_reply_key:" + k), key);
  assert.match(stored, /^vask_rk_[A-Za-z0-9_-]{32}$/);

  // The second note goes with the kept key, and an error shows the server's message.
  await page.locator("#vask-message").fill("Still broken");
  await page.locator("[data-vask-feedback] .send").click();
  await page.locator("#vask-status", { hasText: "Sent" }).waitFor();
  assert.deepEqual(sentKeys, ["", stored]);
  assert.equal(await page.evaluate((k) => localStorage.getItem("vask_reply_key:" + k), key), stored);
  await page.locator("#vask-message").fill(secret);
  await page.locator("[data-vask-feedback] .send").click();
  await page.locator("#vask-status.error").waitFor();
  assert.match(await page.locator("#vask-status").textContent(), /looks like it contains a password, key, or token/);

  shopServer.close();
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
  console.log("ok hosted page states, inert hostile values, Feedback button with a kept reply key");
} finally {
  await browser.close();
}
