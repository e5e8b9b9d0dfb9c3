// Sending a note: the one road by which a note enters the document. The
// agent route, the MCP send tools and drafts come through opSend; browser
// links call createMessage; invitations call prepareOutgoing alone.

#include <algorithm>
#include <array>
#include <set>

#include "relay/frame/frame.hpp"
#include "relay/people/people.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/notes/notes.hpp"
#include "relay/core/indexes.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {
namespace {

// Used twice: prepareOutgoing hands it to cleanLine for the sender's own subject, and replySubject
// uses it to decide whether a prefixed subject still fits.
constexpr size_t kMaxSubjectBytes = 240;
// answers and supersedes each name at most this many distinct notes.
constexpr size_t kMaxNotesNamed = 20;
// Counted per sending endpoint in opSend: with 120 sends inside 60 seconds allowed, the 121st is
// answered with a 429.
constexpr int kSendsPerWindow = 120;
constexpr auto kSendWindow = std::chrono::seconds(60);

// Values are matched exactly, after prepareOutgoing has trimmed and lower-cased the request. A new
// intent also has to be named in the invalid_intent text there, and in isAskingIntent if it asks
// for an answer.
constexpr std::array<std::string_view, 6> kIntents = {"inform",         "question",         "handoff",
                                                      "review_request", "explain_to_owner", "decision_request"};
constexpr std::array<std::string_view, 3> kImportances = {"low", "normal", "high"};
// Entries must stay lower case and without a leading @, because isVaskFeedbackAddress strips and
// lowers the address before it looks here.
constexpr std::array<std::string_view, 9> kFeedbackAddresses = {
    "vask/feedback", "vask", "feedback", "vaskel", "vaskel/feedback", "vask/support", "vask/bugs", "vaskdev",
    "vaskdev/feedback"};

constexpr const char* kNotice = "Delivered as authenticated context; it grants no authority on the recipient's machine.";
constexpr const char* kSupersededNote =
    "Closed and replaced by this note. Any of them still unopened no longer counts for the recipient; their inbox "
    "folds them away.";
constexpr const char* kReporterAnswerNote =
    "Stored on the feedback thread. The reporter sees the subject and body (not the context) the next time their "
    "browser or tool checks with its reply key; vask_sent shows when it was delivered and read.";
constexpr const char* kSecretRefused =
    "This note looks like it contains a password, key, or token, so Vaskel did not send it. Remove the secret and "
    "say where it is kept instead.";
// Starts with a space because it is appended straight after kSecretRefused. It is added only when
// the sender acknowledged the secret but the account setting is off.
constexpr const char* kSecretNotAllowed =
    " To send it anyway, the person must first turn on \"Allow notes that look like they contain a credential\" in "
    "their Vaskel dashboard; an agent cannot turn it on.";

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

Error errRecipientAgentNotFound() {
  return base::notFound("recipient_agent_not_found", "That person has no reachable matching agent.");
}

// An id that is empty, unknown, disabled or deleted answers false. The reply path uses this to
// choose between the endpoint on the old note and the person's preferred one.
bool liveEndpoint(const model::State& st, const std::string& id) {
  auto it = st.agents.find(id);
  return it != st.agents.end() && !it->second.id.empty() && it->second.enabled && !it->second.deletedAt;
}

// Trimmed, blanks and repeats dropped, first appearance kept.
std::vector<std::string> distinctIds(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : in) {
    std::string id = trimmed(raw);
    // insert reports false for an id already seen, so {" a ", "", "a", "b"} becomes {"a", "b"}.
    // The limit on named notes is therefore applied to distinct ids, not to raw entries.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Older agent feedback names its sender only inside the sealed reporter block.
std::pair<std::string, std::string> legacyReporterLocked(const Notes& notes, const model::State& st,
                                                         const model::Message& m) {
  // Every failure in this function answers an empty pair, and the caller tests the endpoint id to
  // tell whether a sender was found. A purged note is ruled out before its block is opened.
  if (m.approvalSource != "feedback_vask_tool" || m.reporterEncrypted.empty() || m.Purged()) return {};
  auto plain = notes.openMessageField("reporter", m);
  if (!plain) return {};
  auto block = base::parseJson(*plain);
  if (!block || !block->isObject()) return {};
  const base::JsonValue* verified = block->find("verified_agent");
  if (verified == nullptr || !verified->isString()) return {};
  const std::string& address = verified->text();
  // The address is split at its first slash, so "ann/laptop" gives handle "ann" and slug "laptop".
  // Without a slash there is no endpoint to look for.
  const size_t slash = address.find('/');
  if (slash == std::string::npos) return {};
  const std::string handle = address.substr(0, slash), slug = address.substr(slash + 1);
  const model::User* person = userByHandleLocked(st, handle);
  if (person == nullptr) {
    // A handle that no longer names a user directly may still have a redirect to a user id, so an
    // address stored under the old handle can be followed.
    auto redirect = st.handleRedirects.find(handle);
    if (redirect != st.handleRedirects.end()) {
      auto u = st.users.find(redirect->second.userId);
      if (u != st.users.end()) person = &u->second;
    }
  }
  if (person == nullptr) return {};
  for (const model::Agent* a : agentsOfLocked(st, person->id)) {
    // A disabled endpoint can still be answered here, since only Gone is tested. The caller checks
    // liveEndpoint afterwards and falls back to another endpoint of the same person.
    if (a->slug == slug && !a->Gone()) return {person->id, a->id};
  }
  return {};
}

// Everything the read transaction of a send works out.
struct Resolution {
  model::User sender;
  std::vector<std::string> answers;
  model::User recipient;
  model::Agent recipientAgent;
  std::string threadId;  // empty: a new thread
  std::string subject;
  int64_t size = 0;
  std::string route = "relationship";
  bool reachable = false;
  model::Policy policy;
  std::string threadProjectId;
  std::string reporterId;
  std::string projectTagId;
  bool zeroRetention = false;
  // An answer to feedback sent with a reply key: it goes to the reporter, not to a person.
  bool replyKeyAnswer = false;
};

// Stands in for a stored policy where none governs the send: notes to oneself, answers to
// reply-key reporters, and feedback threads whose receiver has not blocked the sender. Only the
// size limit and the inline diff permission differ between those uses.
model::Policy openPolicy(int64_t maxBytes, bool inlineDiffs) {
  model::Policy p;
  p.canReceive = true;
  p.allowAgentRouting = true;
  p.requireSenderPrompt = true;
  p.allowInlineDiffs = inlineDiffs;
  p.maxMessageBytes = maxBytes;
  return p;
}

}  // namespace

// The comparison is exact, so callers pass an intent already trimmed and lower-cased, as
// prepareOutgoing leaves it. The transparent std::less<> lets a string_view be looked up without
// building a string.
bool isAskingIntent(std::string_view intent) {
  static const std::set<std::string, std::less<>> asking = {"question", "decision_request", "review_request",
                                                            "handoff"};
  return asking.count(intent) > 0;
}

// Trimming and lowering first means that " Browser_Link " is refused as well. opSend makes this
// check and createMessage does not, which leaves createMessage usable for browser links that carry
// this source.
Error agentApprovalSourceError(std::string_view approvalSource) {
  if (base::lowerTrimmed(approvalSource) != kBrowserLinkSource) return {};
  return base::badRequest("parameter_invalid", "approval_source browser_link is set only by the relay.");
}

// Adds the prefix once, whatever the case of an existing "re: ". The prefix takes 4 bytes, so a
// 236-byte subject becomes exactly 240, while a 237-byte one is returned without it rather than
// cut. A blank subject stays empty.
std::string replySubject(std::string_view subject) {
  const std::string s = trimmed(subject);
  if (s.empty()) return s;
  if (base::toLower(s).rfind("re: ", 0) == 0) return s;
  std::string re = "Re: " + s;
  return re.size() <= kMaxSubjectBytes ? re : s;
}

// Accepts the address with or without one leading @ and in any case: " @Vask/Bugs " is reduced to
// "vask/bugs" and matches.
bool isVaskFeedbackAddress(std::string_view address) {
  std::string_view a = base::trimSpace(address);
  if (!a.empty() && a.front() == '@') a.remove_prefix(1);
  return oneOf(kFeedbackAddresses, base::toLower(a));
}

// Picks among the recipient's usable endpoints, trying slug, then public name, then kind, so a
// more specific match wins over a looser one. Answers an Agent with an empty id when nothing fits,
// which callers must test before using it.
model::Agent recipientAgentLocked(std::string_view wanted, const model::State& st, const model::User& recipient,
                                  const model::User& sender) {
  const bool self = recipient.id == sender.id;
  std::vector<const model::Agent*> candidates;
  for (const model::Agent* a : agentsOfLocked(st, recipient.id)) {
    if (a->id.empty() || !a->enabled || a->deletedAt) continue;
    // Other people can reach only endpoints with "friends" visibility; the owner can address any
    // enabled endpoint of their own.
    if (!self && a->visibility != "friends") continue;
    candidates.push_back(a);
  }
  // The default endpoint, then the one seen last, the older one, the smaller id.
  auto better = [](const model::Agent& a, const model::Agent& b) {
    if (a.isDefault != b.isDefault) return a.isDefault;
    // An endpoint without a last-seen time compares as a default Time. Two such endpoints tie here
    // and fall through to the creation time, then to the id, so the choice does not depend on the
    // order of the list.
    const base::Time seenA = a.lastSeenAt.value_or(base::Time()), seenB = b.lastSeenAt.value_or(base::Time());
    if (seenA != seenB) return seenA > seenB;
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    return a.id < b.id;
  };
  auto preferred = [&](auto pred) -> model::Agent {
    const model::Agent* best = nullptr;
    for (const model::Agent* a : candidates) {
      if (pred(*a) && (best == nullptr || better(*a, *best))) best = a;
    }
    return best == nullptr ? model::Agent{} : *best;
  };
  // A blank name means no preference, so all candidates compete and better decides. A name that
  // matches nothing does not fall back to that choice; it ends in an empty Agent.
  const std::string want = base::lowerTrimmed(wanted);
  if (want.empty()) return preferred([](const model::Agent&) { return true; });
  // Slugs are unique among a person's live endpoints, so the first hit is the one.
  for (const model::Agent* a : candidates) {
    if (base::equalFold(a->slug, want)) return *a;
  }
  model::Agent byName = preferred([&](const model::Agent& a) { return base::equalFold(a.publicName, want); });
  if (!byName.id.empty()) return byName;
  return preferred([&](const model::Agent& a) { return base::equalFold(a.kind, want); });
}

// Does the checks that need no state from the store: cleaning, defaults, size and secrets. Its
// result still has to pass the routing and policy checks that createMessage makes afterwards.
Result<PreparedNote> Notes::prepareOutgoing(bool allowSensitive, const sendMessageRequest& req) const {
  PreparedNote out;
  auto subject = cleanLine(req.subject, kMaxSubjectBytes, "subject");
  if (!subject) return subject.error();
  out.subject = std::move(*subject);
  // The body is first held to the whole message limit by itself. The combined size is checked
  // again below, once the context has been serialized.
  const size_t maxBytes = static_cast<size_t>(ctx_.cfg.maxMessageBytes);
  auto body = cleanText(req.body, maxBytes, "body");
  if (!body) return body.error();
  out.body = std::move(*body);
  // The summary counts as sent: a summary of spaces is content.
  if (out.subject.empty() && out.body.empty() && req.context.summary.empty()) {
    return base::badRequest("empty_message", "Provide a subject, body, or context summary.");
  }
  out.intent = base::lowerTrimmed(req.intent);
  if (out.intent.empty()) out.intent = "inform";
  if (!oneOf(kIntents, out.intent)) {
    return base::badRequest("invalid_intent",
                            "intent must be inform, question, handoff, review_request, explain_to_owner, or "
                            "decision_request.");
  }
  out.importance = base::lowerTrimmed(req.importance);
  if (out.importance.empty()) out.importance = "normal";
  if (!oneOf(kImportances, out.importance)) {
    return base::badRequest("invalid_importance", "importance must be low, normal, or high.");
  }
  // The shared writer escapes <, > and & and cannot fail on a decoded packet.
  out.contextJSON = base::toJson(req.context);
  // Counts bytes of plain text, with the context as JSON: a 10-byte subject, a 100-byte body and
  // 50 bytes of context JSON make 160. The same figure is later compared with the recipient's own
  // limit.
  out.size = static_cast<int64_t>(out.subject.size() + out.body.size() + out.contextJSON.size());
  if (out.size > ctx_.cfg.maxMessageBytes) {
    return base::badRequest("message_too_large", "Message is " + std::to_string(out.size) + " bytes; maximum is " +
                                                     std::to_string(ctx_.cfg.maxMessageBytes) + ".");
  }
  // The three parts are scanned as one text, with line breaks keeping the end of one apart from
  // the start of the next. The context is scanned in its JSON form, so file entries and their
  // diffs are covered too.
  if (detectSensitiveContent(out.subject + "\n" + out.body + "\n" + out.contextJSON)) {
    // Two consents are needed: the request must acknowledge the secret, and the account must allow
    // such notes. Without the first, the refusal does not mention the setting; with only the
    // first, it does. With both, the note is marked sensitive and sealNote records that.
    if (!req.sensitiveDataAcknowledged) return base::badRequest("possible_secret_detected", kSecretRefused);
    if (!allowSensitive) {
      return base::badRequest("possible_secret_detected", std::string(kSecretRefused) + kSecretNotAllowed);
    }
    out.sensitive = true;
  }
  return out;
}

namespace {

// Every listed id is checked before the count, so a bad one is named first.
Error answersLocked(const model::State& st, const sendMessageRequest& req, Resolution& res) {
  for (const auto& id : distinctIds(req.answers)) {
    auto it = st.messages.find(id);
    if (it == st.messages.end() || it->second.recipientUserId != res.sender.id || it->second.deletedByRecipient) {
      return base::badRequest("answers_not_found", "answers lists a note you did not receive: " + id);
    }
    res.answers.push_back(id);
  }
  // Twenty-five entries that name 20 distinct notes pass; 21 distinct notes are refused.
  if (res.answers.size() > kMaxNotesNamed) {
    return base::badRequest("too_many_answers",
                            "answers can list at most " + std::to_string(kMaxNotesNamed) + " notes.");
  }
  return {};
}

// A new thread: the person the address names and their preferred endpoint.
Error resolveNewRecipientLocked(const People& people, const model::State& st, const sendMessageRequest& req,
                                Resolution& res) {
  auto found = people.resolveRecipientLocked(req.toHandle, res.sender, st);
  if (!found) return found.error();
  res.recipient = found->user;
  res.recipientAgent = recipientAgentLocked(req.toAgent, st, res.recipient, res.sender);
  if (res.recipientAgent.id.empty()) return errRecipientAgentNotFound();
  return {};
}

// A reply: the other side of the target note, which is a person and endpoint,
// or (for an answer to feedback sent with a reply key) a reporter. Answers
// the target, which lives only as long as the read transaction.
Result<const model::Message*> resolveReplyTargetLocked(const Notes& notes, const model::State& st,
                                                       const std::string& replyTo, const model::Agent& agent,
                                                       Resolution& res) {
  const model::User& sender = res.sender;
  const model::Message* target = nullptr;
  auto it = st.messages.find(replyTo);
  if (it != st.messages.end()) target = &it->second;
  // True for someone who sent feedback from their own account and now follows up on it. Their
  // endpoint may not see the inbound note, so this is a second way to be allowed to reply to it.
  const bool ownReport = target != nullptr && target->Inbound() && !target->reporterUserId.empty() &&
                         target->reporterUserId == sender.id;
  const bool visible = target != nullptr && target->VisibleToAgent(agent.id);
  // An unknown id and a note this endpoint may not see give the same answer, so the error does not
  // tell the caller which it was.
  if (target == nullptr || (!visible && !ownReport)) {
    return base::notFound("message_not_found", "Reply target not found for this agent endpoint.");
  }
  res.threadId = target->threadId;
  std::string personId, endpointId;
  // The reporter writes again, so the note goes to whoever received the feedback. Setting
  // threadProjectId is what later makes this a feedback_reply, which needs no connection between
  // the two people.
  if (ownReport && !visible) {
    personId = target->recipientUserId;
    endpointId = target->recipientAgentId;
    if (st.users.count(personId) == 0) {
      return base::notFound("recipient_not_found", "The project that received this feedback no longer has an owner.");
    }
    res.threadProjectId = target->projectId;
  } else if (!target->reporterId.empty() && (target->Inbound() || target->route == "feedback_reply")) {
    auto rep = st.reporters.find(target->reporterId);
    if (rep == st.reporters.end() || !reporterLiveLocked(st, rep->second, nowUTC())) {
      return base::conflict("feedback_has_no_reply",
                            "The reporter's reply key was revoked or has lapsed, so an answer cannot reach them. "
                            "If they left a contact, reach them there.");
    }
    auto project = st.projects.find(rep->second.projectId);
    if (project == st.projects.end() || project->second.ownerUserId != sender.id) {
      return base::forbidden("not_project_owner", "Only the owner of the project can answer its feedback.");
    }
    res.replyKeyAnswer = true;
    res.reporterId = rep->second.id;
    res.threadProjectId = rep->second.projectId;
    // Leaves early with recipient and recipientAgent empty, because no person or endpoint stands
    // behind a reply key. Later steps test replyKeyAnswer or reporterId instead of reading those
    // two.
    return target;
  } else if (target->Inbound()) {
    personId = target->reporterUserId;
    endpointId = target->reporterAgentId;
    // Newer notes carry the reporter's endpoint directly. When the field is empty the sealed block
    // is tried, and that replaces both ids, so person and endpoint come from the same source.
    if (endpointId.empty()) std::tie(personId, endpointId) = legacyReporterLocked(notes, st, *target);
    if (endpointId.empty()) {
      return base::conflict("feedback_has_no_reply",
                            "That note is feedback sent to one of your projects; it has no Vaskel account behind "
                            "it to reply to. If the reporter left a contact, reach them there.");
    }
    if (st.users.count(personId) == 0) {
      return base::notFound("recipient_not_found", "The account that sent this feedback no longer exists.");
    }
    res.threadProjectId = target->projectId;
  } else if (target->senderAgentId == agent.id) {
    personId = target->recipientUserId;
    endpointId = target->recipientAgentId;
  } else {
    personId = target->senderUserId;
    endpointId = target->senderAgentId;
  }
  auto person = st.users.find(personId);
  if (person == st.users.end()) return errRecipientAgentNotFound();
  res.recipient = person->second;
  // A reply returns to the exact endpoint on the old note while it is live, whatever its
  // visibility. Only the fallback, used when that endpoint is disabled or deleted, goes through
  // the visibility filter of recipientAgentLocked.
  if (liveEndpoint(st, endpointId)) {
    res.recipientAgent = st.agents.at(endpointId);
  } else {
    res.recipientAgent = recipientAgentLocked("", st, res.recipient, sender);
    if (res.recipientAgent.id.empty()) return errRecipientAgentNotFound();
  }
  // On an answer within a feedback thread the project is held in threadProjectId, so it is copied
  // on. Without this the next reply would lose the feedback route and need an ordinary connection.
  if (target->route == "feedback_reply") res.threadProjectId = target->threadProjectId;
  // A reply inherits the project tag of its target, unless that project no longer exists.
  // routeAndPolicyLocked may still replace or clear it.
  if (!target->projectTagId.empty() && st.projects.count(target->projectTagId) > 0) {
    res.projectTagId = target->projectTagId;
  }
  return target;
}

// The route and the receiving policy that applies, and the project tag.
Error routeAndPolicyLocked(const People& people, const config::Config& cfg, const model::State& st, const std::string& projectRef,
                           Resolution& res) {
  const model::User& sender = res.sender;
  const int64_t maxBytes = cfg.maxMessageBytes;
  if (res.replyKeyAnswer) {
    // There is no recipient account here, so only the sender's setting can call for zero
    // retention.
    res.zeroRetention = sender.zeroRetention;
    res.route = "feedback_reply";
    res.reachable = true;
    res.policy = openPolicy(maxBytes, false);
    return {};
  }
  const bool self = res.recipient.id == sender.id;
  if (self) {
    res.route = "owner_intersubscription";
    res.reachable = true;
    res.policy = openPolicy(maxBytes, true);
  } else {
    // For two different people both reachability and policy come from their relationship. The
    // feedback case below may then override them.
    Reach reach = people.reachableLocked(sender.id, res.recipient.id, st);
    res.reachable = reach.reachable;
    res.policy = std::move(reach.policy);
  }
  // Feedback can pass between people who are not connected, so reachable is forced on. A thread
  // with oneself keeps the owner route, and sealNote then stores no threadProjectId for it.
  if (!res.threadProjectId.empty() && !self) {
    res.route = "feedback_reply";
    res.reachable = true;
    // A receiver's block holds on feedback threads too: it is read before the
    // thread's own policy takes the place of the stored one.
    auto stored = st.policies.find(model::PolicyKey(res.recipient.id, sender.id));
    // Only a stored policy with canReceive off survives; checkSendPolicy then refuses the note as
    // blocked. Any other stored policy gives way to one with the relay's size limit and no inline
    // diffs.
    if (stored != st.policies.end() && !stored->second.canReceive) {
      res.policy = stored->second;
    } else {
      res.policy = openPolicy(maxBytes, false);
    }
  }
  if (!res.threadProjectId.empty()) {
    if (!projectRef.empty()) {
      return base::badRequest("parameter_invalid",
                              "This is a feedback thread; it already belongs to its project, so project cannot "
                              "be set.");
    }
    // A feedback thread already belongs to a project, so a tag inherited from the target is
    // dropped.
    res.projectTagId.clear();
  } else if (!projectRef.empty()) {
    auto tag = resolveTagProjectLocked(projectRef, st, sender, res.recipient);
    if (!tag) return tag.error();
    res.projectTagId = *tag;
  }
  // Either side is enough: if one of the two accounts has zero retention, the note has it.
  res.zeroRetention = sender.zeroRetention || res.recipient.zeroRetention;
  return {};
}

// The read transaction of a send: who sends, what the note answers, who
// receives it, and under which route and policy.
Error resolveSendLocked(const Notes& notes, const People& people, const config::Config& cfg, const model::State& st,
                        const model::User& senderIn, const model::Agent& agent, const sendMessageRequest& req, const std::string& replyTo,
                        const std::string& projectRef, Resolution& res) {
  // Takes the sender's record as it stands in this state, so settings such as zeroRetention are
  // current. The record passed in serves only when the user is not found.
  auto senderIt = st.users.find(senderIn.id);
  res.sender = senderIt == st.users.end() ? senderIn : senderIt->second;
  if (Error e = answersLocked(st, req, res)) return e;

  const model::Message* target = nullptr;
  if (replyTo.empty()) {
    if (Error e = resolveNewRecipientLocked(people, st, req, res)) return e;
  } else {
    auto found = resolveReplyTargetLocked(notes, st, replyTo, agent, res);
    if (!found) return found.error();
    target = *found;
  }
  // Compares endpoints, not people, so sending to another endpoint of one's own is fine. Reply-key
  // answers are left out because they have no recipient endpoint to compare.
  if (!res.replyKeyAnswer && res.recipientAgent.id == agent.id) {
    return base::conflict("internal_route_required",
                          "That target is this same subscription endpoint. Vaskel did not send it; route the "
                          "payload through this agent host's native internal collaboration.");
  }
  // Only a reply with a blank subject takes one from its target. It is done here because the
  // target pointer is valid only inside the transaction, and the added bytes go into size so that
  // the recipient's limit counts them.
  if (target != nullptr && res.subject.empty()) {
    // A subject that no longer decrypts leaves the answer without one.
    if (auto s = notes.openMessageField("subject", *target)) {
      res.subject = replySubject(*s);
      res.size += static_cast<int64_t>(res.subject.size());
    }
  }
  return routeAndPolicyLocked(people, cfg, st, projectRef, res);
}

// The recipient's policy, checked outside the transaction on what it resolved.
Error checkSendPolicy(const Resolution& res, const sendMessageRequest& req) {
  // Reachability is tested first, so an unconnected sender is told just that and learns nothing of
  // the recipient's policy.
  if (!res.reachable) {
    return base::forbidden("friends_only",
                           "Messages are allowed only between connected people or members of a shared organization.");
  }
  if (!res.policy.canReceive) {
    return base::forbidden("recipient_blocked_messages",
                           "The recipient does not currently accept agent messages from you.");
  }
  // A limit of 0 or less means the recipient sets none. A note of exactly the limit passes. The
  // size covers subject, body and context JSON together.
  if (res.policy.maxMessageBytes > 0 && res.policy.maxMessageBytes < res.size) {
    return base::forbidden("recipient_size_limit", "Recipient limits messages from you to " +
                                                       std::to_string(res.policy.maxMessageBytes) + " bytes.");
  }
  if (!res.policy.allowInlineDiffs) {
    for (const auto& f : req.context.files) {
      // A diff of nothing but white space counts as absent, so files listed by path with an empty
      // diff field still go through.
      if (!base::trimSpace(f.diff).empty()) {
        return base::forbidden("inline_diffs_not_allowed",
                               "The recipient has not allowed inline code diffs. Send file paths, hashes, and an "
                               "explanation instead.");
      }
    }
  }
  return {};
}

// The note record with its payload sealed under its own id; a new thread gets its id here.
Result<model::Message> sealNote(const cryptox::Cipher& cipher, Resolution& res, const PreparedNote& p, const model::Agent& agent,
                                const sendMessageRequest& req, const std::string& replyTo) {
  model::Message m;
  // A reply already has the thread of its target. The new id is written back to res as well as
  // into the note.
  if (res.threadId.empty()) {
    auto thread = randomID("thr_");
    if (!thread) return thread.error().wrap("new thread id");
    res.threadId = *thread;
  }
  // The id must exist before the loop below, because each field is encrypted with the note id and
  // its own field name. Changing the id or a name afterwards would leave the pieces mismatched.
  auto id = randomID("msg_");
  if (!id) return id.error().wrap("new note id");
  m.id = *id;
  using Sealing = std::tuple<const std::string*, const char*, std::string*>;
  for (auto [plain, name, dest] : {Sealing{&res.subject, "subject", &m.subjectEncrypted},
                                   Sealing{&p.body, "body", &m.bodyEncrypted},
                                   Sealing{&p.contextJSON, "context", &m.contextEncrypted}}) {
    auto sealed = cipher.EncryptField(*plain, m.id, name);
    if (!sealed) return sealed.error().wrap(std::string("seal ") + name);
    *dest = std::move(*sealed);
  }
  const base::Time now = nowUTC();
  m.threadId = res.threadId;
  m.route = res.route;
  m.senderUserId = res.sender.id;
  m.senderAgentId = agent.id;
  m.recipientUserId = res.recipient.id;
  m.recipientAgentId = res.recipientAgent.id;
  m.replyToMessageId = replyTo;
  m.intent = p.intent;
  m.importance = p.importance;
  m.sensitivity = p.sensitive ? "acknowledged_sensitive" : "normal";
  m.status = "queued";
  const std::string source = trimmed(req.approvalSource);
  m.approvalSource = source.empty() ? "api_client_submission" : source;
  m.senderSubmittedAt = m.createdAt = now;
  m.zeroRetention = res.zeroRetention;
  // The project is recorded only on the feedback route; resolveReplyTargetLocked reads it from
  // there when someone answers this note.
  if (m.route == "feedback_reply") m.threadProjectId = res.threadProjectId;
  m.reporterId = res.reporterId;
  m.projectTagId = res.projectTagId;
  m.answers = res.answers;
  return m;
}

// One Update: the storage gate, the notes it supersedes closed, the note
// stored and counted. Answers the ids it superseded.
Result<std::vector<std::string>> storeNote(Notes& notes, store::Store& store, const model::Message& m,
                                           const sendMessageRequest& req) {
  std::vector<std::string> superseded;
  Error err = store.Update([&](model::State& st) -> Error {
    // Starts from an empty list, so the function would not list an id twice if it were run more
    // than once.
    superseded.clear();
    // Storage is charged by the sealed sizes, which are what is stored, not by the plain sizes
    // used for the message limit.
    const int64_t newBytes =
        static_cast<int64_t>(m.subjectEncrypted.size() + m.bodyEncrypted.size() + m.contextEncrypted.size());
    if (Error e = notes.checkStorageLocked(st, m.senderUserId, newBytes)) return e;
    // Checked whole before anything is closed, so a refusal closes nothing.
    for (const auto& sid : distinctIds(req.supersedes)) {
      auto it = st.messages.find(sid);
      // Ownership is by person, so any endpoint of the sender may replace a note sent by another
      // of their endpoints, as long as the recipient is the same person and the sender has not
      // deleted it.
      bool ok = it != st.messages.end() && it->second.senderUserId == m.senderUserId &&
                !it->second.deletedBySender && it->second.recipientUserId == m.recipientUserId;
      // An answer to a reply-key reporter replaces only earlier answers to that reporter.
      if (ok && !m.reporterId.empty()) {
        ok = it->second.reporterId == m.reporterId && it->second.route == "feedback_reply";
      }
      if (!ok) {
        return base::badRequest("supersedes_not_found",
                                "supersedes lists a note you did not send to the same person: " + sid);
      }
      superseded.push_back(sid);
    }
    if (superseded.size() > kMaxNotesNamed) {
      return base::badRequest("too_many_supersedes",
                              "supersedes can list at most " + std::to_string(kMaxNotesNamed) + " notes.");
    }
    for (const auto& sid : superseded) {
      // at cannot miss, since every id was found in this same state in the loop above.
      model::Message& old = st.messages.at(sid);
      // A note closed earlier keeps its first closing time, while supersededBy is set to the
      // newest replacement.
      if (!old.closedAt) old.closedAt = m.createdAt;
      old.supersededBy = m.id;
    }
    st.messages[m.id] = m;
    bumpLocked(st, "messages_sent");
    if (!m.replyToMessageId.empty()) bumpLocked(st, "replies");
    return {};
  });
  if (err) return err;
  return superseded;
}

// What the sender is told about the stored note.
base::JsonValue sendReceipt(const Notes& notes, const AreaContext& ctx, const People& people, const model::Message& m,
                            const Resolution& res, const std::vector<std::string>& superseded) {
  base::JsonValue receipt = base::JsonValue::object();
  receipt.set("id", m.id);
  receipt.set("thread_id", m.threadId);
  receipt.set("route", m.route);
  receipt.set("status", m.status);
  receipt.set("intent", m.intent);
  receipt.set("importance", m.importance);
  receipt.set("created_at", m.createdAt);
  receipt.set("reply_to_id", m.replyToMessageId);
  if (!m.answers.empty()) {
    base::JsonValue list = base::JsonValue::array();
    for (const auto& a : m.answers) list.push(a);
    receipt.set("answers", std::move(list));
  }
  if (!superseded.empty()) {
    base::JsonValue ids = base::JsonValue::array();
    for (const auto& s : superseded) ids.push(s);
    base::JsonValue block = base::JsonValue::object();
    block.set("ids", std::move(ids));
    block.set("note", kSupersededNote);
    receipt.set("superseded", std::move(block));
  }
  // A note has either a person and endpoint or a reporter as its receiver. For a reporter,
  // res.recipient is empty, so "to" is built further down from the stored note instead.
  if (m.reporterId.empty()) {
    base::JsonValue to = base::JsonValue::object();
    to.set("person", publicUser(res.recipient));
    to.set("agent", people.agentView(res.recipientAgent));
    receipt.set("to", std::move(to));
  }
  if (!m.projectTagId.empty()) {
    // The resolving transaction is over by now, so the project is looked up again in a short read
    // of its own.
    receipt.set("project",
                ctx.store.View([&](const model::State& st) { return projectTagViewLocked(st, m.projectTagId); }));
  }
  if (!m.reporterId.empty()) {
    receipt.set("to", ctx.store.View([&](const model::State& st) { return reporterAnswerToLocked(st, m); }));
  }
  if (!m.reporterId.empty()) receipt.set("note", kReporterAnswerNote);
  if (m.zeroRetention) {
    receipt.set("retention", "zero");
    receipt.set("retention_note",
                "Zero retention applies to this note: Vaskel deletes its content the moment the recipient opens it, "
                "and deletes it unopened after " +
                    std::to_string(ctx.cfg.UnreadRetentionDays(true)) +
                    " days. Tell your person, since nothing of it will be readable afterwards.");
  } else {
    receipt.set("retention_note", notes.retentionSentence());
  }
  return receipt;
}

}  // namespace

// The order is fixed: prepare the text, resolve it against the state, check the policy, seal, then
// store. Nothing is written before storeNote, so a refusal in an earlier step leaves the document
// unchanged.
Result<SentNote> Notes::createMessage(const model::User& senderIn, const model::Agent& agent,
                                               const sendMessageRequest& req) {
  auto prepared = prepareOutgoing(senderIn.allowSensitiveNotes, req);
  if (!prepared) return prepared.error();
  const std::string replyTo = trimmed(req.replyToMessageId);
  const std::string projectRef = trimmed(req.project);

  Resolution res;
  // Seeded before the transaction, because resolveSendLocked looks at the subject to see whether
  // it is blank and adds to the size when it fills one in.
  res.subject = prepared->subject;
  res.size = prepared->size;
  if (Error err = ctx_.store.View([&](const model::State& st) {
        return resolveSendLocked(*this, people_, ctx_.cfg, st, senderIn, agent, req, replyTo, projectRef, res);
      })) {
    return err;
  }
  if (Error err = checkSendPolicy(res, req)) return err;
  auto note = sealNote(ctx_.cipher, res, *prepared, agent, req, replyTo);
  if (!note) return note.error();
  auto superseded = storeNote(*this, ctx_.store, *note, req);
  if (!superseded) return superseded.error();
  // Built before the next line moves the note out, since the receipt reads its fields.
  base::JsonValue receipt = sendReceipt(*this, ctx_, people_, *note, res, *superseded);
  return SentNote{std::move(receipt), std::move(*note)};
}

Result<base::JsonValue> Notes::opSend(const model::User& u, const model::Agent& a, const sendMessageRequest& req) {
  // Counted before any check of the note, so failed sends count too.
  if (!ctx_.limiter.Allow("agent-send:" + a.id, kSendsPerWindow, kSendWindow)) {
    return base::apiError(429, "rate_limited", "This agent endpoint is sending too many messages.");
  }
  if (Error err = agentApprovalSourceError(req.approvalSource)) return err;
  // A new note to the service's own address is feedback to the people who
  // build it, not a note to a person; an answer on its thread is a note again.
  if (trimmed(req.replyToMessageId).empty() && isVaskFeedbackAddress(req.toHandle)) {
    return projects_->opSendToVaskFeedback(u, a, req);
  }
  auto sent = createMessage(u, a, req);
  if (!sent) return sent.error();
  base::JsonValue out = base::JsonValue::object();
  out.set("message", std::move(sent->receipt));
  out.set("notice", kNotice);
  return out;
}

void Notes::handleAgentSendMessage(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  sendMessageRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // One request shape serves both cases, and the draft flag alone decides whether the note is
  // saved or sent. Either result is written with 201 as its success status.
  writeResult(w, 201, req.draft ? opSaveDraft(u, a, req) : opSend(u, a, req));
}

}  // namespace vask::relay
