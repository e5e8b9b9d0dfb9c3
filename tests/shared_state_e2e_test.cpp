// Two real relays sharing one Cloud Storage object on the stand-in, while
// uploads meet answers that leave their outcome open.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/state.hpp"
#include "support/e2e_helpers.hpp"
#include "support/fake_gcs.hpp"
#include "support/process.hpp"
#include "support/relay_process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

constexpr const char* kBucket = "bkt";
constexpr const char* kObject = "shared/state.json";

std::set<std::string> notesIn(const FakeGcs& gcs) {
  auto obj = gcs.get(kBucket, kObject);
  if (!obj) return {"<missing>"};
  auto st = model::DecodeState(obj->bytes);
  if (!st.ok()) return {"<undecodable: " + st.error().message() + ">"};
  std::set<std::string> ids;
  for (const auto& [id, m] : st->messages) ids.insert(id);
  return ids;
}

// A tenth of the uploads are stored and then answered 503; four writers
// send notes through two relays. Every note answered 201 is in the object,
// and nothing else was added: no note stored without a 2xx, none lost.
TEST(SharedStateE2E, UploadsAnswered503AfterTheWriteLoseAndKeepNothing) {
  FakeGcs gcs;
  gcs.setToken("test-token");
  const std::string path = std::string("gs://") + kBucket + "/" + kObject;
  const std::vector<std::string> env = {"STORAGE_EMULATOR_HOST=" + gcs.storageHost(),
                                        "GCE_METADATA_HOST=" + gcs.metadataHost(),
                                        std::string("VASK_DATA_KEY=") + kTestDataKey};
  std::vector<std::string> seedEnv = env;
  seedEnv.push_back("VASK_DEV_MODE=true");
  const auto seeded = runProgram({serverBinary(), "seed-demo", "--data", path}, seedEnv);
  ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
  const auto out = base::parseJson(seeded.out);
  ASSERT_TRUE(out) << seeded.out;
  const base::JsonValue* creds = out->find("credentials");
  ASSERT_TRUE(creds) << seeded.out;
  const std::string tavo = creds->find("tavo_agent_token")->text();
  const std::string marlo = creds->find("marlo_agent_token")->text();
  const std::set<std::string> before = notesIn(gcs);

  int faulted = 0;
  std::mt19937 rng(20260301);  // under the stand-in's lock
  gcs.setUploadFaults([&]() -> std::optional<FakeGcs::Injected> {
    if (rng() % 10 != 0) return std::nullopt;
    ++faulted;
    return FakeGcs::Injected{FakeGcs::Fault::StatusAfterWrite, 503, R"({"error":{"code":503,"message":"Backend Error"}})",
                             {}};
  });

  RelayOptions options;
  options.dataPath = path;
  options.env = env;
  RelayProcess a(options), b(options);

  // Each writer stays well inside the per-agent rate limit of its relay.
  constexpr int kPerWriter = 25;
  struct Writer {
    RelayProcess* relay;
    std::string token;
    std::string to;
  };
  const Writer writers[] = {{&a, tavo, "marlo"}, {&a, marlo, "tavo"}, {&b, tavo, "marlo"}, {&b, marlo, "tavo"}};
  std::mutex mu;
  std::set<std::string> acked;
  std::vector<std::string> unexpected;
  int conflicts = 0, failures = 0;
  std::vector<std::thread> threads;
  for (size_t w = 0; w < std::size(writers); ++w) {
    threads.emplace_back([&, w] {
      const Writer& me = writers[w];
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string note = R"({"to_handle":")" + me.to + R"(","subject":"Note )" + std::to_string(w) + "-" +
                                 std::to_string(i) + R"(","body":"Checking in."})";
        const auto r = me.relay->request("POST", "/api/v1/agent/messages", note,
                                         {{"Authorization", "Bearer " + me.token}, {"Content-Type", "application/json"}});
        std::lock_guard lock(mu);
        if (r.status == 201) {
          acked.insert(text(body(r), {"message", "id"}));
        } else if (r.status == 409 && errorOf(r).rfind("409 state_conflict:", 0) == 0) {
          ++conflicts;
        } else if (r.status == 500) {
          ++failures;
        } else {
          unexpected.push_back(std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  gcs.setUploadFaults(nullptr);
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);

  RecordProperty("acknowledged", int(acked.size()));
  RecordProperty("conflicts", conflicts);
  RecordProperty("answered_503_after_the_write", faulted);
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_GT(faulted, 0) << "no upload met the fault";
  // Each such write landed and its metadata says so: it is acknowledged.
  EXPECT_EQ(failures, 0);
  std::set<std::string> added;
  for (const auto& id : notesIn(gcs)) {
    if (!before.count(id)) added.insert(id);
  }
  std::vector<std::string> lost, unacknowledged;
  std::set_difference(acked.begin(), acked.end(), added.begin(), added.end(), std::back_inserter(lost));
  std::set_difference(added.begin(), added.end(), acked.begin(), acked.end(), std::back_inserter(unacknowledged));
  const std::string counts = std::to_string(acked.size()) + " acknowledged, " + std::to_string(added.size()) +
                             " stored, " + std::to_string(conflicts) + " conflicts, " + std::to_string(faulted) +
                             " uploads answered 503 after the write";
  EXPECT_EQ(lost.size(), 0u) << "acknowledged notes lost; " << counts;
  EXPECT_EQ(unacknowledged.size(), 0u) << "notes stored without a 2xx; " << counts;
  EXPECT_EQ(acked.size() + size_t(conflicts) + size_t(failures), std::size(writers) * size_t(kPerWriter));
}

}  // namespace
}  // namespace vask::testing
