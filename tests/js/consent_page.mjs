// The consent page in headless Chromium: approval lands on the app's
// redirect URI with code, state and iss; refusal with access_denied; an app's
// name is shown as text, never markup.
// RELAY_URL, SESSION_TOKEN and CHROMIUM (the browser binary) come from the test.
import assert from "node:assert/strict";
import { launch, open } from "./browser.mjs";

const relay = process.env.RELAY_URL;
const session = process.env.SESSION_TOKEN;
const redirectURI = "http://127.0.0.1:9/cb?team=7";
const challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

async function register(name) {
  const res = await fetch(`${relay}/oauth/register`, {
    method: "POST",
    body: JSON.stringify({ client_name: name, redirect_uris: [redirectURI] }),
  });
  assert.equal(res.status, 201);
  return (await res.json()).client_id;
}

function authorizeURL(clientId) {
  const q = new URLSearchParams({
    client_id: clientId,
    redirect_uri: redirectURI,
    response_type: "code",
    code_challenge: challenge,
    code_challenge_method: "S256",
    state: "xyz 1",
  });
  return `${relay}/oauth/authorize?${q}`;
}

const browser = await launch(process.env.CHROMIUM);
try {
  // The faulty request's refusal is an answer the page shows itself.
  const { context, page, dialogs, problems: errors } = await open(browser, { allowed: [/Failed to load resource/] });
  // The app's side of the redirect: answered here, so nothing leaves the machine.
  const landed = [];
  await context.route("http://127.0.0.1:9/**", async (route) => {
    landed.push(route.request().url());
    await route.fulfill({ status: 200, contentType: "text/plain", body: "app" });
  });

  // The dashboard's stored session.
  await page.goto(`${relay}/health`);
  await page.evaluate((token) => localStorage.setItem("vask_session", token), session);

  const hostile = "<img src=x onerror=alert(1)>";
  await page.goto(authorizeURL(await register(hostile)));
  await page.locator("#consent").waitFor({ state: "visible" });
  assert.equal(await page.locator("#app-name").textContent(), hostile);
  assert.equal(await page.locator("#app-host").textContent(), "127.0.0.1:9");
  assert.equal(await page.locator("main img").count(), 0);

  await page.click("#allow");
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:9\/cb/);
  const approved = new URL(page.url());
  assert.match(approved.searchParams.get("code"), /^vaska_/);
  assert.equal(approved.searchParams.get("state"), "xyz 1");
  assert.equal(approved.searchParams.get("iss"), relay);
  assert.equal(approved.searchParams.get("team"), "7");

  await page.goto(authorizeURL(await register("Claude")));
  await page.locator("#consent").waitFor({ state: "visible" });
  await page.click("#deny");
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:9\/cb/);
  const denied = new URL(page.url());
  assert.equal(denied.searchParams.get("error"), "access_denied");
  assert.equal(denied.searchParams.get("code"), null);

  // A faulty request is shown and followed nowhere.
  const before = landed.length;
  const faulty = authorizeURL(await register("Claude")).replace("S256", "plain");
  await page.goto(faulty);
  await page.locator("#error").waitFor({ state: "visible" });
  assert.match(await page.locator("#error-text").textContent(), /PKCE/);
  // Nothing to wait for can show that no redirect comes: wait until the page
  // has had no request for half a second, which a redirect would have been.
  await page.waitForLoadState("networkidle");
  assert.equal(landed.length, before);
  assert.ok(page.url().startsWith(relay));

  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
  console.log("ok consent page approval, refusal, text-only names, shown errors");
} finally {
  await browser.close();
}
