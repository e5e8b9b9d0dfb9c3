#pragma once
// vask-mcp run as a coding agent runs it: a child whose standard input and
// output carry JSON-RPC lines, driven one line at a time.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace vask::testing {

class BridgeProcess {
 public:
  // args follow the program name ("serve", "--profile", "x"); env is laid
  // over the inherited environment.
  BridgeProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  void send(const std::string& line);  // a newline is added
  // The next output line, without its newline; "<none>" when none came in time.
  std::string readLine(std::chrono::milliseconds wait = kSettleWait);
  // One request, its answer.
  std::string call(const std::string& line) {
    send(line);
    return readLine();
  }
  void closeInput();
  // Closes the input and waits for the exit status (-1 when it did not end in time).
  int finish(std::chrono::milliseconds wait = kSettleWait);
  void signal(int sig);
  std::string stderrText();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int exitCode_ = -2;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string partial_, err_;
  std::thread outReader_, errReader_;
};

}  // namespace vask::testing
