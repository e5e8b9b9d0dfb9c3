// A linked browser end to end: Marlo's agent makes a link to a page of
// Tavo's shop, and a real Chromium opens it, claims it, lists Marlo's notes
// with Tavo and writes one, which reaches Tavo marked as written there; the
// button's badge also counts Tavo's answer to the feedback sent from it.
// And every screen a person meets, on a relay with something in each.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/relay_process.hpp"
#include "support/npm_clients.hpp"
#include "support/seeded_relay.hpp"
#include "support/stub_relay.hpp"

namespace vask::testing {
namespace {

base::JsonValue object(std::initializer_list<std::pair<std::string_view, base::JsonValue>> members) {
  base::JsonValue v = base::JsonValue::object();
  for (const auto& [k, value] : members) v.set(std::string(k), value);
  return v;
}

// A product's page carrying the project's script tag.
StubRelay::Responder shopPage(std::string scriptTag) {
  return [scriptTag = std::move(scriptTag)](base::http::ResponseWriter& w, const base::http::Request&) {
    w.header().set("Content-Type", "text/html");
    w.write("<!doctype html><html><head><title>Shop</title>" + scriptTag + "</head><body><h1>Shop</h1></body></html>");
  };
}

TEST(BrowserE2E, ChromiumClaimsListsAndWritesFromTheShopPage) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/install-deps.sh";
  NpmClients js({"browser_notes.mjs"});
  if (!js.skipReason().empty()) GTEST_SKIP() << js.skipReason();
  ASSERT_TRUE(js.ok()) << js.failure();

  // The script tag carries the public URL, so the relay must listen where it says.
  RelayOptions relay;
  relay.atPublicBase = true;
  SeededRelay seeded(relay);
  const std::string base = "http://" + seeded.relay().address();
  // The shop's page, and a page of an origin the project does not list; both
  // serve the script tag once the project exists.
  StubRelay shopServer, otherServer;
  const std::string shop = shopServer.url();

  base::JsonValue origins = base::JsonValue::array();
  origins.push(shop);
  auto made = seeded.call("POST", "/api/v1/projects", seeded.tokens().tavoSession,
                          base::encodeJson(object({{"name", "Shop"}, {"allowed_origins", origins}})));
  ASSERT_EQ(made.status, 201) << made.body;
  const base::JsonValue project = body(made);

  auto hello = seeded.call("POST", "/api/v1/agent/messages", seeded.tokens().tavoAgent,
                           R"({"to_handle":"marlo","subject":"Hello from Tavo","body":"Your order shipped."})");
  ASSERT_EQ(hello.status, 201) << hello.body;

  auto link = seeded.call("POST", "/api/v1/agent/dashboard", seeded.tokens().marloAgent,
                          base::encodeJson(object({{"url", shop + "/orders/7#tab=2"}})));
  ASSERT_EQ(link.status, 201) << link.body;
  ASSERT_EQ(text(body(link), {"browser_link"}), "true") << link.body;

  shopServer.respond(shopPage(text(project, {"snippets", "script"})));
  otherServer.respond(shopPage(text(project, {"snippets", "script"})));
  const std::string shot = js.dir() + "/browser_notes.png";
  const RunResult run =
      js.node("browser_notes.mjs", {base, text(body(link), {"url"}), otherServer.url(), text(project, {"publishable_key"}),
                                    seeded.tokens().tavoAgent, shot, "/usr/bin/chromium"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  ASSERT_GT(std::filesystem::file_size(shot), 1000u);
  // Kept in the build folder for a person to look at.
  const std::string kept = pictureDir("browser");
  for (const char* name : {"browser_notes.png", "browser_notes-answers.png"}) {
    std::filesystem::copy_file(js.dir() + "/" + name, kept + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }

  auto inbox = seeded.call("GET", "/api/v1/agent/inbox?limit=50", seeded.tokens().tavoAgent);
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  std::string written;
  const base::JsonValue listed = body(inbox);
  for (const auto& m : listed.find("messages")->members()) {
    if (text(m.value, {"written_in_browser"}) == "true") written = encodeJson(m.value);
  }
  EXPECT_NE(written.find("\"project\":{\"id\":\"" + text(project, {"id"}) + "\",\"name\":\"Shop\"}"), std::string::npos)
      << written;
}

constexpr const char* kAdminKey = "browser-e2e-operator-key-0123456789";

// Tavo owns hollin, which Marlo joined, a project with feedback in it and a
// second agent nothing has used; notes went both ways and were opened; open
// invites, a browser link and an auto-connect domain wait.
TEST(BrowserE2E, EveryScreenShowsWordsNotUnrenderedValues) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/install-deps.sh";
  NpmClients js({"every_screen.mjs", "browser.mjs"});
  if (!js.skipReason().empty()) GTEST_SKIP() << js.skipReason();
  ASSERT_TRUE(js.ok()) << js.failure();

  RelayOptions relay;
  relay.atPublicBase = true;
  relay.env = {std::string("VASK_ADMIN_KEY=") + kAdminKey, "VASK_OPERATOR_HANDLES=tavo"};
  SeededRelay seeded(relay);
  const DemoTokens& t = seeded.tokens();
  auto ok = [&](const std::string& method, const std::string& path, const std::string& token, const std::string& json,
                int status) {
    auto r = seeded.call(method, path, token, json);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return body(r);
  };

  ok("POST", "/api/v1/orgs", t.tavoSession, R"({"slug":"hollin","name":"Hollin"})", 201);
  const std::string join = text(ok("POST", "/api/v1/invites", t.tavoSession, R"({"org":"hollin"})", 201), {"token"});
  ok("POST", "/api/v1/invites/claim", t.marloSession, R"({"token":")" + join + R"("})", 200);
  ok("POST", "/api/v1/orgs/hollin/auto-connect/domains", t.tavoSession, R"({"domain":"hollin.example"})", 200);
  const std::string open =
      text(ok("POST", "/api/v1/invites", t.tavoSession, R"({"name":"Iris Vale"})", 201), {"token"});
  ok("POST", "/api/v1/invites", t.tavoSession, R"({"name":"Ines","org":"hollin"})", 201);
  ok("POST", "/api/v1/agents", t.tavoSession, R"({"slug":"laptop","public_name":"Tavo's Laptop","kind":"codex"})", 201);

  const base::JsonValue project = ok("POST", "/api/v1/projects", t.tavoSession,
                                     R"({"name":"Shop","allowed_origins":["https://shop.example"]})", 201);
  const std::string key = text(project, {"publishable_key"});
  ok("POST", "/api/v1/feedback", key, R"({"message":"The export button does nothing.","kind":"bug"})", 201);

  const std::string toMarlo = text(ok("POST", "/api/v1/agent/messages", t.tavoAgent,
                                      R"({"to_handle":"marlo","subject":"Deploy","body":"Shipped to staging."})", 201),
                                   {"message", "id"});
  const std::string toTavo = text(ok("POST", "/api/v1/agent/messages", t.marloAgent,
                                     R"({"to_handle":"tavo","subject":"Review","body":"Have a look."})", 201),
                                  {"message", "id"});
  ok("GET", "/api/v1/agent/messages/" + toMarlo, t.marloAgent, "", 200);
  ok("GET", "/api/v1/agent/messages/" + toTavo, t.tavoAgent, "", 200);
  const base::JsonValue link =
      ok("POST", "/api/v1/agent/dashboard", t.marloAgent, R"({"url":"https://shop.example/orders/7"})", 201);
  ASSERT_EQ(text(link, {"browser_link"}), "true");
  ok("POST", "/api/v1/agent/dashboard", t.tavoAgent, "{}", 201);

  auto minted = seeded.relay().request("POST", "/api/v1/admin/users/tavo/session", R"({"scope":"stats","days":1})",
                                       {{"Authorization", std::string("Bearer ") + kAdminKey},
                                        {"Content-Type", "application/json"}});
  ASSERT_EQ(minted.status, 201) << minted.body;

  // Kept beside the test binary for a person to look at.
  const std::string shots = std::filesystem::absolute("screens");
  std::filesystem::create_directories(shots);
  const RunResult run = js.node("every_screen.mjs", {"http://" + seeded.relay().address(), t.tavoSession,
                                                     t.marloSession, "/join/" + open, key,
                                                     text(body(minted), {"url"}), shots, "/usr/bin/chromium"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
}

}  // namespace
}  // namespace vask::testing
