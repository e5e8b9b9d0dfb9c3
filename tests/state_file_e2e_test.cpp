// The state file of a running relay: one relay per file whatever its name,
// an orderly stop that leaves the file alone holding everything, a kill that
// loses nothing acknowledged, and no start on data the keys given cannot open.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cryptox/cipher.hpp"
#include "model/state.hpp"
#include "support/e2e_helpers.hpp"
#include "support/process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StateFile, OneRelayPerFileAndAnOrderlyStopLeavesItWhole) {
  SeededRelay r;
  const std::string path = r.relay().dataPath();
  auto sent = r.call("POST", "/api/v1/agent/messages", r.tokens().tavoAgent,
                     R"({"to_handle":"marlo","subject":"Hi","body":"Hello"})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_TRUE(exists(path + ".journal")) << "the note went to the journal";

  const std::vector<std::string> env = {"VASK_DEV_MODE=true", std::string("VASK_DATA_KEY=") + kTestDataKey};
  const std::string want = "state file " + path + " is in use by another process\n";
  const auto second = runProgram({serverBinary(), "serve", "--data", path, "--listen", "127.0.0.1:0"}, env);
  EXPECT_EQ(second.exitCode, 1) << second.err;
  EXPECT_GE(second.err.size(), want.size());
  EXPECT_EQ(second.err.substr(second.err.size() - std::min(second.err.size(), want.size())), want) << second.err;
  const auto seed = runProgram({serverBinary(), "seed-demo", "--data", path}, env);
  EXPECT_EQ(seed.exitCode, 1) << seed.err;
  EXPECT_NE(seed.err.find("is in use by another process"), std::string::npos) << seed.err;

  EXPECT_EQ(r.relay().get("/healthz").status, 200) << "the first relay keeps serving";
  EXPECT_EQ(r.relay().stop(), 0);
  EXPECT_FALSE(exists(path + ".journal")) << "no journal is left after an orderly stop";
  auto st = model::DecodeState(slurp(path));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->messages.size(), 1u) << "the state file alone holds the note";
}

// Two other data keys, as `vask-server keygen` prints them.
constexpr const char* kKeyB = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA";
constexpr const char* kKeyC = "Y2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2M";

std::string keyId(const char* key) { return cryptox::KeyID(cryptox::ParseKey(key).value()); }
// A given key as a refusal names it: the id sealed values carry and the
// fingerprint relay_started logs.
std::string keyNames(const char* key) {
  const std::string raw = cryptox::ParseKey(key).value();
  return "key id " + cryptox::KeyID(raw) + ", fingerprint " + cryptox::KeyFingerprint(raw);
}

// How many values of the text are sealed under the key.
size_t sealedUnder(const std::string& text, const char* key) {
  const std::string mark = "\"v2." + keyId(key) + ".";
  size_t n = 0;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
  return n;
}

// The agent token's note to the other demo person; its id, or empty.
std::string sendNote(RelayProcess& relay, const std::string& token, const std::string& to, int i) {
  auto r = relay.request("POST", "/api/v1/agent/messages",
                         R"({"to_handle":")" + to + R"(","subject":"Note )" + std::to_string(i) +
                             R"(","body":"Body of note )" + std::to_string(i) + R"("})",
                         {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  if (r.status != 201) return "";
  return text(body(r), {"message", "id"});
}

std::vector<std::string> serveArgs(const std::string& path) {
  return {serverBinary(), "serve", "--data", path, "--listen", "127.0.0.1:0"};
}

RelayOptions optionsFor(const std::string& path, std::vector<std::string> env) {
  RelayOptions o;
  o.dataPath = path;
  o.env = std::move(env);
  return o;
}

TEST(StateFile, NoStartOnValuesSealedUnderAKeyNotGiven) {
  SeededRelay r;
  const std::string path = r.relay().dataPath();
  const DemoTokens& t = r.tokens();
  std::vector<std::string> notes;
  for (int i = 0; i < 3; ++i) notes.push_back(sendNote(r.relay(), t.tavoAgent, "marlo", i));
  // Killed: the seeded file and a journal of notes, as a crash leaves them.
  r.relay().stop(std::chrono::seconds(15), SIGKILL);
  const std::string fileBefore = fileText(path);
  const std::string journalBefore = fileText(path + ".journal");
  const size_t inFile = sealedUnder(fileBefore, kTestDataKey);
  const size_t inJournal = sealedUnder(journalBefore, kTestDataKey);
  ASSERT_GT(inFile, 0u);
  ASSERT_GE(inJournal, 6u) << "each note's subject and body";

  const std::vector<std::string> keyBOnly = {"VASK_DEV_MODE=true", std::string("VASK_DATA_KEY=") + kKeyB};
  const std::string idA = keyId(kTestDataKey);
  const std::string names = "state file " + path + ": key id " + idA + " sealed " + std::to_string(inFile) +
                            " values; journal " + path + ".journal: key id " + idA + " sealed " +
                            std::to_string(inJournal) + " values. Data keys given: " + keyNames(kKeyB) +
                            ", from VASK_DATA_KEY. Set VASK_DATA_KEY";
  for (const auto& argv : {serveArgs(path), std::vector<std::string>{serverBinary(), "seed-demo", "--data", path}}) {
    const auto refused = runProgram(argv, keyBOnly);
    EXPECT_EQ(refused.exitCode, 1) << argv[1] << ": " << refused.err;
    EXPECT_NE(refused.err.find(names), std::string::npos) << argv[1] << ": " << refused.err;
    EXPECT_NE(refused.err.find("VASK_DATA_KEYS_OLD"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("relay_listening"), std::string::npos) << argv[1] << " must not serve";
    EXPECT_EQ(fileText(path), fileBefore) << argv[1] << " changed the state file";
    EXPECT_EQ(fileText(path + ".journal"), journalBefore) << argv[1] << " changed the journal";
  }

  // The new key first, the one that sealed them among the older keys.
  RelayProcess rekeyed(optionsFor(path, {std::string("VASK_DATA_KEY=") + kKeyB,
                                         std::string("VASK_DATA_KEYS_OLD=") + kKeyC + "," + kTestDataKey}));
  for (size_t i = 0; i < notes.size(); ++i) {
    auto opened = rekeyed.request("GET", "/api/v1/agent/messages/" + notes[i], "",
                                  {{"Authorization", "Bearer " + t.marloAgent}});
    ASSERT_EQ(opened.status, 200) << notes[i] << ": " << opened.body;
    EXPECT_EQ(text(body(opened), {"message", "body"}), "Body of note " + std::to_string(i)) << opened.body;
  }
  auto inbox = rekeyed.request("GET", "/api/v1/agent/inbox", "", {{"Authorization", "Bearer " + t.marloAgent}});
  EXPECT_EQ(inbox.status, 200) << inbox.body;
}

TEST(StateFile, NoStartOnAJournalEntrySealedUnderAKeyNotGiven) {
  SeededRelay r;
  const std::string path = r.relay().dataPath();
  ASSERT_EQ(r.relay().stop(), 0);
  ASSERT_FALSE(exists(path + ".journal")) << "the file alone, all under the first key";
  {
    RelayProcess other(optionsFor(path, {std::string("VASK_DATA_KEY=") + kKeyC,
                                         std::string("VASK_DATA_KEYS_OLD=") + kTestDataKey}));
    ASSERT_FALSE(sendNote(other, r.tokens().tavoAgent, "marlo", 1).empty());
    other.stop(std::chrono::seconds(15), SIGKILL);
  }
  const std::string before = storedBytes(path);
  ASSERT_GT(sealedUnder(fileText(path + ".journal"), kKeyC), 0u);
  ASSERT_EQ(sealedUnder(fileText(path), kKeyC), 0u);

  const auto refused =
      runProgram(serveArgs(path), {"VASK_DEV_MODE=true", std::string("VASK_DATA_KEY=") + kTestDataKey});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  const std::string names = "(nothing was changed): journal " + path + ".journal: key id " + keyId(kKeyC) + " sealed ";
  EXPECT_NE(refused.err.find(names), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("Data keys given: " + keyNames(kTestDataKey) + ", from VASK_DATA_KEY."),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(storedBytes(path), before);
}

// A second relay on the file through another name is refused as on the same
// name; a relay killed mid-sends and started again through the other name
// has every note it acknowledged.
TEST(StateFile, TwoNamesOfOneFileAreOneRelay) {
  SeededRelay r;
  const std::string path = r.relay().dataPath();
  const std::string link = r.relay().dataDir() + "/other-name.json";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  const std::vector<std::string> env = {"VASK_DEV_MODE=true", std::string("VASK_DATA_KEY=") + kTestDataKey};
  const auto second = runProgram(serveArgs(link), env);
  EXPECT_EQ(second.exitCode, 1) << second.err;
  EXPECT_NE(second.err.find("state file " + path + " is in use by another process\n"), std::string::npos)
      << second.err;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> acknowledged;  // note id, the reader's token
  std::atomic<bool> killed = false;
  auto sender = [&](const std::string& from, const std::string& to, const std::string& readerToken) {
    for (int i = 0; i < 50 && !killed; ++i) {
      std::string id;
      try {
        id = sendNote(r.relay(), from, to, i);
      } catch (const std::exception&) {
        return;  // the relay is gone
      }
      if (id.empty()) continue;
      std::lock_guard lock(mu);
      acknowledged.emplace_back(id, readerToken);
    }
  };
  const DemoTokens& t = r.tokens();
  std::thread a(sender, t.tavoAgent, "marlo", t.marloAgent);
  std::thread b(sender, t.marloAgent, "tavo", t.tavoAgent);
  const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (acknowledged.size() >= 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(r.relay().pid(), SIGKILL);
  killed = true;
  a.join();
  b.join();
  r.relay().stop();
  ASSERT_GE(acknowledged.size(), 20u);

  RelayProcess again(optionsFor(link, {std::string("VASK_DATA_KEY=") + kTestDataKey}));
  for (const auto& [id, token] : acknowledged) {
    auto opened = again.request("GET", "/api/v1/agent/messages/" + id, "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(opened.status, 200) << id << ": " << opened.body;
  }
  ASSERT_EQ(again.stop(), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the name stays a link to the file";
}

}  // namespace
}  // namespace vask::testing
