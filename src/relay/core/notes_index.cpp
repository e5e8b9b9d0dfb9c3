// The note index: which notes concern an agent, a person, a thread or an answered note.

#include "relay/core/notes_index.hpp"

#include <mutex>
#include <unordered_set>

namespace vask::relay {

void NoteIndex::put(Ids& ids, const std::string& key, const std::string& id) {
  if (key.empty()) return;
  auto& list = ids[key];
  // Re-adding a note (a writer that stores it twice) must not list it twice.
  if (!list.empty() && list.back() == id) return;
  list.push_back(id);
}

void NoteIndex::rebuild(const model::State& st) {
  Ids ra, sa, ru, su, th, rt, an;
  for (const auto& [id, m] : st.messages) {
    put(ra, m.recipientAgentId, id);
    put(sa, m.senderAgentId, id);
    put(ru, m.recipientUserId, id);
    put(su, m.senderUserId, id);
    put(th, m.threadId, id);
    put(rt, m.replyToMessageId, id);
    for (const auto& a : m.answers) put(an, a, id);
  }
  std::unique_lock lock(mu_);
  recipientAgent_.swap(ra);
  senderAgent_.swap(sa);
  recipientUser_.swap(ru);
  senderUser_.swap(su);
  thread_.swap(th);
  replyTo_.swap(rt);
  answered_.swap(an);
}

void NoteIndex::addLocked(const model::Message& m) {
  std::unique_lock lock(mu_);
  put(recipientAgent_, m.recipientAgentId, m.id);
  put(senderAgent_, m.senderAgentId, m.id);
  put(recipientUser_, m.recipientUserId, m.id);
  put(senderUser_, m.senderUserId, m.id);
  put(thread_, m.threadId, m.id);
  put(replyTo_, m.replyToMessageId, m.id);
  for (const auto& a : m.answers) put(answered_, a, m.id);
}

void NoteIndex::dropLocked(const std::vector<model::Message>& removed) {
  if (removed.empty()) return;
  std::unordered_set<std::string> gone;
  for (const auto& m : removed) gone.insert(m.id);
  std::unique_lock lock(mu_);
  auto filter = [&](Ids& ids, auto key) {
    std::unordered_set<std::string> keys;
    for (const auto& m : removed) keys.insert(m.*key);
    for (const auto& k : keys) {
      auto it = ids.find(k);
      if (it == ids.end()) continue;
      std::erase_if(it->second, [&](const std::string& id) { return gone.count(id) > 0; });
      if (it->second.empty()) ids.erase(it);
    }
  };
  filter(recipientAgent_, &model::Message::recipientAgentId);
  filter(senderAgent_, &model::Message::senderAgentId);
  filter(recipientUser_, &model::Message::recipientUserId);
  filter(senderUser_, &model::Message::senderUserId);
  filter(thread_, &model::Message::threadId);
  filter(replyTo_, &model::Message::replyToMessageId);
}

std::vector<std::string> NoteIndex::get(const Ids& ids, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = ids.find(key);
  return it == ids.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> NoteIndex::byRecipientAgent(const std::string& a) const { return get(recipientAgent_, a); }
std::vector<std::string> NoteIndex::bySenderAgent(const std::string& a) const { return get(senderAgent_, a); }
std::vector<std::string> NoteIndex::byRecipientUser(const std::string& u) const { return get(recipientUser_, u); }
std::vector<std::string> NoteIndex::bySenderUser(const std::string& u) const { return get(senderUser_, u); }
std::vector<std::string> NoteIndex::byThread(const std::string& t) const { return get(thread_, t); }
std::vector<std::string> NoteIndex::byReplyTo(const std::string& n) const { return get(replyTo_, n); }
std::vector<std::string> NoteIndex::byAnswered(const std::string& n) const { return get(answered_, n); }

}  // namespace vask::relay
