#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "store/backend.hpp"
#include "store/store.hpp"
#include "store/store_test_util.hpp"

namespace vask::store {
namespace {

using namespace testutil;
using base::Error;
using model::State;

TEST(FileBackend, ModesOfWhatItCreatesAndNothingElse) {
  TempDir dir;

  // A directory the store makes is its own: 0700, the file 0600.
  const std::string made = dir / "made/deeper";
  auto fresh = openOk(made + "/state.json");
  ASSERT_TRUE(fresh);
  addUser(*fresh, "usr_a", "ana");
  EXPECT_EQ(modeOf(dir / "made"), 0700u);
  EXPECT_EQ(modeOf(made), 0700u);
  EXPECT_EQ(modeOf(made + "/state.json"), 0600u);

  // A directory that was there keeps the mode its owner chose.
  const std::string shared = dir / "shared";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0751), 0);
  auto inShared = openOk(shared + "/state.json");
  ASSERT_TRUE(inShared);
  addUser(*inShared, "usr_a", "ana");
  EXPECT_EQ(modeOf(shared), 0751u) << "an existing directory must keep its mode";
  EXPECT_EQ(modeOf(shared + "/state.json"), 0600u);
}

TEST(FileBackend, StaleTemporaryFileIsOverwritten) {
  TempDir dir;
  const std::string path = dir / "state.json";
  // Left by a crash: longer than the next document and readable by others.
  writeFile(path + ".tmp", std::string(100'000, 'x'));
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);

  auto s = openOk(path);
  ASSERT_TRUE(s);
  EXPECT_FALSE(exists(path + ".tmp")) << "what a killed writer left goes when the store opens";
  addUser(*s, "usr_a", "ana");
  s.reset();
  auto again = openOk(path);
  ASSERT_TRUE(again) << "the file must decode";
  EXPECT_EQ(userIds(*again), (std::set<std::string>{"usr_a"}));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(FileBackend, SaveErrorsNameTheStepAndRestore) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  std::filesystem::create_directories(dir / "adir/inside");

  struct Case {
    const char* name;
    std::string path;
    std::string want;  // prefix
  };
  const Case cases[] = {
      {"parent is a file", dir / "plain/sub/state.json",
       "create data directory: mkdir " + (dir / "plain") + ": not a directory"},
      {"target is a directory", dir / "adir",
       "replace state: rename " + (dir / "adir.tmp.")},
  };
  for (const auto& c : cases) {
    auto err = newFileBackend(c.path)->save("{}");
    ASSERT_TRUE(err) << c.name << ": expected an error";
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << c.name << ": got " << err.message();
  }

  // The store keeps the document it had when its write fails.
  const std::string path = dir / "gone/state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  std::filesystem::remove_all(dir / "gone");
  writeFile(dir / "gone", "now a file");
  auto err = s->Update([](State& st) {
    st.users.erase("usr_a");
    return Error();
  });
  EXPECT_EQ(err.message().substr(0, 22), "create data directory:") << err.message();
  EXPECT_EQ(userIds(*s), (std::set<std::string>{"usr_a"}));
}

// A document of about two megabytes whose notes all carry the tag.
State bigState(char tag) {
  State st = model::NewState();
  std::mt19937 rng(tag);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 700; ++i) {
    model::Message m;
    m.id = "msg_" + std::string(1, tag) + std::to_string(i);
    m.threadId = "thr_" + std::to_string(i);
    m.status = "delivered";
    m.bodyEncrypted = "v2.abcdefgh.";
    for (int k = 0; k < 2800; ++k) m.bodyEncrypted += alphabet[rng() % alphabet.size()];
    st.messages[m.id] = std::move(m);
  }
  return st;
}

// Kill a writer at random moments: the file is always one whole document.
TEST(FileBackend, KilledWriterLeavesOldOrNewFile) {
  TempDir dir;
  const std::string path = dir / "state.json";
  const State a = bigState('a');
  const State b = bigState('b');
  const std::string encA = model::EncodeState(a);
  const std::string encB = model::EncodeState(b);
  // Kills land anywhere within a few saves, however fast this machine is.
  std::chrono::steady_clock::duration saveTime{};
  {
    auto s = openOk(path);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Update([&](State& st) {
      model::ReplaceDocument(st, b);
      return Error();
    }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(s->Update([&](State& st) {
      model::ReplaceDocument(st, a);
      return Error();
    }));
    saveTime = std::chrono::steady_clock::now() - start;
  }
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(saveTime * 4).count() + 1;

  std::mt19937 rng(20260301);
  int sawA = 0, sawB = 0;
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto s = Open(path);
      if (!s) ::_exit(2);
      // The kill is timed from here, not from the slower start of the child.
      (void)!::write(ready[1], "r", 1);
      for (int i = 0; i < 10'000; ++i) {
        // Always the other document, so every Update writes.
        (void)(*s)->Update([&](State& st) {
          const bool holdsA = !st.messages.empty() && st.messages.begin()->first.rfind("msg_a", 0) == 0;
          model::ReplaceDocument(st, holdsA ? b : a);
          return Error();
        });
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % window));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended before it was killed";

    const auto file = readFile(path);
    ASSERT_TRUE(file) << "round " << round << ": the state file is gone";
    const bool isA = *file == encA, isB = *file == encB;
    EXPECT_TRUE(isA || isB) << "round " << round << ": expected the old or the new document, got "
                            << file->size() << " bytes that are neither";
    sawA += isA;
    sawB += isB;
  }
  // Both documents turned up, so the kills really did land between saves.
  EXPECT_GT(sawA, 0);
  EXPECT_GT(sawB, 0);
}

}  // namespace
}  // namespace vask::store
