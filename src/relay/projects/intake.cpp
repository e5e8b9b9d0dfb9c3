// The feedback intake: cleaning the fields, and createFeedbackInto, which
// every feedback door ends in.

#include "relay/projects/intake.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "cryptox/cipher.hpp"
#include "relay/core/counters.hpp"
#include "relay/core/indexes.hpp"
#include "relay/notes/notes.hpp"
#include "relay/projects/projects.hpp"
#include "relay/projects/reply_keys.hpp"

namespace vask::relay {
namespace {

constexpr size_t kMaxIdempotencyKeyBytes = 255;
constexpr size_t kMaxMetadataKeys = 20;
constexpr size_t kMaxMetadataKeyBytes = 40;
// Counts characters of the message's first line; the kind label in front comes on top.
constexpr size_t kMadeSubjectChars = 80;
constexpr auto kReplayWindow = std::chrono::hours(24);
// Unread feedback a project may hold before the intake waits for its owner.
constexpr int64_t kMaxUnreadFeedback = 500;

struct feedbackWindow {
  std::string_view prefix;
  int limit;
  std::chrono::seconds window;
  // When set, the client key joins the project id in the counter's name; otherwise all senders to
  // a project share one counter.
  bool perClient;
};
// In this order: the first that refuses answers, and those before it have
// counted the request.
constexpr std::array<feedbackWindow, 3> kFeedbackWindows = {{
    {"fb-ip:", 30, std::chrono::seconds(600), true},
    {"fb-key:", 60, std::chrono::seconds(3600), false},
    {"fb-day:", 500, std::chrono::seconds(86400), false},
}};

// Shared by the dry run and the real store, so both refuse in the same words.
constexpr std::string_view kNoAgent = "The owner of this project has no connected agent to receive feedback.";

// The kind labels, fixed: they name the kind in a made-up subject.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKindLabels = {{
    {"bug", "Bug"},
    {"idea", "Idea"},
    {"question", "Question"},
    {"praise", "Praise"},
    {"other", "Feedback"},
}};

// The first characters of a text, "..." added when there were more.
std::string firstChars(std::string_view s, size_t keep, size_t limit) {
  // Counts characters, not bytes. With keep 77 and limit 80, a text of 80 characters is returned
  // whole, while one of 81 becomes its first 77 plus "...", which is 80 again.
  if (base::runeCount(s) <= limit) return std::string(s);
  size_t at = 0;
  // Moves by whole characters, so the cut never lands inside a multi-byte one.
  for (size_t n = 0; n < keep && at < s.size(); ++n) at += static_cast<size_t>(base::decodeRune(s, at).width);
  return std::string(s.substr(0, at)) + "...";
}

// Names the field but never quotes the text that was detected.
Error secretError(const std::string& label) {
  return base::badRequest("possible_secret_detected",
                          label +
                              " looks like it contains a password, key, or token, so Vaskel did not accept the "
                              "feedback. Remove the secret from " +
                              label + " and send it again.");
}

std::string crlfToLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops "\r" only when "\n" follows: "a\r\nb" becomes "a\nb", and a lone "\r" stays.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// The note a retried request stored within the last day, or null.
const model::Message* replayedNoteLocked(const model::State& st, const model::Project& p, std::string_view hash,
                                         base::Time now) {
  for (const model::Message* m : notesWithIdempotencyHashLocked(st, hash)) {
    // The project is compared as well as the hash. A note exactly 24 hours old no longer counts,
    // so the same key then stores a new note. The pointer refers into the state and is valid only
    // while that is held.
    if (m->projectId == p.id && now.sub(m->createdAt) < kReplayWindow) return m;
  }
  return nullptr;
}

std::string idempotencyHash(std::string_view projectId, std::string_view key) {
  std::string material(projectId);
  // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
  // hash alike. With the project id in front, one key used for two projects gives two hashes.
  material.push_back('\0');
  material.append(key);
  return cryptox::hexEncode(cryptox::sha256(material));
}

}  // namespace

// An empty label means the kind is unknown; cleanFeedback relies on this to validate, so no entry
// may have an empty label.
std::string_view feedbackKindLabel(std::string_view kind) {
  for (const auto& [k, label] : kKindLabels) {
    if (k == kind) return label;
  }
  return {};
}

Error tooLong(std::string_view label, size_t length, size_t maximum) {
  return base::badRequest("parameter_too_long", std::string(label) + " is " + std::to_string(length) +
                                                    " bytes; the maximum is " + std::to_string(maximum) + ".");
}

// Measures the cleaned line, in bytes, and refuses one that is too long instead of cutting it.
Result<std::string> feedbackLine(std::string_view text, size_t maximum, std::string_view label) {
  std::string line = base::displayText(text, 0);
  if (line.size() > maximum) return tooLong(label, line.size(), maximum);
  return line;
}

// Validates and normalises every field without touching the store, and stops at the first error.
// The sizes are checked on the cleaned values, and the message limit comes from the caller because
// verified senders have a different one.
Result<cleanedFeedback> cleanFeedback(size_t maxMessageBytes, const feedbackRequest& req) {
  cleanedFeedback out;
  // Line breaks are kept here, unlike in the single-line fields, and unified first so that only
  // the normalised text counts towards the limit.
  out.message = std::string(base::trimSpace(crlfToLF(req.message)));
  if (out.message.empty()) {
    return base::badRequest("parameter_missing", "message is required: the feedback itself, in the sender's words.");
  }
  if (out.message.size() > maxMessageBytes) return tooLong("message", out.message.size(), maxMessageBytes);

  std::string kind = base::lowerTrimmed(req.kind);
  if (kind.empty()) kind = "other";
  const std::string_view label = feedbackKindLabel(kind);
  if (label.empty()) return base::badRequest("parameter_invalid", "kind must be bug, idea, question, praise, or other.");

  auto subject = feedbackLine(req.subject, 200, "subject");
  if (!subject) return subject.error();
  out.subject = std::move(*subject);
  // Also reached when the subject held nothing that survives cleaning.
  if (out.subject.empty()) {
    // Without a line break, find returns npos and substr takes the whole message. A bug with the
    // message "Export hangs.\nSince Monday" gets the subject "Bug: Export hangs."
    const std::string first = base::displayText(std::string_view(out.message).substr(0, out.message.find('\n')), 0);
    out.subject = std::string(label) + ": " + firstChars(first, kMadeSubjectChars - 3, kMadeSubjectChars);
  }

  reporterBlock& rep = out.reporter;
  using Line = std::tuple<const std::string*, size_t, const char*, std::string*>;
  // Each row gives the input, its limit in bytes, the field name for the error and the place to
  // store the result. The pointers in the last column lead into out, so the loop fills the
  // reporter block directly.
  for (auto [in, max, name, dest] : {Line{&req.from.name, 80, "from.name", &rep.name},
                                     Line{&req.from.contact, 200, "from.contact", &rep.contact},
                                     Line{&req.from.agent, 80, "from.agent", &rep.agent},
                                     Line{&req.context.url, 2000, "context.url", &rep.url},
                                     Line{&req.context.appVersion, 80, "context.app_version", &rep.appVersion},
                                     Line{&req.context.platform, 120, "context.platform", &rep.platform},
                                     Line{&req.context.tool, 120, "context.tool", &rep.tool}}) {
    auto cleaned = feedbackLine(*in, max, name);
    if (!cleaned) return cleaned.error();
    *dest = std::move(*cleaned);
  }
  // Error output may span lines, so it does not go through feedbackLine.
  rep.error = std::string(base::trimSpace(base::cleanMultiline(req.context.error)));
  if (rep.error.size() > 4000) return tooLong("context.error", rep.error.size(), 4000);

  rep.type = base::lowerTrimmed(req.from.type);
  if (rep.type.empty()) {
    // A sender who names an agent but no type is taken for an agent; with neither given, the type
    // stays blank.
    if (!rep.agent.empty()) rep.type = "agent";
  } else if (rep.type != "person" && rep.type != "agent") {
    return base::badRequest("parameter_invalid", "from.type must be person or agent.");
  }

  // Counts the keys as sent, before cleaning.
  if (req.context.metadata.size() > kMaxMetadataKeys) {
    return base::badRequest("parameter_invalid", "context.metadata can hold at most " +
                                                     std::to_string(kMaxMetadataKeys) + " keys.");
  }
  for (const auto& [rawKey, rawValue] : req.context.metadata) {
    std::string key = base::displayText(rawKey, 0);
    // Checked after cleaning, so a key made only of characters that cleaning removes is refused as
    // empty.
    if (key.empty() || key.size() > kMaxMetadataKeyBytes) {
      return base::badRequest("parameter_invalid", "context.metadata keys must be 1 to " +
                                                       std::to_string(kMaxMetadataKeyBytes) + " bytes.");
    }
    auto value = feedbackLine(rawValue, 500, "context.metadata." + key);
    if (!value) return value.error();
    // The key is moved last because the label above still needs it. Two keys that become equal
    // through cleaning share one entry, and the later value stays.
    rep.metadata[std::move(key)] = std::move(*value);
  }
  rep.kind = kind;

  // Only what reads as the report itself is scanned: a tool name or a
  // version that looks like a token is still the sender's own description.
  if (detectSensitiveContent(out.subject)) return secretError("subject");
  if (detectSensitiveContent(out.message)) return secretError("message");
  if (detectSensitiveContent(rep.error)) return secretError("context.error");
  if (detectSensitiveContent(rep.url)) return secretError("context.url");
  // The message gives the key of the entry, not its value.
  for (const auto& [key, value] : rep.metadata) {
    if (detectSensitiveContent(value)) return secretError("context.metadata." + key);
  }
  return out;
}

// Maps the flat form names onto the nested request. A form has no field here for an agent, a tool,
// an error, metadata or a reply key, so these stay at their defaults.
feedbackRequest feedbackFromForm(const base::http::Values& form) {
  using base::http::firstValue;
  feedbackRequest req;
  req.key = firstValue(form, "key");
  req.message = firstValue(form, "message");
  req.subject = firstValue(form, "subject");
  req.kind = firstValue(form, "kind");
  req.from.name = firstValue(form, "name");
  req.from.contact = firstValue(form, "contact");
  // Fixed, not read from the form.
  req.from.type = "person";
  req.context.url = firstValue(form, "url");
  req.context.appVersion = firstValue(form, "app_version");
  req.context.platform = firstValue(form, "platform");
  return req;
}

bool originAllowed(std::string_view origin, const model::Project& p) {
  // An empty list allows every page, and a request without an Origin passes even when there is a
  // list.
  if (p.allowedOrigins.empty() || origin.empty()) return true;
  // Only the incoming origin is lowered and stripped of trailing slashes; the stored entries are
  // compared as they are, so they must be saved in that same form.
  std::string o = base::toLower(origin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  for (const auto& allowed : p.allowedOrigins) {
    if (allowed == o) return true;
  }
  return false;
}

namespace {

// The note made and sealed before the transaction, and what the transaction
// needs to store it.
struct sealedFeedback {
  model::Message note;  // the id and the four sealed fields
  // Kept beside the note and copied into it by feedbackNote.
  std::string threadId;
  std::string idempotencyHash;  // empty without an Idempotency-Key
  // Made in advance and often not used: a replay or a reply key that is already known leaves it
  // unstored.
  std::optional<NewReplyKey> freshKey;
};

// The length check and the hash both go through here, so they see the same trimmed key; one of
// only spaces counts as absent.
std::string idempotencyKeyOf(const feedbackSubmission& sub) { return std::string(base::trimSpace(sub.idempotencyKey)); }

bool verifiedSender(const feedbackSubmission& sub) { return sub.verifiedPerson.has_value(); }

// The project named by the door's project id, else by the publishable key.
Result<model::Project> findFeedbackProject(const AreaContext& ctx, const feedbackSubmission& sub) {
  std::optional<model::Project> found;
  const Error readErr = ctx.store.View([&](const model::State& st) -> Error {
    const model::Project* p = nullptr;
    // A project id decides alone: when it matches nothing, the key is not tried instead.
    if (!sub.projectId.empty()) {
      auto it = st.projects.find(sub.projectId);
      if (it != st.projects.end()) p = &it->second;
    } else {
      p = projectByKeyLocked(st, sub.key);
    }
    // Copied, because the pointer is valid only inside the View. The copy may be out of date by
    // the time the note is stored, so storeFeedback checks again.
    if (p != nullptr) found = *p;
    return {};
  });
  if (readErr) return readErr;
  if (!found) {
    return base::unauthorized(
        "No project has this publishable key. Keys start with vask_pk_; copy it again from the Vaskel dashboard.");
  }
  return std::move(*found);
}

// The project's own rules, then the rate windows, then the Idempotency-Key:
// a refused key still counts against the windows, as a retry would.
Error checkIntake(const AreaContext& ctx, const feedbackSubmission& sub, const model::Project& project) {
  if (!project.enabled) return base::forbidden("project_paused", "This project is not accepting feedback right now.");
  if (!originAllowed(sub.origin, project)) {
    return base::forbidden("origin_not_allowed",
                           "This project does not accept feedback from pages on " + sub.origin + ".");
  }
  // A dry run spends nothing, as its receipt promises.
  if (!sub.dryRun) {
    for (const auto& w : kFeedbackWindows) {
      // The first window counts under a name such as "fb-ip:prj_corvane:" plus the client key, the
      // second under "fb-key:prj_corvane".
      std::string key = std::string(w.prefix) + project.id;
      if (w.perClient) key += ":" + sub.clientKey;
      if (!ctx.limiter.Allow(key, w.limit, w.window)) {
        // The last argument is the full length of the window in seconds, 600 for the first one,
        // not the time left in it.
        return base::apiError(429, "rate_limited", "Too much feedback for this project right now. Try again later.",
                              static_cast<int>(w.window.count()));
      }
    }
  }
  if (idempotencyKeyOf(sub).size() > kMaxIdempotencyKeyBytes) {
    return base::badRequest("parameter_too_long", "Idempotency-Key is longer than 255 characters.");
  }
  return {};
}

// A dry run makes nothing: it only asks whether the project has someone to
// receive the feedback.
Error checkReceivable(const AreaContext& ctx, const model::Project& project, feedbackOutcome& out) {
  bool receivable = false;
  const Error readErr = ctx.store.View([&](const model::State& st) -> Error {
    const ProjectRecipient to = projectRecipientLocked(st, project);
    // The same condition that roomForFeedbackLocked applies to a real submission; keep the two
    // alike, or a dry run could pass where the real one fails. Room in the inbox and in the store
    // is not tested here.
    receivable = !to.owner.id.empty() && !to.agent.id.empty();
    return {};
  });
  if (readErr) return readErr;
  if (!receivable) return base::conflict("project_has_no_agent", std::string(kNoAgent));
  // The receipt shows a creation time, and a dry run has no stored note to take it from.
  out.note.createdAt = nowUTC();
  return {};
}

// The ids, a reply key the door may hand out, and the note's texts sealed
// under its id; the reporter block names the signed-in sender who vouches.
Result<sealedFeedback> sealFeedback(const AreaContext& ctx, const feedbackSubmission& sub,
                                    const cleanedFeedback& cleaned, const model::Project& project) {
  sealedFeedback out;
  // All of this happens before the store's Update, so the random ids and the encryption do not
  // lengthen the transaction. Nothing made here takes effect unless that transaction stores it.
  const std::string idemKey = idempotencyKeyOf(sub);
  if (!idemKey.empty()) out.idempotencyHash = idempotencyHash(project.id, idemKey);
  auto noteId = randomID("msg_");
  if (!noteId) return noteId.error().wrap("feedback note id");
  out.threadId = sub.threadId;
  // A follow-up brings its thread along; other feedback opens a new one.
  if (out.threadId.empty()) {
    auto thread = randomID("thr_");
    if (!thread) return thread.error().wrap("feedback thread id");
    out.threadId = std::move(*thread);
  }
  // Made even when a reply key came with the request, because only the transaction can tell
  // whether that key still works. Verified senders and follow-ups with a known reporter get none.
  if (sub.replyWanted && !verifiedSender(sub) && sub.reporterId.empty()) {
    auto made = newReplyKey(project.id, nowUTC());
    if (!made) return made.error();
    out.freshKey = std::move(*made);
  }

  reporterBlock block = cleaned.reporter;
  // These names come from the signed-in account, not from the request, so they stand apart from
  // what the sender wrote about itself.
  if (verifiedSender(sub)) {
    block.verifiedHandle = sub.verifiedPerson->handle;
    if (sub.verifiedAgent) block.verifiedAgent = sub.verifiedPerson->handle + "/" + sub.verifiedAgent->slug;
  }
  model::Message& m = out.note;
  // Has to be set before the loop, since each text is encrypted with the note's id and the name of
  // its field.
  m.id = *noteId;
  const std::string reporterJSON = base::toJson(block);
  using Sealing = std::tuple<std::string_view, const char*, std::string*>;
  for (auto [plain, name, dest] : {Sealing{cleaned.subject, "subject", &m.subjectEncrypted},
                                   Sealing{cleaned.message, "body", &m.bodyEncrypted},
                                   Sealing{"{}", "context", &m.contextEncrypted},
                                   Sealing{reporterJSON, "reporter", &m.reporterEncrypted}}) {
    // The context field gets an empty object: what the sender said about the context is in the
    // reporter block.
    auto sealed = ctx.cipher.EncryptField(plain, m.id, name);
    if (!sealed) return sealed.error().wrap(std::string("seal feedback ") + name);
    *dest = std::move(*sealed);
  }
  return out;
}

// The note a retried request stored, with the reply key shown again only to
// the reporter who holds it; false when this is no retry.
bool replayLocked(const model::State& st, const model::Project& p, const feedbackSubmission& sub, std::string_view hash,
                  base::Time now, feedbackOutcome& out) {
  // Looks only at notes of this project from the last day, so an older use of the key counts as
  // new feedback.
  const model::Message* earlier = replayedNoteLocked(st, p, hash, now);
  if (earlier == nullptr) return false;
  out.note = *earlier;
  out.replayed = true;
  // Knowing the Idempotency-Key is not enough to see a reply key. The request must carry a working
  // reply key that belongs to the reporter of the earlier note; otherwise the receipt shows null.
  const model::Reporter* rep = sub.replyKey.empty() ? nullptr : reporterByKeyLocked(sub.replyKey, now, st);
  if (rep != nullptr && rep->id == earlier->reporterId) out.shownReplyKey = std::string(base::trimSpace(sub.replyKey));
  return true;
}

// Someone to receive it, room in the project's inbox, room in the document.
Error roomForFeedbackLocked(Notes& notes, const model::State& st, const ProjectRecipient& to,
                            const model::Project& project, const model::Message& sealed) {
  if (to.owner.id.empty() || to.agent.id.empty()) return base::conflict("project_has_no_agent", std::string(kNoAgent));
  // With 500 unread notes the next one is refused.
  if (unreadFeedbackLocked(st, project.id) >= kMaxUnreadFeedback) {
    return base::apiError(429, "inbox_full", "This project's inbox is full until its owner reads some feedback.");
  }
  // Measures the encrypted texts, which are what gets stored, not the plain ones.
  const int64_t sealedBytes = static_cast<int64_t>(sealed.subjectEncrypted.size() + sealed.bodyEncrypted.size() +
                                                   sealed.contextEncrypted.size() + sealed.reporterEncrypted.size());
  if (notes.stateCeilingReached(sealedBytes)) {
    return base::apiError(507, "storage_full", "Vaskel cannot store new notes right now. Try again later.");
  }
  return {};
}

model::Message feedbackNote(const feedbackSubmission& sub, const sealedFeedback& sealed, const model::Project& project,
                            const ProjectRecipient& to, base::Time now) {
  // Starts from a copy, as the sealed note is const; its id must not change, because the texts
  // were encrypted with it.
  model::Message note = sealed.note;
  note.threadId = sealed.threadId;
  note.route = "inbound";
  note.recipientUserId = to.owner.id;
  note.recipientAgentId = to.agent.id;
  // Only a follow-up, which names its thread, answers an earlier note.
  if (!sub.threadId.empty()) note.replyToMessageId = sub.replyTo;
  note.intent = "inform";
  note.importance = "normal";
  note.sensitivity = "normal";
  note.status = "queued";
  note.approvalSource = sub.source;
  note.senderSubmittedAt = note.createdAt = now;
  // Taken from the recipient's account, not the sender's.
  note.zeroRetention = to.owner.zeroRetention;
  note.projectId = project.id;
  note.idempotencyHash = sealed.idempotencyHash;
  // Lets a signed-in agent's note be traced to its account directly; no reporter record is made
  // for it.
  if (verifiedSender(sub) && sub.verifiedAgent) {
    note.reporterUserId = sub.verifiedPerson->id;
    note.reporterAgentId = sub.verifiedAgent->id;
  }
  return note;
}

// The reporter the note belongs to: the door's own (a follow-up), the one
// whose reply key came with it, or a new one for the key made in advance.
Error attachReporterLocked(model::State& st, const feedbackSubmission& sub, const sealedFeedback& sealed,
                           const model::Project& project, base::Time now, model::Message& note, feedbackOutcome& out) {
  if (!sub.reporterId.empty()) {
    auto rit = st.reporters.find(sub.reporterId);
    // The door found this reporter before the transaction, so it may have been removed since.
    // Nothing has been written yet at this point, and the error leaves the state as it was.
    if (rit == st.reporters.end() || rit->second.projectId != project.id) {
      return base::unauthorized("This reply key was just revoked.");
    }
    rit->second.lastUsedAt = now;
    note.reporterId = rit->second.id;
    return {};
  }
  // A verified sender needs no reply key, and a door that did not ask for one gets no reporter.
  if (!sub.replyWanted || verifiedSender(sub)) return {};
  const model::State& seen = st;
  const model::Reporter* rep = sub.replyKey.empty() ? nullptr : reporterByKeyLocked(sub.replyKey, now, seen);
  // A reply key of another project is not accepted here; the sender then gets the fresh one, as if
  // none had been sent.
  if (rep != nullptr && rep->projectId == project.id) {
    note.reporterId = rep->id;
    // The lookup went through a const view, so the record to change is fetched again by its id.
    st.reporters.at(note.reporterId).lastUsedAt = now;
    out.shownReplyKey = std::string(base::trimSpace(sub.replyKey));
  } else if (sealed.freshKey) {
    // The reporter is stored only now, in the same transaction as the note, so neither exists
    // without the other.
    st.reporters[sealed.freshKey->reporter.id] = sealed.freshKey->reporter;
    note.reporterId = sealed.freshKey->reporter.id;
    out.shownReplyKey = sealed.freshKey->key;
    out.replyKeyNew = true;
    bumpLocked(st, "reply_keys_issued");
  }
  return {};
}

// One Update re-checks the key and decides replay, capacity and the reporter
// against the document as it stands.
Error storeFeedback(const AreaContext& ctx, Notes& notes, const feedbackSubmission& sub, const sealedFeedback& sealed,
                    feedbackOutcome& out) {
  // Refers into out, so the transaction below must leave out.project alone.
  const model::Project& project = out.project;
  Error err = ctx.store.Update([&](model::State& st) -> Error {
    out.shownReplyKey.clear();
    out.replyKeyNew = false;
    out.replayed = false;
    const base::Time now = nowUTC();
    // Read through a const view: a retried request must leave the document untouched.
    const model::State& seen = st;
    auto pit = seen.projects.find(project.id);
    // The key is compared even when the project was found by id, so feedback checked against the
    // old key is not stored once it has been rolled.
    if (pit == seen.projects.end() || pit->second.publishableKey != project.publishableKey) {
      return base::unauthorized("This publishable key was just rolled or deleted.");
    }
    // Comes before the room checks, so a retry still gets its receipt when the inbox has filled up
    // in the meantime.
    if (!sealed.idempotencyHash.empty() && replayLocked(seen, pit->second, sub, sealed.idempotencyHash, now, out)) {
      return {};
    }
    // Worked out from the current state, since the owner may have changed the receiving agent
    // after the first read.
    const ProjectRecipient to = projectRecipientLocked(seen, pit->second);
    if (Error e = roomForFeedbackLocked(notes, seen, to, project, sealed.note)) return e;

    model::Message note = feedbackNote(sub, sealed, project, to, now);
    // The last step that can refuse; the note, the counters and the project are changed only after
    // it.
    if (Error e = attachReporterLocked(st, sub, sealed, project, now, note, out)) return e;
    // Stores a copy, because the note is moved into the outcome below.
    st.messages[note.id] = note;
    // The project was found in this same transaction, so at() does not throw.
    model::Project& stored = st.projects.at(project.id);
    stored.notesReceived += 1;
    stored.lastNoteAt = now;
    bumpLocked(st, "feedback_received");
    bumpLocked(st, "feedback_received:" + sub.source);
    out.note = std::move(note);
    return {};
  });
  // The Update can fail after the lambda has filled the outcome. Clearing it keeps a caller from
  // handing out a reply key or a note id that was never stored.
  if (err) {
    out.note = model::Message{};
    out.replayed = false;
    out.shownReplyKey.clear();
    out.replyKeyNew = false;
  }
  return err;
}

}  // namespace

// Cleaning, the project's rules and the rate windows come before anything is
// made; the door builds the receipt from the outcome (feedbackReceipt).
Error Projects::createFeedbackInto(const feedbackSubmission& sub, feedbackOutcome& out) {
  // Clears what an earlier use left behind, so a failure cannot show old values.
  out = feedbackOutcome{};
  auto cleaned = cleanFeedback(verifiedSender(sub) ? kMaxVerifiedFeedbackMessageBytes : kMaxFeedbackMessageBytes,
                               sub.request);
  if (!cleaned) return cleaned.error();
  // Taken from this request's cleaned fields, in plain text, for the receipt; the stored note has
  // the subject only in encrypted form.
  out.subject = cleaned->subject;
  out.kind = cleaned->reporter.kind;

  auto project = findFeedbackProject(ctx_, sub);
  if (!project) return project.error();
  // The later steps read the project from the outcome, so it must be set before them.
  out.project = std::move(*project);
  if (Error err = checkIntake(ctx_, sub, out.project)) return err;
  // Leaves before any id, key or encrypted text is made.
  if (sub.dryRun) return checkReceivable(ctx_, out.project, out);
  auto sealed = sealFeedback(ctx_, sub, *cleaned, out.project);
  if (!sealed) return sealed.error();
  return storeFeedback(ctx_, notes_, sub, *sealed, out);
}

base::JsonValue Projects::feedbackReceipt(const feedbackSubmission& sub, const feedbackOutcome& out) const {
  base::JsonValue project = base::JsonValue::record();
  project.set("id", out.project.id);
  project.set("name", out.project.name);
  base::JsonValue v = base::JsonValue::record();
  // Null on a dry run, which has no note.
  v.set("id", sub.dryRun ? base::JsonValue() : base::JsonValue(out.note.id));
  v.set("object", "feedback");
  v.set("project", std::move(project));
  v.set("status", sub.dryRun ? "validated" : "received");
  // On a replay the kind and subject at hand belong to the retried request, which may differ from
  // the one stored, so both are null.
  v.set("kind", out.replayed ? base::JsonValue() : base::JsonValue(out.kind));
  v.set("subject", out.replayed ? base::JsonValue() : base::JsonValue(out.subject));
  v.set("replayed", out.replayed);
  v.set("livemode", !sub.dryRun);
  // For a replay this is the time of the earlier note; for a dry run, the time of the check.
  v.set("created_at", out.note.createdAt);
  if (sub.dryRun) {
    v.set("note",
          "Dry run: the key, the project, and every field are valid. Nothing was stored or delivered, and no rate "
          "limit was spent.");
    return v;
  }
  // Doors that want no reply key stop here and add what they need themselves, as opAgentFeedback
  // does with the thread id.
  if (!sub.replyWanted) return v;
  v.set("thread_id", out.note.threadId);
  v.set("reply_key", out.shownReplyKey.empty() ? base::JsonValue() : base::JsonValue(out.shownReplyKey));
  // A retry without the matching reply key ends here, with reply_key null and no advice on keeping
  // it.
  if (out.shownReplyKey.empty()) return v;
  // True for a key made by this request, false when the sender's own key is shown again.
  v.set("reply_key_new", out.replyKeyNew);
  v.set("reply_note",
        "Keep reply_key private and send it with later feedback (Vask-Reply-Key header or reply_key field) so it "
        "stays one reporter. GET /api/v1/feedback/threads with Authorization: Bearer <reply_key> shows answers from "
        "the people behind " +
            out.project.name + ".");
  return v;
}

}  // namespace vask::relay
