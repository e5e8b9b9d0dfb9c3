// Health answers while the blocking pool is full: 64 requests held inside a
// handler that may block, against the same relay with none held, in one run.
// The figure is the ratio of health's p50 and p99 with the pool full to its
// p50 and p99 alone.
//
// Run: serving_bench

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "relay/server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vask;
using Clock = std::chrono::steady_clock;

constexpr int kHeld = 64;
constexpr int kCalls = 400;

// Both overrides report success, xsputn by claiming all n characters as written, so logged text
// vanishes without putting the stream into a failed state.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// A relay on loopback with a route that holds each request until the gate opens.
class Relay {
 public:
  Relay() {
    config::Config cfg;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    cfg.devMode = true;
    cfg.listenAddress = "127.0.0.1:0";
    auto made = relay::Server::New(cfg, log_);
    if (!made) throw std::runtime_error(made.error().message());
    server_ = std::move(*made);
    // Each request counts itself in held_ and wakes waitHeld before it waits. The wait gives up
    // mu_, otherwise a second request could never get in to be counted. mu_ is released again
    // before the response is written.
    server_->routeForTesting(
        "GET /bench/block",
        [this](relay::ResponseWriter& w, relay::Request&) {
          std::unique_lock lk(mu_);
          ++held_;
          cv_.notify_all();
          cv_.wait(lk, [&] { return open_; });
          --held_;
          lk.unlock();
          w.write("let through");
        },
        false, relay::Server::Work::Slow);
    // Port 0 leaves the choice of port to the system, so the address is known only when Run
    // reports it; the constructor waits for that before get() can be used.
    std::promise<std::string> bound;
    auto address = bound.get_future();
    running_ = std::thread([&] { (void)server_->Run(ctx_, [&](const std::string& a) { bound.set_value(a); }); });
    address_ = address.get();
  }
  // The gate opens first, since a waiting handler cannot finish by itself. The thread must be
  // joined here: destroying a joinable std::thread ends the program.
  ~Relay() {
    open(true);
    ctx_.cancel();
    running_.join();
  }

  // Gives the HTTP status, or 0 when the fetch itself failed.
  int get(const std::string& path) const {
    base::http::ClientRequest req;
    req.url = "http://" + address_ + path;
    req.timeout = 60s;
    auto r = base::http::fetch(req);
    return r ? r->status : 0;
  }
  void open(bool yes) {
    std::lock_guard lk(mu_);
    open_ = yes;
    cv_.notify_all();
  }
  void waitHeld(int n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 60s, [&] { return held_ >= n; })) throw std::runtime_error("requests never got held");
  }

 private:
  // log_ points at buf_ and server_ was given log_, so this order makes them go away in reverse.
  NullBuf buf_;
  std::ostream log_{&buf_};
  std::unique_ptr<relay::Server> server_;
  relay::Context ctx_;
  std::thread running_;
  std::string address_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

// Sorts its own copy and takes index p * size, capped at the last element. For 400 values p50 is
// index 200 and p99 is index 396, which leaves three slower calls above it; an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Health's latencies in milliseconds, one call after another.
std::vector<double> health(const Relay& relay) {
  std::vector<double> ms;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    if (relay.get("/health") != 200) throw std::runtime_error("health failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

}  // namespace

int main() {
  Relay relay;
  (void)health(relay);  // warm-up
  const auto alone = health(relay);
  std::vector<std::future<int>> held;
  // std::launch::async is needed: deferred calls would not start until get(), and waitHeld would
  // time out.
  for (int i = 0; i < kHeld; ++i) held.push_back(std::async(std::launch::async, [&] { return relay.get("/bench/block"); }));
  relay.waitHeld(kHeld);
  const auto full = health(relay);
  relay.open(true);
  for (auto& f : held) (void)f.get();
  std::printf("health over HTTP on loopback, %d calls each:\n", kCalls);
  std::printf("  alone:                           p50 %.3f ms, p99 %.3f ms\n", percentile(alone, 0.5),
              percentile(alone, 0.99));
  std::printf("  with %d blocking handlers held:  p50 %.3f ms, p99 %.3f ms: %.2fx p50, %.2fx p99\n", kHeld,
              percentile(full, 0.5), percentile(full, 0.99), percentile(full, 0.5) / percentile(alone, 0.5),
              percentile(full, 0.99) / percentile(alone, 0.99));
  return 0;
}
