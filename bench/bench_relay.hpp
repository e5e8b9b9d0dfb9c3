#pragma once
// What the benchmarks that drive the real vask-server share: fatal errors,
// record ids, files, a seeded agent, the relay as a child process on
// loopback, and percentiles.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "config/config.hpp"
#include "cryptox/cipher.hpp"
#include "model/changes.hpp"
#include "model/state.hpp"
#include "relay/server.hpp"
#include "store/journal.hpp"

namespace vask::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using EnvMap = std::map<std::string, std::string>;
using vask::base::Time;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(vask::base::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

inline std::string hexId(const char* prefix, uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%032llx", prefix, static_cast<unsigned long long>(n));
  return buf;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int64_t fileSize(const std::string& path) {
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : -1;
}

inline vask::model::Agent benchAgent(const std::string& id, const std::string& userId, const std::string& slug,
                        const std::string& token, Time at) {
  vask::model::Agent a;
  a.id = id;
  a.userId = userId;
  a.slug = slug;
  a.publicName = slug;
  a.kind = "other";
  a.enabled = true;
  a.visibility = "friends";
  a.tokenHash = vask::cryptox::HashToken(token);
  a.createdAt = a.updatedAt = at;
  return a;
}

// The relay as a child on 127.0.0.1 port 0; its log goes to a file.
class Relay {
 public:
  Relay(const std::string& bin, const std::string& dir, const EnvMap& env) : log_(dir + "/relay.log") {
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    const auto started = Clock::now();
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("serve"), nullptr};
      std::vector<char*> envp;
      for (auto& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    const auto deadline = Clock::now() + 120s;
    while (address_.empty()) {
      if (Clock::now() > deadline) die("vask-server did not start: " + readFile(log_));
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) die("vask-server exited: " + readFile(log_));
      std::this_thread::sleep_for(20ms);
      const std::string text = readFile(log_);
      const auto at = text.find("\"msg\":\"relay_listening\"");
      if (at == std::string::npos) continue;
      const auto key = text.find("\"address\":\"", at);
      if (key == std::string::npos) continue;
      const auto from = key + 11;
      address_ = text.substr(from, text.find('"', from) - from);
    }
    startSeconds_ = std::chrono::duration<double>(Clock::now() - started).count();
  }
  ~Relay() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The relay's peak resident memory in KiB.
  int64_t peakKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
  }

  vask::base::http::ClientResponse call(const std::string& method, const std::string& path, const std::string& token,
                                        const std::string& body = "",
                                        std::vector<std::pair<std::string, std::string>> headers = {}) const {
    vask::base::http::ClientRequest req;
    req.method = method;
    req.url = "http://" + address_ + path;
    req.headers = std::move(headers);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    req.timeout = 60s;
    req.maxBody = 16 << 20;
    req.keepAlive = true;
    return must(vask::base::http::fetch(req), "request");
  }

  double startSeconds() const { return startSeconds_; }
  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::string address_;
  double startSeconds_ = 0;
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

inline double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The milliseconds each of calls runs of call(i) took, in order.
template <class F>
std::vector<double> timed(int calls, F&& call) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    call(i);
    ms.push_back(msSince(t0));
  }
  return ms;
}

// The seed and the relay must read the same sealed values.
inline constexpr const char* kBenchDataKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A fresh folder for one run's store and the relay's settings for it,
// removed with everything in it when the run lets go of it: declare the
// relay after it, so the relay stops first.
struct BenchDir {
  std::string dir, path;
  EnvMap env;

  BenchDir(std::string d, std::string p) : dir(std::move(d)), path(std::move(p)) {}
  BenchDir(BenchDir&& other) noexcept : dir(std::move(other.dir)), path(std::move(other.path)), env(std::move(other.env)) {
    other.dir.clear();
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  BenchDir& operator=(BenchDir&&) = delete;
  ~BenchDir() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};
// Under root, else under $TMPDIR when set: a tmpfs there shows what a run
// costs without the disk.
inline BenchDir benchDir(const std::string& name, std::string root = "") {
  const char* tmp = std::getenv("TMPDIR");
  if (root.empty()) root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string tmpl = root + "/" + name + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  BenchDir out(tmpl, tmpl + "/state.json");
  out.env = {
      {"VASK_DATA_KEY", kBenchDataKey},
      {"VASK_DEV_MODE", "true"},
      {"VASK_LISTEN", "127.0.0.1:0"},
      {"VASK_DATA_PATH", out.path},
      {"VASK_ANALYTICS", "false"},
      // The seeded stores outgrow the default ceiling and per-person counts.
      {"VASK_MAX_STATE_BYTES", std::to_string(int64_t(200) << 20)},
      {"VASK_MAX_MESSAGES_PER_USER", "10000000"},
      // Fast runs send more than a person's default share of the store.
      {"VASK_MAX_STORED_BYTES_PER_USER", std::to_string(int64_t(1) << 30)},
      {"PATH", "/usr/bin:/bin"},
  };
  return out;
}

// What the disk under dir costs at best for one durable write: the p50, in
// milliseconds, of appending 1.6 KB to a file and making it durable with
// fdatasync. A send waits for at least one; the machine's disk varies a lot
// between runs, so figures that wait on it are read beside this one.
inline double syncFloorMs(const std::string& dir, int runs = 200) {
  const std::string path = dir + "/sync-floor";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (fd < 0) die("open " + path);
  const std::string entry(1600, 'x');
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (::write(fd, entry.data(), entry.size()) < 0 || ::fdatasync(fd) != 0) die("append to " + path);
    ms.push_back(msSince(t0));
  }
  ::close(fd);
  ::unlink(path.c_str());
  return percentile(ms, 0.50);
}

// The command line of a benchmark that drives the relay:
// [--quick] [path/to/vask-server], the binary by default ../vask-server
// beside the program's folder.
// The document sizes a bench that scales walks: 1,000 and 10,000 notes, and
// 100,000 unless --quick.
inline std::vector<int> noteSizes(bool quick) {
  std::vector<int> sizes = {1000, 10000};
  if (!quick) sizes.push_back(100000);
  return sizes;
}

struct BenchArgs {
  bool quick = false;
  std::string bin;
};
inline BenchArgs benchArgs(int argc, char** argv) {
  BenchArgs out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      out.quick = true;
    } else {
      out.bin = a;
    }
  }
  if (out.bin.empty()) {
    out.bin = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "vask-server").string();
  }
  if (access(out.bin.c_str(), X_OK) != 0) die("no vask-server at " + out.bin);
  return out;
}

// seed-demo's store at path (Tavo and Marlo), decoded for a benchmark to add
// to, with the cipher that seals notes for it.
struct DemoStore {
  vask::model::State st;
  vask::cryptox::Cipher cipher;
  std::string marloToken;
};
inline DemoStore seedDemoStore(const std::string& path, const EnvMap& env) {
  auto cfg = must(vask::config::Load([&](std::string_view name) -> std::optional<std::string> {
                    auto it = env.find(std::string(name));
                    if (it == env.end()) return std::nullopt;
                    return it->second;
                  }),
                  "config");
  cfg.dataPath = path;
  std::string marloToken;
  {
    std::ostringstream quiet;
    auto server = must(vask::relay::Server::New(cfg, quiet), "server");
    marloToken = must(server->SeedDemo(), "seed-demo").marloAgentToken;
  }
  auto cipher = must(vask::cryptox::Cipher::New(cfg.dataKey, cfg.oldDataKeys), "cipher");
  auto st = must(vask::model::DecodeState(readFile(path)), "decode");
  return DemoStore{std::move(st), std::move(cipher), std::move(marloToken)};
}

// n people filler0, filler1, ... with one default agent each; answers the
// agents' ids in that order.
inline std::vector<std::string> addFillerPeople(vask::model::State& st, int n, Time at) {
  std::vector<std::string> agents;
  for (int i = 0; i < n; ++i) {
    vask::model::User u;
    u.id = hexId("usr_", 0xf0000 + static_cast<uint64_t>(i));
    u.handle = "filler" + std::to_string(i);
    u.displayName = "Filler " + std::to_string(i);
    u.createdAt = u.updatedAt = u.verifiedAt = at;
    st.users[u.id] = u;
    auto a = benchAgent(hexId("agt_", 0xf0000 + static_cast<uint64_t>(i)), u.id, "claude",
                        "vask_agent_bench_filler_" + std::to_string(i), at);
    a.isDefault = true;
    st.agents[a.id] = a;
    agents.push_back(a.id);
  }
  return agents;
}

// The token of Tavo's i-th extra sending agent of a NotesSeed.
inline std::string senderToken(int i) { return "vask_agent_bench_sender_" + std::to_string(i); }

// A relay's notes as the benchmarks use them: seed-demo's Tavo and Marlo,
// filler people with one agent each, extra sending agents of Tavo, notes
// between the filler people sealed with the bench data key, and unopened
// notes from Tavo waiting in Marlo's inbox.
class NotesSeed {
 public:
  // People the notes pass between, one agent each.
  static constexpr int kFillerPeople = 500;
  // Unopened notes from Tavo in Marlo's inbox, whatever the store size.
  static constexpr int kInboxNotes = 60;

  NotesSeed(const std::string& path, const EnvMap& env, int senderAgents, int notes)
      : demo_(seedDemoStore(path, env)), rng_(20270301) {
    vask::model::State& st = demo_.st;
    const Time now = vask::base::nowUTC();
    first_ = now.add(-std::chrono::minutes(notes + kInboxNotes + 10));
    for (int i = 0; i < senderAgents; ++i) {
      auto a = benchAgent(hexId("agt_", 0xb0000 + static_cast<uint64_t>(i)), "usr_demo_tavo",
                          "bench" + std::to_string(i), senderToken(i), first_);
      st.agents[a.id] = a;
    }
    fillerAgents_ = addFillerPeople(st, kFillerPeople, first_);
    for (int i = 0; i < notes; ++i) {
      auto m = fillerNote(static_cast<uint64_t>(i) + 1);
      st.messages[m.id] = std::move(m);
    }
    for (int i = 0; i < kInboxNotes; ++i) {
      auto m = note(0x100000000ull + static_cast<uint64_t>(i), "agt_demo_tavo_claude", "usr_demo_tavo",
                    "agt_demo_marlo_codex", "usr_demo_marlo", "queued", first_.add(std::chrono::minutes(notes + i)));
      st.messages[m.id] = std::move(m);
    }
  }

  vask::model::State& st() { return demo_.st; }
  const std::string& marloToken() const { return demo_.marloToken; }

  // The k-th note between two filler people.
  vask::model::Message fillerNote(uint64_t k) {
    const int from = static_cast<int>(rng_() % kFillerPeople);
    const int to = (from + 1 + static_cast<int>(rng_() % (kFillerPeople - 1))) % kFillerPeople;
    const uint64_t roll = rng_() % 10;
    return note(k, fillerAgents_[from], hexId("usr_", 0xf0000 + static_cast<uint64_t>(from)), fillerAgents_[to],
                hexId("usr_", 0xf0000 + static_cast<uint64_t>(to)), roll < 7 ? "read" : roll < 9 ? "delivered" : "queued",
                first_.add(std::chrono::minutes(k)));
  }

 private:
  vask::model::Message note(uint64_t k, const std::string& from, const std::string& fromUser, const std::string& to,
                            const std::string& toUser, const std::string& status, Time at) {
    static const std::string body =
        "Merged the retry fix into main; the flaky upload test now passes forty runs in a row. The cache key still "
        "includes the build number, so the first run after a release is slow. I left the old path behind a flag for "
        "a week. Next: drop the flag, then move the upload into the worker. Tell me if your side sees timeouts.";
    auto seal = [&](const std::string& plain, const std::string& id, const char* field) {
      return must(demo_.cipher.EncryptField(plain, id, field), "seal");
    };
    vask::model::Message m;
    m.id = hexId("msg_", k);
    m.threadId = hexId("thr_", k);
    m.route = "relationship";
    m.senderUserId = fromUser;
    m.senderAgentId = from;
    m.recipientUserId = toUser;
    m.recipientAgentId = to;
    m.intent = k % 3 == 0 ? "question" : "inform";
    m.importance = "normal";
    m.sensitivity = "normal";
    m.subjectEncrypted = seal("Upload retries, round " + std::to_string(k), m.id, "subject");
    m.bodyEncrypted = seal(body, m.id, "body");
    m.contextEncrypted = seal(R"({"summary":"retry fix merged; flag stays a week"})", m.id, "context");
    m.status = status;
    m.approvalSource = "api_client_submission";
    m.createdAt = m.senderSubmittedAt = at;
    if (status != "queued") m.deliveredAt = at.add(1min);
    if (status == "read") m.readAt = at.add(2min);
    return m;
  }

  DemoStore demo_;
  std::mt19937_64 rng_;
  Time first_;
  std::vector<std::string> fillerAgents_;
};

// Writes the document as the relay keeps it; answers its size in bytes.
inline int64_t writeState(const std::string& path, const vask::model::State& st) {
  const std::string text = vask::model::EncodeState(st);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) die("cannot write " + path);
  return static_cast<int64_t>(text.size());
}

// Journal frames on the seeded document as the relay would have written them:
// each entry one of the changes, made through the store's change tracking.
class JournalWriter {
 public:
  JournalWriter(vask::model::State& st, const std::string& path) : st_(st), out_(path, std::ios::binary) {
    tracker_.measure(st_);
  }
  // Runs change as a transaction and appends its entry; answers the bytes written.
  int64_t add(const std::function<void(vask::model::State&)>& change) {
    tracker_.begin(st_);
    change(st_);
    std::string entry;
    const bool any = tracker_.diff(st_, entry);
    tracker_.accept(st_);
    if (!any) return 0;
    const std::string frame = vask::store::Journal::EncodeFrame(seq_++, entry);
    out_.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    return static_cast<int64_t>(frame.size());
  }

 private:
  vask::model::State& st_;
  vask::model::ChangeTracker tracker_;
  std::ofstream out_;
  uint64_t seq_ = 1;
};

// A note from Tavo to Marlo as the send benchmarks post it, and how many one
// sending agent posts before the next takes over (its rate limit is 120 a minute).
inline constexpr int kSendsPerAgent = 110;
inline const std::string kSendBody =
    R"({"to_handle":"marlo","subject":"Bench note","body":"The upload worker is live; retries are capped at five.",)"
    R"("intent":"inform"})";

struct Send {
  Clock::time_point start, end;
  bool ok = false;
};

// threads senders share out Tavo's sending agents of a NotesSeed from
// firstAgent on (below agents; each sends at most kSendsPerAgent, under the
// rate limit), until stop says so; every send with its times.
class Senders {
 public:
  Senders(const Relay& relay, int firstAgent, int agents)
      : relay_(relay), agents_(agents), nextAgent_(firstAgent) {}

  std::vector<Send> run(int threads, const std::function<bool()>& stop) {
    std::vector<std::vector<Send>> per(static_cast<size_t>(threads));
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        int agent = nextAgent_++;
        int used = 0;
        while (!stop() && agent < agents_) {
          Send s;
          s.start = Clock::now();
          auto r = relay_.call("POST", "/api/v1/agent/messages", senderToken(agent), kSendBody);
          s.end = Clock::now();
          s.ok = r.status == 201;
          if (!s.ok && errors_++ == 0) {
            std::fprintf(stderr, "first refused send: %d %s\n", r.status, r.body.substr(0, 300).c_str());
          }
          per[static_cast<size_t>(t)].push_back(s);
          if (++used == kSendsPerAgent) {
            agent = nextAgent_++;
            used = 0;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    std::vector<Send> all;
    for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  int agentsUsed() const { return nextAgent_.load(); }

 private:
  const Relay& relay_;
  const int agents_;
  std::atomic<int> nextAgent_;
  std::atomic<int> errors_{0};
};

}  // namespace vask::bench
