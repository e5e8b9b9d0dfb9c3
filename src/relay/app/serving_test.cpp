#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "base/http_client.hpp"
#include "relay/server.hpp"
#include "store/fileops.hpp"

namespace vask::relay {
namespace {

using namespace std::chrono_literals;

// The time value differs between two lines written one after the other.
std::string withoutTime(std::string line) {
  const size_t start = line.find("\"time\":\"");
  const size_t end = line.find('"', start + 8);
  return line.erase(start, end - start + 1);
}

TEST(Logger, RequestLineHasTheBytesOfTheGeneralForm) {
  for (const std::string& path : {std::string("/health"), std::string("/a\"b<c>&\\d\x01\xc3\xa9\xe2\x80\xa8")}) {
    std::ostringstream general;
    Logger(general).info("request", {{"request_id", "req_1"},
                                     {"method", "GET"},
                                     {"path", path},
                                     {"duration_ms", int64_t{12}},
                                     {"client_ip", "::1"},
                                     {"forwarded_for", int64_t{0}}});
    std::ostringstream direct;
    {
      Logger logger(direct);
      logger.line("INFO", "request")
          .str("request_id", "req_1")
          .str("method", "GET")
          .str("path", path)
          .num("duration_ms", 12)
          .str("client_ip", "::1")
          .num("forwarded_for", 0);
    }
    EXPECT_EQ(withoutTime(direct.str()), withoutTime(general.str()));
  }
}

// A relay serving on loopback in this process, with an extra route that may
// block: it holds its request until the test opens the gate.
class Serving {
 public:
  Serving() {
    config::Config cfg;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    cfg.devMode = true;
    cfg.listenAddress = "127.0.0.1:0";
    auto made = Server::New(cfg, log_);
    if (!made) throw std::runtime_error(made.error().message());
    server_ = std::move(*made);
    server_->routeForTesting(
        "GET /test/block",
        [this](ResponseWriter& w, Request&) {
          {
            std::unique_lock lk(gateMu_);
            ++blocked_;
            gateCv_.notify_all();
            gateCv_.wait(lk, [&] { return open_; });
          }
          w.write("let through");
        },
        false, Server::Work::Slow);
    std::promise<std::string> bound;
    auto address = bound.get_future();
    running_ = std::thread([&] {
      (void)server_->Run(ctx_, [&](const std::string& a) { bound.set_value(a); });
    });
    address_ = address.get();
  }
  ~Serving() {
    openGate();
    stop();
  }

  // Waits until n requests are held in the blocking route; false if they
  // never get there.
  bool waitBlocked(int n) {
    std::unique_lock lk(gateMu_);
    return gateCv_.wait_for(lk, 30s, [&] { return blocked_ >= n; });
  }
  void openGate() {
    std::lock_guard lk(gateMu_);
    open_ = true;
    gateCv_.notify_all();
  }

  void stop() {
    if (!running_.joinable()) return;
    ctx_.cancel();
    running_.join();
  }

  // Generous: a busy machine may answer slowly, and only a wedged relay never answers.
  base::http::ClientResponse get(const std::string& path, std::chrono::milliseconds timeout = 30s) {
    base::http::ClientRequest req;
    req.url = "http://" + address_ + path;
    req.timeout = timeout;
    auto r = base::http::fetch(req);
    return r ? *r : base::http::ClientResponse{};
  }

  // Every line logged so far; only once stopped, when nothing writes any more.
  std::vector<base::JsonValue> logLines() {
    std::vector<base::JsonValue> out;
    std::istringstream in(log_.str());
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = base::parseJson(line);
      EXPECT_TRUE(parsed.ok()) << "not a whole JSON line: " << line;
      if (parsed) out.push_back(std::move(*parsed));
    }
    return out;
  }

 private:
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  int blocked_ = 0;
  bool open_ = false;
  std::ostringstream log_;
  std::unique_ptr<Server> server_;
  Context ctx_;
  std::thread running_;
  std::string address_;
};

// Health is answered while every blocking handler is still held: if it
// queued behind them it could never be answered before the gate opens. (How
// long it takes meanwhile is a figure of bench/serving_bench.cpp.)
TEST(Serving, BlockingHandlersDoNotDelayHealth) {
  constexpr int kHeld = 64;
  Serving s;
  std::vector<std::future<int>> held;
  // A failed check lets the held requests go before waiting on them.
  struct Opener {
    Serving& s;
    ~Opener() { s.openGate(); }
  } opener{s};
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return s.get("/test/block", 60s).status; }));
  }
  ASSERT_TRUE(s.waitBlocked(kHeld)) << "the blocking requests never all reached their handler";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.get("/health").status, 200) << "health waited for the held handlers";
  for (auto& f : held) {
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a held request was answered before the gate opened";
  }
  s.openGate();
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
}

TEST(Serving, LogLinesArriveWholeWithOneRequestLineEach) {
  Serving s;
  constexpr int kClients = 64;
  constexpr int kEach = 20;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  std::mutex idsMu;
  std::vector<std::string> ids;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const auto r = s.get(i % 2 == 0 ? "/health" : "/api/v1/nothing-" + std::to_string(c));
        if (r.status == 0) continue;
        ++answered;
        std::lock_guard lk(idsMu);
        ids.push_back(r.headers.get("X-Request-ID"));
      }
    });
  }
  for (auto& t : clients) t.join();
  s.stop();
  EXPECT_EQ(answered.load(), kClients * kEach);
  std::map<std::string, int> requestLines;
  for (const auto& line : s.logLines()) {
    if (line.find("msg")->text() == "request") ++requestLines[line.find("request_id")->text()];
  }
  EXPECT_EQ(requestLines.size(), ids.size());
  for (const auto& id : ids) EXPECT_EQ(requestLines[id], 1) << id;
}

// A stop whose save of the document fails does not pass for a clean one: Run
// answers ErrNotSaved (the program exits 1) after one ERROR line that names
// the journal files to keep beside the state file.
TEST(ServerStop, SaveThatFailsAtStopIsOneErrorNamingTheFilesToKeep) {
  std::string dir = (std::filesystem::temp_directory_path() / "vask-stop-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      store::setFileOps(nullptr);
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{dir};
  store::FaultyFileOps faults;
  store::setFileOps(&faults);

  config::Config cfg;
  cfg.dataPath = dir + "/state.json";
  cfg.dataKey = std::string(32, 'k');
  cfg.devMode = true;
  cfg.analytics = false;
  cfg.listenAddress = "127.0.0.1:0";
  std::ostringstream log;
  auto made = Server::New(cfg, log);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Server& server = **made;
  for (const char* id : {"usr_1", "usr_2"}) {
    ASSERT_FALSE(server.store().Update([&](model::State& st) {
      st.users[id].id = id;
      st.users[id].handle = id;
      return Error();
    }));
  }

  faults.arm(store::FaultyFileOps::Mode::kFrom, 1, EIO);
  Context ctx;
  const Error err = server.Run(ctx, [&](const std::string&) { ctx.cancel(); });
  EXPECT_TRUE(err.is(ErrNotSaved())) << err.message();
  made->reset();

  std::vector<std::string> errors;
  std::istringstream in(log.str());
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"level\":\"ERROR\"") != std::string::npos) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u) << log.str();
  EXPECT_NE(errors[0].find("state_save_failed"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(cfg.dataPath + ".journal"), std::string::npos) << errors[0];
  EXPECT_TRUE(std::filesystem::exists(cfg.dataPath + ".journal"));
}

}  // namespace
}  // namespace vask::relay
