#include "support/relay_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/loopback_listener.hpp"
#include "support/process.hpp"

namespace vask::testing {

namespace {

// A probed port can be taken by another process's outgoing connection before
// the relay binds it; each such start goes again on a fresh port.
constexpr int kPortAttempts = 20;

}  // namespace

RelayProcess::RelayProcess(RelayOptions options) {
  char tmpl[] = "/tmp/vask-relay-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  dataPath_ = options.dataPath.empty() ? dir_ + "/state.json" : options.dataPath;

  std::vector<std::string> env = {"VASK_LISTEN=127.0.0.1:0", "VASK_DATA_PATH=" + dataPath_,
                                  "VASK_ANALYTICS=false"};
  if (options.devMode) env.push_back("VASK_DEV_MODE=true");
  for (auto& e : options.env) {
    // A test's own value of a setting replaces the default above.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    env.push_back(e);
  }

  // A clean environment: only what the test names reaches the relay.
  env.push_back("PATH=/usr/bin:/bin");
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<std::string> argv = options.command;
  if (argv.empty()) {
    argv = {serverBinary(), "serve"};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
  }

  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> startEnv = env;
    if (options.atPublicBase) {
      const std::string address = "127.0.0.1:" + std::to_string(freePort());
      std::erase_if(startEnv, [](const std::string& e) {
        return e.starts_with("VASK_LISTEN=") || e.starts_with("VASK_PUBLIC_BASE_URL=");
      });
      startEnv.push_back("VASK_LISTEN=" + address);
      startEnv.push_back("VASK_PUBLIC_BASE_URL=http://" + address);
    }
    start(argv, startEnv);
    if (waitUntilListening(std::chrono::seconds(60))) break;
    stop();
    const std::string why = stderrText();
    const bool portTaken = options.atPublicBase && why.find("address already in use") != std::string::npos;
    if (!portTaken || attempt == kPortAttempts) throw std::runtime_error("vask-server did not start: " + why);
  }
  for (const auto& line : logLines()) {
    if (const auto* msg = line.find("msg"); msg != nullptr && msg->text() == "relay_listening") {
      address_ = line.find("address")->text();
    }
  }
}

void RelayProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  {
    std::lock_guard lock(mu_);
    lines_.clear();
    stderr_.clear();
    outClosed_ = false;
  }
  exitCode_ = -2;
  // Its own process group: a wrapper script's relay goes with the script,
  // even when the script is killed before it could pass the signal on.
  const Child child = spawn(argv, env, true, false, true);
  pid_ = child.pid;
  outReader_ = std::thread([this, fd = child.outFd] { readLoop(fd, true); });
  errReader_ = std::thread([this, fd = child.errFd] { readLoop(fd, false); });
}

bool RelayProcess::waitUntilListening(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // Read before the lines, so a line written just before the end is seen.
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      ended = outClosed_;
    }
    for (const auto& line : logLines()) {
      if (const auto* m = line.find("msg"); m != nullptr && m->text() == "relay_listening") return true;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RelayProcess::~RelayProcess() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RelayProcess::readLoop(int fd, bool isStdout) {
  std::string pending;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      std::lock_guard lock(mu_);
      if (isStdout) outClosed_ = true;
      break;
    }
    std::lock_guard lock(mu_);
    if (!isStdout) {
      stderr_.append(buf, static_cast<size_t>(n));
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  close(fd);
}

std::vector<base::JsonValue> RelayProcess::logLines() {
  std::vector<std::string> copy;
  {
    std::lock_guard lock(mu_);
    copy = lines_;
  }
  std::vector<base::JsonValue> out;
  for (const auto& l : copy) {
    auto v = base::parseJson(l);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

bool RelayProcess::waitForLog(const std::string& msg, std::chrono::milliseconds wait) {
  return waitForLogCount(msg, 1, wait) >= 1;
}

size_t RelayProcess::waitForLogCount(const std::string& msg, size_t n, std::chrono::milliseconds wait) {
  return waitForLogLines(
      [&](const base::JsonValue& line) {
        const auto* m = line.find("msg");
        return m != nullptr && m->text() == msg;
      },
      n, wait);
}

size_t RelayProcess::waitForLogLines(const std::function<bool(const base::JsonValue&)>& match, size_t n,
                                     std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    size_t seen = 0;
    for (const auto& line : logLines()) seen += match(line) ? 1 : 0;
    if (seen >= n || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string RelayProcess::stderrText() {
  std::lock_guard lock(mu_);
  return stderr_;
}

int RelayProcess::stop(std::chrono::milliseconds wait, int sig) {
  if (pid_ > 0 && exitCode_ == -2) {
    kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int status = 0;
    while (true) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exitCode_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever it left behind would hold its output open and the readers with it.
    kill(-pid_, SIGKILL);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return exitCode_;
}

base::http::ClientResponse RelayProcess::request(const std::string& method, const std::string& path,
                                                 const std::string& body,
                                                 std::vector<std::pair<std::string, std::string>> headers) {
  base::http::ClientRequest req;
  req.method = method;
  req.url = url(path);
  req.body = body;
  req.headers = std::move(headers);
  req.timeout = std::chrono::seconds(20);
  req.maxBody = 64 << 20;
  auto reply = base::http::fetch(req);
  if (!reply) throw std::runtime_error(reply.error().message());
  return std::move(*reply);
}

std::string RelayProcess::raw(const std::string& bytes, const std::string& until, std::chrono::milliseconds wait) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const auto colon = address_.rfind(':');
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address_.substr(colon + 1))));
  inet_pton(AF_INET, address_.substr(0, colon).c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  close(fd);
  return out;
}

int freePort() {
  const LoopbackListener probe = listenOnLoopback(1, "port probe");
  ::close(probe.fd);
  return probe.port;
}

}  // namespace vask::testing
