#pragma once
// A relay started on a store that `vask-server seed-demo` filled: Tavo and
// Marlo, connected, each with one agent and one session.

#include <functional>
#include <memory>
#include <string>

#include "support/relay_process.hpp"

namespace vask::testing {

struct DemoTokens {
  std::string tavoSession, tavoAgent, marloSession, marloAgent;
};

// A fixed data key, so the seeding process and the relay read the same sealed values.
inline constexpr const char* kTestDataKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SeededRelay {
 public:
  // extraEnv is passed to both the seed command and the relay; args to the
  // relay's serve command only.
  explicit SeededRelay(std::vector<std::string> extraEnv = {}, std::vector<std::string> args = {});
  // The relay started so; its env reaches the seed command too, and the data
  // path is the seeded one.
  explicit SeededRelay(RelayOptions relay);
  ~SeededRelay();
  RelayProcess& relay() { return *relay_; }
  const DemoTokens& tokens() const { return tokens_; }

  // Stops the relay, hands its data file to edit, and starts it again on it:
  // how a test puts into the store what no route would write. A relay at its
  // public base may come back on another port.
  void restart(const std::function<void(const std::string& dataPath)>& edit);

  // A request with "Authorization: Bearer <token>".
  base::http::ClientResponse call(const std::string& method, const std::string& path, const std::string& token,
                                  const std::string& body = "");

 private:
  std::string dir_;
  DemoTokens tokens_;
  RelayOptions options_;
  std::unique_ptr<RelayProcess> relay_;
};

}  // namespace vask::testing
