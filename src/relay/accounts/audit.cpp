// The operator access audit: the reason each operator request gives, and the trail a person can read.

#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

// Remembers the status a handler answered with.
class statusRecorder : public ResponseWriter {
 public:
  explicit statusRecorder(ResponseWriter& inner) : inner_(inner) {}
  base::http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  void write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    inner_.write(data);
  }
  void flush() override { inner_.flush(); }
  bool started() const override { return inner_.started(); }
  int status() const override { return inner_.status(); }
  void closeAfterReply() override { inner_.closeAfterReply(); }
  int recorded() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

// The body members the audit reads; everything else is ignored.
struct auditBody {
  std::string from, handle, ownerHandle, scope, reason;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("from", &auditBody::from), base::field("handle", &auditBody::handle),
                      base::field("owner_handle", &auditBody::ownerHandle), base::field("scope", &auditBody::scope),
                      base::field("reason", &auditBody::reason)};
  }
};

}  // namespace

std::string normalizedHandle(std::string_view h) {
  std::string_view t = base::trimSpace(h);
  if (t.starts_with('@')) t.remove_prefix(1);
  return base::toLower(t);
}

std::string adminReason(const Request& r, std::string_view fallback) {
  const std::string header = r.headers.get("X-Vask-Reason");
  std::string_view text = base::trimSpace(header);
  if (text.empty()) text = base::trimSpace(fallback);
  std::string shown = displayText(text, 0);
  if (base::runeCount(shown) > 300) {
    size_t i = 0;
    for (int n = 0; n < 300; ++n) i += static_cast<size_t>(base::decodeRune(shown, i).width);
    shown.resize(i);
  }
  return shown;
}

std::optional<model::User> Server::userByHandle(std::string_view handle) {
  const std::string want = normalizedHandle(handle);
  return store_->View([&](const model::State& st) -> std::optional<model::User> {
    const model::User* u = userByHandleLocked(st, want);
    if (u == nullptr) return std::nullopt;
    return *u;
  });
}

void Server::auditAdmin(ResponseWriter& w, Request& r, const PlainHandler& next) {
  auditBody body;
  if (!r.body.empty()) {
    const size_t limit = static_cast<size_t>(cfg_.maxMessageBytes) + 65537;
    if (r.body.size() > limit) r.body.resize(limit);
    auto parsed = base::parseFirstJson(r.body);
    if (parsed.status == base::ParseStatus::Ok && parsed.value.isObject()) {
      auditBody decoded;
      if (!base::readJsonTolerant(parsed.value, decoded)) body = decoded;
    }
  }
  model::AuditEntry e;
  e.at = nowUTC();
  e.actor = "operator";
  e.action = r.pattern.empty() ? r.method + " " + r.path : r.pattern;
  // A path carries bytes as sent; the document holds only text that reads
  // back as it was written, or the journal and the file part from memory.
  e.targetOrg = base::toValidUTF8(r.pathValue("orgSlug"));
  e.scope = body.scope;
  e.reason = adminReason(r, body.reason);
  e.clientIp = clientIP(r);
  std::string named = r.pathValue("handle");
  for (const std::string* candidate : {&body.from, &body.handle, &body.ownerHandle}) {
    if (!named.empty()) break;
    named = *candidate;
  }
  e.targetHandle = normalizedHandle(named);
  if (!e.targetHandle.empty()) {
    if (auto u = userByHandle(e.targetHandle)) e.targetUserId = u->id;
  }
  statusRecorder rec(w);
  next(rec, r);
  e.status = rec.recorded() == 0 ? 200 : rec.recorded();
  if (e.targetUserId.empty() && !e.targetHandle.empty() && e.status < 300) {
    // The request may have created the person it names.
    if (auto u = userByHandle(e.targetHandle)) e.targetUserId = u->id;
  }
  recordAudit(std::move(e));
}

void Server::recordAudit(model::AuditEntry entry) {
  if (entry.id.empty()) {
    auto id = randomID("aud_");
    if (id) entry.id = *id;
  }
  logger_.info("operator_access", {{"action", entry.action},
                                   {"target", entry.targetHandle},
                                   {"org", entry.targetOrg},
                                   {"scope", entry.scope},
                                   {"reason", entry.reason},
                                   {"status", entry.status},
                                   {"client_ip", entry.clientIp}});
  const Error err = store_->Update([&](model::State& st) -> Error {
    st.audit.push_back(entry);
    constexpr size_t kKeep = 10000;
    if (st.audit.size() > kKeep) st.audit.dropFront(st.audit.size() - kKeep);
    return {};
  });
  if (err) {
    logger_.error("operator_access_not_recorded",
                  {{"action", entry.action}, {"target", entry.targetHandle}, {"error", err.message()}});
  }
}

}  // namespace vask::relay
