#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace vask::testing {

namespace {

std::string binary(const char* variable, const char* name) {
  const char* p = std::getenv(variable);
  if (p != nullptr && *p != '\0') return p;
  // Run by hand: the binary sits beside the test program in the build tree.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error(std::string(variable) + " is not set");
  std::string dir(self, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/')) + "/" + name;
}

}  // namespace

std::string serverBinary() { return binary("VASK_SERVER_BIN", "vask-server"); }

std::string bridgeBinary() { return binary("VASK_MCP_BIN", "vask-mcp"); }

std::string pictureDir(const std::string& name) {
  // The test program lives in the build folder, wherever the test runs from.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test program");
  const std::filesystem::path dir =
      std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path() / "pictures" / name;
  std::filesystem::create_directories(dir);
  return dir.string();
}

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool cleanEnv,
            bool pipeInput, bool ownGroup) {
  if (argv.empty()) throw std::invalid_argument("spawn: no program");
  // Everything the child needs is built before fork: between fork and exec a
  // child of a threaded test program may only make async-signal-safe calls.
  std::vector<std::string> envStrings;
  if (!cleanEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
        return std::string_view(x).substr(0, x.find('=')) == name;
      });
      if (!replaced) envStrings.emplace_back(entry);
    }
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = argv;
  std::vector<char*> args;
  for (auto& a : argStrings) args.push_back(a.data());
  args.push_back(nullptr);

  // Close-on-exec, so a child started meanwhile by another thread does not
  // hold a write end open and keep the reader from seeing the end.
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  int inPipe[2] = {-1, -1};
  if (pipeInput && pipe2(inPipe, O_CLOEXEC) != 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    throw std::runtime_error("pipe failed");
  }
  const int devnull = pipeInput ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    if (ownGroup) setpgid(0, 0);
    // dup2 clears close-on-exec on the copies.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (devnull >= 0) dup2(devnull, 0);
    if (inPipe[0] >= 0) dup2(inPipe[0], 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (devnull >= 0) close(devnull);
  if (inPipe[0] >= 0) close(inPipe[0]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (inPipe[1] >= 0) close(inPipe[1]);
    throw std::runtime_error("fork failed");
  }
  return Child{pid, outPipe[0], errPipe[0], inPipe[1]};
}

namespace {

RunResult collect(const Child& child) {
  RunResult r;
  pollfd fds[2] = {{child.outFd, POLLIN, 0}, {child.errFd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace

void writeAllAndClose(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) break;
    data.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return collect(spawn(argv, env, false));
}

RunResult runProgramInCleanEnv(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return collect(spawn(argv, env, true));
}

RunResult runProgramWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              std::string input) {
  // A child that stops reading early must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const Child child = spawn(argv, env, false, true);
  // Written beside the reading, so neither side waits on a full pipe.
  std::thread writer([fd = child.inFd, input = std::move(input)] { writeAllAndClose(fd, input); });
  RunResult r = collect(child);
  writer.join();
  return r;
}

}  // namespace vask::testing
