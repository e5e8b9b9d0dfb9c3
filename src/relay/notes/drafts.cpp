// Drafts: notes an agent saved instead of sending. A draft belongs to the
// person, so any of the person's agents may list, edit, send or drop it; it
// lives only as the whole send request sealed into the document.

#include <algorithm>

#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"

namespace vask::relay {
namespace {

constexpr size_t kMaxDraftsPerPerson = 50;
constexpr const char* kDraftField = "draft";
constexpr const char* kSentFromDraftSource = "mcp_write_tool_call";

constexpr const char* kSavedNote =
    "Saved as a draft. Nothing was sent. vask_drafts lists your drafts; vask_drafts with id and send: true sends one "
    "(edits optional), with delete: true drops it.";
constexpr const char* kListNote =
    "Your drafts, newest first. Only your own agents see them. Send one with id and send: true (subject, body and "
    "other edits optional); drop one with delete: true.";
constexpr const char* kUnreadable = "This draft can no longer be read; delete it.";

Error errNoSuchDraft() {
  return base::notFound("draft_not_found", "No draft with that id. vask_drafts with no arguments lists yours.");
}

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

base::JsonValue idList(const std::vector<std::string>& ids) {
  base::JsonValue list = base::JsonValue::array();
  for (const auto& id : ids) list.push(id);
  return list;
}

// Releases a send claim on every way out of the send.
class DraftClaim {
 public:
  DraftClaim(Notes& s, std::string id) : notes_(s), id_(std::move(id)), held_(notes_.claimDraftSend(id_)) {}
  ~DraftClaim() {
    if (held_) notes_.releaseDraftSend(id_);
  }
  DraftClaim(const DraftClaim&) = delete;
  DraftClaim& operator=(const DraftClaim&) = delete;
  bool held() const { return held_; }

 private:
  Notes& notes_;
  std::string id_;
  bool held_;
};

}  // namespace

bool Notes::claimDraftSend(const std::string& id) {
  std::lock_guard lock(draftSendMu_);
  if (std::find(draftsSending_.begin(), draftsSending_.end(), id) != draftsSending_.end()) return false;
  draftsSending_.push_back(id);
  return true;
}

void Notes::releaseDraftSend(const std::string& id) {
  std::lock_guard lock(draftSendMu_);
  std::erase(draftsSending_, id);
}

Result<sendMessageRequest> Notes::openDraft(const model::Draft& d) const {
  auto plain = ctx_.cipher.DecryptField(d.requestEncrypted, d.id, kDraftField);
  if (!plain) return Error::make("open draft " + d.id + ": " + plain.error().message());
  sendMessageRequest req;
  if (Error err = base::decodeJsonTolerant(*plain, req)) {
    return Error::make("decode draft " + d.id + ": " + err.message());
  }
  return req;
}

base::JsonValue Notes::draftView(const model::Draft& d, const sendMessageRequest& req) {
  base::JsonValue v = base::JsonValue::object();
  v.set("id", d.id);
  v.set("subject", req.subject);
  v.set("body", req.body);
  v.set("intent", req.intent);
  v.set("created_at", d.createdAt);
  v.set("updated_at", d.updatedAt);
  // Sending ignores the addressing of an answer, so the view does too.
  if (!blank(req.replyToMessageId)) {
    v.set("reply_to_message_id", req.replyToMessageId);
  } else {
    v.set("to_handle", req.toHandle);
    if (!req.toAgent.empty()) v.set("to_agent", req.toAgent);
  }
  if (!req.supersedes.empty()) v.set("supersedes", idList(req.supersedes));
  if (!req.answers.empty()) v.set("answers", idList(req.answers));
  return v;
}

Result<std::string> Notes::sealDraft(const std::string& id, sendMessageRequest req) const {
  req.draft = false;
  auto sealed = ctx_.cipher.EncryptField(base::toJson(req), id, kDraftField);
  if (!sealed) return Error::make("seal draft " + id + ": " + sealed.error().message());
  return std::move(*sealed);
}

Result<base::JsonValue> Notes::opSaveDraft(const model::User& u, const model::Agent& a, sendMessageRequest req) {
  req.draft = false;
  // Only a check: the draft keeps the request as the agent wrote it.
  if (auto p = prepareOutgoing(u.allowSensitiveNotes, req); !p) return p.error();
  if (blank(req.replyToMessageId) && blank(req.toHandle)) {
    return base::badRequest("parameter_missing", "A draft needs to_handle (a new note) or a note to reply to.");
  }
  auto id = randomID("drf_");
  if (!id) return id.error();
  auto sealed = sealDraft(*id, req);
  if (!sealed) return sealed.error();

  model::Draft d;
  d.id = *id;
  d.userId = u.id;
  d.agentId = a.id;
  d.requestEncrypted = std::move(*sealed);
  d.createdAt = d.updatedAt = nowUTC();
  Error err = ctx_.store.Update([&](model::State& st) -> Error {
    if (draftsOfLocked(st, u.id).size() >= kMaxDraftsPerPerson) {
      return base::forbidden("draft_limit", "You have 50 drafts. Send or delete some with vask_drafts first.");
    }
    if (Error e = checkStorageLocked(st, u.id, static_cast<int64_t>(d.requestEncrypted.size()))) return e;
    st.drafts[d.id] = d;
    return {};
  });
  if (err) return err;

  base::JsonValue out = base::JsonValue::object();
  out.set("draft", draftView(d, req));
  out.set("note", kSavedNote);
  return out;
}

Result<base::JsonValue> Notes::listDrafts(const model::User& u) {
  std::vector<model::Draft> mine;
  Error err = ctx_.store.View([&](const model::State& st) -> Error {
    for (const model::Draft* d : draftsOfLocked(st, u.id)) mine.push_back(*d);
    return {};
  });
  if (err) return err;
  // Newest first; the id settles equal times so the order is stable.
  std::sort(mine.begin(), mine.end(), [](const model::Draft& x, const model::Draft& y) {
    if (x.updatedAt != y.updatedAt) return x.updatedAt > y.updatedAt;
    return x.id < y.id;
  });
  base::JsonValue list = base::JsonValue::array();
  for (const auto& d : mine) {
    auto req = openDraft(d);
    if (req) {
      list.push(draftView(d, *req));
      continue;
    }
    base::JsonValue broken = base::JsonValue::object();
    broken.set("id", d.id);
    broken.set("error", kUnreadable);
    list.push(std::move(broken));
  }
  base::JsonValue out = base::JsonValue::object();
  out.set("count", static_cast<int64_t>(list.size()));
  out.set("drafts", std::move(list));
  out.set("note", kListNote);
  return out;
}

Result<base::JsonValue> Notes::opDrafts(const model::User& u, const model::Agent& a, const draftsRequest& in) {
  const std::string id(base::trimSpace(in.id));
  if (id.empty()) return listDrafts(u);

  // Claimed before the lookup, so a send that starts once the first is done
  // finds the draft gone instead of sending it again.
  std::optional<DraftClaim> claim;
  if (in.send && !in.remove) {
    claim.emplace(*this, id);
    if (!claim->held()) return base::conflict("draft_busy", "This draft is being sent.");
  }

  model::Draft d;
  Error err = ctx_.store.View([&](const model::State& st) -> Error {
    auto it = st.drafts.find(id);
    if (it == st.drafts.end() || it->second.userId != u.id) return errNoSuchDraft();
    d = it->second;
    return {};
  });
  if (err) return err;

  if (in.remove) {
    err = ctx_.store.Update([&](model::State& st) -> Error {
      auto it = st.drafts.find(id);
      if (it != st.drafts.end() && it->second.userId == u.id) st.drafts.erase(it);
      return {};
    });
    if (err) return err;
    base::JsonValue out = base::JsonValue::object();
    out.set("deleted", id);
    out.set("note", "Draft deleted. Nothing was sent.");
    return out;
  }

  auto opened = openDraft(d);
  if (!opened) return opened.error();
  sendMessageRequest req = std::move(*opened);
  if (in.subject) req.subject = *in.subject;
  if (in.body) req.body = *in.body;
  if (in.intent) req.intent = *in.intent;
  if (in.importance) req.importance = *in.importance;
  if (in.answers) req.answers = *in.answers;
  if (in.supersedes) req.supersedes = *in.supersedes;
  req.draft = false;

  if (in.send) {
    // Sent as the calling agent, whichever agent saved it.
    req.approvalSource = kSentFromDraftSource;
    auto receipt = opSend(u, a, req);
    if (!receipt) return receipt.error();
    (void)ctx_.store.Update([&](model::State& st) -> Error {
      st.drafts.erase(id);
      return {};
    });
    base::JsonValue out = base::JsonValue::object();
    out.set("sent_draft", id);
    out.set("receipt", std::move(*receipt));
    return out;
  }

  if (auto p = prepareOutgoing(u.allowSensitiveNotes, req); !p) return p.error();
  auto sealed = sealDraft(id, req);
  if (!sealed) return sealed.error();
  err = ctx_.store.Update([&](model::State& st) -> Error {
    auto it = st.drafts.find(id);
    if (it == st.drafts.end() || it->second.userId != u.id) {
      return base::notFound("draft_not_found", "That draft was deleted.");
    }
    const int64_t growth =
        static_cast<int64_t>(sealed->size()) - static_cast<int64_t>(it->second.requestEncrypted.size());
    if (growth > 0) {
      if (Error e = stateCeilingLocked(st, growth)) return e;
    }
    it->second.requestEncrypted = *sealed;
    it->second.updatedAt = nowUTC();
    d = it->second;
    return {};
  });
  if (err) return err;
  base::JsonValue out = base::JsonValue::object();
  out.set("draft", draftView(d, req));
  out.set("note", "Draft updated. Nothing was sent.");
  return out;
}

void Notes::handleAgentDrafts(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  draftsRequest req;
  // A POST without a body lists.
  if (declaresBody(r)) {
    if (Error err = decodeJSON(w, r, req)) {
      writeError(w, err);
      return;
    }
  }
  writeResult(w, 200, opDrafts(u, a, req));
}

}  // namespace vask::relay
