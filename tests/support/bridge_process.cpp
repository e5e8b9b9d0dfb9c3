#include "support/bridge_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace vask::testing {

BridgeProcess::BridgeProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv = {bridgeBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const Child child = spawn(argv, env, false, true);
  pid_ = child.pid;
  in_ = child.inFd;
  outReader_ = std::thread([this, fd = child.outFd] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
  });
  errReader_ = std::thread([this, fd = child.errFd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      err_.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
}

BridgeProcess::~BridgeProcess() {
  if (exitCode_ == -2 && finish(std::chrono::seconds(5)) == -1) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void BridgeProcess::send(const std::string& line) {
  const std::string data = line + "\n";
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string BridgeProcess::readLine(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [this] { return !lines_.empty(); })) return "<none>";
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void BridgeProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int BridgeProcess::finish(std::chrono::milliseconds wait) {
  closeInput();
  if (exitCode_ != -2) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Everything the child wrote is in once both pipes are drained.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BridgeProcess::signal(int sig) { ::kill(pid_, sig); }

std::string BridgeProcess::stderrText() {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace vask::testing
