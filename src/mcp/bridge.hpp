#pragma once
// vask-mcp's MCP server: the shared core set up for the bridge, its eleven-tool
// catalogue, the agent API client as the backend, the heartbeat and the loop
// that reads JSON-RPC lines from standard input.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "mcp/backend.hpp"
#include "mcp/server.hpp"

namespace vask::mcp {

inline constexpr const char* kBridgeServerVersion = "0.5.0";

// The eleven tools in catalogue order, built fresh on every call.
JsonValue bridgeToolDefinitions();
const std::vector<std::string>& bridgeToolNames();
std::string_view bridgeInstructions();

// What differs from the relay's configuration.
Options bridgeOptions();

// The bridge's backend may also keep its endpoint alive.
class Heartbeater {
 public:
  virtual ~Heartbeater() = default;
  virtual Error Heartbeat(const CallContext& ctx) = 0;
};

// The agent API client seen as the MCP backend: each operation one request,
// under the call's deadline and cancel flag.
class HttpBackend : public Backend, public UnopenedCounter, public Heartbeater {
 public:
  explicit HttpBackend(const client::Client& client) : client_(client) {}

  Result<JsonValue> Close(const CallContext& ctx, std::string_view messageId, std::string_view reason) override;
  Result<JsonValue> Contacts(const CallContext& ctx) override;
  Result<JsonValue> CreateInvite(const CallContext& ctx, JsonValue args) override;
  Result<JsonValue> DashboardLink(const CallContext& ctx) override;
  Result<JsonValue> Inbox(const CallContext& ctx, int64_t limit, bool includeRead) override;
  Result<JsonValue> OpenMessage(const CallContext& ctx, std::string_view messageId) override;
  Result<JsonValue> SendMessage(const CallContext& ctx, JsonValue args) override;
  Result<JsonValue> Sent(const CallContext& ctx, int64_t limit, std::string_view toHandle, bool waitingOnly) override;
  Result<JsonValue> Thread(const CallContext& ctx, std::string_view threadId, int64_t limit) override;
  Result<JsonValue> WhoAmI(const CallContext& ctx) override;
  Result<JsonValue> Unopened(const CallContext& ctx) override;
  Error Heartbeat(const CallContext& ctx) override;

 private:
  const client::Client& client_;
};

// The serving context: cancelled by a signal or when serving ends. Waiting on
// it wakes at once when it is cancelled.
class StopSignal {
 public:
  void cancel();
  bool cancelled() const { return flag_.load(); }
  const std::atomic<bool>* flag() const { return &flag_; }
  // Waits up to d; true when cancelled.
  bool waitFor(std::chrono::milliseconds d) const;

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

using LineLogger = std::function<void(const std::string&)>;

// Beats at once (its failure unreported), then every interval until stop;
// a failure that is not a cancellation is logged as "heartbeat failed: ...".
void heartbeatLoop(Heartbeater& heartbeater, const StopSignal& stop, const LineLogger& log,
                   std::chrono::milliseconds interval);

struct ServeOptions {
  std::chrono::milliseconds heartbeatInterval{45000};
  size_t maxLine = 8u << 20;
};

// Reads JSON-RPC messages, one per line, from inFd and writes each answer as
// one line to outFd, one message at a time, in order. Returns at the end of
// the input (no error), or with the error of a read, a write or a line longer
// than maxLine. The heartbeat runs beside it when the backend has one, and
// stops when this returns or stop is cancelled.
Error serveBridge(Backend& backend, StopSignal& stop, int inFd, int outFd, const LineLogger& log,
                  const ServeOptions& options = {});

}  // namespace vask::mcp
