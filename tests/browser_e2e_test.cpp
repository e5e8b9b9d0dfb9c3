// A linked browser end to end: Marlo's agent makes a link to a page of
// Tavo's shop, and a real Chromium opens it, claims it, lists Marlo's notes
// with Tavo and writes one, which reaches Tavo marked as written there; the
// button's badge also counts Tavo's answer to the feedback sent from it.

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

}  // namespace
}  // namespace vask::testing
