#pragma once
// Starts the real vask-server on 127.0.0.1 with port 0 and a temporary data
// path, learns its address from its log, talks HTTP to it and stops it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "support/process.hpp"

namespace vask::testing {

struct RelayOptions {
  std::vector<std::string> env;   // "NAME=value", added to a development-mode default
  std::vector<std::string> args;  // after "serve"
  std::string dataPath;           // default: a fresh file in a temporary directory
  bool devMode = true;
  // A program that ends by running the relay (a script that execs it), in
  // place of "vask-server serve" and args.
  std::vector<std::string> command;
  // Scripts and pages embed the relay's public base URL, so a relay serving
  // them to a real client must listen where that URL names: a free loopback
  // port, named in both VASK_LISTEN and VASK_PUBLIC_BASE_URL.
  bool atPublicBase = false;
};

class RelayProcess {
 public:
  explicit RelayProcess(RelayOptions options = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  std::string url(const std::string& path) const { return "http://" + address_ + path; }
  const std::string& dataDir() const { return dir_; }
  const std::string& dataPath() const { return dataPath_; }

  // One request; headers as "Name", "value".
  base::http::ClientResponse request(const std::string& method, const std::string& path,
                                     const std::string& body = "",
                                     std::vector<std::pair<std::string, std::string>> headers = {});
  base::http::ClientResponse get(const std::string& path) { return request("GET", path); }

  // Sends raw bytes on a new connection and returns everything read until the
  // server closes, the reply holds until (when given) or the time runs out.
  std::string raw(const std::string& bytes, const std::string& until = "",
                  std::chrono::milliseconds wait = kSettleWait);

  // Log lines (parsed JSON objects) seen so far on standard output. The relay
  // writes them in batches a moment late: wait for a line before reading it.
  std::vector<base::JsonValue> logLines();
  // Waits until a log line with this msg appears, up to the time given.
  bool waitForLog(const std::string& msg, std::chrono::milliseconds wait = kSettleWait);
  // Waits until at least n log lines match; returns how many match then.
  size_t waitForLogLines(const std::function<bool(const base::JsonValue&)>& match, size_t n,
                         std::chrono::milliseconds wait = kSettleWait);
  // The same for lines with this msg.
  size_t waitForLogCount(const std::string& msg, size_t n, std::chrono::milliseconds wait = kSettleWait);

  // Sends the signal (SIGTERM unless told) and waits for the exit status (-1
  // when it did not exit in time).
  int stop(std::chrono::milliseconds wait = std::chrono::seconds(15), int sig = 15);
  pid_t pid() const { return pid_; }
  std::string stderrText();

 private:
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // True once the relay listens; false when it ended or the time ran out.
  bool waitUntilListening(std::chrono::milliseconds wait);
  void readLoop(int fd, bool isStdout);

  pid_t pid_ = -1;
  int exitCode_ = -2;
  std::string dir_;
  std::string dataPath_;
  std::string address_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string stderr_;
  bool outClosed_ = false;
  std::thread outReader_, errReader_;
};

// A loopback port that was free a moment ago: another process may take it
// before it is bound, so whoever binds it must be ready to try another.
int freePort();

}  // namespace vask::testing
