#include "store/fault_loop.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "model/state.hpp"
#include "store/fsutil.hpp"
#include "store/store.hpp"

namespace vask::store::faultloop {
namespace {

constexpr int kWriters = 3;
constexpr int kSendsPerPhase = 4;

// Every file of dir with its bytes; the lock file's are no data.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name.ends_with(".lock")) continue;
    // Read past the fault layer: looking must not count as a call.
    FileOps plain;
    FileOps* was = &fileOps();
    setFileOps(&plain);
    auto bytes = readWholeFile(dir + "/" + name);
    setFileOps(was);
    out[name] = bytes && *bytes ? **bytes : std::string("<unreadable>");
  }
  ::closedir(d);
  return out;
}

model::User userFor(const std::string& id) {
  model::User u;
  u.id = id;
  u.handle = id;
  u.displayName = "Writer " + id;
  u.createdAt = base::Time::fromCivil(2026, 3, 1, 9, 30);
  u.updatedAt = u.createdAt;
  return u;
}

struct Ledger {
  std::mutex mu;
  std::set<std::string> acked, refused;
  std::vector<std::string> errors;
  bool errorWithoutFault = false;

  void send(Store& s, const std::string& id) {
    base::Error err = s.Update([&](model::State& st) {
      st.users[id] = userFor(id);
      return base::Error();
    });
    std::lock_guard lk(mu);
    (err ? refused : acked).insert(id);
  }
};

std::set<std::string> usersOf(Store& s) {
  return s.View([](const model::State& st) {
    std::set<std::string> ids;
    for (const auto& [id, u] : st.users) ids.insert(id);
    return ids;
  });
}

std::string checkUsers(const std::set<std::string>& have, const Ledger& l, std::string_view when) {
  for (const auto& id : l.acked) {
    if (!have.count(id)) return std::string(when) + ": acknowledged " + id + " is missing";
  }
  for (const auto& id : l.refused) {
    if (have.count(id)) return std::string(when) + ": refused " + id + " is there";
  }
  return "";
}

void phase(Store& s, Ledger& l, const std::string& tag, bool compactAmid) {
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSendsPerPhase; ++i) l.send(s, tag + "w" + std::to_string(w) + "i" + std::to_string(i));
    });
  }
  if (compactAmid) threads.emplace_back([&] { (void)s.Compact(); });
  for (auto& t : threads) t.join();
}

}  // namespace

Run runOnce(const std::string& dir, FaultyFileOps::Mode mode, int64_t n, int err) {
  FaultyFileOps ops;
  ops.arm(n > 0 ? mode : FaultyFileOps::Mode::kNone, n, err);
  setFileOps(&ops);
  struct Restore {
    ~Restore() { setFileOps(nullptr); }
  } restore;
  Run out;
  Ledger l;
  auto sink = [&](std::string_view level, std::string_view event, std::string_view text) {
    if (level != "ERROR") return;
    std::lock_guard lk(l.mu);
    l.errors.push_back(std::string(event) + ": " + std::string(text));
    if (!ops.hit()) l.errorWithoutFault = true;
  };
  const std::string path = dir + "/state.json";

  {
    auto opened = Open(path);
    if (opened) {
      Store& s = **opened;
      s.setEventSink(sink);
      for (int i = 0; i < 3; ++i) l.send(s, "seed" + std::to_string(i));
      phase(s, l, "a", false);
      (void)s.Compact();
      phase(s, l, "b", true);
      if (auto bad = checkUsers(usersOf(s), l, "in memory after the sends"); !bad.empty()) out.failure = bad;
      (void)s.Close();
      s.setEventSink(nullptr);
    }
  }
  // Whatever the stop left, a power cut keeps only what was synced.
  ops.powerCut(dir);

  const auto before = snapshot(dir);
  {
    auto started = Open(path);
    if (!started) {
      if (snapshot(dir) != before) {
        out.failure = "a start that failed (" + started.error().message() + ") changed the files";
      }
    } else {
      (*started)->setEventSink(sink);
      if (auto bad = checkUsers(usersOf(**started), l, "after a start under the fault");
          !bad.empty() && out.failure.empty()) {
        out.failure = bad;
      }
      (void)(*started)->Close();
      (*started)->setEventSink(nullptr);
    }
  }
  out.calls = ops.calls();
  out.hit = ops.hit();
  ops.heal();
  ops.powerCut(dir);

  auto healed = Open(path);
  if (!healed) {
    if (out.failure.empty()) out.failure = "no start once the fault was gone: " + healed.error().message();
  } else {
    (*healed)->setEventSink(sink);
    if (auto bad = checkUsers(usersOf(**healed), l, "after a start without the fault");
        !bad.empty() && out.failure.empty()) {
      out.failure = bad;
    }
    (*healed)->setEventSink(nullptr);
    healed->reset();
  }
  std::lock_guard lk(l.mu);
  if (out.failure.empty() && l.errorWithoutFault) out.failure = "an ERROR with no fault: " + l.errors.front();
  for (const auto& e : l.errors) {
    if (out.failure.empty() && e.find("no entries are set aside") != std::string::npos) {
      out.failure = "a spurious ERROR: " + e;
    }
  }
  return out;
}

}  // namespace vask::store::faultloop
