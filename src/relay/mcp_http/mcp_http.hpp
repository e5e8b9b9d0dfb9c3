#pragma once
// MCP over HTTP: the area that serves /mcp, the catalogue tracker that
// recognises connections begun before the tool catalogue changed, the session
// ids that carry the catalogue's fingerprint, and the response writer that
// adds the OAuth challenge to every 401 of /mcp.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/http.hpp"
#include "base/time.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/route_table.hpp"

namespace vask::relay {

// "vask1-" + the catalogue fingerprint + "-" + 24 hex characters.
std::string newMCPSessionID();

// The request's first Accept value names text/event-stream.
bool acceptsEventStream(const base::http::Request& r);

// Connections whose session id carries an older fingerprint, in memory only.
// Current ids and ids without the prefix never take the lock.
class catalogTracker {
 public:
  struct Verdict {
    bool stale = false;
    bool notify = false;
  };
  static constexpr size_t kMaxSessions = 50000;

  Verdict check(std::string_view sessionId, std::string_view method, base::Time now);
  // The list-changed event reached the client.
  void notified(std::string_view sessionId);
  size_t size() const;
  // Fills the map with idle-free entries, for tests of pruning.
  void fillForTesting(size_t n, base::Time seen);

 private:
  struct catalogSession {
    bool notified = false;
    bool refreshed = false;
    base::Time seen;
  };
  void pruneLocked(base::Time now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, catalogSession> sessions_;
};

// Passes everything through to the real writer and sets WWW-Authenticate on
// a 401 before the status goes out.
class mcpChallenge : public base::http::ResponseWriter {
 public:
  mcpChallenge(base::http::ResponseWriter& inner, std::string value) : inner_(inner), value_(std::move(value)) {}
  base::http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (status == 401) inner_.header().set("WWW-Authenticate", value_);
    inner_.writeHeader(status);
  }
  void write(std::string_view data) override { inner_.write(data); }
  void writeOwned(std::string data) override { inner_.writeOwned(std::move(data)); }
  void flush() override { inner_.flush(); }
  bool started() const override { return inner_.started(); }
  int status() const override { return inner_.status(); }
  void closeAfterReply() override { inner_.closeAfterReply(); }

 private:
  base::http::ResponseWriter& inner_;
  std::string value_;
};

class Notes;
class People;
class Invites;
class Accounts;
class Orgs;
class Projects;

// The areas whose operations the tools run.
struct mcpAreas {
  Notes& notes;
  People& people;
  Invites& invites;
  Accounts& accounts;
  Orgs& orgs;
  Projects& projects;
};

// POST /mcp runs one JSON-RPC request against the tools of the calling
// agent; GET and DELETE answer what a stateless endpoint can.
class McpHttp {
 public:
  McpHttp(const AreaContext& ctx, const mcpAreas& areas) : ctx_(ctx), areas_(areas) {}
  void addRoutes(RouteTable& t);

  // POST /mcp behind withMCPChallenge and the agent guard; GET and DELETE /mcp.
  void handleMCP(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleMCPGet(ResponseWriter& w, Request& r);
  void handleMCPDelete(ResponseWriter& w, Request& r);
  // Every 401 of the wrapped handler carries the OAuth challenge.
  PlainHandler withMCPChallenge(PlainHandler next);
  // The body cap of POST /mcp: the largest note plus room for the envelope.
  int64_t mcpBodyCap() const;

 private:
  AreaContext ctx_;
  mcpAreas areas_;
  catalogTracker catalogs_;
};

}  // namespace vask::relay
