// Health and meta: what monitors and clients read before anything else.

#include "relay/server.hpp"

namespace vask::relay {

// ok is a constant: the reply shows that the process answers requests, not that the store accepts
// writes.
void Server::handleHealth(ResponseWriter& w, Request&) {
  base::JsonValue v = base::JsonValue::object();
  v.set("ok", true);
  v.set("service", "vask-relay");
  v.set("version", kVersion);
  v.set("store", std::string(store_->Kind()));
  v.set("time", nowUTC());
  writeJSON(w, 200, v);
}

void Server::handleMeta(ResponseWriter& w, Request&) {
  base::JsonValue retention = base::JsonValue::object();
  retention.set("never", 0);
  retention.set("read_days", cfg_.noteRetentionReadDays);
  retention.set("unread_days", cfg_.noteRetentionUnreadDays);
  retention.set("tombstone_days", cfg_.noteTombstoneDays);

  base::JsonValue v = base::JsonValue::object();
  v.set("service", "Vaskel");
  v.set("version", kVersion);
  v.set("verification_mode", cfg_.VerificationMode());
  // Any mode other than "open" is reported as "invite_only", so a new mode would need its own case
  // here.
  v.set("signup", cfg_.SignupMode() == "open" ? "open" : "invite_only");
  v.set("sms_invites_configured", sms_ != nullptr);
  v.set("public_base_url", cfg_.publicBaseURL);
  // The path is appended as it is, so the base URL must not end in a slash.
  v.set("mcp_url", cfg_.publicBaseURL + "/mcp");
  v.set("max_message_bytes", cfg_.maxMessageBytes);
  // The count is in nanoseconds: 90,000,000,000 becomes 90. Dividing as double keeps fractions of
  // a second.
  v.set("active_window_seconds", static_cast<double>(cfg_.activeWindow.count()) / 1e9);
  v.set("retention", std::move(retention));
  writeJSON(w, 200, v);
}

}  // namespace vask::relay
