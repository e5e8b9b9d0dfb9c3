#pragma once
// What the MCP tools call: the Backend every connection has and the optional
// interfaces a backend may add. The relay answers them in process; the bridge
// answers them with HTTP calls to the agent routes.
//
// A second configuration (the stdio bridge) implements Backend with its HTTP
// client, usually UnopenedCounter, and none of the other optional interfaces
// its eleven tools do not need; the dispatch finds each by dynamic_cast at
// every call, so a backend offers exactly what it derives from. Every call
// gets a CallContext whose deadline an HTTP backend should pass to its client
// (30 s for a tool, 3 s for the start line).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/json.hpp"

namespace vask::mcp {

using base::Error;
using base::JsonValue;
using base::Result;

// What a backend call runs under: a deadline and facts about the request.
struct CallContext {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::time_point::max();
  // The connection began before the tool catalogue last changed.
  bool staleCatalog = false;
  // The request id of the HTTP request that carries the call; empty elsewhere.
  std::string requestId;

  // A copy whose deadline is at most d from now.
  CallContext withTimeout(Clock::duration d) const {
    CallContext c = *this;
    const auto limit = Clock::now() + d;
    if (limit < c.deadline) c.deadline = limit;
    return c;
  }
  bool expired() const { return Clock::now() >= deadline; }
  // What is left until the deadline, never negative.
  Clock::duration remaining() const {
    const auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration::zero();
  }
};

// Every operation answers a JSON object or an error. Errors that carry a
// base::ApiError keep its code in the tool error result.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<JsonValue> Close(const CallContext& ctx, std::string_view messageId, std::string_view reason) = 0;
  virtual Result<JsonValue> Contacts(const CallContext& ctx) = 0;
  virtual Result<JsonValue> CreateInvite(const CallContext& ctx, JsonValue args) = 0;
  virtual Result<JsonValue> DashboardLink(const CallContext& ctx) = 0;
  virtual Result<JsonValue> Inbox(const CallContext& ctx, int64_t limit, bool includeRead) = 0;
  virtual Result<JsonValue> OpenMessage(const CallContext& ctx, std::string_view messageId) = 0;
  virtual Result<JsonValue> SendMessage(const CallContext& ctx, JsonValue args) = 0;
  virtual Result<JsonValue> Sent(const CallContext& ctx, int64_t limit, std::string_view toHandle,
                                 bool waitingOnly) = 0;
  virtual Result<JsonValue> Thread(const CallContext& ctx, std::string_view threadId, int64_t limit) = 0;
  virtual Result<JsonValue> WhoAmI(const CallContext& ctx) = 0;
};

// {total, from: [{handle, count}]} for the footer and the session start line.
class UnopenedCounter {
 public:
  virtual ~UnopenedCounter() = default;
  virtual Result<JsonValue> Unopened(const CallContext& ctx) = 0;
};

class NotesBackend {
 public:
  virtual ~NotesBackend() = default;
  virtual Result<JsonValue> Notes(const CallContext& ctx, JsonValue args) = 0;
};

class DraftsBackend {
 public:
  virtual ~DraftsBackend() = default;
  virtual Result<JsonValue> Drafts(const CallContext& ctx, JsonValue args) = 0;
};

class InboxPeeker {
 public:
  virtual ~InboxPeeker() = default;
  virtual Result<JsonValue> PeekInbox(const CallContext& ctx, std::string_view agentSlug, int64_t limit,
                                      bool includeRead) = 0;
};

class DashboardBackend {
 public:
  virtual ~DashboardBackend() = default;
  virtual Result<JsonValue> Dashboard(const CallContext& ctx, JsonValue args) = 0;
};

class OrgBackend {
 public:
  virtual ~OrgBackend() = default;
  virtual Result<JsonValue> OrgMember(const CallContext& ctx, JsonValue args) = 0;
};

class ProjectBackend {
 public:
  virtual ~ProjectBackend() = default;
  virtual Result<JsonValue> CreateProject(const CallContext& ctx, JsonValue args) = 0;
  virtual Result<JsonValue> Feedback(const CallContext& ctx, JsonValue args) = 0;
  virtual Result<JsonValue> Projects(const CallContext& ctx, JsonValue args) = 0;
};

}  // namespace vask::mcp
