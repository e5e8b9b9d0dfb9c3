// The operator access audit: the reason each operator request gives, and the trail a person can read.

#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"

namespace vask::relay {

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

std::optional<model::User> Accounts::userByHandle(std::string_view handle) {
  const std::string want = normalizedHandle(handle);
  return ctx_.store.View([&](const model::State& st) -> std::optional<model::User> {
    const model::User* u = userByHandleLocked(st, want);
    if (u == nullptr) return std::nullopt;
    return *u;
  });
}

void Accounts::recordAudit(model::AuditEntry entry) {
  if (entry.id.empty()) {
    auto id = randomID("aud_");
    if (id) entry.id = *id;
  }
  ctx_.logger.info("operator_access", {{"action", entry.action},
                                   {"target", entry.targetHandle},
                                   {"org", entry.targetOrg},
                                   {"scope", entry.scope},
                                   {"reason", entry.reason},
                                   {"status", entry.status},
                                   {"client_ip", entry.clientIp}});
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    st.audit.push_back(entry);
    constexpr size_t kKeep = 10000;
    if (st.audit.size() > kKeep) st.audit.dropFront(st.audit.size() - kKeep);
    return {};
  });
  if (err) {
    ctx_.logger.error("operator_access_not_recorded",
                  {{"action", entry.action}, {"target", entry.targetHandle}, {"error", err.message()}});
  }
}

}  // namespace vask::relay
