// The hosted feedback page, /f/{key}, and the service's own public inbox,
// /feedback: the same intake as the API, shown as a page.

#include <array>
#include <optional>

#include "base/form.hpp"
#include "base/html.hpp"
#include "relay/core/indexes.hpp"
#include "relay/projects/intake.hpp"
#include "relay/projects/projects.hpp"
#include "relay/site/static_files.hpp"

namespace vask::relay {
namespace {

// Shows a project's feedback form in the browser and takes what is posted from it. Opening the
// page looks the project up by its key and fills the form from the query string. Posting parses
// the form, hands it to createFeedbackInto and shows the same template again, with either the sent
// flag or an error. The service's own inbox uses a key from the configuration: its page redirects
// to the ordinary one, and its API route sets that key as the authorization and passes the request
// on to handleFeedback.
constexpr std::string_view kUnnamedProject = "this project";

// The value is what is compared with the submitted kind; the label is only what the visitor reads.
struct feedbackKindOption {
  std::string_view value, label;
};
constexpr std::array<feedbackKindOption, 5> kKindOptions = {{
    {"bug", "Something is broken"},
    {"idea", "An idea"},
    {"question", "A question"},
    {"praise", "Something you like"},
    {"other", "Something else"},
}};

// What the page template shows.
struct feedbackPageData {
  std::string key;
  // Stays in place when no project was found, so the page still has something to call it.
  std::string project{kUnnamedProject};
  bool missing = false, paused = false, sent = false;
  std::string error;
  std::string message, name, contact, subject, url, appVersion, platform;
  std::string kind;  // the selected option: one of the five exactly, else bug
};

base::html::Scope pageScope(const feedbackPageData& d) {
  base::html::Scope s;
  s.text = {{"Key", d.key},         {"Project", d.project}, {"Error", d.error},
            {"Message", d.message}, {"Name", d.name},       {"Contact", d.contact},
            {"Subject", d.subject}, {"URL", d.url},         {"AppVersion", d.appVersion},
            {"Platform", d.platform}};
  s.flags = {{"Missing", d.missing}, {"Paused", d.paused}, {"Sent", d.sent}};
  // Worked out before the options are built, so that exactly one is selected: "idea" selects
  // itself, while "Bug" or an empty kind matches none and falls back to bug.
  bool known = false;
  for (const auto& o : kKindOptions) known = known || o.value == d.kind;
  auto& kinds = s.lists["Kinds"];
  for (const auto& o : kKindOptions) {
    base::html::Scope option;
    option.text = {{"Value", std::string(o.value)}, {"Label", std::string(o.label)}};
    option.flags = {{"Selected", known ? o.value == d.kind : o.value == "bug"}};
    kinds.push_back(std::move(option));
  }
  return s;
}

void renderFeedbackPage(ResponseWriter& w, int status, const feedbackPageData& d) {
  const StaticFile* tpl = staticFile("feedback_page.html");
  // A missing template and a failed render share one error path. Rendering finishes before any
  // header is set, so the plain 500 can still be sent.
  auto html = tpl == nullptr ? Result<std::string>(Error::make("no template")) : base::html::render(tpl->bytes, pageScope(d));
  if (!html) {
    base::http::plainError(w, "page unavailable", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // The page can hold what the visitor typed, including contact details, so caches must not keep
  // it.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(*html);
}

}  // namespace

void Projects::handleFeedbackPage(ResponseWriter& w, Request& r) {
  const std::string key = r.pathValue("key");
  std::optional<model::Project> project;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    // The project is copied because the pointer belongs to the state inside the view. An unknown
    // key is not an error here; it leaves the optional empty.
    if (const model::Project* p = projectByKeyLocked(st, key)) project = *p;
    return {};
  });
  if (readErr) {
    writeError(w, readErr);
    return;
  }
  feedbackPageData d;
  if (!project) {
    d.missing = true;
    renderFeedbackPage(w, 404, d);
    return;
  }
  d.key = project->publishableKey;
  d.project = project->name;
  // A paused project still gets a 200 page, with the flag telling the template.
  d.paused = !project->enabled;
  // A link can prefill these fields, but name and contact are not read from the address.
  d.message = r.queryValue("message");
  d.subject = r.queryValue("subject");
  d.url = r.queryValue("url");
  d.appVersion = r.queryValue("app_version");
  d.platform = r.queryValue("platform");
  d.kind = r.queryValue("kind");
  renderFeedbackPage(w, 200, d);
}

void Projects::handleFeedbackPageSubmit(ResponseWriter& w, Request& r) {
  // An oversized body is never parsed; either the request's own flag or its size is enough to
  // refuse it.
  const bool over = r.bodyOverCap || r.body.size() > static_cast<size_t>(kFeedbackBodyCap);
  auto form = over ? std::nullopt : base::http::parseForm(r.headers.get("Content-Type"), r.body);
  if (!form || !base::http::isFormContentType(r.headers.get("Content-Type"))) {
    // The rest of an oversized body may still be unread, so the connection is not kept for another
    // request.
    if (over) w.closeAfterReply();
    base::http::plainError(w, "The form could not be read.", 400);
    return;
  }
  feedbackSubmission sub;
  sub.key = r.pathValue("key");
  sub.request = feedbackFromForm(*form);
  sub.source = kSourceLink;
  sub.clientKey = ctx_.clientKey(r);

  // The visitor's entries are copied over before sending, so a failed attempt shows the form still
  // filled in.
  feedbackPageData d;
  d.key = sub.key;
  d.message = sub.request.message;
  d.name = sub.request.from.name;
  d.contact = sub.request.from.contact;
  d.subject = sub.request.subject;
  d.url = sub.request.context.url;
  d.appVersion = sub.request.context.appVersion;
  d.platform = sub.request.context.platform;
  d.kind = sub.request.kind;

  feedbackOutcome out;
  const Error err = createFeedbackInto(sub, out);
  // The outcome can name the project even when sending failed, so this comes before the error
  // check.
  if (!out.project.id.empty()) d.project = out.project.name;
  if (!err) {
    d.sent = true;
    d.contact = std::string(base::trimSpace(d.contact));
    renderFeedbackPage(w, 200, d);
    return;
  }
  // The answer for errors that callerError does not turn into one for the caller; the real message
  // goes only to the log.
  int status = 500;
  d.error = "Something went wrong on Vaskel. Try again in a minute.";
  if (const auto e = callerError(err)) {
    status = e->status;
    d.error = e->message;
    // A key refused on posting gives the same missing page as an unknown key on opening.
    d.missing = e->code == "unauthorized";
  }
  if (status == 500) ctx_.logger.error("feedback_page_failed", {{"error", err.message()}});
  renderFeedbackPage(w, status, d);
}

void Projects::handlePublicFeedbackPage(ResponseWriter& w, Request&) {
  if (ctx_.cfg.feedbackKey.empty()) {
    base::http::plainError(w, "404 page not found", 404);
    return;
  }
  // A 302 is temporary, so browsers ask again and follow a changed key. Escaping keeps the key
  // within one path segment.
  w.header().set("Location", "/f/" + base::http::escapePathSegment(ctx_.cfg.feedbackKey));
  w.writeHeader(302);
}

void Projects::handlePublicFeedback(ResponseWriter& w, Request& r) {
  if (ctx_.cfg.feedbackKey.empty()) {
    writeError(w, base::apiError(501, "feedback_not_configured",
                                 "This Vaskel server has no public feedback inbox (VASK_FEEDBACK_KEY)."));
    return;
  }
  // Whatever the caller sent is replaced: this door always feeds the service's own project.
  r.headers.set("Authorization", "Bearer " + ctx_.cfg.feedbackKey);
  handleFeedback(w, r);
}

}  // namespace vask::relay
