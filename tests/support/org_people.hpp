#pragma once
// People for the organization and invitation tests: signed in with a
// development code from their own client address (the relay trusts one
// proxy hop), with agents made over the API and tools called over /mcp.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/e2e_helpers.hpp"
#include "support/relay_process.hpp"

namespace vask::testing {

using Reply = base::http::ClientResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Person {
  std::string id, handle, session, agent;
};

// A request with a bearer token (when given) from the client address ip (when given).
inline Reply call(RelayProcess& relay, const std::string& method, const std::string& path, const std::string& token,
                  const std::string& json = "", const std::string& ip = "") {
  Headers h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  if (!json.empty()) h.emplace_back("Content-Type", "application/json");
  if (!ip.empty()) h.emplace_back("X-Forwarded-For", ip);
  return relay.request(method, path, json, h);
}

// A person signed in by phone (new or existing), with a session; inviteToken is claimed on the way.
inline Reply signInReply(RelayProcess& relay, const std::string& phone, const std::string& name,
                         const std::string& handle, const std::string& ip, const std::string& inviteToken = "") {
  auto start =
      call(relay, "POST", "/api/v1/auth/start", "",
           R"({"phone":")" + phone + R"(","display_name":")" + name + R"(","handle":")" + handle + R"("})", ip);
  EXPECT_EQ(start.status, 202) << start.body;
  std::string verify = R"({"request_id":")" + text(body(start), {"request_id"}) + R"(","code":")" +
                       text(body(start), {"dev_code"}) + "\"";
  if (!inviteToken.empty()) verify += R"(,"invite_token":")" + inviteToken + "\"";
  return call(relay, "POST", "/api/v1/auth/verify", "", verify + "}", ip);
}

inline Person signIn(RelayProcess& relay, const std::string& phone, const std::string& name, const std::string& handle,
                     const std::string& ip) {
  auto ok = signInReply(relay, phone, name, handle, ip);
  EXPECT_EQ(ok.status, 200) << ok.body;
  const base::JsonValue v = body(ok);
  return Person{text(v, {"user", "id"}), text(v, {"user", "handle"}), text(v, {"session_token"}), ""};
}

// Gives the person a codex endpoint and keeps its token.
inline void addAgent(RelayProcess& relay, Person& p, const std::string& publicName = "") {
  auto made = call(relay, "POST", "/api/v1/agents", p.session,
                   R"({"slug":"codex","kind":"codex","public_name":")" + publicName + R"("})");
  EXPECT_EQ(made.status, 201) << made.body;
  p.agent = text(body(made), {"agent_token"});
}

// The result of one tools/call over /mcp with the agent's token.
inline base::JsonValue callTool(RelayProcess& relay, const std::string& agentToken, const std::string& tool,
                                const std::string& args) {
  const std::string rpc =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}";
  auto r = relay.request("POST", "/mcp", rpc,
                         {{"Content-Type", "application/json"},
                          {"Accept", "application/json"},
                          {"Authorization", "Bearer " + agentToken}});
  EXPECT_EQ(r.status, 200) << r.body;
  const base::JsonValue reply = body(r);
  const base::JsonValue* result = reply.find("result");
  return result ? *result : base::JsonValue();
}

inline std::string toolText(const base::JsonValue& result) {
  const base::JsonValue* c = result.find("content");
  return c && c->size() > 0 ? c->at(0).find("text")->text() : "<none>";
}

}  // namespace vask::testing
