// The feedback intake over HTTP on loopback, against the real vask-server on
// stores of 1,000, 10,000 and 100,000 feedback notes spread over 1,000
// projects (one per owner, so no owner passes the project limit and no
// project nears the unread cap): stored feedback per second, the latency of a
// replayed request and of a reporter's thread list, each beside GET /health
// measured in the same run, so a figure reads as a ratio on a shared machine.
//
// Run: feedback_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick stops at 10,000 notes)

#include <unistd.h>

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
// Reporters with a few threads each; a reply key may list 60 times in ten
// minutes and one address 300 times, so the list calls rotate over them.
constexpr int kReporters = 50;
constexpr int kNotesPerReporter = 6;
constexpr int kThreadCalls = 250;
// The intake lets one address send 30 a project in ten minutes: sends and
// replays rotate over the projects.
constexpr auto kSendWindow = 5s;
constexpr int kReplayCalls = 400;
constexpr int kHealthCalls = 400;
constexpr const char* kReplayKey = "bench-retry";

std::string projectKey(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "vask_pk_bench%019d", i);
  return buf;
}
std::string replyKey(int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "vask_rk_bench%027d", i);
  return buf;
}
std::string replayHash(const std::string& projectId) {
  std::string material = projectId;
  material.push_back('\0');
  material += kReplayKey;
  return vask::cryptox::hexEncode(vask::cryptox::sha256(material));
}

struct Seeded {
  double seconds = 0;
  int64_t bytes = 0;
};

// seed-demo's store, 1,000 owners with one project each, n feedback notes
// over them (each project's first one stored under the replay key) and the
// reporters, written straight into the state file.
Seeded seed(const std::string& path, int n, const EnvMap& env) {
  const auto started = Clock::now();
  auto demo = seedDemoStore(path, env);
  vask::model::State& st = demo.st;
  const Time now = vask::base::nowUTC();
  const Time first = now.add(-std::chrono::minutes(30));
  const std::vector<std::string> agents = addFillerPeople(st, kProjects, first);
  for (int i = 0; i < kProjects; ++i) {
    vask::model::Project p;
    p.id = hexId("prj_", static_cast<uint64_t>(i) + 1);
    p.ownerUserId = hexId("usr_", 0xf0000 + static_cast<uint64_t>(i));
    p.name = "Bench project " + std::to_string(i);
    p.publishableKey = projectKey(i);
    p.enabled = true;
    p.createdAt = p.updatedAt = first;
    st.projects[p.id] = p;
  }
  for (int r = 0; r < kReporters; ++r) {
    vask::model::Reporter rep;
    rep.id = hexId("rep_", static_cast<uint64_t>(r) + 1);
    rep.projectId = hexId("prj_", static_cast<uint64_t>(r) + 1);
    rep.keyHash = vask::cryptox::HashToken(replyKey(r));
    rep.createdAt = rep.lastUsedAt = first;
    st.reporters[rep.id] = rep;
  }
  auto seal = [&](const std::string& plain, const std::string& id, const char* field) {
    return must(demo.cipher.EncryptField(plain, id, field), "seal");
  };
  const std::string body =
      "The export button does nothing on Safari 17. Chrome works. Steps: open a report, press Export, wait; nothing "
      "downloads and the console shows no error.";
  // Past the n spread notes come the reporters' own, each on a thread of its own.
  const int reporterNotes = kReporters * kNotesPerReporter;
  for (int k = 0; k < n + reporterNotes; ++k) {
    const bool ofReporter = k >= n;
    const int project = ofReporter ? (k - n) % kReporters : k % kProjects;
    vask::model::Message m;
    m.id = hexId("msg_", static_cast<uint64_t>(k) + 1);
    m.threadId = hexId("thr_", static_cast<uint64_t>(k) + 1);
    m.route = "inbound";
    m.recipientUserId = hexId("usr_", 0xf0000 + static_cast<uint64_t>(project));
    m.recipientAgentId = agents[project];
    m.projectId = hexId("prj_", static_cast<uint64_t>(project) + 1);
    m.intent = "inform";
    m.importance = m.sensitivity = "normal";
    m.subjectEncrypted = seal("Bug: The export button does nothing", m.id, "subject");
    m.bodyEncrypted = seal(body, m.id, "body");
    m.contextEncrypted = seal("{}", m.id, "context");
    m.reporterEncrypted = seal(R"({"kind":"bug","url":"https://bench.example/report"})", m.id, "reporter");
    m.approvalSource = "feedback_widget";
    m.createdAt = m.senderSubmittedAt = first.add(std::chrono::milliseconds(k));
    // Most feedback has been read; what is left unread stays far below the cap.
    m.status = k % 10 == 0 ? "queued" : "read";
    if (k % 10 != 0) m.deliveredAt = m.readAt = m.createdAt;
    if (k < kProjects) m.idempotencyHash = replayHash(m.projectId);
    // Reporter r belongs to project r.
    if (ofReporter) m.reporterId = hexId("rep_", static_cast<uint64_t>(project) + 1);
    st.messages[m.id] = std::move(m);
  }
  Seeded out;
  out.bytes = writeState(path, st);
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return out;
}

vask::base::http::ClientResponse post(const Relay& relay, const std::string& key, const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  vask::base::http::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + relay.address() + "/api/v1/feedback";
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  req.headers.insert(req.headers.end(), extra.begin(), extra.end());
  req.body = body;
  req.timeout = 60s;
  req.keepAlive = true;
  return must(vask::base::http::fetch(req), "feedback");
}

struct Row {
  int notes = 0;
  double seedSeconds = 0, startSeconds = 0;
  double healthP50 = 0, healthP99 = 0;
  int stored = 0, refused = 0;
  double storedPerSecond = 0, storeP50 = 0;
  double replayP50 = 0, replayP99 = 0;
  double threadsP50 = 0, threadsP99 = 0;
  int64_t bytes = 0;
};

Row runSize(const std::string& bin, int n) {
  const auto [dir, path, env] = benchDir("vask-feedback-bench");
  Row row;
  row.notes = n;
  const Seeded seeded = seed(path, n, env);
  row.seedSeconds = seeded.seconds;
  row.bytes = seeded.bytes;
  Relay relay(bin, dir, env);
  row.startSeconds = relay.startSeconds();

  auto health = timed(kHealthCalls, [&](int) {
    if (relay.call("GET", "/health", "").status != 200) die("health");
  });
  row.healthP50 = percentile(health, 0.50);
  row.healthP99 = percentile(health, 0.99);

  auto replays = timed(kReplayCalls, [&](int i) {
    auto r = post(relay, projectKey(i % kProjects), R"({"message":"retried"})", {{"Idempotency-Key", kReplayKey}});
    if (r.status != 200) die("replay: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
  });
  row.replayP50 = percentile(replays, 0.50);
  row.replayP99 = percentile(replays, 0.99);

  auto threads = timed(kThreadCalls, [&](int i) {
    auto r = relay.call("GET", "/api/v1/feedback/threads", replyKey(i % kReporters));
    if (r.status != 200) die("threads: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
  });
  row.threadsP50 = percentile(threads, 0.50);
  row.threadsP99 = percentile(threads, 0.99);

  std::vector<double> stores;
  const auto start = Clock::now();
  for (int i = 0; Clock::now() - start < kSendWindow; ++i) {
    const auto t0 = Clock::now();
    auto r = post(relay, projectKey((i * 7) % kProjects), R"({"message":"Export does nothing","kind":"bug"})");
    stores.push_back(msSince(t0));
    if (r.status == 201) {
      ++row.stored;
    } else if (row.refused++ == 0) {
      std::fprintf(stderr, "first refused feedback: %d %s\n", r.status, r.body.substr(0, 300).c_str());
    }
  }
  row.storedPerSecond = row.stored / std::chrono::duration<double>(Clock::now() - start).count();
  row.storeP50 = percentile(stores, 0.50);

  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [quick, bin] = benchArgs(argc, argv);
  const std::vector<int> sizes = noteSizes(quick);

  std::printf("feedback over HTTP on loopback, %u cores; %d projects, one client\n",
              std::thread::hardware_concurrency(), kProjects);
  std::printf("%8s %7s %7s %9s %9s %8s %8s %9s %10s %10s %9s %9s %10s %9s %9s %7s\n", "notes", "seed_s", "start_s",
              "hlth_p50", "hlth_p99", "stored/s", "refused", "store_p50", "replay_p50", "replay_p99", "list_p50",
              "list_p99", "store/hlth", "rpl/hlth", "lst/hlth", "doc_MB");
  for (int n : sizes) {
    const Row r = runSize(bin, n);
    std::printf("%8d %7.2f %7.2f %9.3f %9.3f %8.1f %8d %9.3f %10.3f %10.3f %9.3f %9.3f %10.2f %9.2f %9.2f %7.1f\n",
                r.notes, r.seedSeconds, r.startSeconds, r.healthP50, r.healthP99, r.storedPerSecond, r.refused,
                r.storeP50, r.replayP50, r.replayP99, r.threadsP50, r.threadsP99, r.storeP50 / r.healthP50,
                r.replayP50 / r.healthP50, r.threadsP50 / r.healthP50, static_cast<double>(r.bytes) / (1 << 20));
    std::fflush(stdout);
  }
  return 0;
}
