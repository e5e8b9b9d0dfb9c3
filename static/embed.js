// The Feedback button. A product page carries
//   <script src="https://<relay>/embed.js" data-key="vask_pk_..." defer></script>
// and gets a button that opens a small form; what is sent goes to the
// project's owner through POST /api/v1/feedback. The reporter's reply key is
// kept in this browser, per publishable key, so later feedback from here
// stays one reporter. Everything lives in a shadow root, so the page's styles
// and the button's never meet.
(function () {
  "use strict";
  var script = document.currentScript;
  if (!script) return;
  var key = (script.getAttribute("data-key") || "").trim();
  if (!key) return;
  var base = new URL(script.src, location.href).origin;
  var storeName = "vask_reply_key:" + key;

  function storedReplyKey() {
    try {
      return localStorage.getItem(storeName) || "";
    } catch (e) {
      return "";
    }
  }
  function keepReplyKey(value) {
    try {
      if (value && value !== storedReplyKey()) localStorage.setItem(storeName, value);
    } catch (e) {
      // Storage may be off (private mode); the next send simply gets a new key.
    }
  }

  var css =
    ":host{all:initial}" +
    ".launch{position:fixed;right:20px;bottom:20px;z-index:2147483000;padding:10px 16px;border:0;border-radius:20px;" +
    "background:#2f5bd3;color:#fff;font:600 14px system-ui,sans-serif;cursor:pointer;box-shadow:0 2px 8px rgba(0,0,0,.25)}" +
    ".panel{position:fixed;right:20px;bottom:70px;z-index:2147483000;width:min(340px,calc(100vw - 40px));padding:16px;" +
    "border-radius:12px;background:#fff;color:#111;font:14px/1.4 system-ui,sans-serif;box-shadow:0 4px 24px rgba(0,0,0,.25)}" +
    ".panel[hidden]{display:none}" +
    "label{display:block;margin:8px 0 4px}" +
    "select,textarea,input{box-sizing:border-box;width:100%;padding:6px 8px;font:inherit;border:1px solid #bbb;border-radius:6px}" +
    "textarea{min-height:90px;resize:vertical}" +
    ".send{margin-top:10px;padding:8px 14px;border:0;border-radius:6px;background:#2f5bd3;color:#fff;font:inherit;cursor:pointer}" +
    ".send:disabled{opacity:.6;cursor:default}" +
    ".status{margin:8px 0 0;min-height:1em}" +
    ".status.error{color:#b42318}";

  var host = document.createElement("div");
  host.setAttribute("data-vask-feedback", "");
  var root = host.attachShadow({ mode: "open" });
  var style = document.createElement("style");
  style.textContent = css;
  root.appendChild(style);

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (name) {
      node.setAttribute(name, attrs[name]);
    });
    if (text) node.textContent = text;
    return node;
  }

  var launch = el("button", { type: "button", class: "launch", part: "launch", "aria-expanded": "false" }, "Feedback");
  var panel = el("form", { class: "panel", part: "panel", hidden: "" });
  var kind = el("select", { name: "kind", id: "vask-kind" });
  [
    ["bug", "Something is broken"],
    ["idea", "An idea"],
    ["question", "A question"],
    ["praise", "Something you like"],
    ["other", "Something else"],
  ].forEach(function (o) {
    kind.appendChild(el("option", { value: o[0] }, o[1]));
  });
  var message = el("textarea", { name: "message", id: "vask-message", maxlength: "8000", required: "" });
  var contact = el("input", { name: "contact", id: "vask-contact", maxlength: "200", type: "text" });
  contact.placeholder = "An e-mail address, if you would like an answer";
  var send = el("button", { type: "submit", class: "send" }, "Send");
  var status = el("p", { class: "status", role: "status", id: "vask-status" });
  panel.appendChild(el("label", { for: "vask-kind" }, "What is it?"));
  panel.appendChild(kind);
  panel.appendChild(el("label", { for: "vask-message" }, "Your feedback (leave out passwords and keys)"));
  panel.appendChild(message);
  panel.appendChild(el("label", { for: "vask-contact" }, "How to reach you (optional)"));
  panel.appendChild(contact);
  panel.appendChild(send);
  panel.appendChild(status);
  root.appendChild(launch);
  root.appendChild(panel);

  function show(text, isError) {
    status.textContent = text;
    status.className = isError ? "status error" : "status";
  }

  launch.addEventListener("click", function () {
    panel.hidden = !panel.hidden;
    launch.setAttribute("aria-expanded", String(!panel.hidden));
    if (!panel.hidden) message.focus();
  });

  var waitUntil = 0;
  panel.addEventListener("submit", function (event) {
    event.preventDefault();
    var now = Date.now();
    if (now < waitUntil) {
      show("Too much feedback right now. Try again in " + Math.ceil((waitUntil - now) / 1000) + " seconds.", true);
      return;
    }
    var body = { message: message.value, kind: kind.value, context: { url: location.href } };
    if (contact.value.trim()) body.from = { contact: contact.value, type: "person" };
    var headers = {
      Authorization: "Bearer " + key,
      "Content-Type": "application/json",
      "X-Vask-Source": "widget",
    };
    var replyKey = storedReplyKey();
    if (replyKey) headers["Vask-Reply-Key"] = replyKey;
    send.disabled = true;
    show("Sending…", false);
    fetch(base + "/api/v1/feedback", { method: "POST", headers: headers, body: JSON.stringify(body) })
      .then(function (res) {
        var retry = parseInt(res.headers.get("Retry-After") || "", 10);
        if (retry > 0) waitUntil = Date.now() + retry * 1000;
        return res.json().then(
          function (data) {
            return { ok: res.ok, data: data || {} };
          },
          function () {
            return { ok: false, data: {} };
          }
        );
      })
      .then(function (out) {
        if (out.ok) {
          keepReplyKey(out.data.reply_key);
          message.value = "";
          show("Sent. Thank you!", false);
          return;
        }
        var error = out.data.error || {};
        show(error.message || "Feedback could not be sent. Try again later.", true);
      })
      .catch(function () {
        show("Feedback could not be sent. Check the connection and try again.", true);
      })
      .then(function () {
        send.disabled = false;
      });
  });

  function mount() {
    document.body.appendChild(host);
  }
  if (document.body) mount();
  else document.addEventListener("DOMContentLoaded", mount);
})();
