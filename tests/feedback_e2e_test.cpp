// Feedback from outside, end to end on a seeded relay: the snippets a project
// hands out run as they are (curl from sh, the script tag in Chromium), curl
// posts a multipart form, and the hosted page works in a real browser.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/npm_clients.hpp"
#include "support/process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

struct FeedbackE2E : ::testing::Test {
  void SetUp() override {
    // The snippets carry the public URL, so the relay must listen where it says.
    RelayOptions relay;
    relay.atPublicBase = true;
    seeded = std::make_unique<SeededRelay>(relay);
    base = "http://" + seeded->relay().address();
  }

  base::JsonValue createProject(const std::string& name, std::string* raw = nullptr) {
    auto r = seeded->call("POST", "/api/v1/projects", seeded->tokens().tavoSession,
                          base::encodeJson([&] {
                            base::JsonValue v = base::JsonValue::object();
                            v.set("name", name);
                            return v;
                          }()));
    EXPECT_EQ(r.status, 201) << r.body;
    if (raw != nullptr) *raw = r.body;
    return body(r);
  }

  // The owner's inbox as their agent lists it.
  base::JsonValue inbox() {
    auto r = seeded->call("GET", "/api/v1/agent/inbox?limit=50", seeded->tokens().tavoAgent);
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r);
  }

  std::string base;
  std::unique_ptr<SeededRelay> seeded;
};

TEST_F(FeedbackE2E, CurlSnippetFromShAndMultipartFromCurl) {
  std::string raw;
  const base::JsonValue project = createProject("  Corvane  ", &raw);
  EXPECT_NE(raw.find("\\u003cscript"), std::string::npos) << "the script snippet is escaped in JSON";
  const std::string key = text(project, {"publishable_key"});

  const RunResult snippet = runProgram({"/bin/sh", "-c", text(project, {"snippets", "curl"}) + " -s"});
  ASSERT_EQ(snippet.exitCode, 0) << snippet.err;
  const auto receipt = base::parseJson(snippet.out);
  ASSERT_TRUE(receipt) << snippet.out;
  EXPECT_EQ(text(*receipt, {"status"}), "received");
  EXPECT_EQ(text(*receipt, {"subject"}), "Bug: The export button does nothing on Safari.");

  const RunResult form = runProgram({"/usr/bin/curl", "-s", "-F", "message=Sent with curl -F", "-F", "kind=idea", "-F",
                                     "name=Ana", "-H", "Authorization: Bearer " + key, base + "/api/v1/feedback"});
  ASSERT_EQ(form.exitCode, 0) << form.err;
  const auto formReceipt = base::parseJson(form.out);
  ASSERT_TRUE(formReceipt) << form.out;
  EXPECT_EQ(text(*formReceipt, {"subject"}), "Idea: Sent with curl -F");

  const base::JsonValue listed = inbox();
  int feedback = 0;
  for (const auto& m : listed.find("messages")->members()) {
    if (text(m.value, {"from", "project"}) == "Corvane") ++feedback;
  }
  EXPECT_EQ(feedback, 2) << encodeJson(listed);
}

TEST_F(FeedbackE2E, HostedPageAndFeedbackButtonInChromium) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/install-deps.sh";
  NpmClients js({"feedback_page.mjs", "browser.mjs"});
  if (!js.skipReason().empty()) GTEST_SKIP() << js.skipReason();
  ASSERT_TRUE(js.ok()) << js.failure();

  const base::JsonValue corvane = createProject("Corvane");
  const base::JsonValue hostile = createProject("<img src=x onerror=alert(1)>");
  // Kept in the build folder for a person to look at; a picture from an
  // earlier run must not stand in for this one.
  const std::string shot = pictureDir("feedback") + "/page.png";
  std::filesystem::remove(shot);
  const RunResult run = js.node("feedback_page.mjs", {base, text(corvane, {"publishable_key"}),
                                                      text(hostile, {"publishable_key"}),
                                                      text(corvane, {"snippets", "script"}), shot, "/usr/bin/chromium"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);

  // The button's notes reach the owner marked as what they are.
  std::string from;
  const base::JsonValue listed = inbox();
  for (const auto& m : listed.find("messages")->members()) {
    const base::JsonValue* f = m.value.find("from");
    if (f != nullptr && text(*f, {"via"}) == "Feedback button") from = encodeJson(*f);
  }
  EXPECT_EQ(from,
            R"({"address":"feedback","can_reply":true,"project":"Corvane","reply_via":"reply_key","via":"Feedback button"})");
}

}  // namespace
}  // namespace vask::testing
