// Auto-connect through the app's Organizations screen in headless Chromium.
// Phase "add": Tavo, who owns hollin, is refused a bad issuer and a bad
// domain with the relay's words, lists Claude's issuer, turns auto-connect
// on, lists a domain and removes another; Verify before the record exists
// shows why. The last line printed is the TXT record the screen shows.
// Phase "verify": with the record published, Verify shows the domain
// verified; Marlo, a plain member, is refused an address on another domain,
// then confirms his work address, which Tavo's screen then shows confirmed.
// Arguments: phase, the relay's URL, Tavo's and Marlo's sessions, the issuer
// URL, the folder for screenshots, and the Chromium binary.
import assert from "node:assert/strict";
import { launch, open } from "./browser.mjs";

const [phase, relay, tavo, marlo, issuer, shots, chromium] = process.argv.slice(2);

const browser = await launch(chromium);
try {
  // Refusals are 4xx answers the page shows itself.
  const s = await open(browser, { allowed: [/Failed to load resource/], acceptDialogs: true });
  const { page } = s;
  const error = page.locator("#error");
  const done = page.locator("#done");
  const hollin = page.locator("#orgs > li[data-org=hollin]");
  const settings = hollin.locator(".auto-connect");
  // Tavo manages two organizations, so each field is looked for in hollin's item.
  const field = (label) => hollin.getByLabel(label, { exact: true });
  // Fills the field, submits its form, and waits for the answer to show.
  async function submit(label, value, shown) {
    await field(label).fill(value);
    await field(label).press("Enter");
    await shown.waitFor({ state: "visible" });
  }

  if (phase === "add") {
    await page.goto(`${relay}/app/orgs#session=${tavo}`);
    await settings.waitFor();
    assert.equal(await settings.locator(".auto-connect-state").textContent(), "Auto-connect is off.");

    await submit("Claude issuer URL", "https://elsewhere.example/issuers/x", error);
    assert.match(await error.textContent(), /^Enter the Issuer URL Claude shows, like https:\/\/localhost:\d+\/issuers\/\.\.\./);
    await submit("Claude issuer URL", issuer, done);
    assert.equal(await settings.locator(".issuers code").textContent(), issuer);
    await settings.getByRole("button", { name: "Turn on" }).click();
    await settings.getByRole("button", { name: "Turn off" }).waitFor();
    assert.equal(await settings.locator(".auto-connect-state").textContent(), "Auto-connect is on.");

    await submit("Email domain", "not a domain", error);
    assert.equal(await error.textContent(), "Enter an email domain, like example.com.");
    await submit("Email domain", "other.example", settings.locator("li[data-domain='other.example']"));
    await settings.locator("li[data-domain='other.example']").getByRole("button", { name: "Remove" }).click();
    await settings.locator("li[data-domain='other.example']").waitFor({ state: "detached" });
    await submit("Email domain", " @Example.COM ", settings.locator("li[data-domain='example.com']"));
    const domain = settings.locator("li[data-domain='example.com']");
    assert.equal(await domain.locator(".domain-state").textContent(), "not verified yet");
    await domain.getByRole("button", { name: "Verify" }).click();
    await error.waitFor({ state: "visible" });
    assert.equal(await error.textContent(),
      "No TXT record _vask-verification.example.com with the value shown yet. DNS changes can take a few minutes.");
    const [type, name, value] = await domain.locator(".record code").allTextContents();
    assert.equal(type, "TXT");
    await s.screen("auto-connect before the record");
    await page.screenshot({ path: `${shots}/app-auto-connect-unverified.png`, fullPage: true });
    assert.deepEqual(s.problems, []);
    console.log(JSON.stringify({ name, value }));
  } else {
    await page.goto(`${relay}/app/orgs#session=${tavo}`);
    const domain = settings.locator("li[data-domain='example.com']");
    await domain.getByRole("button", { name: "Verify" }).click();
    await done.waitFor({ state: "visible" });
    assert.equal(await done.textContent(), "example.com is verified for Hollin.");
    assert.match(await domain.locator(".domain-state").textContent(), /^verified /);
    await s.screen("auto-connect verified");
    await page.screenshot({ path: `${shots}/app-auto-connect-verified.png`, fullPage: true });

    // Marlo, in his own browser, sees only his work address.
    const m = await open(browser, { allowed: [/Failed to load resource/] });
    const mine = m.page.locator("#orgs > li[data-org=hollin] .work-address");
    await m.page.goto(`${relay}/app/orgs#session=${marlo}`);
    await mine.waitFor();
    assert.equal(await m.page.locator(".auto-connect").count(), 0);
    assert.match(await mine.textContent(), /None yet\./);
    const address = m.page.getByLabel("Your work address in Hollin", { exact: true });
    await address.fill("marlo@elsewhere.example");
    await address.press("Enter");
    await m.page.locator("#error").waitFor({ state: "visible" });
    assert.equal(await m.page.locator("#error").textContent(), "Verify elsewhere.example for Hollin first.");
    await address.fill("Marlo@Example.com");
    await address.press("Enter");
    await m.page.locator("#done").waitFor({ state: "visible" });
    assert.equal(await m.page.locator("#done").textContent(), "Your work address at Hollin is confirmed.");
    assert.match(await mine.textContent(), /marlo@example\.com, confirmed by you\./);
    await m.screen("work address confirmed");
    await m.page.screenshot({ path: `${shots}/app-work-address.png`, fullPage: true });
    assert.deepEqual(m.problems, []);
    await m.context.close();

    // Tavo's list of members shows the address as confirmed.
    await page.click("#views a[data-view=contacts]");
    await page.click("#views a[data-view=orgs]");
    const row = settings.locator(".work-addresses li[data-address=marlo]");
    await row.getByText("marlo@example.com (confirmed)").waitFor();
    await s.screen("members' addresses");
    assert.deepEqual(s.problems, []);
    console.log("ok auto-connect through the app: issuer, switch, domain verified by DNS, a member's confirmed address");
  }
  await s.context.close();
} finally {
  await browser.close();
}
