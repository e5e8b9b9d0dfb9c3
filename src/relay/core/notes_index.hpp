#pragma once
// Which notes concern an agent, a person or a thread, without walking every
// note in the document. Rebuilt whenever the store replaces the document
// (load, reload, rollback); every writer that stores a new note calls
// addLocked inside its Update. Entries are never trusted on their own: a
// reader looks the note up and checks the field it asked about, so a note
// that was deleted or changed since can only drop out, never slip in.

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/state.hpp"

namespace vask::relay {

class NoteIndex {
 public:
  void rebuild(const model::State& st);
  void addLocked(const model::Message& m);
  // Forgets notes removed from the document; each list is filtered once.
  void dropLocked(const std::vector<model::Message>& removed);

  // Candidate note ids; callers re-check each against the document.
  std::vector<std::string> byRecipientAgent(const std::string& agentId) const;
  std::vector<std::string> bySenderAgent(const std::string& agentId) const;
  std::vector<std::string> byRecipientUser(const std::string& userId) const;
  std::vector<std::string> bySenderUser(const std::string& userId) const;
  std::vector<std::string> byThread(const std::string& threadId) const;
  std::vector<std::string> byReplyTo(const std::string& noteId) const;
  // Notes that list noteId in their answers.
  std::vector<std::string> byAnswered(const std::string& noteId) const;

 private:
  using Ids = std::unordered_map<std::string, std::vector<std::string>>;
  static void put(Ids& ids, const std::string& key, const std::string& id);
  std::vector<std::string> get(const Ids& ids, const std::string& key) const;

  mutable std::shared_mutex mu_;
  Ids recipientAgent_, senderAgent_, recipientUser_, senderUser_, thread_, replyTo_, answered_;
};

}  // namespace vask::relay
