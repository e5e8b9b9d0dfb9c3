// A person's agent endpoints: list, create, update, rotate the token, delete.

#include <algorithm>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"

namespace vask::relay {
namespace {

struct createAgentRequest {
  std::string slug;
  std::string publicName;
  std::string kind;
  bool isDefault = false;
  static constexpr auto jsonFields() {
    return std::tuple{
        base::field("slug", &createAgentRequest::slug), base::field("public_name", &createAgentRequest::publicName),
        base::field("kind", &createAgentRequest::kind), base::field("is_default", &createAgentRequest::isDefault)};
  }
};

struct updateAgentRequest {
  std::optional<std::string> publicName;
  std::optional<bool> isDefault;
  std::optional<bool> enabled;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("public_name", &updateAgentRequest::publicName),
                      base::field("is_default", &updateAgentRequest::isDefault),
                      base::field("enabled", &updateAgentRequest::enabled)};
  }
};

constexpr size_t kPublicNameBytes = 80;

// Inbox checks were not recorded before this instant, so an older agent
// without one may well have checked.
base::Time inboxRecordingStart() {
  static const base::Time start = base::Time::fromCivil(2026, 11, 11, 21, 55);
  return start;
}

Error agentNotFound() { return base::notFound("agent_not_found", "Agent not found."); }

// The caller's live agent of that id, or null.
model::Agent* ownAgentLocked(model::State& st, const std::string& userId, const std::string& agentId) {
  auto it = st.agents.find(agentId);
  if (it == st.agents.end() || it->second.userId != userId || it->second.Gone()) return nullptr;
  return &it->second;
}

Result<std::string> newAgentToken() { return cryptox::RandomToken("vask_agent_", 32); }

// None of the person's agents is the default any more; each is stamped as
// changed, deleted ones too.
void clearDefaultLocked(model::State& st, const std::string& userId, base::Time now) {
  std::vector<std::string> ids;
  for (const model::Agent* a : agentsOfLocked(st, userId)) ids.push_back(a->id);
  for (const auto& id : ids) {
    model::Agent& a = st.agents.at(id);
    a.isDefault = false;
    a.updatedAt = now;
  }
}

}  // namespace

std::optional<base::Time> People::lastSeen(const model::Agent& agent) const {
  const auto at = ctx_.presence.load(agent.id);
  if (!at) return agent.lastSeenAt;
  if (!agent.lastSeenAt || at->after(*agent.lastSeenAt)) return at;
  return agent.lastSeenAt;
}

void People::addRoutes(RouteTable& t) {
  t.add({"GET /api/v1/agents", t.session(this, &People::handleListAgents)});
  t.add({"POST /api/v1/agents", t.session(this, &People::handleCreateAgent), kTextBody});
  t.add({"PATCH /api/v1/agents/{agentID}", t.session(this, &People::handleUpdateAgent), kFormBody});
  t.add({"POST /api/v1/agents/{agentID}/rotate-token", t.session(this, &People::handleRotateAgentToken)});
  t.add({"DELETE /api/v1/agents/{agentID}", t.session(this, &People::handleDeleteAgent)});
}

void People::addContactRoutes(RouteTable& t) {
  t.add({"GET /api/v1/contacts", t.session(this, &People::handleListContacts)});
  t.add({"PATCH /api/v1/contacts/{peerID}/policy", t.session(this, &People::handleUpdatePolicy), kSmallBody});
  t.add({"DELETE /api/v1/contacts/{peerID}", t.session(this, &People::handleRemoveContact)});
}

void People::addAgentRoutes(RouteTable& t) {
  t.add({"GET /api/v1/agent/whoami", t.agent(this, &People::handleAgentWhoAmI)});
  t.add({"POST /api/v1/agent/heartbeat", t.agent(this, &People::handleAgentHeartbeat)});
  t.add({"GET /api/v1/agent/contacts", t.agent(this, &People::handleAgentContacts)});
}

std::string_view People::agentKindLabel(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"claude", "Claude"},   {"codex", "Codex"},   {"cursor", "Cursor"},
      {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"}, {"other", "Agent"},
  };
  for (const auto& [k, label] : kLabels) {
    if (k == kind) return label;
  }
  return {};
}

base::JsonValue People::agentView(const model::Agent& agent) const {
  const auto seen = lastSeen(agent);
  const bool active = seen && nowUTC().sub(*seen) <= ctx_.cfg.activeWindow;
  std::string note;
  if (!agent.lastInboxAt) {
    note = agent.createdAt.before(inboxRecordingStart())
               ? "No inbox check recorded since 2026-11-11, when Vaskel began recording them; earlier checks are "
                 "not known."
               : "This endpoint has never checked its inbox, so nothing sent to it has been delivered.";
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("id", agent.id);
  v.set("slug", agent.slug);
  v.set("public_name", displayText(agent.publicName, 40));
  v.set("kind", agent.kind);
  v.set("is_default", agent.isDefault);
  v.set("enabled", agent.enabled);
  v.set("visibility", agent.visibility);
  v.set("active", active);
  v.set("last_seen_at", seen ? base::JsonValue(*seen) : base::JsonValue());
  v.set("last_checked_inbox_at", agent.lastInboxAt ? base::JsonValue(*agent.lastInboxAt) : base::JsonValue());
  v.set("inbox_check_note", note);
  v.set("created_at", agent.createdAt);
  v.set("updated_at", agent.updatedAt);
  return v;
}

void People::handleListAgents(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  std::vector<model::Agent> agents;
  const Error err = ctx_.store.View([&](const model::State& st) -> Error {
    for (const model::Agent* a : agentsOfLocked(st, u.id)) {
      if (!a->deletedAt) agents.push_back(*a);
    }
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  std::stable_sort(agents.begin(), agents.end(),
                   [](const model::Agent& a, const model::Agent& b) { return a.createdAt < b.createdAt; });
  base::JsonValue list = base::JsonValue::array();
  for (const auto& a : agents) list.push(agentView(a));
  base::JsonValue v = base::JsonValue::object();
  v.set("agents", std::move(list));
  writeJSON(w, 200, v);
}

// A new token goes out once, with the agent and the texts that set it up.
void People::writeIssuedToken(ResponseWriter& w, const Error& err, int status, const model::Agent& agent,
                              const std::string& token) {
  writeResult(w, status, err, [&] {
    return replyObject(
        {{"agent", agentView(agent)}, {"agent_token", token}, {"setup", setupInstructions(token, agent)}});
  });
}

void People::handleCreateAgent(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  createAgentRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  auto slug = normalizeSlug(req.slug);
  if (!slug) {
    writeError(w, slug.error());
    return;
  }
  auto name = cleanLine(req.publicName, kPublicNameBytes, "public_name");
  if (!name) {
    writeError(w, name.error());
    return;
  }
  const std::string publicName = name->empty() ? titleFromSlug(*slug) : *name;
  const std::string kind = base::lowerTrimmed(req.kind);
  if (agentKindLabel(kind).empty()) {
    writeError(
        w, base::badRequest("invalid_agent_kind", "kind must be claude, codex, cursor, chatgpt, gemini, or other."));
    return;
  }
  auto token = newAgentToken();
  if (!token) {
    writeError(w, token.error().wrap("agent token"));
    return;
  }
  auto id = randomID("agt_");
  if (!id) {
    writeError(w, id.error().wrap("agent id"));
    return;
  }

  model::Agent created;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    int64_t enabledCount = 0;
    bool slugTaken = false;
    for (const model::Agent* a : agentsOfLocked(st, u.id)) {
      if (!a->enabled || a->deletedAt) continue;
      ++enabledCount;
      if (a->slug == *slug) slugTaken = true;
    }
    if (slugTaken) return base::conflict("agent_slug_taken", "You already have an agent with that slug.");
    if (enabledCount >= ctx_.cfg.maxAgentsPerUser) {
      return base::forbidden("agent_limit", "This account has reached the " +
                                                 std::to_string(ctx_.cfg.maxAgentsPerUser) + "-agent limit.");
    }
    const base::Time now = nowUTC();
    model::Agent a;
    a.id = *id;
    a.userId = u.id;
    a.slug = *slug;
    a.publicName = publicName;
    a.kind = kind;
    a.tokenHash = cryptox::HashToken(*token);
    a.isDefault = req.isDefault || enabledCount == 0;
    a.enabled = true;
    a.visibility = "friends";
    a.createdAt = a.updatedAt = now;
    if (a.isDefault) clearDefaultLocked(st, u.id, now);
    st.agents[a.id] = a;
    ctx_.tokens.noteAgent(a);
    created = a;
    return {};
  });
  writeIssuedToken(w, err, 201, created, *token);
}

void People::handleUpdateAgent(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  updateAgentRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const std::string agentId = r.pathValue("agentID");
  model::Agent stored;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    const model::Agent* found = ownAgentLocked(st, u.id, agentId);
    if (!found) return agentNotFound();
    // Every test passes before anything is written, so a refusal changes nothing.
    model::Agent next = *found;
    if (req.publicName) {
      auto name = cleanLine(*req.publicName, kPublicNameBytes, "public_name");
      if (!name) return name.error();
      if (name->empty()) return base::badRequest("public_name_required", "Public name cannot be empty.");
      next.publicName = *name;
    }
    if (req.enabled) {
      next.enabled = *req.enabled;
      // A default agent is always enabled.
      if (!next.enabled) next.isDefault = false;
    }
    const base::Time now = nowUTC();
    if (req.isDefault && *req.isDefault) {
      if (!next.enabled) {
        return base::badRequest("agent_disabled", "Enable the agent before making it the default.");
      }
      clearDefaultLocked(st, u.id, now);
      next.isDefault = true;
    }
    next.updatedAt = now;
    st.agents[agentId] = next;
    stored = next;
    return {};
  });
  writeResult(w, 200, err, [&] { return replyObject({{"agent", agentView(stored)}}); });
}

void People::handleRotateAgentToken(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  auto token = newAgentToken();
  if (!token) {
    writeError(w, token.error().wrap("agent token"));
    return;
  }
  const std::string agentId = r.pathValue("agentID");
  model::Agent stored;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    model::Agent* a = ownAgentLocked(st, u.id, agentId);
    if (!a) return agentNotFound();
    a->tokenHash = cryptox::HashToken(*token);
    a->tokenExpiresAt.reset();
    // The refresh token and a pending code belong to an app connected through
    // OAuth, which keeps its connection; the app's own access token ends
    // here like any other, and a refresh gives it a new one. The browser
    // sign-ins the old token obtained go with it.
    a->updatedAt = nowUTC();
    revokeSessionsLocked(st, [&](const model::Session& s) { return s.agentId == agentId; });
    ctx_.tokens.noteAgent(*a);
    stored = *a;
    return {};
  });
  writeIssuedToken(w, err, 200, stored, *token);
}

void People::handleDeleteAgent(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const std::string agentId = r.pathValue("agentID");
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    model::Agent* a = ownAgentLocked(st, u.id, agentId);
    if (!a) return agentNotFound();
    revokeSessionsLocked(st, [&](const model::Session& s) { return s.agentId == agentId; });
    // Notes show who sent and received them, so an agent that notes name stays
    // as a tombstone until the janitor finds it unnamed.
    const bool named = !notesOfAgentLocked(st, agentId).empty();
    if (!named) {
      st.agents.erase(agentId);
      return {};
    }
    const base::Time now = nowUTC();
    a->tokenHash.clear();
    a->isDefault = false;
    a->enabled = false;
    a->refreshHash.clear();
    a->oauthCode.reset();
    a->updatedAt = now;
    a->deletedAt = now;
    return {};
  });
  writeNoContent(w, err);
}

}  // namespace vask::relay
