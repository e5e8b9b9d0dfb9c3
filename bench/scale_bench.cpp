// What one request costs as other people's data grows. Each figure is taken
// on two relays running side by side and called in turns, which differ only in
// how much of that data the store holds, and given as their ratio:
// - a sign-in link (POST /api/v1/agent/dashboard, which adds a session) with
//   1,000 and with 100,000 sessions of other people;
// - an audited operator read (GET /api/v1/admin/messages/{id}) with no audit
//   entries and with 10,000, and the journal bytes each such read writes.
//
// Run: scale_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick compares 1,000 sessions with 10,000)

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "cryptox/cipher.hpp"
#include "model/state.hpp"

#include "bench_relay.hpp"

namespace {

using namespace std::chrono_literals;
using vask::base::Time;
using namespace vask::bench;

// People in every store; the first kLinks of them ask for a link each, the
// rest hold the sessions.
constexpr int kPeople = 10000;
constexpr int kLinks = 300;
// The relay lets one address make 60 operator calls an hour.
constexpr int kAdminWarmup = 5;
constexpr int kAdminCalls = 50;
constexpr int kAuditEntries = 10000;
const std::string kAdminKey = "bench-admin-key-bench-admin-key";
const std::string kNoteId = hexId("msg_", 1);

std::string fillerToken(int i) { return "vask_agent_bench_filler_" + std::to_string(i); }

// kPeople people with an agent each, one note between two of them, and the
// given numbers of sessions (held by people who never ask for a link) and
// operator audit entries.
vask::model::State world(int sessions, int auditEntries) {
  vask::model::State st = vask::model::NewState();
  const Time now = vask::base::nowUTC();
  const Time at = now.add(-24h);
  addFillerPeople(st, kPeople, at);
  for (int i = 0; i < sessions; ++i) {
    const int holder = kLinks + i % (kPeople - kLinks);
    vask::model::Session s;
    s.id = hexId("ses_", static_cast<uint64_t>(i) + 1);
    s.userId = hexId("usr_", 0xf0000 + static_cast<uint64_t>(holder));
    s.tokenHash = vask::cryptox::HashToken("vask_sess_bench_" + std::to_string(i));
    s.createdAt = at;
    s.expiresAt = now.add(24h * 30);
    s.via = "link";
    st.sessions[s.id] = s;
  }
  vask::model::Message m;
  m.id = kNoteId;
  m.threadId = hexId("thr_", 1);
  m.route = "relationship";
  m.senderUserId = hexId("usr_", 0xf0000);
  m.senderAgentId = hexId("agt_", 0xf0000);
  m.recipientUserId = hexId("usr_", 0xf0001);
  m.recipientAgentId = hexId("agt_", 0xf0001);
  m.intent = "inform";
  m.importance = "normal";
  m.sensitivity = "normal";
  m.status = "delivered";
  m.approvalSource = "api_client_submission";
  m.createdAt = m.senderSubmittedAt = at;
  m.deliveredAt = at;
  st.messages[m.id] = m;
  for (int i = 0; i < auditEntries; ++i) {
    vask::model::AuditEntry e;
    e.id = hexId("aud_", static_cast<uint64_t>(i) + 1);
    e.at = at;
    e.actor = "operator";
    e.action = "GET /api/v1/admin/messages/{messageID}";
    e.reason = "Looking into a report about a note that did not arrive.";
    e.clientIp = "127.0.0.1";
    e.status = 200;
    st.audit.push_back(e);
  }
  return st;
}

int64_t journalBytes(const std::string& statePath) { return std::max<int64_t>(0, fileSize(statePath + ".journal")); }

struct Calls {
  double p50 = 0, mean = 0;
  double journalPerCall = 0;  // bytes
};

// A relay on a document of its own, and what its calls took.
struct Side {
  BenchDir dir = benchDir("vask-scale-bench");
  std::unique_ptr<Relay> relay;
  std::vector<double> ms;
  int64_t journalBefore = 0;

  Side(const std::string& bin, const vask::model::State& st, const EnvMap& extraEnv) {
    for (const auto& [k, v] : extraEnv) dir.env[k] = v;
    writeState(dir.path, st);
    relay = std::make_unique<Relay>(bin, dir.dir, dir.env);
  }
  ~Side() { relay->stop(); }
  void startCounting() { journalBefore = journalBytes(dir.path); }
  Calls summary() const {
    Calls out;
    out.p50 = percentile(ms, 0.50);
    for (double v : ms) out.mean += v;
    out.mean /= static_cast<double>(ms.size());
    out.journalPerCall = static_cast<double>(journalBytes(dir.path) - journalBefore) / static_cast<double>(ms.size());
    return out;
  }
};

// Calls the two relays in turns, each call timed on its own side, so that
// whatever else the machine does falls on both alike. call(side, i) makes
// the i-th call; warmup calls are made on both and not counted.
template <class Call>
std::pair<Calls, Calls> inTurns(Side& a, Side& b, int warmup, int calls, Call&& call) {
  for (int i = 0; i < warmup; ++i) {
    call(a, i);
    call(b, i);
  }
  a.startCounting();
  b.startCounting();
  for (int i = warmup; i < warmup + calls; ++i) {
    // Who goes first changes each turn.
    Side* order[2] = {&a, &b};
    if (i % 2 == 1) std::swap(order[0], order[1]);
    for (Side* side : order) {
      const auto t = Clock::now();
      call(*side, i);
      side->ms.push_back(msSince(t));
    }
  }
  return {a.summary(), b.summary()};
}

// kLinks sign-in links on each relay, one for each of the first kLinks people.
std::pair<Calls, Calls> signInLinks(const std::string& bin, int few, int many) {
  Side a(bin, world(few, 0), {});
  Side b(bin, world(many, 0), {});
  return inTurns(a, b, 10, kLinks - 10, [](Side& side, int i) {
    const auto r = side.relay->call("POST", "/api/v1/agent/dashboard", fillerToken(i), "{}");
    if (r.status != 201) die("sign-in link answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
  });
}

std::pair<Calls, Calls> auditedReads(const std::string& bin, int auditEntries) {
  const EnvMap env = {{"VASK_ADMIN_KEY", kAdminKey}};
  Side a(bin, world(1000, 0), env);
  Side b(bin, world(1000, auditEntries), env);
  return inTurns(a, b, kAdminWarmup, kAdminCalls, [](Side& side, int) {
    const auto r = side.relay->call("GET", "/api/v1/admin/messages/" + kNoteId, kAdminKey);
    if (r.status != 200) die("operator read answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = benchArgs(argc, argv);
  const int manySessions = args.quick ? 10000 : 100000;
  std::printf("scale_bench: %d people; each ratio is between two relays of this run that differ only in the data "
              "named\n",
              kPeople);

  const auto [few, many] = signInLinks(args.bin, 1000, manySessions);
  std::printf("sign-in link, POST /api/v1/agent/dashboard (%d calls):\n", kLinks - 10);
  std::printf("  %6d sessions: p50 %.2f ms, mean %.2f ms, journal %.0f B/call\n", 1000, few.p50, few.mean,
              few.journalPerCall);
  std::printf("  %6d sessions: p50 %.2f ms, mean %.2f ms, journal %.0f B/call\n", manySessions, many.p50, many.mean,
              many.journalPerCall);
  std::printf("  ratio %d/%d sessions: p50 %.2fx, mean %.2fx (goal <= 2x)\n", manySessions, 1000, many.p50 / few.p50,
              many.mean / few.mean);

  const auto [none, full] = auditedReads(args.bin, kAuditEntries);
  std::printf("audited operator read, GET /api/v1/admin/messages/{id} (%d calls):\n", kAdminCalls);
  std::printf("  %6d audit entries: p50 %.2f ms, mean %.2f ms, journal %.0f B/call\n", 0, none.p50, none.mean,
              none.journalPerCall);
  std::printf("  %6d audit entries: p50 %.2f ms, mean %.2f ms, journal %.0f B/call (goal <= 65536)\n", kAuditEntries,
              full.p50, full.mean, full.journalPerCall);
  std::printf("  ratio %d/0 audit entries: p50 %.2fx, mean %.2fx (goal <= 2x)\n", kAuditEntries, full.p50 / none.p50,
              full.mean / none.mean);
  return 0;
}
