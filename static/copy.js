// Copy buttons: a button with data-copy naming an element puts that element's
// whole text on the clipboard. A file of the site's own, so the content policy
// (scripts from the site only, no inline handlers) lets it run.
"use strict";

(function () {
  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return;
    }
    // Plain http away from localhost has no clipboard API: copy a selection.
    const area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.className = "offscreen";
    document.body.append(area);
    area.select();
    const copied = document.execCommand("copy");
    area.remove();
    if (!copied) throw new Error("copy refused");
  }

  // Delegated, so buttons that a page adds later work too.
  document.addEventListener("click", async (ev) => {
    const button = ev.target.closest("button[data-copy]");
    if (!button) return;
    const source = document.getElementById(button.dataset.copy);
    if (!button.dataset.label) button.dataset.label = button.textContent;
    try {
      await copyText(source ? source.textContent : "");
      button.textContent = "Copied";
    } catch (e) {
      button.textContent = "Copy failed: select the text instead";
    }
    setTimeout(() => { button.textContent = button.dataset.label; }, 2500);
  });
})();
