// The public feedback API, POST /api/v1/feedback: the door of programs and
// of the Feedback button.

#include <array>

#include "base/ascii.hpp"
#include "base/form.hpp"
#include "relay/frame/frame.hpp"
#include "relay/projects/intake.hpp"

namespace vask::relay {
namespace {

// Tokens that open an account, current and former: a key field is public, so
// one of these there has leaked and must not be looked up.
constexpr std::array<std::string_view, 4> kPrivateTokenPrefixes = {"vask_agent_", "vask_sess_", "zep_agent_",
                                                                   "zep_sess_"};

// Returns the matching prefix, or an empty view when there is none. The caller can log this
// without writing the token itself to the log.
std::string_view privatePrefixOf(std::string_view key) {
  for (auto prefix : kPrivateTokenPrefixes) {
    if (key.starts_with(prefix)) return prefix;
  }
  return {};
}

// The header takes "true" in any case; the query parameter must be exactly "true" or "1".
bool dryRunAsked(const Request& r) {
  if (base::equalFoldASCII(r.headers.view("Vask-Dry-Run"), "true")) return true;
  const std::string q = r.queryValue("dry_run");
  return q == "true" || q == "1";
}

}  // namespace

void Projects::handleFeedback(ResponseWriter& w, Request& r) {
  const bool over = r.bodyOverCap || r.body.size() > static_cast<size_t>(kFeedbackBodyCap);
  if (over) w.closeAfterReply();
  feedbackRequest req;
  const std::string contentType = r.headers.get("Content-Type");
  if (base::http::isFormContentType(contentType)) {
    // A form over the cap is not parsed at all and gets the same error as one that cannot be read.
    auto form = over ? std::nullopt : base::http::parseForm(contentType, r.body);
    if (!form) {
      writeError(w, base::badRequest("invalid_request", "The form body could not be read."));
      return;
    }
    req = feedbackFromForm(*form);
  } else {
    if (over) {
      writeError(w, base::badRequest("body_too_large", "Request body is larger than " +
                                                           std::to_string(kFeedbackBodyCap) + " bytes."));
      return;
    }
    if (Error err = base::decodeStrict(r.body, req, ctx_.feedbackDocURL())) {
      writeError(w, err);
      return;
    }
  }

  // The Authorization header wins; the key in the body is used only when the header gives none.
  std::string key = parseBearer(r);
  if (key.empty()) key = std::string(base::trimSpace(req.key));
  // Must stay ahead of the submission, which would look the key up.
  if (const std::string_view prefix = privatePrefixOf(key); !prefix.empty()) {
    ctx_.logger.warn("private_token_as_key", {{"prefix", std::string(prefix)}});
    writeError(w, base::unauthorized("That is a private Vaskel token, not a publishable key. Never put it in client "
                                     "code; rotate it from your dashboard if it was shared. Feedback takes a key "
                                     "that starts with vask_pk_."));
    return;
  }
  if (key.empty()) {
    writeError(w, base::unauthorized("A publishable key is required: Authorization: Bearer vask_pk_..."));
    return;
  }

  feedbackSubmission sub;
  sub.key = std::move(key);
  // Any value other than exactly "widget" counts as the API. The source is stored on the note and
  // has its own counter.
  sub.source = r.headers.view("X-Vask-Source") == "widget" ? kSourceWidget : kSourceAPI;
  sub.replyKey = std::string(base::trimSpace(r.headers.view("Vask-Reply-Key")));
  if (sub.replyKey.empty()) sub.replyKey = std::string(base::trimSpace(req.replyKey));
  // Only the prefix is checked here. A key with the right prefix that matches no reporter of the
  // project is not an error: the sender gets a new one when the note is stored.
  if (!sub.replyKey.empty() && !sub.replyKey.starts_with("vask_rk_")) {
    writeError(w, base::badRequest("parameter_invalid",
                                   "reply_key must be a reply key from an earlier receipt (vask_rk_...)."));
    return;
  }
  sub.dryRun = dryRunAsked(r);
  // The move empties req, so the body's key and reply key have to be read before this line.
  sub.request = std::move(req);
  sub.origin = r.headers.get("Origin");
  sub.clientKey = ctx_.clientKey(r);
  sub.idempotencyKey = r.headers.get("Idempotency-Key");
  // Asks the intake for a reply key, which the receipt then shows.
  sub.replyWanted = true;

  feedbackOutcome out;
  if (Error err = createFeedbackInto(sub, out)) {
    writeError(w, err);
    return;
  }
  if (out.replayed) w.header().set("Idempotent-Replayed", "true");
  // 201 is kept for a note stored by this very request; a dry run and a replay answer 200.
  writeJSON(w, sub.dryRun || out.replayed ? 200 : 201, feedbackReceipt(sub, out));
}

}  // namespace vask::relay
