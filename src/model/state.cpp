#include "model/state.hpp"

namespace vask::model {

Message TemplateNote() {
  const std::string zeros(32, '0');
  const base::Time at = base::Time::fromCivil(2026, 9, 12, 12);
  Message m;
  m.id = m.replyToMessageId = "msg_" + zeros;
  m.threadId = "thr_" + zeros;
  m.senderUserId = m.recipientUserId = "usr_" + zeros;
  m.senderAgentId = m.recipientAgentId = "agt_" + zeros;
  m.route = "relationship";
  m.intent = "decision_request";
  m.importance = "normal";
  m.sensitivity = "acknowledged_sensitive";
  m.status = "acknowledged";
  m.approvalSource = "mcp_write_tool_call";
  m.senderSubmittedAt = m.createdAt = at;
  m.deliveredAt = m.readAt = m.acknowledgedAt = at;
  return m;
}

void State::EnsureMaps() {
  if (version == 0) version = kStateVersion;
}

State NewState() {
  State s;
  s.version = kStateVersion;
  return s;
}

std::string ConnectionKey(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  std::string k;
  k.reserve(a.size() + 1 + b.size());
  k.append(a).append(":").append(b);
  return k;
}

std::string PolicyKey(std::string_view ownerId, std::string_view peerId) {
  std::string k;
  k.reserve(ownerId.size() + 1 + peerId.size());
  k.append(ownerId).append(":").append(peerId);
  return k;
}

std::string MembershipKey(std::string_view orgId, std::string_view userId) {
  return PolicyKey(orgId, userId);
}

std::string EncodeState(const State& s) {
  std::string out;
  EncodeStateInto(s, out);
  return out;
}

void EncodeStateInto(const State& s, std::string& out) {
  out.clear();
  base::JsonWriter w(out, {}, "  ");
  base::writeJsonValue(w, s);
}

std::string EncodeStateCompact(const State& s) { return base::toJson(s); }

base::Result<State> DecodeState(std::string_view text) {
  State s;
  if (auto err = base::decodeJsonTolerant(text, s)) return err;
  s.EnsureMaps();
  return s;
}

}  // namespace vask::model
