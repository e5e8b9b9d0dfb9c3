// MCP over HTTP against the real vask-server on a store filled by seed-demo:
// the JSON-RPC rules on the wire, the catalogue and its fingerprint across a
// restart, tools that send, open and answer notes, connections older than the
// catalogue, the challenge, the limits, and what a tool shows of a failure.

#include <gtest/gtest.h>

#include <fstream>

#include "mcp/catalog.hpp"
#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one message to the MCP endpoint. An empty token leaves the Authorization header out
// altogether, which the challenge test relies on. Extra headers go last, and an Accept among them
// replaces the default one.
base::http::ClientResponse mcpPost(RelayProcess& relay, const std::string& token, const std::string& body,
                                   Headers extra = {}) {
  Headers h = {{"Content-Type", "application/json"}};
  bool accept = false;
  // The name is compared exactly, so a caller has to spell it "Accept" to replace the default.
  for (auto& kv : extra) accept = accept || kv.first == "Accept";
  if (!accept) h.emplace_back("Accept", "application/json");
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  for (auto& kv : extra) h.push_back(kv);
  return relay.request("POST", "/mcp", body, h);
}

// The arguments and the id are pasted in as raw JSON: an id of 1 becomes a number, and a string id
// would need its own quotes.
std::string callBody(const std::string& tool, const std::string& args = "{}", const std::string& id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

// The tool result of a tools/call reply.
base::JsonValue toolResult(const base::http::ClientResponse& r) {
  const base::JsonValue v = body(r);
  const base::JsonValue* result = v.find("result");
  // A JSON-RPC error has no result. The empty value returned then lets the caller's comparison
  // fail instead of following a null pointer.
  return result ? *result : base::JsonValue();
}

std::string firstText(const base::JsonValue& result) {
  const base::JsonValue* c = result.find("content");
  return c && c->size() > 0 ? c->at(0).find("text")->text() : "<none>";
}

bool lowerHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// vask1-, 12 hex characters, a hyphen and 24 hex characters.
bool sessionIdForm(const std::string& id) {
  // 6 + 12 + 1 + 24 makes 43. The length is tested first, so the fixed positions after it, such as
  // the hyphen at index 18, are within the string.
  return id.size() == 43 && id.substr(0, 6) == "vask1-" && lowerHex(id.substr(6, 12), 12) && id[18] == '-' &&
         lowerHex(id.substr(19), 24);
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The sizes are compared first because the subtraction would wrap around for a string shorter
  // than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(McpHttp, JsonRpcOnTheWire) {
  SeededRelay seeded;
  RelayProcess& relay = seeded.relay();
  const std::string tavo = seeded.tokens().tavoAgent;
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"   [{}]", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Batch requests are not supported. Send one JSON-RPC message per request."}})"},
      {"{nope", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":42})", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"no/such"})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Ping"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid tool call parameters"}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"ping"})", R"({"jsonrpc":"2.0","id":12345678901234567890123,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a\u0062","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u0062","result":{}})"},
  };
  for (const auto& c : cases) {
    auto r = mcpPost(relay, tavo, c.body);
    // JSON-RPC errors travel in the body. The HTTP status stays 200 even for a parse error.
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << c.body;
    // None of these is an initialize call, and a session id is handed out in reply to that method.
    EXPECT_FALSE(r.headers.has("Mcp-Session-Id")) << c.body;
  }

  // Notifications, with or without an id, get 202 and nothing else; a tool
  // call sent as one still sends its note.
  const std::string send = R"("method":"tools/call","params":{"name":"vask_send_message","arguments":{"to_handle":"marlo","body":"Sent without an id."}}})";
  for (const std::string& body : {std::string(R"({"jsonrpc":"2.0",)") + send,
                                  std::string(R"({"jsonrpc":"2.0","id":null,)") + send,
                                  std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")}) {
    auto r = mcpPost(relay, tavo, body);
    EXPECT_EQ(r.status, 202) << body;
    EXPECT_EQ(r.body, "") << body;
  }
  // Two notes, one for the message without an id and one for the null id. The empty 202 replies
  // say nothing about the outcome, so the recipient's count is what shows that the calls ran.
  auto unopened = seeded.call("GET", "/api/v1/agent/unopened", seeded.tokens().marloAgent);
  EXPECT_EQ(unopened.body, R"({"from":[{"count":2,"handle":"tavo"}],"total":2})" "\n");
}

// Checks what a client gets when it connects and that the part of the session id naming the
// catalogue survives a restart of the relay.
TEST(McpHttp, InitializeCatalogueAndFingerprintAcrossARestart) {
  SeededRelay seeded;
  const std::string tavo = seeded.tokens().tavoAgent;
  std::vector<std::string> ids;
  // A protocol version the relay doesn't know is answered with 2025-06-18, while the older
  // 2024-11-05 is granted as asked.
  for (auto [asked, got] : std::vector<std::pair<std::string, std::string>>{{"2030-01-01", "2025-06-18"},
                                                                           {"2024-11-05", "2024-11-05"}}) {
    auto r = mcpPost(seeded.relay(), tavo,
                     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + asked +
                         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_EQ(r.status, 200) << r.body;
    const base::JsonValue result = toolResult(r);
    EXPECT_EQ(text(result, {"protocolVersion"}), got);
    // Equal to the plain text, with nothing after it: this agent has no unopened notes, so no
    // start line is added.
    EXPECT_EQ(text(result, {"instructions"}), std::string(mcp::instructionsText()));
    EXPECT_EQ(text(result, {"serverInfo"}), R"({"name":"vask","version":"0.33.1"})");
    ids.push_back(r.headers.get("Mcp-Session-Id"));
    EXPECT_TRUE(sessionIdForm(ids.back())) << ids.back();
  }
  // Two connections get different ids, but the first 19 characters, "vask1-", the 12-character
  // fingerprint and a hyphen, depend on the catalogue alone.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[0].substr(0, 19), "vask1-" + mcp::CatalogFingerprint() + "-");

  auto list = mcpPost(seeded.relay(), tavo, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(list.body,
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + base::encodeJson(mcp::ToolDefinitions()) + "}}");

  // Copied out before the stop, so the second process can be pointed at the same file.
  const std::string path = seeded.relay().dataPath();
  seeded.relay().stop();
  RelayOptions again;
  again.dataPath = path;
  again.env = {std::string("VASK_DATA_KEY=") + kTestDataKey};
  RelayProcess restarted(again);
  auto r = mcpPost(restarted, tavo, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  // If the fingerprint changed with each process, clients would be told that the tools had changed
  // after every restart.
  EXPECT_EQ(r.headers.get("Mcp-Session-Id").substr(0, 19), ids[0].substr(0, 19));
  // This request names no protocol version and gets the same answer as one naming an unknown
  // version.
  EXPECT_EQ(text(toolResult(r), {"protocolVersion"}), "2025-06-18");
}

// The unopened count appears in three places: the instructions at initialize, one tool description
// in the list, and a footer on tool results. All three have to follow the number and its grammar.
TEST(McpHttp, StartLineAndFooterCountUnopenedNotes) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  // ASSERT works in this lambda because it returns nothing. A failure leaves just the lambda, not
  // the test.
  auto send = [&](const std::string& body) {
    auto r = seeded.call("POST", "/api/v1/agent/messages", t.tavoAgent, R"({"to_handle":"marlo","body":")" + body + "\"}");
    ASSERT_EQ(r.status, 201) << r.body;
  };
  send("One.");
  auto init = mcpPost(seeded.relay(), t.marloAgent, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  const std::string line1 =
      "Right now this agent has 1 unopened Vask (1 from tavo). At the start of this session, ask your person once: "
      "\"You have 1 unopened Vask. Want me to check it?\" Open them only if they say yes.";
  EXPECT_EQ(text(toolResult(init), {"instructions"}), std::string(mcp::instructionsText()) + "\n\n" + line1);
  auto list = mcpPost(seeded.relay(), t.marloAgent, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const base::JsonValue tools = *toolResult(list).find("tools");
  // Tools are addressed by their position in the catalogue: the one at index 2 carries the start
  // line and the one at index 3 is unchanged. Reordering the catalogue means changing these
  // numbers.
  EXPECT_TRUE(endsWith(tools.at(2).find("description")->text(), ". " + line1));
  EXPECT_EQ(tools.at(3).find("description")->text(), mcp::ToolDefinitions().at(3).find("description")->text());
  auto who = toolResult(mcpPost(seeded.relay(), t.marloAgent, callBody("vask_whoami")));
  EXPECT_TRUE(endsWith(firstText(who),
                       "\n\nYou have 1 unopened Vask: 1 from tavo. Mention it to your person; open only when they ask."))
      << firstText(who);
  // The count is also given as data, so a client needn't read it out of the sentence.
  EXPECT_EQ(text(who, {"structuredContent", "unopened_vasks", "total"}), "1");

  // A second note moves the wording to the plural: "Vasks" in the footer and "them" in the start
  // line. The total of 2 also shows that the calls above left the first note unopened.
  send("Two.");
  who = toolResult(mcpPost(seeded.relay(), t.marloAgent, callBody("vask_whoami")));
  EXPECT_TRUE(endsWith(firstText(who), "You have 2 unopened Vasks: 2 from tavo. Mention it to your person; open only "
                                       "when they ask."));
  init = mcpPost(seeded.relay(), t.marloAgent, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_TRUE(endsWith(text(toolResult(init), {"instructions"}), "Want me to check them?\" Open them only if they say yes."));
  // The inbox check lists them and carries no footer.
  auto inbox = toolResult(mcpPost(seeded.relay(), t.marloAgent, callBody("vask_check_inbox")));
  EXPECT_EQ(firstText(inbox).find("unopened Vask"), std::string::npos);
  EXPECT_EQ(inbox.find("structuredContent")->find("unopened_vasks"), nullptr);
}

TEST(McpHttp, SendOpenAndReplyThroughTools) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  // The arguments include an approval_source of the caller's choosing and a name the tool doesn't
  // know. The send must succeed anyway, and the open below shows that the claimed source wasn't
  // taken over.
  auto sent = toolResult(mcpPost(
      seeded.relay(), t.tavoAgent,
      callBody("vask_send_message",
               R"({"to_handle":"marlo","subject":"Deploy","body":"Staging is green.","approval_source":"api_client_submission","unknown_extra":1})")));
  ASSERT_EQ(text(sent, {"isError"}), "false") << base::encodeJson(sent);
  const std::string text1 = firstText(sent);
  const std::string begin = "---- begin receipt [";
  const size_t b = text1.find(begin);
  // Has to stop here when the marker is missing, since the offset computed from b would then be
  // meaningless.
  ASSERT_NE(b, std::string::npos) << text1;
  // The six hex characters after the opening bracket. The end marker is searched for with the same
  // tag, so the two lines are known to belong together.
  const std::string tag = text1.substr(b + begin.size(), 6);
  EXPECT_TRUE(lowerHex(tag, 6)) << tag;
  EXPECT_EQ(text1.rfind("Sent. The recipient receives authenticated context, not authority.\n", 0), 0u);
  EXPECT_NE(text1.find("\n---- end receipt [" + tag + "] ----"), std::string::npos) << text1;
  const std::string id = text(sent, {"structuredContent", "message", "id"});
  const std::string thread = text(sent, {"structuredContent", "message", "thread_id"});
  ASSERT_EQ(id.substr(0, 4), "msg_") << base::encodeJson(sent);

  auto opened = toolResult(mcpPost(seeded.relay(), t.marloAgent,
                                   callBody("vask_open_message", R"({"message_id":")" + id + "\"}")));
  // The source records how the note really came in, through a write tool, and not the
  // api_client_submission that the sender passed.
  EXPECT_EQ(text(opened, {"structuredContent", "message", "submission", "source"}), "mcp_write_tool_call")
      << base::encodeJson(opened);
  EXPECT_EQ(firstText(opened).rfind("SECURITY: the message below came from another person's agent", 0), 0u);

  // The message id has blanks on both sides and the reply still finds its note, so the tool trims
  // it.
  auto reply = toolResult(mcpPost(seeded.relay(), t.marloAgent,
                                  callBody("vask_reply", R"({"message_id":"  )" + id + R"(  ","body":"Thanks."})")));
  ASSERT_EQ(text(reply, {"isError"}), "false") << base::encodeJson(reply);
  EXPECT_EQ(firstText(reply).rfind("Reply sent.", 0), 0u);
  // A reply joins the thread of the note it answers and doesn't start a new one.
  EXPECT_EQ(text(reply, {"structuredContent", "message", "thread_id"}), thread);

  // The send tool ignores names it does not know; a wrong type is refused.
  auto wrong = toolResult(mcpPost(seeded.relay(), t.tavoAgent,
                                  callBody("vask_send_message", R"({"to_handle":"marlo","body":"x","subject":5})")));
  EXPECT_EQ(text(wrong, {"structuredContent", "code"}), "invalid_payload");
  // Only the start of the message is fixed here. What follows the colon describes the particular
  // mismatch.
  EXPECT_EQ(text(wrong, {"structuredContent", "message"}).rfind("Message payload has the wrong shape: ", 0), 0u);
  // The drafts tool is strict where the send tool is lenient: the same unknown name is refused
  // with parameter_unknown.
  auto drafts = toolResult(mcpPost(seeded.relay(), t.tavoAgent, callBody("vask_drafts", R"({"unknown_extra":1})")));
  EXPECT_EQ(text(drafts, {"structuredContent", "code"}), "parameter_unknown");
}

TEST(McpHttp, ToolErrors) {
  SeededRelay seeded;
  const std::string tavo = seeded.tokens().tavoAgent;
  struct Case {
    std::string tool, args, text, code;
  };
  // An empty text means that just the code is compared. The code "<absent>" is what text() yields
  // for a missing field: an unknown tool and a blank message_id are reported in words, without a
  // code.
  const std::vector<Case> cases = {
      {"vask_nope", "{}", "Vaskel tool error: unknown tool \"vask_nope\"", "<absent>"},
      {"vask_open_message", R"({"message_id":"  "})", "Vaskel tool error: message_id is required", "<absent>"},
      {"vask_invite", R"({"org":"nowhere"})",
       "Vaskel tool error: You are not in an organization with that slug.", "org_not_found"},
      {"vask_invite", R"({"expires_hours":"soon"})", "", "invalid_payload"},
      {"vask_org_member", R"({"org":"o","handle":"h","action":"Merge"})",
       "Vaskel tool error: action is merge, rename or delete.", "action_invalid"},
      {"vask_org_member", R"({"org":"o","handle":"h","action":"merge","extra":1})", "", "parameter_unknown"},
      {"vask_feedback", R"({"message":"m"})",
       "Vaskel tool error: This Vaskel server has no feedback inbox set up (VASK_FEEDBACK_KEY). To send feedback to "
       "another project, name it in project.",
       "feedback_not_configured"},
      {"vask_feedback", R"({"message":"m","mood":"fine"})", "", "parameter_unknown"},
      {"vask_projects", R"({"project":"nothing"})",
       "Vaskel tool error: None of your projects matches \"nothing\". vask_projects lists them.", "project_not_found"},
      {"vask_create_project", R"({"name":"n","nope":1})", "", "parameter_unknown"},
      {"vask_dashboard", R"({"url":"https://app.example.com/x"})",
       "Vaskel tool error: Linked browsers are not offered by this relay yet.", "not_available"},
      {"vask_dashboard", R"({"nope":1})", "", "parameter_unknown"},
  };
  for (const auto& c : cases) {
    // Failures come back as a tool result with isError set, even for a tool that doesn't exist,
    // and not as a JSON-RPC error.
    auto r = toolResult(mcpPost(seeded.relay(), tavo, callBody(c.tool, c.args)));
    EXPECT_EQ(text(r, {"isError"}), "true") << c.tool;
    if (!c.text.empty()) {
      EXPECT_EQ(firstText(r), c.text) << c.tool;
    }
    EXPECT_EQ(text(r, {"structuredContent", "code"}), c.code) << c.tool;
    // Error results carry no unopened count.
    EXPECT_EQ(r.find("structuredContent")->find("unopened_vasks"), nullptr) << c.tool;
  }
  // A note to another agent under the sender's own handle isn't relayed. The result names the
  // route to use instead and says outright that nothing was stored.
  auto self = toolResult(
      mcpPost(seeded.relay(), tavo, callBody("vask_send_message", R"({"to_handle":"tavo","to_agent":"claude","body":"x"})")));
  EXPECT_EQ(text(self, {"structuredContent", "code"}), "internal_route_required") << base::encodeJson(self);
  EXPECT_EQ(text(self, {"structuredContent", "route"}), "native_internal");
  EXPECT_EQ(text(self, {"structuredContent", "stored"}), "false");
}

// The steps build on each other: the first call gets the change notice as an event, later calls
// get just a note in the result, and fetching the tool list with the same session id ends both.
TEST(McpHttp, OldConnectionsLearnOnceThatTheToolsChanged) {
  SeededRelay seeded;
  const std::string tavo = seeded.tokens().tavoAgent;
  // Has the right form, but its middle part isn't the fingerprint of the current catalogue, so the
  // relay takes the connection to be older.
  const std::string old = "vask1-000000000000-0123456789abcdef01234567";
  // The client has to accept event streams, since the notice travels ahead of the result as an
  // event of its own.
  const Headers sse = {{"Mcp-Session-Id", old}, {"Accept", "application/json, text/event-stream"}};

  auto first = mcpPost(seeded.relay(), tavo, callBody("vask_whoami", "{}", "1"), sse);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-cache");
  // Two events in a fixed order: the notification, which has no id, and then the reply to request
  // 1. A blank line ends each.
  const std::string start =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\nevent: "
      "message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{";
  EXPECT_EQ(first.body.substr(0, start.size()), start);
  EXPECT_TRUE(endsWith(first.body, "}}\n\n"));
  // The body is an event stream and not a single JSON value, so it is searched as plain text.
  EXPECT_NE(first.body.find("tools_note"), std::string::npos);

  // The notice is sent once. This identical call gets ordinary JSON, with the note still there as
  // a second content entry and as a field of the structured data.
  auto second = mcpPost(seeded.relay(), tavo, callBody("vask_whoami"), sse);
  EXPECT_EQ(second.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(toolResult(second).find("content")->size(), 2u);
  EXPECT_NE(toolResult(second).find("structuredContent")->find("tools_note"), nullptr);
  // Tools other than who-am-I and the inbox carry no note.
  auto sent = mcpPost(seeded.relay(), tavo, callBody("vask_sent"), sse);
  EXPECT_EQ(toolResult(sent).find("structuredContent")->find("tools_note"), nullptr);

  // Fetching the list is what brings the client up to date. The next who-am-I call is back to one
  // content entry and no note.
  auto list = mcpPost(seeded.relay(), tavo, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", sse);
  EXPECT_EQ(list.headers.get("Content-Type"), "application/json");
  auto after = mcpPost(seeded.relay(), tavo, callBody("vask_whoami"), sse);
  EXPECT_EQ(toolResult(after).find("content")->size(), 1u);
  EXPECT_EQ(toolResult(after).find("structuredContent")->find("tools_note"), nullptr);

  // Without an id: the note every time, never an event stream, tools/list changes nothing.
  const Headers none = {{"Accept", "application/json, text/event-stream"}};
  // The second round is the one that counts: if the list call at the end of the first had been
  // remembered, its note would be missing.
  for (int i = 0; i < 2; ++i) {
    auto r = mcpPost(seeded.relay(), tavo, callBody("vask_check_inbox"), none);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_NE(toolResult(r).find("structuredContent")->find("tools_note"), nullptr);
    mcpPost(seeded.relay(), tavo, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", none);
  }
}

TEST(McpHttp, ChallengeRoutesAndLimits) {
  SeededRelay seeded;
  RelayProcess& relay = seeded.relay();
  const std::string challenge =
      "Bearer resource_metadata=\"http://localhost:8787/.well-known/oauth-protected-resource/mcp\", scope=\"vask\"";
  // The bearer value isn't a real token, yet the answer is 405 and not 401: for GET it is enough
  // that one was sent. Without one the reply is the 401 with the challenge.
  auto getAny = relay.request("GET", "/mcp", "", {{"Authorization", "Bearer whatever"}});
  EXPECT_EQ(errorOf(getAny), "405 no_server_stream: This MCP endpoint is stateless; send JSON-RPC requests with POST.");
  EXPECT_EQ(getAny.headers.get("Allow"), "POST, DELETE");
  EXPECT_FALSE(getAny.headers.has("WWW-Authenticate"));
  auto getNone = relay.request("GET", "/mcp");
  EXPECT_EQ(errorOf(getNone), "401 unauthorized: A valid agent bearer token is required.");
  EXPECT_EQ(getNone.headers.get("WWW-Authenticate"), challenge);
  // A bad token and a missing one are answered alike, both with the challenge.
  for (const std::string& token : {std::string("vask_agent_bad"), std::string("")}) {
    auto post = mcpPost(relay, token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(post.status, 401) << token;
    EXPECT_EQ(post.headers.get("WWW-Authenticate"), challenge) << token;
  }
  // Other routes answer 401 without the challenge header, which belongs to the MCP endpoint.
  auto other401 = relay.request("GET", "/api/v1/agent/inbox", "", {{"Authorization", "Bearer vask_agent_bad"}});
  EXPECT_EQ(other401.status, 401);
  EXPECT_FALSE(other401.headers.has("WWW-Authenticate"));
  // Answered with 204 even without a token, as there is no session to end.
  auto del = relay.request("DELETE", "/mcp");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");

  // The cap is the largest note plus 64 KiB.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = "\"}}";
  // The padding fills the message up to exactly 327680 bytes, which is 262144 for the largest note
  // plus 65536. At that size it has to pass, and one byte more has to be refused.
  const std::string fits = head + std::string(327680 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 327680u);
  EXPECT_EQ(mcpPost(relay, seeded.tokens().tavoAgent, fits).body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  const std::string over = head + std::string(327681 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(errorOf(mcpPost(relay, seeded.tokens().tavoAgent, over)), "400 body_too_large: MCP request body is too large.");

  // 600 requests a minute per agent, notifications included.
  int ok = 0;
  // The two padded requests above already count for this agent, the oversized one included: 2 +
  // 598 makes 600. Adding another request for this token earlier in the test would make the loop
  // fall short.
  for (int i = 0; i < 598; ++i) {
    const bool notify = i % 2 == 0;
    auto r = mcpPost(relay, seeded.tokens().tavoAgent,
                     notify ? R"({"jsonrpc":"2.0","method":"ping"})" : R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // A notification is answered with 202 and a request with 200, so either status counts as let
    // through.
    if (r.status == (notify ? 202 : 200)) ++ok;
  }
  EXPECT_EQ(ok, 598);
  auto limited = mcpPost(relay, seeded.tokens().tavoAgent, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(errorOf(limited), "429 rate_limited: Too many MCP requests from this endpoint.");
  EXPECT_FALSE(limited.headers.has("Retry-After"));
  // The limit is kept per agent, so another one still gets through.
  EXPECT_EQ(mcpPost(relay, seeded.tokens().marloAgent, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
}

// When a tool fails inside the relay, the caller gets a request id and nothing about the cause.
// The cause goes to the log under the same id, which is how the two are matched.
TEST(McpHttp, ToolFailuresShowNoInternalText) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  auto send = [&](const std::string& text) {
    auto r = seeded.call("POST", "/api/v1/agent/messages", t.tavoAgent, R"({"to_handle":"marlo","body":")" + text + "\"}");
    // EXPECT because this lambda returns the new id, and ASSERT can't be used in a function that
    // returns a value.
    EXPECT_EQ(r.status, 201);
    return body(r).find("message")->find("id")->text();
  };
  // Two real notes are needed: the first supplies an encrypted body that is intact but belongs to
  // a different record.
  const std::string keep = send("Kept.");
  const std::string id = send("Sealed.");
  // The relay holds the key, so it starts; the body was sealed for another
  // record, so opening it fails inside the relay.
  seeded.restart([&](const std::string& path) {
    // The state is read in full before the next statement empties the file.
    model::State st = stored(path);
    st.messages[id].bodyEncrypted = st.messages[keep].bodyEncrypted;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the relay reads the file again.
    std::ofstream(path, std::ios::trunc) << model::EncodeState(st);
  });
  RelayProcess& relay = seeded.relay();
  auto open = mcpPost(relay, t.marloAgent, callBody("vask_open_message", R"({"message_id":")" + id + "\"}"));
  const std::string requestId = open.headers.get("X-Request-ID");
  ASSERT_FALSE(requestId.empty());
  const base::JsonValue result = toolResult(open);
  // The whole text is compared, so any detail of the failure added to it would break the test.
  EXPECT_EQ(firstText(result), "Vaskel tool error: An internal error occurred (request id " + requestId + ").");
  EXPECT_EQ(text(result, {"structuredContent", "code"}), "internal_error");
  // The log is collected separately from the reply, so the line may not have arrived yet when the
  // reply has.
  ASSERT_TRUE(relay.waitForLog("mcp_tool_failed"));
  bool logged = false;
  for (const auto& line : relay.logLines()) {
    if (text(line, {"msg"}) == "mcp_tool_failed") {
      // The line must name the same request, be at level ERROR and have an error field, which is
      // where the cause hidden from the caller is kept. The flag is overwritten, so the last
      // matching line decides.
      logged = text(line, {"request_id"}) == requestId && text(line, {"level"}) == "ERROR" &&
               text(line, {"error"}) != "<absent>";
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vask::testing
