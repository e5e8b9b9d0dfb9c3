// Claude's express setup on the consent page in headless Chromium: the
// organization picker, the verified domains of the organization picked, the
// approval that carries it, the refusal for a person who manages none, and a
// stored session that has ended.
// Arguments: the relay's URL, Claude's client id and callback URL, the session
// of a person who manages organizations, the organization that person picks,
// the session of a person who manages none, and the Chromium binary.
// Prints what the pages showed as one JSON line for the caller to judge.
import assert from "node:assert/strict";
import { launch, open } from "./browser.mjs";

const [relay, clientId, callback, manager, pick, member, chromiumPath] = process.argv.slice(2);

const authorizeURL = `${relay}/oauth/authorize?${new URLSearchParams({
  client_id: clientId,
  redirect_uri: callback,
  response_type: "code",
  code_challenge: "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
  code_challenge_method: "S256",
  state: "setup 1",
  scope: "ema_issuer:manage",
})}`;

const problems = [];

// A fresh browser context whose stored session is the given one, and where
// Claude's callback is answered here, so nothing leaves the machine.
async function pageFor(browser, session, options = {}) {
  const opened = await open(browser, options);
  await opened.context.route((url) => url.href.startsWith(callback), (route) =>
    route.fulfill({ status: 200, contentType: "text/plain", body: "claude" }));
  const approvals = [];
  opened.page.on("request", (r) => {
    if (r.url().endsWith("/api/v1/oauth/approve")) approvals.push(r.postDataJSON());
  });
  await opened.page.goto(`${relay}/health`);
  await opened.page.evaluate((token) => localStorage.setItem("vask_session", token), session);
  return { ...opened, approvals };
}

const domains = (page) => page.locator("#org-domains").textContent();

// Picks the organization and waits for its domains, which the page asks for anew.
async function choose(page, slug) {
  await page.selectOption("#org", slug);
  await page.waitForFunction(() => document.getElementById("org-domains").textContent !== "");
  return domains(page);
}

const seen = {};
const browser = await launch(chromiumPath);
try {
  {
    const { context, page, approvals, problems: found } = await pageFor(browser, manager);
    problems.push(found);
    // The first organization's domains are held back until the person has
    // picked another, so its late answer arrives last.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let holding = true;
    await context.route(/\/api\/v1\/orgs\/[^/]+\/auto-connect$/, async (route) => {
      if (holding) {
        holding = false;
        await held;
      }
      await route.continue();
    });

    await page.goto(authorizeURL);
    await page.locator("#org-pick").waitFor({ state: "visible" });
    seen.who = await page.locator("#who").textContent();
    seen.options = await page.locator("#org option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    seen.images = await page.locator("main img").count();
    const first = seen.options[0][0];
    seen.picked = await choose(page, pick);
    const late = page.waitForResponse((r) => r.url().endsWith(`/orgs/${first}/auto-connect`));
    release();
    // A late answer that is wrongly applied shows within moments of its body
    // arriving; this waits a bounded time for it, since nothing marks "ignored".
    await (await late).finished();
    await page.waitForTimeout(300);
    seen.afterLateAnswer = await domains(page);
    seen.first = await choose(page, first);
    seen.pickedAgain = await choose(page, pick);

    await page.click("#allow");
    await page.waitForURL((url) => url.href.startsWith(callback));
    seen.approvedOrgs = approvals.map((a) => a.org);
    seen.redirect = page.url();
    await context.close();
  }
  {
    const { context, page, approvals, problems: found } = await pageFor(browser, member);
    problems.push(found);
    // While the organizations load, there is nothing to approve yet.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await context.route(`${relay}/api/v1/orgs`, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(authorizeURL);
    await page.locator("#consent").waitFor({ state: "visible" });
    seen.allowWhileLoading = await page.locator("#allow").isEnabled();
    release();
    await page.locator("#error").waitFor({ state: "visible" });
    seen.refusal = await page.locator("#error-text").textContent();
    seen.refusalAllowVisible = await page.locator("#allow").isVisible();
    seen.refusalApprovals = approvals.length;
    await context.close();
  }
  {
    // The organizations' 401 is expected here.
    const { context, page, problems: found } = await pageFor(browser, "vask_sess_ended",
      { allowed: [/Failed to load resource/] });
    problems.push(found);
    await page.goto(authorizeURL);
    await page.locator("#signin:not([hidden]), #error:not([hidden])").first().waitFor();
    seen.ended = {
      status: await page.locator("#status").textContent(),
      error: await page.locator("#error").isVisible(),
      consent: await page.locator("#consent").isVisible(),
      stored: await page.evaluate(() => localStorage.getItem("vask_session")),
    };
    await context.close();
  }
  assert.deepEqual(problems.flat(), []);
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
