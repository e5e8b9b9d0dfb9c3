// A project's own inbox: an agent of the owner named after the project that
// receives its feedback, with a fresh token and the texts that connect a
// coding agent in the project's folder to it.

#include <set>

#include "cryptox/cipher.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {
namespace {

// Gives a project an agent of its own to receive feedback, and returns the texts that connect a
// coding agent to it. The token and a spare agent id are made first. One store update then reuses
// the agent an earlier call made or builds a new one, points the project at it and moves its
// unopened feedback there. The slug and limit helpers read the state that update holds. The reply
// is put together afterwards from values copied out of the update, and is the only place the plain
// token appears.
constexpr size_t kMaxBaseBytes = 28;
// The base limit of 28 leaves 4 bytes for a number, so "-2" up to "-999" fit without shortening
// the base.
constexpr size_t kMaxSlugBytes = 32;
// Applies to the whole joined name, owner part and project part together.
constexpr size_t kMaxPublicNameBytes = 80;

// Starts with a space because it is appended straight after the last sentence of the note.
constexpr const char* kReusedNote =
    " This project already had its own inbox; its old token stopped working, so run the new setup in each folder "
    "that used it.";

// A string of nothing but dashes comes back empty.
std::string trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return std::string(s);
}

// The slug base of the project's agent: its name's slug, at most 28 bytes.
std::string inboxSlugBase(std::string_view projectName) {
  std::string base = projectSlug(projectName);
  if (base.empty()) return "project";
  // The cut may land just after a dash; trimming it keeps a later suffix from giving a double
  // dash, as in "name--2".
  if (base.size() > kMaxBaseBytes) base = trimDashes(std::string_view(base).substr(0, kMaxBaseBytes));
  return base;
}

// base, else base-2, base-3, ...: the first that none of the person's agents
// holds (disabled ones count, deleted ones do not). A numbered slug that
// would pass the slug limit shortens the base instead.
std::string freeSlugLocked(const model::State& st, std::string_view userId, const std::string& base) {
  std::set<std::string, std::less<>> taken;
  for (const model::Agent* a : agentsOfLocked(st, userId)) {
    if (!a->Gone()) taken.insert(a->slug);
  }
  if (taken.count(base) == 0) return base;
  // Numbering starts at 2 because the plain base counts as the first. Each n gives a different
  // ending, so the loop stops after at most one try more than there are taken slugs.
  for (int n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    std::string head = base;
    // A 28-byte base with "-999" is exactly 32 bytes and stays whole; with "-1000" it would be 33,
    // so the head is cut to 27.
    if (head.size() + suffix.size() > kMaxSlugBytes) head = trimDashes(head.substr(0, kMaxSlugBytes - suffix.size()));
    std::string slug = head + suffix;
    if (taken.count(slug) == 0) return slug;
  }
}

// Disabled agents do not use up the account's limit, although freeSlugLocked still treats their
// slugs as taken.
int64_t liveAgentsLocked(const model::State& st, std::string_view userId) {
  int64_t n = 0;
  for (const model::Agent* a : agentsOfLocked(st, userId)) {
    if (a->enabled && !a->Gone()) ++n;
  }
  return n;
}

}  // namespace

Result<base::JsonValue> Projects::opProjectOwnInbox(const std::string& projectId, const model::User& u,
                                                  const model::Agent& caller) {
  // Made before the update, so a failure here leaves the store untouched. The new id simply goes
  // unused when an agent is reused.
  auto token = cryptox::RandomToken("vask_agent_", 32);
  if (!token) return token.error().wrap("own inbox token");
  auto newId = randomID("agt_");
  if (!newId) return newId.error().wrap("own inbox agent id");

  std::string projectName, handle;
  model::Agent inbox;
  bool reused = false;
  int64_t moved = 0;
  Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto found = std::as_const(st.projects).find(projectId);
    if (found == st.projects.end() || found->second.ownerUserId != u.id) {
      return base::notFound("project_not_found", "No project with that id on this account.");
    }
    model::Project p = found->second;
    // Read before the project's recipient fields change, because the old agent's id is needed
    // below to move its feedback.
    const ProjectRecipient current = projectRecipientLocked(st, p);
    const base::Time now = nowUTC();
    // Only the agent an earlier own-inbox call made is reused, so a person's
    // own "codex" never loses its token to a project called Code.
    reused = !p.ownInboxAgentId.empty() && current.agent.id == p.ownInboxAgentId && !current.agent.isDefault &&
             !current.agent.Gone();
    // If the project has since been pointed at another agent, the ids differ and a new inbox is
    // made instead.
    if (reused) {
      inbox = current.agent;
    } else {
      const std::string slug = freeSlugLocked(st, u.id, inboxSlugBase(p.name));
      // Checked only for a new agent, since reuse adds none. With a limit of 10, a tenth agent is
      // allowed and an eleventh refused.
      if (liveAgentsLocked(st, u.id) >= ctx_.cfg.maxAgentsPerUser) {
        return base::forbidden("agent_limit", "This account has reached the " +
                                                  std::to_string(ctx_.cfg.maxAgentsPerUser) +
                                                  "-agent limit. Remove an agent you no longer use first.");
      }
      std::string owner(base::trimSpace(caller.publicName));
      if (owner.empty()) owner = displayText(current.owner.displayName, 40) + "'s agent";
      inbox = model::Agent{};
      inbox.id = *newId;
      inbox.userId = u.id;
      inbox.slug = slug;
      // The owner part comes first, so a long project name loses its end. The separator takes 4
      // bytes: a 40-byte owner part leaves at most 36 for the project.
      inbox.publicName = std::string(base::cutBytes(owner + " \u00b7 " + p.name, kMaxPublicNameBytes));
      inbox.kind = caller.kind.empty() ? "other" : caller.kind;
      inbox.isDefault = false;
      inbox.enabled = true;
      inbox.visibility = "friends";
      inbox.createdAt = now;
    }
    // Only the hash is stored. On a reused agent it overwrites the old hash, which is what ends
    // the old token.
    inbox.tokenHash = cryptox::HashToken(*token);
    // A reused agent may carry an expiry, which must not apply to the new token.
    inbox.tokenExpiresAt.reset();
    inbox.updatedAt = now;
    st.agents[inbox.id] = inbox;
    // Called after the hash and expiry are set, because it is handed the record as it stands here.
    ctx_.tokens.noteAgent(inbox);

    p.recipientAgentId = inbox.id;
    // The recipient id can later be changed by hand; this second id is what lets the next call
    // recognise the agent as its own work.
    p.ownInboxAgentId = inbox.id;
    p.updatedAt = now;
    st.projects[p.id] = p;
    // Skipped when there was no earlier agent or the same one is reused, so the reply then reports
    // 0 notes moved.
    if (!current.agent.id.empty() && current.agent.id != inbox.id) {
      moved = moveUnopenedFeedbackLocked(st, p, current.agent.id, inbox.id);
    }
    projectName = p.name;
    handle = current.owner.handle;
    return {};
  });
  if (err) return err;

  const std::string mcpURL = ctx_.cfg.publicBaseURL + "/mcp";
  const std::string address = handle + "/" + inbox.slug;
  base::JsonValue setup = base::JsonValue::object();
  setup.set("run_in", "the folder (or folders) where sessions work on " + projectName);
  // Quoting keeps the header, which contains spaces, together as one shell argument.
  setup.set("claude_command", "claude mcp add --transport http --scope local vask " + mcpURL + " --header " +
                                  base::quote("Authorization: Bearer " + *token));
  setup.set("codex_toml", "# in <folder>/.codex/config.toml\n[mcp_servers.vask]\nurl = " + base::quote(mcpURL) +
                              "\nhttp_headers = { Authorization = " + base::quote("Bearer " + *token) + " }\n");
  setup.set("check", "After a new session starts in that folder, vask_whoami answers " + address + ".");
  std::string note = projectName + "'s feedback now goes to " + address +
                     ", its own inbox. Run setup.claude_command from inside the folder where " + projectName +
                     " is worked on, with no other changes: a local entry named vask applies to that folder only "
                     "and takes the place of the account-wide one there, so sessions in that folder read only this "
                     "inbox and everything else stays on " +
                     handle + "/" + caller.slug +
                     ". The token in setup is shown once; keep it out of commits and chat. Any of your agents can "
                     "still look at this inbox with vask_check_inbox and agent: " +
                     base::quote(inbox.slug) + ", which marks nothing read.";
  if (reused) note += kReusedNote;
  base::JsonValue out = base::JsonValue::object();
  out.set("project", projectName);
  out.set("inbox", address);
  out.set("notes_moved", moved);
  out.set("setup", std::move(setup));
  out.set("note", std::move(note));
  return out;
}

}  // namespace vask::relay
