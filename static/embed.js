// The Feedback button. A product page carries
//   <script src="https://<relay>/embed.js" data-key="vask_pk_..." defer></script>
// and gets a button that opens a small form; what is sent goes to the
// project's owner through POST /api/v1/feedback. The reporter's reply key is
// kept in this browser, per publishable key, so later feedback from here
// stays one reporter. Everything lives in a shadow root, so the page's styles
// and the button's never meet.
//
// A page opened from a link a person's agent made carries a one-time code
// after "vask=" in its fragment. The button takes it out of the address at
// once, trades it for a browser token bound to this site, and then shows that
// person's notes with the project's recipient person in its panel, beside
// the answers to the feedback this browser sent, read with its reply key.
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
    ".status.error{color:#b42318}" +
    ".badge{display:inline-block;min-width:1.4em;margin-left:6px;padding:0 5px;border-radius:10px;background:#fff;color:#2f5bd3;font-size:12px}" +
    ".badge[hidden]{display:none}" +
    ".notes{max-height:min(480px,calc(100vh - 120px));overflow:auto}" +
    ".notes h2{margin:0 0 8px;font-size:15px}" +
    ".row{display:block;width:100%;margin:0 0 6px;padding:8px;border:1px solid #ddd;border-radius:6px;background:#fafafa;text-align:left;font:inherit;cursor:pointer}" +
    ".row .meta{color:#555;font-size:12px}" +
    ".note{margin:0 0 8px;padding:8px;border-radius:6px;background:#f3f5fa;white-space:pre-wrap;overflow-wrap:anywhere}" +
    ".note.sent{background:#eef7ee}" +
    ".note .who{font-weight:600;font-size:12px}" +
    ".link{margin:8px 8px 0 0;padding:0;border:0;background:none;color:#2f5bd3;font:inherit;text-decoration:underline;cursor:pointer}";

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
  var badge = el("span", { class: "badge", hidden: "" });
  launch.appendChild(badge);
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
    var target = link ? notesPanel : panel;
    var open = target.hidden;
    panel.hidden = true;
    notesPanel.hidden = true;
    target.hidden = !open;
    launch.setAttribute("aria-expanded", String(open));
    if (open && target === panel) message.focus();
    if (open && target === notesPanel) refresh();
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

  // --- the linked browser ---
  var linkName = "vaskFeedback.browser." + key;
  var maxBytes = 8000;
  var link = storedLink();
  var view = { name: "list", thread: "" };
  var pollEvery = 60000;
  var pollTimer = 0;
  var notBefore = 0;
  var waiting = 0;
  var answers = { threads: [], unread: 0 };

  function storedLink() {
    try {
      var v = JSON.parse(localStorage.getItem(linkName) || "null");
      return v && typeof v.token === "string" && v.token.indexOf("vask_brw_") === 0 ? v : null;
    } catch (e) {
      return null;
    }
  }
  function keepLink(v) {
    link = v;
    try {
      localStorage.setItem(linkName, JSON.stringify(v));
    } catch (e) {
      // Storage off: the link lasts as long as this page.
    }
  }
  function dropLink() {
    link = null;
    try {
      localStorage.removeItem(linkName);
    } catch (e) {}
    notesPanel.hidden = true;
    badge.hidden = true;
  }

  // The code leaves the address before anything else happens, so it is never
  // bookmarked, shared or sent on.
  function takeCode() {
    var hash = location.hash.replace(/^#/, "");
    if (!hash) return "";
    var parts = hash.split("&");
    var kept = [];
    var code = "";
    parts.forEach(function (part) {
      if (part.indexOf("vask=") === 0) {
        if (!code) {
          try {
            code = decodeURIComponent(part.slice(5));
          } catch (e) {
            code = "";
          }
        }
      } else {
        kept.push(part);
      }
    });
    if (kept.length === parts.length) return "";
    history.replaceState(history.state, "", location.pathname + location.search + (kept.length ? "#" + kept.join("&") : ""));
    return code.indexOf("vask_bc_") === 0 ? code : "";
  }

  // token: the bearer to send, the browser token when none is given.
  function call(method, path, body, token) {
    var headers = { "X-Vask-Source": "widget" };
    var bearer = token || (link && link.token);
    if (bearer) headers.Authorization = "Bearer " + bearer;
    if (body) headers["Content-Type"] = "application/json";
    return fetch(base + path, {
      method: method,
      headers: headers,
      body: body ? JSON.stringify(body) : undefined,
      credentials: "omit",
    }).then(function (res) {
      var retry = parseInt(res.headers.get("Retry-After") || "", 10) || 0;
      return res.json().then(
        function (data) {
          return { status: res.status, data: data || {}, retry: retry };
        },
        function () {
          return { status: res.status, data: {}, retry: retry };
        }
      );
    });
  }

  // Any 401 means this browser is no longer linked: it goes back to plain feedback.
  function browserCall(method, path, body) {
    return call(method, path, body).then(function (out) {
      if (out.status === 401) dropLink();
      return out;
    });
  }

  function claim(code) {
    call("POST", "/api/v1/browser/claim", { code: code, key: key })
      .then(function (out) {
        if (out.status !== 201 || !out.data.token) return;
        keepLink({
          token: out.data.token,
          id: out.data.id,
          person: out.data.person,
          with: out.data.with,
          project: out.data.project,
        });
        refresh();
      })
      .catch(function () {});
  }

  var notesPanel = el("div", { class: "panel notes", part: "notes", hidden: "" });
  var notesStatus = el("p", { class: "status", role: "status" });
  root.appendChild(notesPanel);

  function withName() {
    return (link && link.with && link.with.name) || "them";
  }
  function say(text, isError) {
    notesStatus.textContent = text || "";
    notesStatus.className = isError ? "status error" : "status";
  }
  function tooLong(text) {
    return new TextEncoder().encode(text.trim()).length > maxBytes;
  }
  function showBadge() {
    var total = link ? waiting + answers.unread : 0;
    badge.textContent = total > 9 ? "9+" : String(total);
    badge.hidden = !(total > 0);
  }

  // "New" is what the reply key's own read marks say: an answer stays unread
  // until its thread is opened here, so nothing extra is kept in this browser
  // and the owner sees the answer as read. A refused key (revoked, lapsed)
  // just leaves the answers out; the next feedback sent gets a fresh one.
  function loadAnswers() {
    var replyKey = storedReplyKey();
    if (!replyKey) {
      answers = { threads: [], unread: 0 };
      return Promise.resolve();
    }
    return call("GET", "/api/v1/feedback/threads", null, replyKey)
      .then(function (out) {
        if (out.status === 200) answers = { threads: out.data.data || [], unread: out.data.unread || 0 };
        else if (out.status === 401) answers = { threads: [], unread: 0 };
      })
      .catch(function () {});
  }
  function footer() {
    var feedback = el("button", { type: "button", class: "link" }, "Send feedback instead");
    feedback.addEventListener("click", function () {
      notesPanel.hidden = true;
      panel.hidden = false;
      message.focus();
    });
    var forget = el("button", { type: "button", class: "link" }, "Forget this browser");
    forget.addEventListener("click", function () {
      var token = link && link.token;
      dropLink();
      if (token) {
        fetch(base + "/api/v1/browser/token", {
          method: "DELETE",
          headers: { Authorization: "Bearer " + token, "X-Vask-Source": "widget" },
          credentials: "omit",
        }).catch(function () {});
      }
    });
    notesPanel.appendChild(notesStatus);
    notesPanel.appendChild(feedback);
    notesPanel.appendChild(forget);
  }

  // A text box and its Send button; on a refusal the text stays and the reason shows.
  // opened: shows the thread the sent note landed on.
  function composer(withSubject, label, submit, opened) {
    var form = el("form", {});
    var subject = el("input", { type: "text", maxlength: "200", placeholder: "Subject (optional)" });
    var text = el("textarea", { maxlength: String(maxBytes), required: "", "aria-label": label });
    var go = el("button", { type: "submit", class: "send" }, "Send");
    if (withSubject) form.appendChild(subject);
    form.appendChild(text);
    form.appendChild(go);
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (!text.value.trim()) return;
      if (tooLong(text.value)) {
        say("That note is longer than " + maxBytes + " bytes. Shorten it and send again.", true);
        return;
      }
      go.disabled = true;
      say("Sending…", false);
      var body = { message: text.value };
      if (withSubject && subject.value.trim()) body.subject = subject.value;
      submit(body)
        .then(function (out) {
          if (out.status === 201) {
            text.value = "";
            subject.value = "";
            say("", false);
            (opened || openThread)(out.data.thread_id);
            return;
          }
          // A browser route's 401 has already unlinked this browser and closed the panel.
          if (link) say((out.data.error && out.data.error.message) || "The note could not be sent.", true);
        })
        .catch(function () {
          say("The note could not be sent. Check the connection and try again.", true);
        })
        .then(function () {
          go.disabled = false;
        });
    });
    return form;
  }

  function renderList(data) {
    notesPanel.textContent = "";
    notesPanel.appendChild(el("h2", {}, "Your notes with " + withName()));
    var start = el("button", { type: "button", class: "link" }, "New note to " + withName());
    start.addEventListener("click", renderNew);
    notesPanel.appendChild(start);
    (data.data || []).forEach(function (t) {
      var row = el("button", { type: "button", class: "row", "data-thread": t.id });
      row.appendChild(el("div", {}, t.subject || "(no subject)"));
      var meta = (t.last_from === "you" ? "You wrote last" : withName() + " wrote last") + " · " + t.notes + (t.notes === 1 ? " note" : " notes");
      if (t.waiting > 0) meta += " · " + t.waiting + " waiting";
      row.appendChild(el("div", { class: "meta" }, meta));
      row.addEventListener("click", function () {
        openThread(t.id);
      });
      notesPanel.appendChild(row);
    });
    if (!(data.data || []).length) notesPanel.appendChild(el("p", {}, "No notes yet."));
    var answered = answers.threads.filter(function (t) {
      return (t.notes || []).some(function (n) {
        return n.direction === "received";
      });
    });
    if (answered.length) notesPanel.appendChild(el("h2", {}, "Answers to your feedback"));
    answered.forEach(function (t) {
      var row = el("button", { type: "button", class: "row", "data-feedback-thread": t.id });
      row.appendChild(el("div", {}, t.subject || "(no subject)"));
      row.appendChild(el("div", { class: "meta" }, t.unread > 0 ? t.unread + " new" : "Read"));
      row.addEventListener("click", function () {
        openAnswers(t.id);
      });
      notesPanel.appendChild(row);
    });
    footer();
  }

  function renderNew() {
    view = { name: "new", thread: "" };
    notesPanel.textContent = "";
    notesPanel.appendChild(el("h2", {}, "New note to " + withName()));
    notesPanel.appendChild(
      composer(true, "Your note", function (body) {
        return browserCall("POST", "/api/v1/browser/notes", body);
      })
    );
    var back = el("button", { type: "button", class: "link" }, "Back");
    back.addEventListener("click", showList);
    notesPanel.appendChild(back);
    footer();
  }

  // A thread of notes or of answers to feedback: both carry subject, notes
  // and earlier_not_shown. reply sends the text box; opened shows the result.
  function renderThread(data, reply, opened) {
    notesPanel.textContent = "";
    notesPanel.appendChild(el("h2", {}, data.subject || "(no subject)"));
    if (data.earlier_not_shown) notesPanel.appendChild(el("p", { class: "meta" }, data.earlier_not_shown + " earlier notes not shown."));
    (data.notes || []).forEach(function (n) {
      var box = el("div", { class: n.direction === "sent" ? "note sent" : "note" });
      box.appendChild(el("div", { class: "who" }, n.direction === "sent" ? "You" : n.from || withName()));
      var text = n.purged ? "(deleted)" : n.zero_retention ? n.note : n.body || n.subject || "";
      box.appendChild(el("div", {}, text));
      notesPanel.appendChild(box);
    });
    notesPanel.appendChild(composer(false, "Your reply", reply, opened));
    var back = el("button", { type: "button", class: "link" }, "Back to all notes");
    back.addEventListener("click", showList);
    notesPanel.appendChild(back);
    footer();
  }

  function showList() {
    view = { name: "list", thread: "" };
    refresh();
  }

  function openThread(id) {
    view = { name: "thread", thread: id };
    browserCall("GET", "/api/v1/browser/threads/" + encodeURIComponent(id))
      .then(function (out) {
        if (out.status === 200) {
          waiting = out.data.waiting;
          showBadge();
          renderThread(out.data, function (body) {
            return browserCall("POST", "/api/v1/browser/threads/" + encodeURIComponent(id) + "/reply", body);
          });
        } else if (out.status === 404) {
          showList();
        }
      })
      .catch(function () {});
  }

  // Shown from the last list read; opening marks its answers read.
  function openAnswers(id) {
    var t = answers.threads.filter(function (x) {
      return x.id === id;
    })[0];
    if (!t) return showList();
    view = { name: "answers", thread: id };
    var replyKey = storedReplyKey();
    renderThread(
      t,
      function (body) {
        return call("POST", "/api/v1/feedback/threads/" + encodeURIComponent(id) + "/reply", body, replyKey);
      },
      function () {
        loadAnswers().then(function () {
          showBadge();
          openAnswers(id);
        });
      }
    );
    if (!(t.unread > 0)) return;
    call("POST", "/api/v1/feedback/threads/" + encodeURIComponent(id) + "/read", null, replyKey)
      .then(function (out) {
        if (out.status !== 200) return;
        t.unread = 0;
        // The answers still unread in the other threads.
        answers.unread = out.data.unread || 0;
        showBadge();
      })
      .catch(function () {});
  }

  function schedule() {
    clearTimeout(pollTimer);
    if (!link) return;
    pollTimer = setTimeout(function () {
      if (document.visibilityState === "visible") refresh();
      else schedule();
    }, Math.max(pollEvery, notBefore - Date.now()));
  }

  function refresh() {
    if (!link || Date.now() < notBefore) return schedule();
    Promise.all([browserCall("GET", "/api/v1/browser/threads"), loadAnswers()])
      .then(function (outs) {
        var out = outs[0];
        if (out.status === 200) {
          pollEvery = 60000;
          notBefore = 0;
          keepLink(Object.assign({}, link, { person: out.data.person, with: out.data.with }));
          waiting = out.data.waiting;
          showBadge();
          if (view.name === "list") renderList(out.data);
        } else if (out.status === 429) {
          pollEvery = Math.min(pollEvery * 2, 15 * 60000);
          notBefore = Date.now() + out.retry * 1000;
        }
      })
      .catch(function () {})
      .then(schedule);
  }

  window.addEventListener("focus", refresh);
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") refresh();
  });

  var code = takeCode();
  if (code) claim(code);
  else if (link) refresh();

  function mount() {
    document.body.appendChild(host);
  }
  if (document.body) mount();
  else document.addEventListener("DOMContentLoaded", mount);
})();
