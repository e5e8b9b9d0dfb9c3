// Feedback projects against the real vask-server on a store filled by
// seed-demo: the project tools over MCP with their framing, strict
// arguments, the agent routes, and an own inbox whose token really works.

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {


struct ToolReply {
  std::string text;
  bool isError = false;
  base::JsonValue structured;
};

ToolReply tool(SeededRelay& seeded, const std::string& token, const std::string& name, const std::string& args) {
  auto r = seeded.relay().request(
      "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + args + "}}",
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}, {"Accept", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  const base::JsonValue v = body(r);
  ToolReply out;
  const base::JsonValue* result = v.find("result");
  if (result == nullptr) return out;
  out.isError = text(*result, {"isError"}) == "true";
  const base::JsonValue* content = result->find("content");
  if (content != nullptr && content->size() > 0) out.text = content->at(0).find("text")->text();
  if (const base::JsonValue* s = result->find("structuredContent")) out.structured = *s;
  return out;
}

// The JSON after a tool's one-paragraph prefix.
base::JsonValue after(const std::string& text, const std::string& prefix) {
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  auto v = base::parseJson(text.substr(std::min(prefix.size(), text.size())));
  return v ? *v : base::JsonValue();
}

TEST(Projects, ToolsFrameTheirAnswersAndReadArgumentsStrictly) {
  SeededRelay seeded;
  const std::string tavo = seeded.tokens().tavoAgent;

  auto created = tool(seeded, tavo, "vask_create_project", R"({"name":"  Corvane  "})");
  ASSERT_FALSE(created.isError) << created.text;
  auto project = after(created.text,
                       "Project created. Give the user the snippet that fits their product; the key is safe to "
                       "ship.\n\n");
  EXPECT_EQ(text(project, {"name"}), "Corvane");
  EXPECT_TRUE(isMintedKey(text(project, {"publishable_key"}), "vask_pk_", 24));

  auto listed = tool(seeded, tavo, "vask_projects", "{}");
  auto list = after(listed.text,
                    "Your projects. Publishable keys are safe to ship in client code; they can only add feedback.\n\n");
  EXPECT_EQ(list.find("data")->size(), 1u);
  EXPECT_NE(list.find("how_to"), nullptr);

  auto changed = tool(seeded, tavo, "vask_projects", R"({"project":"corvane","enabled":false})");
  auto view = after(changed.text, "Project result. Tell your person in one line what changed.\n\n");
  EXPECT_EQ(text(view, {"enabled"}), "false");

  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"vask_projects", R"({"projcet":"corvane"})"},
           {"vask_create_project", R"({"name":"Other","recipient":"codex"})"},
       }) {
    auto bad = tool(seeded, tavo, name, args);
    EXPECT_TRUE(bad.isError) << name;
    EXPECT_EQ(text(bad.structured, {"code"}), "parameter_unknown") << name << " " << bad.text;
  }
  auto st = tool(seeded, tavo, "vask_projects", "{}");
  EXPECT_EQ(after(st.text, "Your projects. Publishable keys are safe to ship in client code; they can only add "
                           "feedback.\n\n")
                .find("data")
                ->size(),
            1u)
      << "the refused creation made nothing";

  // The route answers the same errors as the tool.
  EXPECT_EQ(errorOf(seeded.call("POST", "/api/v1/agent/projects/manage", tavo, R"({"name":"X"})")),
            "400 parameter_missing: project is required to change a project or list its browsers: its id, publishable "
            "key, or name.");
}

TEST(Projects, OwnInboxTokenConnectsAndASecondCallRotatesIt) {
  SeededRelay seeded;
  const std::string tavo = seeded.tokens().tavoAgent;
  ASSERT_EQ(seeded.call("POST", "/api/v1/agent/projects", tavo, R"({"name":"Corvane"})").status, 201);
  auto own = [&] {
    auto r = seeded.call("POST", "/api/v1/agent/projects/manage", tavo, R"({"project":"Corvane","own_inbox":true})");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string cmd = text(body(r), {"setup", "claude_command"});
    const size_t at = cmd.find("Bearer ");
    return std::make_pair(body(r), at == std::string::npos ? "" : cmd.substr(at + 7, cmd.size() - at - 8));
  };
  auto [first, token] = own();
  const std::string inbox = text(first, {"inbox"});
  EXPECT_EQ(inbox.substr(inbox.find('/')), "/corvane");
  auto who = seeded.call("GET", "/api/v1/agent/whoami", token);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_NE(who.body.find("\"corvane\""), std::string::npos) << who.body;

  auto [second, rotated] = own();
  EXPECT_EQ(text(second, {"inbox"}), inbox);
  EXPECT_NE(rotated, token);
  EXPECT_EQ(seeded.call("GET", "/api/v1/agent/whoami", token).status, 401);
  EXPECT_EQ(seeded.call("GET", "/api/v1/agent/whoami", rotated).status, 200);
}

}  // namespace
}  // namespace vask::testing
