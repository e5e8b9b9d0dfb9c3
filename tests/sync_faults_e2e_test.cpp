// The real relay on a disk whose syncs fail for a while, made so by a
// preloaded library: what it acknowledged before the fault survives, what it
// could not make durable is refused and gone after a restart, and a stop
// that cannot save says so.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vask-trigger-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

base::http::ClientResponse sendNote(SeededRelay& r, const std::string& subject) {
  return r.call("POST", "/api/v1/agent/messages", r.tokens().tavoAgent,
                R"({"to_handle":"marlo","subject":")" + subject + R"(","body":"Kept or refused?"})");
}

TEST(SyncFaults, RefusedWhileSyncsFailAndTheStopThatCannotSaveFails) {
  TempDir trigger;
  const std::string triggerFile = trigger.path + "/fail-syncs";
  RelayOptions options;
  options.env = {"LD_PRELOAD=" VASK_SYNC_FAULT_PRELOAD, "VASK_SYNC_FAULT_TRIGGER=" + triggerFile};
  SeededRelay r(options);
  const std::string path = r.relay().dataPath();

  std::set<std::string> acknowledged;
  for (int i = 0; i < 3; ++i) {
    auto sent = sendNote(r, "Kept " + std::to_string(i));
    ASSERT_EQ(sent.status, 201) << sent.body;
    acknowledged.insert(text(body(sent), {"message", "id"}));
  }

  std::ofstream(triggerFile).put('\n');
  std::vector<std::string> refused;
  for (int i = 0; i < 3; ++i) {
    const std::string subject = "Refused " + std::to_string(i);
    auto sent = sendNote(r, subject);
    ASSERT_TRUE(sent.status < 200 || sent.status >= 300)
        << subject << " answered " << sent.status << " while syncs fail (is the preloaded library loaded?): "
        << sent.body;
    refused.push_back(subject);
  }
  EXPECT_EQ(r.relay().get("/healthz").status, 200) << "reads go on";

  EXPECT_NE(r.relay().stop(), 0) << "a stop whose save failed does not pass for a clean one";
  // The first refused write already said the store stopped taking changes;
  // the stop adds one line naming what to keep beside the state file.
  const auto stopLine = [](const base::JsonValue& line) {
    const base::JsonValue* level = line.find("level");
    const base::JsonValue* error = line.find("error");
    return level != nullptr && level->text() == "ERROR" && error != nullptr &&
           error->text().starts_with("save state at stop");
  };
  ASSERT_EQ(r.relay().waitForLogLines(stopLine, 1), 1u);
  std::vector<std::string> atStop;
  for (const base::JsonValue& line : r.relay().logLines()) {
    if (stopLine(line)) atStop.push_back(line.find("error")->text());
  }
  ASSERT_EQ(atStop.size(), 1u);
  EXPECT_NE(atStop[0].find(path + ".journal hold changes"), std::string::npos) << atStop[0];

  r.restart([&](const std::string&) { ASSERT_EQ(::unlink(triggerFile.c_str()), 0); });
  auto list = r.call("GET", "/api/v1/agent/sent", r.tokens().tavoAgent);
  ASSERT_EQ(list.status, 200) << list.body;
  const base::JsonValue doc = body(list);
  const base::JsonValue* sent = doc.find("sent");
  ASSERT_NE(sent, nullptr) << list.body;
  std::set<std::string> ids, subjects;
  for (size_t i = 0; i < sent->size(); ++i) {
    ids.insert(text(sent->at(i), {"id"}));
    subjects.insert(text(sent->at(i), {"subject"}));
  }
  for (const std::string& id : acknowledged) EXPECT_TRUE(ids.count(id)) << id << " was acknowledged";
  for (const std::string& subject : refused) EXPECT_FALSE(subjects.count(subject)) << subject << " was refused";
  EXPECT_EQ(r.relay().stop(), 0);
}

}  // namespace
}  // namespace vask::testing
