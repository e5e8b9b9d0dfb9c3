#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "commands.hpp"
#include "config/config.hpp"
#include "cryptox/cipher.hpp"
#include "store/fileops.hpp"
#include "store/journal.hpp"
#include "store/store.hpp"

namespace vask::cmd {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs seed-demo in this process with standard output and error captured.
Outcome seedDemo(const std::string& path) {
  std::ostringstream out, err;
  auto* oldOut = std::cout.rdbuf(out.rdbuf());
  auto* oldErr = std::cerr.rdbuf(err.rdbuf());
  Outcome o;
  o.status = runSeedDemo({"--data", path});
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::unique_ptr<store::Store> openStore(const std::string& path, const config::Config& cfg) {
  auto ring = cryptox::Cipher::New(cfg.dataKey, cfg.oldDataKeys);
  EXPECT_TRUE(ring.ok());
  auto st = store::Open(path, &*ring, "test");
  EXPECT_TRUE(st.ok()) << st.error().message();
  return st.ok() ? std::move(*st) : nullptr;
}

// Whether the demo people are in the store at path, opened without faults.
bool seeded(const std::string& path, const config::Config& cfg) {
  auto st = openStore(path, cfg);
  return st && st->View([](const model::State& s) { return s.users.count("usr_demo_tavo") == 1; });
}

// seed-demo's last step saves the document whole, as a stop does. Failing
// each of its file operations in turn: it exits 0 only with the state file
// alone holding the seed; otherwise it exits 1, the seed is kept exactly when
// its tokens were printed, and then the last line names every file left
// beside the state file.
TEST(SeedDemo, ExitsZeroOnlyWhenTheStateFileAloneHoldsTheSeed) {
  ::setenv("VASK_DEV_MODE", "true", 1);
  ::setenv("VASK_DATA_KEY", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 1);
  auto cfg = config::Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  std::string root = (fs::temp_directory_path() / "vask-seed-faults-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      store::setFileOps(nullptr);
      ::unsetenv("VASK_DEV_MODE");
      ::unsetenv("VASK_DATA_KEY");
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } cleanup{root};

  int savesFailedAfterSeed = 0;
  bool finished = false;
  for (int64_t n = 1; n < 200 && !finished; ++n) {
    const std::string dir = root + "/" + std::to_string(n);
    fs::create_directory(dir);
    const std::string path = dir + "/state.json";
    // A state file already there: the seed goes to the journal, and the
    // save at the end has something to fold.
    ASSERT_FALSE(openStore(path, *cfg)->Update([](model::State& st) {
      st.sessions["sess_before"].id = "sess_before";
      return base::Error();
    }));
    store::FaultyFileOps faults;
    faults.arm(store::FaultyFileOps::Mode::kOnce, n, EIO);
    store::setFileOps(&faults);
    const Outcome o = seedDemo(path);
    store::setFileOps(nullptr);
    finished = !faults.hit();
    const std::string name = "fault at call " + std::to_string(n) + ": " + o.err;

    std::vector<std::string> left;
    for (const std::string& f : store::Journal::Files(path + ".journal")) {
      if (fs::exists(f)) left.push_back(f);
    }
    if (o.status == 0) {
      EXPECT_TRUE(left.empty()) << left.front() << " left; " << name;
      EXPECT_TRUE(seeded(path, *cfg)) << name;
      continue;
    }
    ASSERT_EQ(o.status, 1) << name;
    ASSERT_FALSE(finished) << name;
    const bool printed = o.out.find("\"credentials\"") != std::string::npos;
    EXPECT_EQ(seeded(path, *cfg), printed) << name;
    if (!printed) continue;
    const std::string last = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
    for (const std::string& f : left) EXPECT_NE(last.find(f), std::string::npos) << f << " in " << name;
    if (!left.empty()) ++savesFailedAfterSeed;
  }
  EXPECT_TRUE(finished) << "the loop reached a run without a fault";
  EXPECT_GT(savesFailedAfterSeed, 0) << "some fault hit the save after the seed was acknowledged";
}

}  // namespace
}  // namespace vask::cmd
