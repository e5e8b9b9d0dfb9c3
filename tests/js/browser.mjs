// Headless Chromium for the page scripts: one launch, and fresh contexts
// whose page errors, unexpected console errors and dialogs are collected, so a
// script can assert at the end that nothing went wrong.
import { chromium } from "playwright-core";

export async function launch(executablePath) {
  return chromium.launch({ executablePath, args: ["--no-sandbox"] });
}

// allowed: regular expressions for console errors a step expects (a 404 it
// asks for). Confirm dialogs are accepted when acceptDialogs is set; every
// dialog is recorded in dialogs, and any other one is a problem too.
export async function open(browser, { allowed = [], acceptDialogs = false } = {}) {
  const context = await browser.newContext();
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
  return { context, page, problems, dialogs };
}
