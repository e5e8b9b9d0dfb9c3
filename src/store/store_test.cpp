#include "store/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/backend.hpp"
#include "store/store_test_util.hpp"

namespace vask::store {
namespace {

using namespace testutil;
using base::Error;
using model::State;

TEST(StoreMemory, StartsEmptyAndKeepsNothing) {
  auto s = openOk(":memory:");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind(), "memory");
  EXPECT_EQ(s->Size(), 0);
  EXPECT_EQ(encoded(*s), model::EncodeState(model::NewState()));

  addUser(*s, "usr_a", "ana");
  EXPECT_EQ(s->Size(), int64_t(encoded(*s).size())) << "size after the first changing Update";

  auto again = openOk(":memory:");
  EXPECT_TRUE(userIds(*again).empty()) << "a memory store must start empty every time";
  EXPECT_EQ(again->Size(), 0);
}

TEST(StoreUpdate, FailedFunctionLeavesDocumentAndFileAlone) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  addUser(*s, "usr_b", "ben");
  const std::string before = encoded(*s);
  const int64_t size = s->Size();
  int resets = 0;
  s->setResetHook([&](const State&) { ++resets; });
  // Any write would bring the file back.
  std::filesystem::remove(path);

  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"returns an error", false}, Case{"throws", true}}) {
    const int resetsBefore = resets;
    auto fn = [&](State& st) -> Error {
      st.users.erase("usr_a");
      st.users["usr_b"].handle = "changed";
      st.counters["c"] = 1;
      if (c.throws) throw std::runtime_error("boom");
      return Error::make("refused");
    };
    if (c.throws) {
      EXPECT_THROW((void)s->Update(fn), std::runtime_error) << c.name;
    } else {
      EXPECT_EQ(s->Update(fn).message(), "refused") << c.name;
    }
    EXPECT_EQ(encoded(*s), before) << c.name << ": expected the document as before the Update";
    EXPECT_FALSE(exists(path)) << c.name << ": expected nothing written";
    EXPECT_EQ(s->Size(), size) << c.name;
    EXPECT_EQ(resets, resetsBefore + 1) << c.name << ": expected the reset hook to run once";
  }

  // The lock was released on both ways out.
  addUser(*s, "usr_c", "cleo");
  EXPECT_EQ(userIds(*s), (std::set<std::string>{"usr_a", "usr_b", "usr_c"}));
}

TEST(StoreUpdate, UnchangedDocumentIsNotWritten) {
  TempDir dir;
  const std::string path = dir / "state.json";
  // Not the form the store writes: only a changed document may replace it.
  writeFile(path, R"({"users":{"usr_a":{"id":"usr_a","handle":"ana"}}})");
  auto s = openOk(path);
  ASSERT_TRUE(s);
  const int64_t size = s->Size();
  EXPECT_EQ(size, int64_t(readFile(path)->size()));

  struct Case {
    const char* name;
    std::function<void(State&)> fn;
  };
  const Case cases[] = {
      {"does nothing", [](State&) {}},
      {"sets a field to the value it has", [](State& st) { st.users["usr_a"].handle = "ana"; }},
      {"adds a user and removes it again",
       [](State& st) {
         st.users["usr_x"] = user("usr_x", "xena");
         st.users.erase("usr_x");
       }},
  };
  for (const auto& c : cases) {
    auto err = s->Update([&](State& st) {
      c.fn(st);
      return Error();
    });
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(readFile(path).value_or("<missing>"), R"({"users":{"usr_a":{"id":"usr_a","handle":"ana"}}})")
        << c.name << ": expected the file untouched";
    EXPECT_EQ(s->Size(), size) << c.name;
  }
}

TEST(StoreUpdate, ChangeIsWrittenWholeAndIndented) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind(), "file");
  EXPECT_FALSE(exists(path)) << "a store that was never written has no file";

  addUser(*s, "usr_a", "ana");
  const auto file = readFile(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, encoded(*s));
  EXPECT_EQ(file->substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_NE(file->back(), '\n');
  EXPECT_EQ(s->Size(), int64_t(file->size()));
  s.reset();

  auto reopened = openOk(path);
  EXPECT_EQ(userIds(*reopened), (std::set<std::string>{"usr_a"}));
  EXPECT_EQ(reopened->Size(), int64_t(file->size()));
}

TEST(StoreView, SeesLastCompletedUpdateInPlace) {
  auto s = openOk(":memory:");
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  const State* first = nullptr;
  const State* second = nullptr;
  (void)s->View([&](const State& st) {
    first = &st;
    EXPECT_EQ(st.users.count("usr_a"), 1u);
    return Error();
  });
  (void)s->View([&](const State& st) {
    second = &st;
    return Error();
  });
  EXPECT_EQ(first, second) << "View must hand out the document itself, not a copy";
  EXPECT_EQ(s->View([](const State&) { return Error::make("from view"); }).message(), "from view");

  // Readers never see half of an Update.
  constexpr int kWriters = 4, kReaders = 4, kRounds = 50;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        (void)s->Update([](State& st) {
          st.counters["x"]++;
          st.counters["y"]++;
          return Error();
        });
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        (void)s->View([&](const State& st) {
          auto x = st.counters.find("x"), y = st.counters.find("y");
          const int64_t xv = x == st.counters.end() ? 0 : x->second;
          const int64_t yv = y == st.counters.end() ? 0 : y->second;
          if (xv != yv) ++torn;
          return Error();
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  (void)s->View([&](const State& st) {
    EXPECT_EQ(st.counters.at("x"), kWriters * kRounds);
    return Error();
  });
}

// Long reads overlap on the store and a write arrives: it waits only for the
// reads already in, and a read that comes after it waits for it. Then writers
// that keep coming still let a read in amid them.
TEST(StoreLock, ReadersAndWritersTakeTurns) {
  TempDir dir;
  auto s = openOk(dir / "state.json");
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  std::mutex mu;
  std::vector<std::string> order;
  auto log = [&](const std::string& who) {
    std::lock_guard lk(mu);
    order.push_back(who);
  };
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      (void)s->View([&](const State&) {
        log("inside");
        ++inside;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Error();
      });
    });
  }
  ASSERT_TRUE(waitUntil([&] { return inside == 2; }));
  // Each logs inside its transaction: once one has returned, the next may
  // already be in, so a log made after it would race with that one's.
  threads.emplace_back([&] {
    EXPECT_FALSE(s->Update([&](State& st) {
      log("w");
      st.users["usr_w"] = user("usr_w", "wes");
      return Error();
    }));
  });
  ASSERT_TRUE(waitUntil([&] { return LockPeer::queuedWriters(*s) == 1; }));
  bool sawWrite = false;
  threads.emplace_back([&] {
    (void)s->View([&](const State& st) {
      log("later");
      sawWrite = st.users.contains("usr_w");
      return Error();
    });
  });
  ASSERT_TRUE(waitUntil([&] { return LockPeer::queuedReaders(*s) == 1; }));
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"inside", "inside", "w", "later"}));
  EXPECT_TRUE(sawWrite) << "the later read sees the write it waited for";

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        (void)s->Update([&](State& st) {
          st.counters["w" + std::to_string(t)] = i;
          return Error();
        });
        ++writes;
      }
    });
  }
  ASSERT_TRUE(waitUntil([&] { return writes > 20; }));
  // Whether a writer is queued at the moment a read is inside depends on
  // where the writers are in their syncs, so reads go on until one is seen.
  int amidWriters = 0;
  EXPECT_TRUE(waitUntil([&] {
    (void)s->View([&](const State&) {
      amidWriters += LockPeer::queuedWriters(*s) > 0;
      return Error();
    });
    return amidWriters > 0;
  })) << "reads got in only when the writers paused";
  stop = true;
  for (auto& t : writers) t.join();
}

void checkOpenFails(const std::string& label, const std::string& dataPath, const std::string& want,
                    bool prefixOnly) {
  auto s = Open(dataPath);
  ASSERT_FALSE(s.ok()) << label << ": expected Open to fail with \"" << want << "\", it succeeded";
  const std::string& got = s.error().message();
  if (prefixOnly) {
    EXPECT_EQ(got.substr(0, want.size()), want) << label << ": got \"" << got << "\"";
  } else {
    EXPECT_EQ(got, want) << label;
  }
}

TEST(StoreOpen, RefusesWhatItCannotRead) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // null: the path is a directory
    std::string want;
    bool prefixOnly;
  };
  const Case cases[] = {
      {"newer version", R"({"version":2,"users":{}})", "state version 2 is newer than supported version 1", false},
      {"not JSON", R"({"users":)", "decode state: ", true},
      {"wrong type", R"({"users":[]})", "decode state: json: cannot unmarshal", true},
      {"a directory", nullptr, "read state: read ", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("state" + std::to_string(n++) + ".json");
    if (c.content == nullptr) {
      std::filesystem::create_directory(path);
    } else {
      writeFile(path, c.content);
    }
    checkOpenFails(c.name, path, c.want, c.prefixOnly);
  }
  for (const char* bad : {"gs://bucket", "gs://", "gs:///state.json", "gs://bucket/"}) {
    checkOpenFails(bad, bad, "gs:// data path must look like gs://bucket/path/state.json", false);
  }
}

TEST(StoreOpen, NothingStoredIsNewState) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    int64_t size;
  };
  const Case cases[] = {{"missing", std::nullopt, 0}, {"empty", "", 0}, {"empty object", "{}", 2}};
  for (const auto& c : cases) {
    const std::string path = dir / (std::string(c.name) + ".json");
    if (c.content) writeFile(path, *c.content);
    auto s = openOk(path);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(encoded(*s), model::EncodeState(model::NewState())) << c.name;
    EXPECT_EQ(s->Size(), c.size) << c.name;
    EXPECT_EQ(exists(path), c.content.has_value()) << c.name << ": opening must not create the file";
  }
}

TEST(StoreSibling, PathsBesideTheState) {
  struct Case {
    std::string dataPath;
    std::string want;
  };
  const Case cases[] = {
      {"", ":memory:"},
      {":memory:", ":memory:"},
      {"gs://bkt/state.json", "gs://bkt/analytics.json"},
      {"gs://bkt/a/b/state.json", "gs://bkt/a/b/analytics.json"},
      {"/var/lib/vask/state.json", "/var/lib/vask/analytics.json"},
      {"state.json", "analytics.json"},
      {"./data//state.json", "data/analytics.json"},
      {"/state.json", "/analytics.json"},
  };
  for (const auto& c : cases) {
    auto b = Sibling(c.dataPath, "analytics.json");
    ASSERT_TRUE(b.ok()) << c.dataPath << ": " << b.error().message();
    EXPECT_EQ(b->path(), c.want) << "sibling of \"" << c.dataPath << "\"";
  }
  for (const char* bad : {"gs://bkt", "gs://", "gs:///state.json"}) {
    auto b = Sibling(bad, "analytics.json");
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().message(), "gs:// data path must look like gs://bucket/path/state.json") << bad;
  }

  auto mem = Sibling(":memory:", "analytics.json");
  EXPECT_FALSE(mem->Save("{\"a\":1}"));
  EXPECT_EQ(mem->Load().value(), "") << "a memory blob keeps nothing";

  TempDir dir;
  auto file = Sibling(dir / "state.json", "analytics.json");
  EXPECT_EQ(file->Load().value(), "") << "a missing file loads as nothing stored";
  EXPECT_FALSE(file->Save("{\"a\":1}"));
  EXPECT_EQ(readFile(dir / "analytics.json").value_or("<missing>"), "{\"a\":1}");
  EXPECT_EQ(file->Load().value(), "{\"a\":1}");
}

TEST(StoreResetHook, RunsWhenDocumentIsReplaced) {
  auto s = openOk(":memory:");
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  int calls = 0;
  std::set<std::string> seen;
  s->setResetHook([&](const State& st) {
    ++calls;
    seen.clear();
    for (const auto& [id, u] : st.users) seen.insert(id);
  });
  EXPECT_EQ(calls, 1) << "the hook runs at once for the loaded document";
  EXPECT_EQ(seen, (std::set<std::string>{"usr_a"}));

  addUser(*s, "usr_b", "ben");
  EXPECT_EQ(calls, 1) << "a successful Update keeps its own indexes";

  EXPECT_EQ(s->Update([](State&) { return Error::make("refused early"); }).message(), "refused early");
  EXPECT_EQ(calls, 1) << "a refusal that changed nothing leaves the document in place";

  (void)s->Update([](State& st) {
    erase_if(st.users, [](const auto&) { return true; });
    return Error::make("no");
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, (std::set<std::string>{"usr_a", "usr_b"})) << "the hook sees the restored document";
}

TEST(StoreDeathTest, WholeContainerTouchedWithoutSayingSoStopsTestBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the tripwire is on in debug builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(State&)> fn;
    const char* member;
  };
  const Case cases[] = {
      {"a map rebuilt from a walk over it",
       [](State& st) {
         model::TrackedMap<model::User>::Base next;
         for (const auto& [id, u] : st.users) {
           next[id] = u;
           next[id].displayName += "!";
         }
         st.users = std::move(next);
       },
       "users"},
      {"a map cleared", [](State& st) { st.sessions.clear(); }, "sessions"},
      {"a list assigned", [](State& st) { st.audit = std::vector<model::AuditEntry>(1); }, "audit"},
      {"the document assigned", [](State& st) { st = model::NewState(); }, "users"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          auto s = openOk(":memory:");
          addUser(*s, "usr_a", "ana");
          (void)s->Update([&](State& st) {
            c.fn(st);
            return Error();
          });
        },
        std::string("touched the whole of ") + c.member + " without saying so")
        << c.name;
  }

  // The same changes said out loud, and changes record by record, go through.
  auto s = openOk(":memory:");
  addUser(*s, "usr_a", "ana");
  addUser(*s, "usr_b", "ben");
  auto err = s->Update([](State& st) {
    for (auto& [id, u] : st.users.rewriteAll(model::Whole::kRekey)) u.displayName += "!";
    for (auto it = st.users.begin(); it != st.users.end(); ++it) st.users.edit(it).displayName += "?";
    erase_if(st.users, [](const auto& kv) { return kv.first == "usr_b"; });
    st.audit.push_back({});
    st.audit.dropFront(1);
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  err = s->Update([](State& st) {
    model::ReplaceDocument(st, model::NewState());
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(userIds(*s).empty());
}

TEST(StoreDeathTest, NestedTransactionOfSameStoreAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "nesting is checked in debug builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool outerIsView;
    std::function<void(Store&)> inner;
    const char* op;
  };
  const Case cases[] = {
      {"View inside Update", false, [](Store& s) { (void)s.View([](const State&) { return Error(); }); }, "View"},
      {"Update inside Update", false, [](Store& s) { (void)s.Update([](State&) { return Error(); }); }, "Update"},
      {"Refresh inside Update", false, [](Store& s) { s.Refresh(); }, "Refresh"},
      {"Update inside View", true, [](Store& s) { (void)s.Update([](State&) { return Error(); }); }, "Update"},
      {"View inside View", true, [](Store& s) { (void)s.View([](const State&) { return Error(); }); }, "View"},
  };
  for (const auto& c : cases) {
    auto run = [&] {
      auto s = openOk(":memory:");
      if (c.outerIsView) {
        (void)s->View([&](const State&) {
          c.inner(*s);
          return Error();
        });
      } else {
        (void)s->Update([&](State&) {
          c.inner(*s);
          return Error();
        });
      }
    };
    EXPECT_DEATH(run(), std::string(c.op) + " called from inside a transaction of the same store") << c.name;
  }
  EXPECT_DEATH(
      {
        auto s = openOk(":memory:");
        s->setResetHook([&](const State&) { (void)s->View([](const State&) { return Error(); }); });
      },
      "View called from inside a transaction")
      << "the reset hook runs under the lock too";

  // Another store's transaction inside one is fine.
  auto a = openOk(":memory:");
  auto b = openOk(":memory:");
  auto err = a->Update([&](State& st) {
    st.counters["n"] = 1;
    return b->Update([](State& other) {
      other.counters["n"] = 2;
      return Error();
    });
  });
  EXPECT_FALSE(err) << err.message();
}

}  // namespace
}  // namespace vask::store
