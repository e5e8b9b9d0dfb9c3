// vask-mcp against the real relay seeded with Tavo and Marlo: the profile a
// person configures, then tool calls that reach the agent routes.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/bridge_process.hpp"
#include "support/e2e_helpers.hpp"
#include "support/process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

namespace fs = std::filesystem;

std::string toolCall(int id, const std::string& name, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + args + "}}";
}

// The tool result of a reply line.
base::JsonValue resultOf(const std::string& line) {
  auto v = base::parseJson(line);
  if (!v || v->find("result") == nullptr) return base::JsonValue();
  return *v->find("result");
}

std::string textOf(const base::JsonValue& result) {
  const base::JsonValue* c = result.find("content");
  return c == nullptr || c->size() == 0 ? "<no content>" : c->at(0).find("text")->text();
}

TEST(BridgeAgainstRelay, ProfileToolsFooterAndRefusals) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  char tmpl[] = "/tmp/vask-bridge-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  const std::vector<std::string> env = {"HOME=" + home, "VASK_RELAY_URL=", "VASK_AGENT_TOKEN=", "VASK_CONFIG_PATH="};

  const std::string relayURL = "http://" + seeded.relay().address();
  const auto configured = runProgram(
      {bridgeBinary(), "configure", "--profile", " Codex ", "--relay", relayURL + "/", "--token", " " + t.marloAgent + " "},
      env);
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  EXPECT_EQ(fileText(home + "/.vask/profiles/codex.json"),
            "{\n  \"relay_url\": \"" + relayURL + "\",\n  \"agent_token\": \"" + t.marloAgent + "\"\n}\n");

  for (int i = 0; i < 3; ++i) {
    const auto sent = seeded.call("POST", "/api/v1/agent/messages", t.tavoAgent,
                                  R"({"to_handle":"marlo","subject":"n)" + std::to_string(i) + R"(","body":"b"})");
    ASSERT_EQ(sent.status, 201) << sent.body;
  }

  BridgeProcess marlo({"serve", "--profile", "codex"}, env);
  const base::JsonValue who = resultOf(marlo.call(toolCall(1, "vask_whoami")));
  EXPECT_EQ(text(who, {"structuredContent", "address"}), "marlo");
  const std::string footer =
      "\n\nYou have 3 unopened Vasks: 3 from tavo. Mention it to your person; open only when they ask.";
  const std::string whoText = textOf(who);
  ASSERT_GE(whoText.size(), footer.size());
  EXPECT_EQ(whoText.substr(whoText.size() - footer.size()), footer);
  EXPECT_EQ(text(who, {"structuredContent", "unopened_vasks", "total"}), "3");

  const base::JsonValue inbox = resultOf(marlo.call(toolCall(2, "vask_check_inbox", R"({"limit":5})")));
  const std::string inboxText = textOf(inbox);
  EXPECT_EQ(inboxText.rfind("Inbox headers only.", 0), 0u) << inboxText;
  EXPECT_NE(inboxText.find("---- begin inbox headers ["), std::string::npos);
  EXPECT_EQ(inboxText.find("You have"), std::string::npos) << "no footer on the inbox check";
  const base::JsonValue& first = inbox.find("structuredContent")->find("messages")->at(0);
  const std::string noteId = first.find("id")->text();

  const base::JsonValue reply = resultOf(
      marlo.call(toolCall(3, "vask_reply", R"({"message_id":"  )" + noteId + R"(  ","body":"Got it."})")));
  ASSERT_EQ(text(reply, {"isError"}), "false") << textOf(reply);
  EXPECT_EQ(textOf(reply).rfind("Reply sent.", 0), 0u);
  const std::string replyId = text(reply, {"structuredContent", "message", "id"});
  const model::State st = stored(seeded.relay().dataPath());
  ASSERT_EQ(st.messages.count(replyId), 1u) << replyId;
  EXPECT_EQ(st.messages.at(replyId).approvalSource, "mcp_write_tool_call");
  EXPECT_EQ(st.messages.at(replyId).threadId, st.messages.at(noteId).threadId);

  const base::JsonValue invite = resultOf(marlo.call(toolCall(8, "vask_invite", R"({"name":"Ulric"})")));
  ASSERT_EQ(text(invite, {"isError"}), "false") << textOf(invite);
  EXPECT_EQ(textOf(invite).rfind("Invite created. Give the user the link or the text to send", 0), 0u);
  EXPECT_EQ(text(invite, {"structuredContent", "invite", "intended_name"}), "Ulric");

  struct Refusal {
    std::string call, text;
  };
  const std::vector<Refusal> refusals = {
      {toolCall(4, "vask_send_message", R"({"to_handle":"tavo","body":"x","include_read":true})"),
       "Vaskel tool error: invalid_json: Request body must be valid JSON with known fields."},
      {toolCall(5, "vask_invite", R"({"org":"nowhere"})"),
       "Vaskel tool error: org_not_found: You are not in an organization with that slug."},
      {toolCall(6, "vask_open_message", R"({"message_id":"msg_nope"})"), ""},
  };
  for (const auto& r : refusals) {
    const base::JsonValue res = resultOf(marlo.call(r.call));
    EXPECT_EQ(text(res, {"isError"}), "true") << r.call;
    if (!r.text.empty()) {
      EXPECT_EQ(textOf(res), r.text);
    }
  }

  const auto rotated =
      seeded.call("POST", "/api/v1/agents/agt_demo_marlo_codex/rotate-token", t.marloSession, "{}");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const base::JsonValue refused = resultOf(marlo.call(toolCall(7, "vask_whoami")));
  EXPECT_EQ(textOf(refused), "Vaskel tool error: unauthorized: Agent token is invalid or revoked.");
  EXPECT_EQ(text(refused, {"structuredContent", "message"}), "unauthorized: Agent token is invalid or revoked.");
  EXPECT_EQ(text(refused, {"structuredContent", "code"}), "unauthorized");
  EXPECT_EQ(marlo.finish(), 0);
  EXPECT_EQ(marlo.stderrText(), "");
  fs::remove_all(home);
}

}  // namespace
}  // namespace vask::testing
