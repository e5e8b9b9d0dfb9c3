// Headless Chromium for the page scripts: one launch, and fresh contexts
// whose page errors, unexpected console errors, dialogs and screens showing a
// value that never became text are collected, so a script can assert at the
// end that nothing went wrong.
import { chromium } from "playwright-core";

export async function launch(executablePath) {
  return chromium.launch({ executablePath, args: ["--no-sandbox"] });
}

// allowed: regular expressions for console errors a step expects (a 404 it
// asks for). Confirm dialogs are accepted when acceptDialogs is set; every
// dialog is recorded in dialogs, and any other one is a problem too.
// What a screen shows when script put a value on it without turning it
// into words: an object, a missing field, a sum over one.
const unrendered = ["[object Object]", /\bundefined\b/, /\bNaN\b/];

// The visible text of the page, its title and the values of its fields,
// each unrendered value found in it.
export async function unrenderedText(page) {
  const text = await page.evaluate(() =>
    [document.title, document.body.innerText,
      ...[...document.querySelectorAll("input, textarea, select")].map((f) => f.value + " " + (f.placeholder || ""))].join("\n"));
  return unrendered.filter((u) => (typeof u === "string" ? text.includes(u) : u.test(text)))
    .map((u) => (typeof u === "string" ? u : u.source.replaceAll("\\b", "")));
}

// options: what browser.newContext takes (viewport, permissions).
export async function open(browser, { allowed = [], acceptDialogs = false, options = {} } = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const problems = [];
  const dialogs = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !allowed.some((re) => re.test(m.text()))) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    if (acceptDialogs && d.type() === "confirm") {
      await d.accept();
      return;
    }
    // Nothing on these pages raises an alert: one is script that got in.
    problems.push("dialog: " + d.message());
    await d.dismiss();
  });
  // screen(name): records, under the screen's name, anything unrendered it shows now.
  const screen = async (name) => {
    for (const u of await unrenderedText(page)) problems.push(`${name} shows ${u}`);
  };
  return { context, page, problems, dialogs, screen };
}
