// What one request costs as other people's data grows. Each figure is taken
// on two relays of the same run that differ only in how much of that data the
// store holds, and given as their ratio:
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
#include <string>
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

Calls summarize(const std::vector<double>& ms, int64_t journalGrowth) {
  Calls out;
  out.p50 = percentile(ms, 0.50);
  for (double v : ms) out.mean += v;
  out.mean /= static_cast<double>(ms.size());
  out.journalPerCall = static_cast<double>(journalGrowth) / static_cast<double>(ms.size());
  return out;
}

// kLinks sign-in links, one for each of the first kLinks people.
Calls signInLinks(const std::string& bin, int sessions) {
  BenchDir dir = benchDir("vask-scale-bench");
  writeState(dir.path, world(sessions, 0));
  Relay relay(bin, dir.dir, dir.env);
  std::vector<double> ms;
  const int64_t journalBefore = journalBytes(dir.path);
  for (int i = 0; i < kLinks; ++i) {
    const auto t = Clock::now();
    const auto r = relay.call("POST", "/api/v1/agent/dashboard", fillerToken(i), "{}");
    const double took = msSince(t);
    if (r.status != 201) die("sign-in link answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
    // The first calls warm the relay's caches and connection.
    if (i >= 10) ms.push_back(took);
  }
  const Calls out = summarize(ms, journalBytes(dir.path) - journalBefore);
  relay.stop();
  std::filesystem::remove_all(dir.dir);
  return out;
}

Calls auditedReads(const std::string& bin, int auditEntries) {
  BenchDir dir = benchDir("vask-scale-bench");
  dir.env["VASK_ADMIN_KEY"] = kAdminKey;
  writeState(dir.path, world(1000, auditEntries));
  Relay relay(bin, dir.dir, dir.env);
  auto read = [&] {
    const auto r = relay.call("GET", "/api/v1/admin/messages/" + kNoteId, kAdminKey);
    if (r.status != 200) die("operator read answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
  };
  for (int i = 0; i < kAdminWarmup; ++i) read();
  std::vector<double> ms;
  const int64_t journalBefore = journalBytes(dir.path);
  for (int i = 0; i < kAdminCalls; ++i) {
    const auto t = Clock::now();
    read();
    ms.push_back(msSince(t));
  }
  const Calls out = summarize(ms, journalBytes(dir.path) - journalBefore);
  relay.stop();
  std::filesystem::remove_all(dir.dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = benchArgs(argc, argv);
  const int manySessions = args.quick ? 10000 : 100000;
  std::printf("scale_bench: %d people; each ratio is between two relays of this run that differ only in the data "
              "named\n",
              kPeople);

  const Calls few = signInLinks(args.bin, 1000);
  const Calls many = signInLinks(args.bin, manySessions);
  std::printf("sign-in link, POST /api/v1/agent/dashboard (%d calls):\n", kLinks - 10);
  std::printf("  %6d sessions: p50 %.2f ms, mean %.2f ms, journal %.0f B/call\n", 1000, few.p50, few.mean,
              few.journalPerCall);
  std::printf("  %6d sessions: p50 %.2f ms, mean %.2f ms, journal %.0f B/call\n", manySessions, many.p50, many.mean,
              many.journalPerCall);
  std::printf("  ratio %d/%d sessions: p50 %.2fx, mean %.2fx (goal <= 2x)\n", manySessions, 1000, many.p50 / few.p50,
              many.mean / few.mean);

  const Calls none = auditedReads(args.bin, 0);
  const Calls full = auditedReads(args.bin, kAuditEntries);
  std::printf("audited operator read, GET /api/v1/admin/messages/{id} (%d calls):\n", kAdminCalls);
  std::printf("  %6d audit entries: p50 %.2f ms, mean %.2f ms, journal %.0f B/call\n", 0, none.p50, none.mean,
              none.journalPerCall);
  std::printf("  %6d audit entries: p50 %.2f ms, mean %.2f ms, journal %.0f B/call (goal <= 65536)\n", kAuditEntries,
              full.p50, full.mean, full.journalPerCall);
  std::printf("  ratio %d/0 audit entries: p50 %.2fx, mean %.2fx (goal <= 2x)\n", kAuditEntries, full.p50 / none.p50,
              full.mean / none.mean);
  return 0;
}
