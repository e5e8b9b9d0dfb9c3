// Linked browsers over HTTP on loopback, against the real vask-server on
// stores of 1,000, 10,000 and 100,000 notes, with 1,000 projects listing an
// origin each and 10,000 browser links: the latency of a linked browser's
// thread list (its person holding 200 notes), of a cross-origin preflight and
// of GET /health in the same run, and claims per second.
//
// Run: browser_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick stops at 10,000 notes)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "cryptox/cipher.hpp"
#include "model/state.hpp"

#include "bench_relay.hpp"

namespace {

using namespace std::chrono_literals;
using vask::base::Time;
using namespace vask::bench;

constexpr int kProjects = 1000;
constexpr int kLinks = 10000;
constexpr int kPersonNotes = 200;
// The lists rotate over a few of Marlo's links, each allowed 120 requests in
// ten minutes; every request comes from its own forwarded address, so the
// per-address windows never close.
constexpr int kListLinks = 4;
constexpr int kListCalls = 400;
constexpr int kHealthCalls = 400;
constexpr int kClaims = 1000;
constexpr const char* kShopOrigin = "http://shop.bench";

std::string originOf(int project) { return "http://shop" + std::to_string(project) + ".bench:5001"; }
std::string listToken(int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "vask_brw_bench%023d", i);
  return buf;
}
std::string claimCode(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "vask_bc_bench%011d", i);
  return buf;
}
std::string forwarded(int i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

struct Seeded {
  double seconds = 0;
  int64_t bytes = 0;
};

Seeded seed(const std::string& path, int n, const EnvMap& env) {
  const auto started = Clock::now();
  auto demo = seedDemoStore(path, env);
  vask::model::State& st = demo.st;
  const Time now = vask::base::nowUTC();
  const Time first = now.add(-std::chrono::minutes(30));
  const std::vector<std::string> agents = addFillerPeople(st, kProjects, first);
  auto addProject = [&](const std::string& id, const std::string& owner, const std::string& origin) {
    vask::model::Project p;
    p.id = id;
    p.ownerUserId = owner;
    p.name = "Bench shop " + id.substr(id.size() - 4);
    p.publishableKey = "vask_pk_" + id.substr(4);
    p.enabled = true;
    p.allowedOrigins = {origin};
    p.createdAt = p.updatedAt = first;
    st.projects[p.id] = p;
  };
  for (int i = 0; i < kProjects; ++i) {
    addProject(hexId("prj_", static_cast<uint64_t>(i) + 1), hexId("usr_", 0xf0000 + static_cast<uint64_t>(i)),
               originOf(i));
  }
  addProject("prj_0000000000000000000000000000shop", "usr_demo_tavo", kShopOrigin);
  // Filler people's links to the filler projects: half claimed, half codes
  // the claims below trade, each on the origin of its project.
  for (int k = 0; k < kLinks; ++k) {
    const int project = k % kProjects;
    vask::model::BrowserLink link;
    link.id = hexId("brw_", static_cast<uint64_t>(k) + 1);
    link.userId = hexId("usr_", 0xf0000 + static_cast<uint64_t>((project + 1) % kProjects));
    link.projectId = hexId("prj_", static_cast<uint64_t>(project) + 1);
    link.origin = originOf(project);
    link.createdAt = link.lastUsedAt = now;
    if (k % 2 == 0) {
      link.codeHash = vask::cryptox::HashToken(claimCode(k / 2));
      link.codeExpiresAt = now.add(std::chrono::minutes(10));
    } else {
      link.tokenHash = vask::cryptox::HashToken("vask_brw_filler" + std::to_string(k));
      link.claimedAt = now;
    }
    st.browserLinks[link.id] = link;
  }
  for (int i = 0; i < kListLinks; ++i) {
    vask::model::BrowserLink link;
    link.id = hexId("brw_", 0xa0000 + static_cast<uint64_t>(i));
    link.userId = "usr_demo_marlo";
    link.projectId = "prj_0000000000000000000000000000shop";
    link.origin = kShopOrigin;
    link.tokenHash = vask::cryptox::HashToken(listToken(i));
    link.createdAt = link.lastUsedAt = now;
    link.claimedAt = now;
    st.browserLinks[link.id] = link;
  }
  auto seal = [&](const std::string& plain, const std::string& id, const char* field) {
    return must(demo.cipher.EncryptField(plain, id, field), "seal");
  };
  for (int k = 0; k < n; ++k) {
    // Marlo's 200 with Tavo, five to a thread; the rest between filler people.
    const bool mine = k < kPersonNotes;
    const int a = k % kProjects, b = (k * 7 + 1) % kProjects;
    vask::model::Message m;
    m.id = hexId("msg_", static_cast<uint64_t>(k) + 1);
    m.threadId = hexId("thr_", static_cast<uint64_t>(mine ? k / 5 : k) + 1);
    m.route = "relationship";
    m.senderUserId = mine ? (k % 2 ? "usr_demo_tavo" : "usr_demo_marlo") : hexId("usr_", 0xf0000 + static_cast<uint64_t>(a));
    m.recipientUserId =
        mine ? (k % 2 ? "usr_demo_marlo" : "usr_demo_tavo") : hexId("usr_", 0xf0000 + static_cast<uint64_t>(b));
    m.senderAgentId = mine ? (k % 2 ? "agt_demo_tavo_claude" : "agt_demo_marlo_codex") : agents[a];
    m.recipientAgentId = mine ? (k % 2 ? "agt_demo_marlo_codex" : "agt_demo_tavo_claude") : agents[b];
    m.intent = k % 3 == 0 ? "question" : "inform";
    m.importance = m.sensitivity = "normal";
    m.subjectEncrypted = seal("Order 7 ships on Monday", m.id, "subject");
    m.bodyEncrypted = seal("The parcel leaves the warehouse on Monday morning.", m.id, "body");
    m.contextEncrypted = seal("{}", m.id, "context");
    m.approvalSource = "api_client_submission";
    m.status = "delivered";
    m.createdAt = m.senderSubmittedAt = first.add(std::chrono::milliseconds(k));
    m.deliveredAt = m.createdAt;
    st.messages[m.id] = std::move(m);
  }
  Seeded out;
  out.bytes = writeState(path, st);
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return out;
}

vask::base::http::ClientResponse request(const Relay& relay, const std::string& method, const std::string& path,
                                         const std::string& origin, const std::string& token, int from,
                                         const std::string& body = "") {
  return relay.call(method, path, token, body, {{"Origin", origin}, {"X-Forwarded-For", forwarded(from)}});
}

struct Row {
  int notes = 0;
  double seedSeconds = 0, startSeconds = 0;
  double healthP50 = 0, healthP99 = 0;
  double preflightP50 = 0, preflightP99 = 0;
  double listP50 = 0, listP99 = 0;
  double claimsPerSecond = 0;
  int64_t bytes = 0;
};

Row runSize(const std::string& bin, int n) {
  auto [dir, path, env] = benchDir("vask-browser-bench");
  env["VASK_TRUSTED_PROXY_HOPS"] = "1";
  Row row;
  row.notes = n;
  const Seeded seeded = seed(path, n, env);
  row.seedSeconds = seeded.seconds;
  row.bytes = seeded.bytes;
  Relay relay(bin, dir, env);
  row.startSeconds = relay.startSeconds();

  // Interleaved, a health check and a preflight each round, so all three see
  // the same moments of the shared machine.
  std::vector<double> health, preflight, list;
  for (int i = 0; i < kHealthCalls; ++i) {
    auto t0 = Clock::now();
    if (relay.call("GET", "/health", "").status != 200) die("health");
    health.push_back(msSince(t0));
    t0 = Clock::now();
    auto pre = request(relay, "OPTIONS", "/api/v1/browser/threads", originOf(i % kProjects), "", i);
    if (pre.status != 204 || pre.headers.get("Access-Control-Allow-Origin").empty()) die("preflight");
    preflight.push_back(msSince(t0));
    if (i < kListCalls) {
      t0 = Clock::now();
      auto r = request(relay, "GET", "/api/v1/browser/threads", kShopOrigin, listToken(i % kListLinks), i);
      if (r.status != 200) die("threads: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
      list.push_back(msSince(t0));
    }
  }
  row.healthP50 = percentile(health, 0.50);
  row.healthP99 = percentile(health, 0.99);
  row.preflightP50 = percentile(preflight, 0.50);
  row.preflightP99 = percentile(preflight, 0.99);
  row.listP50 = percentile(list, 0.50);
  row.listP99 = percentile(list, 0.99);

  const auto start = Clock::now();
  for (int i = 0; i < kClaims; ++i) {
    const int k = i * 2;  // the link holding claimCode(i)
    auto r = request(relay, "POST", "/api/v1/browser/claim", originOf(k % kProjects), "", 100000 + i,
                     "{\"code\":\"" + claimCode(i) + "\"}");
    if (r.status != 201) die("claim: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
  }
  row.claimsPerSecond = kClaims / std::chrono::duration<double>(Clock::now() - start).count();

  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [quick, bin] = benchArgs(argc, argv);
  const std::vector<int> sizes = noteSizes(quick);

  std::printf("linked browsers over HTTP on loopback, %u cores; %d projects, %d links, one client\n",
              std::thread::hardware_concurrency(), kProjects, kLinks);
  std::printf("%8s %7s %7s %9s %9s %9s %9s %9s %9s %9s %9s %8s %7s\n", "notes", "seed_s", "start_s", "hlth_p50",
              "hlth_p99", "pre_p50", "pre_p99", "list_p50", "list_p99", "pre/hlth", "lst/hlth", "claims/s", "doc_MB");
  double firstListP99 = 0;
  for (int n : sizes) {
    const Row r = runSize(bin, n);
    if (firstListP99 == 0) firstListP99 = r.listP99;
    std::printf("%8d %7.2f %7.2f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.2f %9.2f %8.1f %7.1f  list_p99/first %.2f\n",
                r.notes, r.seedSeconds, r.startSeconds, r.healthP50, r.healthP99, r.preflightP50, r.preflightP99,
                r.listP50, r.listP99, r.preflightP50 / r.healthP50, r.listP50 / r.healthP50, r.claimsPerSecond,
                static_cast<double>(r.bytes) / (1 << 20), r.listP99 / firstListP99);
    std::fflush(stdout);
  }
  return 0;
}
