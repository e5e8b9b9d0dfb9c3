// Accounts at scale, on a memory store:
//  - the deletion cascade for a person with 1,000 notes in a 10,000-note
//    document, against the whole Update that carries it;
//  - a janitor pass over 10,000 open-signup persons, against the same pass
//    with the idle sweep off;
//  - finding a person by phone among 100,000 (the index, against one HMAC per
//    person), and whole development sign-ins (start and verify) per second
//    against the two store Updates each one makes.
//
// Run: accounts_bench [--benchmark_min_time=0.3]

#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/server.hpp"

namespace {

using namespace vask;
using Clock = std::chrono::steady_clock;

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct Relay {
  NullBuf buf;
  std::ostream log{&buf};
  std::unique_ptr<relay::Server> server;
  explicit Relay(int64_t idleDays = 0) {
    config::Config cfg;
    cfg.devMode = true;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    cfg.janitorIdleDays = idleDays;
    server = std::move(*relay::Server::New(cfg, log));
  }
  void update(const std::function<void(model::State&)>& fn) {
    (void)server->store().Update([&](model::State& st) -> base::Error {
      fn(st);
      return {};
    });
  }
};

// prefix and the number, built without a form GCC 12 misreads as an overlapping copy.
std::string idOf(const char* prefix, int n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

std::string phoneOf(int i) {
  std::string digits = std::to_string(i);
  return "+1317" + std::string(7 - digits.size(), '0') + digits;
}

// --- deletion -------------------------------------------------------------

constexpr int kNotes = 10000;
constexpr int kOwnNotes = 1000;
constexpr int kPeople = 200;

// usr_0 is the person deleted: 1,000 of the 10,000 notes are theirs.
void addPeopleAndNotes(model::State& st, bool othersToo) {
  const base::Time now = base::nowUTC();
  for (int p = 0; p < (othersToo ? kPeople : 1); ++p) {
    const std::string id = idOf("usr_", p);
    model::User& u = st.users[id];
    u.id = id;
    u.handle = idOf("h", p);
    model::Agent& a = st.agents[idOf("agt_", p)];
    a.id = idOf("agt_", p);
    a.userId = id;
    st.sessions[idOf("sess_", p)].userId = id;
  }
  for (int p = 1; p < kPeople; ++p) {
    const std::string id = idOf("usr_", p);
    model::Connection& c = st.connections[model::ConnectionKey("usr_0", id)];
    c.userAId = "usr_0";
    c.userBId = id;
  }
  for (int n = 0; n < kNotes; ++n) {
    const bool own = n < kOwnNotes;
    if (!othersToo && !own) break;
    model::Message m;
    m.id = idOf("msg_", n);
    const int from = own ? 0 : 1 + n % (kPeople - 1);
    const int to = 1 + (n * 7) % (kPeople - 1);
    m.senderUserId = idOf("usr_", from);
    m.recipientUserId = idOf("usr_", to);
    m.senderAgentId = idOf("agt_", from);
    m.recipientAgentId = idOf("agt_", to);
    m.subjectEncrypted = std::string(96, 's');
    m.bodyEncrypted = std::string(400, 'b');
    m.createdAt = now;
    m.status = "queued";
    st.messages[m.id] = std::move(m);
  }
}

Relay& deletionWorld() {
  static Relay* r = [] {
    auto* w = new Relay;
    w->update([&](model::State& st) { addPeopleAndNotes(st, true); });
    return w;
  }();
  return *r;
}

// The cascade alone: timed inside the Update, which then fails so the store
// puts the document back.
void BM_DeleteUserCascade(benchmark::State& state) {
  Relay& w = deletionWorld();
  int64_t removed = 0;
  for (auto _ : state) {
    (void)w.server->store().Update([&](model::State& st) -> base::Error {
      const auto t0 = Clock::now();
      auto counts = w.server->accounts().deleteUserLocked(st, st.users.at("usr_0"));
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
      removed = counts["messages"];
      return base::Error::make("roll back");
    });
  }
  if (removed != kOwnNotes) state.SkipWithError("the cascade missed notes");
}
BENCHMARK(BM_DeleteUserCascade)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole Update: cascade, serialization and comparison of the document.
void BM_DeleteUserUpdate(benchmark::State& state) {
  Relay& w = deletionWorld();
  for (auto _ : state) {
    state.PauseTiming();
    w.update([&](model::State& st) { addPeopleAndNotes(st, false); });
    state.ResumeTiming();
    w.update([&](model::State& st) { w.server->accounts().deleteUserLocked(st, st.users.at("usr_0")); });
  }
}
BENCHMARK(BM_DeleteUserUpdate)->Unit(benchmark::kMillisecond);

// --- janitor --------------------------------------------------------------

constexpr int kOpenSignups = 10000;

// Old open-signup persons; every other one shows a sign of use (an agent
// seen yesterday or a connection), the rest are idle.
void addOpenSignups(model::State& st, bool idleOnesToo) {
  const base::Time now = base::nowUTC();
  for (int i = 0; i < kOpenSignups; ++i) {
    const bool active = i % 2 == 0;
    if (!active && !idleOnesToo) continue;
    const std::string id = idOf("usr_", i);
    model::User& u = st.users[id];
    u.id = id;
    u.handle = idOf("o", i);
    u.signupSource = "open_signup";
    u.createdAt = now.add(-std::chrono::hours(24 * 60));
    model::Agent& a = st.agents[idOf("agt_", i)];
    a.id = idOf("agt_", i);
    a.userId = id;
    a.lastSeenAt = now.add(-std::chrono::hours(active && i % 4 == 0 ? 24 : 24 * 50));
    if (active && i % 4 == 2) {
      model::Connection& c = st.connections[model::ConnectionKey(id, "usr_friend")];
      c.userAId = id;
      c.userBId = "usr_friend";
    }
  }
}

void runJanitorBench(benchmark::State& state, int64_t idleDays) {
  static Relay* worlds[2] = {nullptr, nullptr};
  Relay*& w = worlds[idleDays > 0];
  if (w == nullptr) {
    w = new Relay(idleDays);
    w->update([](model::State& st) { addOpenSignups(st, true); });
  }
  int64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w->update([](model::State& st) { addOpenSignups(st, true); });
    state.ResumeTiming();
    removed = w->server->runJanitor(base::nowUTC());
  }
  state.counters["removed"] = static_cast<double>(removed);
}

void BM_JanitorPassIdleSweep(benchmark::State& state) { runJanitorBench(state, 30); }
void BM_JanitorPassNoSweep(benchmark::State& state) { runJanitorBench(state, 0); }
BENCHMARK(BM_JanitorPassIdleSweep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JanitorPassNoSweep)->Unit(benchmark::kMillisecond);

// --- sign-in --------------------------------------------------------------

constexpr int kPersons = 100000;

Relay& signInWorld() {
  static Relay* r = [] {
    auto* w = new Relay;
    const base::Time now = base::nowUTC();
    w->update([&](model::State& st) {
      for (int i = 0; i < kPersons; ++i) {
        model::User u;
        u.id = idOf("usr_", i);
        u.handle = idOf("p", i);
        u.displayName = idOf("Person ", i);
        u.phoneHash = w->server->cipher().BlindIndex(phoneOf(i));
        u.createdAt = now;
        w->server->accounts().notePhoneLocked(u);
        st.users[u.id] = std::move(u);
      }
    });
    return w;
  }();
  return *r;
}

void BM_PhoneLookupIndex(benchmark::State& state) {
  Relay& w = signInWorld();
  int i = 0;
  for (auto _ : state) {
    (void)w.server->store().View([&](const model::State& st) -> base::Error {
      benchmark::DoNotOptimize(w.server->accounts().personByPhoneLocked(st, phoneOf((i++ * 7919) % kPersons)));
      return {};
    });
  }
}
BENCHMARK(BM_PhoneLookupIndex);

// What the lookup costs without the index: one HMAC per person until the match.
void BM_PhoneLookupScan(benchmark::State& state) {
  Relay& w = signInWorld();
  int i = 0;
  for (auto _ : state) {
    const std::string phone = phoneOf((i++ * 7919) % kPersons);
    (void)w.server->store().View([&](const model::State& st) -> base::Error {
      for (const auto& [id, u] : st.users) {
        if (w.server->cipher().BlindIndexMatches(u.phoneHash, phone)) {
          benchmark::DoNotOptimize(&u);
          break;
        }
      }
      return {};
    });
  }
}
BENCHMARK(BM_PhoneLookupScan)->Unit(benchmark::kMillisecond);

relay::Request jsonPost(const std::string& path, std::string body, int client) {
  relay::Request r;
  r.method = "POST";
  r.path = r.rawPath = path;
  r.body = std::move(body);
  r.headers.set("Content-Type", "application/json");
  r.remoteAddr = "10." + std::to_string((client >> 16) & 255) + "." + std::to_string((client >> 8) & 255) + "." +
                 std::to_string(client & 255) + ":1";
  return r;
}

// Start and verify of a known person, through the handlers.
void BM_DevSignIn(benchmark::State& state) {
  Relay& w = signInWorld();
  int i = 0;
  for (auto _ : state) {
    const int n = i++;
    const int person = (n * 7919) % kPersons;
    auto start = jsonPost("/api/v1/auth/start", R"({"phone":")" + phoneOf(person) + R"("})", n);
    base::http::Recorder started;
    w.server->accounts().handleAuthStart(started, start);
    auto v = base::parseJson(started.body());
    if (started.status() != 202 || !v) {
      state.SkipWithError(("start: " + started.body()).c_str());
      break;
    }
    auto verify = jsonPost("/api/v1/auth/verify",
                           R"({"request_id":")" + v->find("request_id")->text() + R"(","code":")" +
                               v->find("dev_code")->text() + R"("})",
                           n);
    base::http::Recorder verified;
    w.server->accounts().handleAuthVerify(verified, verify);
    if (verified.status() != 200) {
      state.SkipWithError(("verify: " + verified.body()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DevSignIn)->Unit(benchmark::kMillisecond);

// The floor under a sign-in: one Update of the same document that changes one
// counter. A sign-in makes two.
void BM_OneUpdateOfTheSameDocument(benchmark::State& state) {
  Relay& w = signInWorld();
  for (auto _ : state) w.update([](model::State& st) { ++st.counters["bench"]; });
}
BENCHMARK(BM_OneUpdateOfTheSameDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
