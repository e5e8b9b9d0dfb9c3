#include "mcp/catalog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mcp/server.hpp"

namespace vask::mcp {
namespace {

using base::JsonValue;

std::string goldenPath() { return std::string(VASK_SOURCE_DIR) + "/src/mcp/testdata/tools_list.json"; }

// The tools/list result of a connection with nothing unopened, indented.
std::string toolsList() {
  class NoBackend : public Backend {
    Result<JsonValue> Close(const CallContext&, std::string_view, std::string_view) override { return JsonValue(); }
    Result<JsonValue> Contacts(const CallContext&) override { return JsonValue(); }
    Result<JsonValue> CreateInvite(const CallContext&, JsonValue) override { return JsonValue(); }
    Result<JsonValue> DashboardLink(const CallContext&) override { return JsonValue(); }
    Result<JsonValue> Inbox(const CallContext&, int64_t, bool) override { return JsonValue(); }
    Result<JsonValue> OpenMessage(const CallContext&, std::string_view) override { return JsonValue(); }
    Result<JsonValue> SendMessage(const CallContext&, JsonValue) override { return JsonValue(); }
    Result<JsonValue> Sent(const CallContext&, int64_t, std::string_view, bool) override { return JsonValue(); }
    Result<JsonValue> Thread(const CallContext&, std::string_view, int64_t) override { return JsonValue(); }
    Result<JsonValue> WhoAmI(const CallContext&) override { return JsonValue(); }
  } backend;
  Server s(backend);
  rpcRequest req;
  req.jsonrpc = "2.0";
  req.id = "1";
  req.method = "tools/list";
  auto reply = s.Handle({}, req);
  return indentJson(*reply->result) + "\n";
}

TEST(Catalogue, ToolsListMatchesTheGoldenFile) {
  const std::string got = toolsList();
  if (std::getenv("VASK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(goldenPath()) << got;
  }
  std::ifstream in(goldenPath());
  ASSERT_TRUE(in.good()) << goldenPath();
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

void expectClosedObjects(const JsonValue& schema, const std::string& where) {
  if (schema.isObject()) {
    if (const JsonValue* t = schema.find("type"); t != nullptr && t->isString() && t->text() == "object") {
      const JsonValue* ap = schema.find("additionalProperties");
      EXPECT_TRUE(ap != nullptr && ap->isBool() && !ap->asBool()) << where;
    }
  }
  for (const auto& m : schema.members()) expectClosedObjects(m.value, where + "." + m.key);
}

TEST(Catalogue, ShapeOfEveryTool) {
  const JsonValue tools = ToolDefinitions();
  ASSERT_EQ(tools.size(), 17u);
  const std::vector<std::string> order = {
      "vask_whoami",     "vask_list_contacts", "vask_check_inbox", "vask_open_message",   "vask_sent",
      "vask_open_thread", "vask_notes",        "vask_send_message", "vask_invite",        "vask_dashboard",
      "vask_reply",      "vask_feedback",      "vask_projects",    "vask_create_project", "vask_org_member",
      "vask_drafts",     "vask_close"};
  EXPECT_EQ(toolNames(), order);
  for (const auto& t : tools.members()) {
    const std::string name = t.value.find("name")->text();
    std::vector<std::string> keys;
    for (const auto& m : t.value.members()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "inputSchema", "annotations"}));
    EXPECT_EQ(t.value.find("annotations")->find("title")->text(), t.value.find("title")->text()) << name;
    EXPECT_EQ(t.value.find("description")->text().find('\n'), std::string::npos) << name;
    expectClosedObjects(*t.value.find("inputSchema"), name);
  }
  EXPECT_EQ(instructionsText().find('\n'), std::string_view::npos);
}

TEST(Catalogue, FingerprintIsStableAndFollowsEveryByte) {
  const std::string fp = CatalogFingerprint();
  ASSERT_EQ(fp.size(), 12u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fingerprintOf(ToolDefinitions(), instructionsText()), fp);
  EXPECT_NE(fingerprintOf(ToolDefinitions(), std::string(instructionsText()) + " "), fp);
  JsonValue changed = ToolDefinitions();
  JsonValue* d = changed.members()[16].value.find("description");
  *d = JsonValue(d->text() + ".");
  EXPECT_NE(fingerprintOf(changed, instructionsText()), fp);
  // A copy changed by a caller leaves the shared catalogue alone.
  EXPECT_EQ(CatalogFingerprint(), fingerprintOf(ToolDefinitions(), instructionsText()));
}

}  // namespace
}  // namespace vask::mcp
