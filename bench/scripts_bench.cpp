// The served scripts over loopback HTTP against the real vask-server holding
// 100,000 invites: GET /install.sh and GET /join/<token>.sh (an open invite,
// so the full join script is rendered), each beside GET /health on the same
// relay, timed in alternating rounds so drift hits all three alike.
//
// Then one full install under dash, bash and zsh: /install.sh piped into the
// shell with a fresh HOME holding ~/.codex, no terminal, and VASK_NO_LAUNCH;
// each run's wall time is printed beside the same run's `sh -c :` start.
//
// Run: scripts_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder)

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <random>
#include <string>

#include "bench_relay.hpp"

namespace {

using vask::bench::Clock;
using vask::bench::die;
using vask::bench::must;
using vask::base::Time;
using vask::model::State;

constexpr int kInvites = 100000;
constexpr int kInviters = 1000;

std::string token(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "vask_inv_%032d", i);
  return buf;
}

std::string numbered(const char* prefix, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%032x", prefix, i);
  return buf;
}

State inviteWorld(Time now) {
  State st = vask::model::NewState();
  for (int i = 0; i < kInviters; ++i) {
    vask::model::User u;
    u.id = numbered("usr_", i);
    u.handle = "inviter" + std::to_string(i);
    u.displayName = "Inviter Number" + std::to_string(i);
    u.createdAt = u.updatedAt = u.verifiedAt = now;
    auto a = vask::bench::benchAgent(numbered("agt_", i), u.id, "codex", "vask_agent_bench_" + std::to_string(i), now);
    a.isDefault = true;
    st.users[u.id] = u;
    st.agents[a.id] = a;
  }
  for (int i = 0; i < kInvites; ++i) {
    vask::model::Invite inv;
    inv.id = numbered("inv_", i);
    inv.inviterUserId = numbered("usr_", i % kInviters);
    inv.tokenHash = vask::cryptox::HashToken(token(i));
    inv.status = "open";
    inv.intendedDisplayName = "Marlo Quinn";
    inv.createdAt = now;
    inv.expiresAt = now.add(std::chrono::hours(72));
    st.invites[inv.id] = inv;
  }
  return st;
}

vask::base::http::ClientResponse get(const std::string& address, const std::string& path) {
  vask::base::http::ClientRequest req;
  req.url = "http://" + address + path;
  req.timeout = std::chrono::seconds(30);
  req.keepAlive = true;
  return must(vask::base::http::fetch(req), "request");
}

template <class Fn>
std::pair<double, double> timed(Fn fn, std::chrono::milliseconds budget) {
  double calls = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < budget) {
    fn();
    ++calls;
  }
  return {calls, std::chrono::duration<double>(Clock::now() - start).count()};
}

void servingRates(const vask::bench::BenchArgs& args) {
  vask::bench::BenchDir dir = vask::bench::benchDir("vask-scripts-bench");
  dir.env["VASK_SIGNUP"] = "open";
  vask::bench::writeState(dir.path, inviteWorld(vask::base::nowUTC()));
  vask::bench::Relay relay(args.bin, dir.dir, dir.env);
  const std::string& addr = relay.address();
  const auto join = get(addr, "/join/" + token(kInvites / 2) + ".sh");
  if (join.status != 200 || join.body.find("INVITER='Inviter'") == std::string::npos) {
    die("join script answered " + std::to_string(join.status) + ": " + join.body.substr(0, 200));
  }
  const auto budget = std::chrono::milliseconds(args.quick ? 300 : 1000);
  std::mt19937_64 rng(5);
  double n[3] = {0, 0, 0}, s[3] = {0, 0, 0};
  for (int round = 0; round < 3; ++round) {
    auto [c0, t0] = timed([&] { (void)get(addr, "/install.sh"); }, budget);
    auto [c1, t1] = timed(
        [&] {
          const auto r = get(addr, "/join/" + token(static_cast<int>(rng() % kInvites)) + ".sh");
          if (r.status != 200) die("join script answered " + std::to_string(r.status));
        },
        budget);
    auto [c2, t2] = timed([&] { (void)get(addr, "/health"); }, budget);
    n[0] += c0, s[0] += t0, n[1] += c1, s[1] += t1, n[2] += c2, s[2] += t2;
  }
  relay.stop();
  const double install = n[0] / s[0], joinRate = n[1] / s[1], health = n[2] / s[2];
  std::printf("\nScripts over loopback HTTP, %d invites (one client, keep-alive; ratios within this run)\n", kInvites);
  std::printf("GET /install.sh      %8.0f/s  /health ratio %.2f\n", install, install / health);
  std::printf("GET /join/<token>.sh %8.0f/s  /health ratio %.2f\n", joinRate, joinRate / health);
  std::printf("GET /health          %8.0f/s\n", health);
}

// The command (fixed words and bench paths only) with input on its standard
// input and its output dropped; its wall time in milliseconds.
double wallMs(const std::string& command, const std::string& input) {
  const auto t0 = Clock::now();
  FILE* p = popen((command + " >/dev/null 2>&1").c_str(), "w");
  if (p == nullptr) die("cannot start " + command);
  std::fwrite(input.data(), 1, input.size(), p);
  const int status = pclose(p);
  const double ms = vask::bench::msSince(t0);
  if (status != 0) die(command + " failed with status " + std::to_string(status));
  return ms;
}

// A loopback port that was free a moment ago: the install script reaches the
// relay at its public base URL, so the relay must listen where that names.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

void fullInstalls(const vask::bench::BenchArgs& args) {
  vask::bench::BenchDir dir = vask::bench::benchDir("vask-install-bench");
  const std::string address = "127.0.0.1:" + std::to_string(freePort());
  dir.env["VASK_LISTEN"] = address;
  dir.env["VASK_PUBLIC_BASE_URL"] = "http://" + address;
  dir.env["VASK_SIGNUP"] = "open";
  dir.env["VASK_SIGNUP_PER_IP_PER_DAY"] = "100000";
  vask::bench::Relay relay(args.bin, dir.dir, dir.env);
  const std::string script = get(relay.address(), "/install.sh").body;
  std::printf("\nOne full install (Codex found by its folder; median of %d, beside `sh -c :` in the same run)\n",
              args.quick ? 3 : 7);
  const double start = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 7; ++i) ms.push_back(wallMs("/bin/sh -c :", ""));
    return vask::bench::percentile(ms, 0.5);
  }();
  for (const char* shell : {"/usr/bin/dash", "/bin/bash", "/usr/bin/zsh"}) {
    std::vector<double> ms;
    for (int i = 0; i < (args.quick ? 3 : 7); ++i) {
      const std::string home = dir.dir + "/home-" + std::to_string(i) + "-" + std::filesystem::path(shell).filename().string();
      std::filesystem::create_directories(home + "/.codex");
      ms.push_back(wallMs("/usr/bin/env -i HOME=" + home +
                              " PATH=/usr/bin:/bin VASK_NAME=Bench VASK_NO_LAUNCH=1 /usr/bin/setsid -w " + shell + " -s",
                          script));
    }
    const double median = vask::bench::percentile(ms, 0.5);
    std::printf("%-14s %8.1f ms  (%.0fx a bare sh start of %.2f ms)\n", shell, median, median / start, start);
  }
  relay.stop();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const vask::bench::BenchArgs args = vask::bench::benchArgs(argc, argv);
  servingRates(args);
  fullInstalls(args);
  return 0;
}
