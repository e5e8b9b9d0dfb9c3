#pragma once
// The feedback intake that every feedback door ends in: the request as the
// API, the Feedback button and the hosted page send it, the cleaning of its
// fields, the submission each door fills for createFeedbackInto, and the
// receipt. Functions ending in Locked run on the document the caller holds
// inside a store transaction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/errors.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "model/state.hpp"
#include "relay/frame/frame.hpp"

namespace vask::relay {

using base::Error;
using base::Result;

struct feedbackFrom {
  std::string name, contact, type, agent;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("name", &feedbackFrom::name), field("contact", &feedbackFrom::contact),
                      field("type", &feedbackFrom::type), field("agent", &feedbackFrom::agent)};
  }
};

struct feedbackContext {
  std::string url, appVersion, platform, tool, error;
  std::map<std::string, std::string> metadata;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("url", &feedbackContext::url),           field("app_version", &feedbackContext::appVersion),
                      field("platform", &feedbackContext::platform), field("tool", &feedbackContext::tool),
                      field("error", &feedbackContext::error),       field("metadata", &feedbackContext::metadata)};
  }
};

// The body of POST /api/v1/feedback, and the core of agent feedback.
struct feedbackRequest {
  std::string key, replyKey, message, subject, kind;
  feedbackFrom from;
  feedbackContext context;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("key", &feedbackRequest::key),         field("reply_key", &feedbackRequest::replyKey),
                      field("message", &feedbackRequest::message), field("subject", &feedbackRequest::subject),
                      field("kind", &feedbackRequest::kind),       field("from", &feedbackRequest::from),
                      field("context", &feedbackRequest::context)};
  }
};

// What a feedback note says about its sender, sealed as the note's reporter
// field. Empty members are left out, except kind.
struct reporterBlock {
  std::string name, contact, type, agent, kind, url, appVersion, platform, tool, error;
  std::map<std::string, std::string> metadata;
  std::string verifiedHandle, verifiedAgent;
  static constexpr auto jsonFields() {
    using base::field;
    using base::kOmitEmpty;
    return std::tuple{field("name", &reporterBlock::name, kOmitEmpty),
                      field("contact", &reporterBlock::contact, kOmitEmpty),
                      field("type", &reporterBlock::type, kOmitEmpty),
                      field("agent", &reporterBlock::agent, kOmitEmpty),
                      field("kind", &reporterBlock::kind),
                      field("url", &reporterBlock::url, kOmitEmpty),
                      field("app_version", &reporterBlock::appVersion, kOmitEmpty),
                      field("platform", &reporterBlock::platform, kOmitEmpty),
                      field("tool", &reporterBlock::tool, kOmitEmpty),
                      field("error", &reporterBlock::error, kOmitEmpty),
                      field("metadata", &reporterBlock::metadata, kOmitEmpty),
                      field("verified_handle", &reporterBlock::verifiedHandle, kOmitEmpty),
                      field("verified_agent", &reporterBlock::verifiedAgent, kOmitEmpty)};
  }
};

// How feedback arrived: the note's approval source.
inline constexpr std::string_view kSourceAPI = "feedback_api";
inline constexpr std::string_view kSourceWidget = "feedback_widget";
inline constexpr std::string_view kSourceLink = "feedback_link";

inline constexpr size_t kMaxFeedbackMessageBytes = 8000;
// A signed-in agent's person may send more: agents paste logs.
inline constexpr size_t kMaxVerifiedFeedbackMessageBytes = 32000;
inline constexpr int64_t kFeedbackBodyCap = kTextBody;

// The label of a kind in a made-up subject ("Bug"), or "" for a kind that is
// not one of the five.
std::string_view feedbackKindLabel(std::string_view kind);

// 400 parameter_too_long "<label> is <n> bytes; the maximum is <max>."
Error tooLong(std::string_view label, size_t length, size_t maximum);
// The display form of one line, refused (never cut) past maximum bytes.
Result<std::string> feedbackLine(std::string_view text, size_t maximum, std::string_view label);

struct cleanedFeedback {
  std::string subject, message;
  reporterBlock reporter;
};
// Every field checked and cleaned in a fixed order, the first failure
// answered; the secret scan runs last, over the texts the owner reads as
// the report itself.
Result<cleanedFeedback> cleanFeedback(size_t maxMessageBytes, const feedbackRequest& req);

// The request a form carries: no reply key, tool, error or metadata, and a
// sender who is a person.
feedbackRequest feedbackFromForm(const base::http::Values& form);

// Whether the project takes feedback from a page on this origin. Requests
// from outside a browser page carry none and always pass.
bool originAllowed(std::string_view origin, const model::Project& p);

// What one door hands to createFeedbackInto.
struct feedbackSubmission {
  std::string key;  // the publishable key presented, used when projectId is empty
  feedbackRequest request;
  std::string source;  // the note's approval source
  std::string origin;
  std::string clientKey;
  std::string idempotencyKey;
  std::optional<model::User> verifiedPerson;
  std::optional<model::Agent> verifiedAgent;
  bool dryRun = false;
  std::string projectId;
  std::string replyKey;
  // The door deals in reply keys: reuse the one presented or issue one, and
  // put the thread and the key into the receipt.
  bool replyWanted = false;
  std::string reporterId;
  std::string threadId;
  std::string replyTo;
};

// What createFeedbackInto stored, or found stored for a retried request. The
// project is filled as soon as it was found, on a refusal too.
struct feedbackOutcome {
  model::Message note;
  model::Project project;
  bool replayed = false;
  // The subject and kind as cleaned, for the receipt.
  std::string subject;
  std::string kind;
  std::string shownReplyKey;  // empty when there is none to show
  bool replyKeyNew = false;
};

}  // namespace vask::relay
