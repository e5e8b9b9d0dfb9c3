#pragma once
// The agent API client of vask-mcp: one agent endpoint, identified by its
// bearer token, calling the relay's agent routes. Every operation is exactly
// one HTTP request whose JSON reply is handed on unchanged; the client knows
// no field of any reply. Safe for concurrent use: nothing changes after New,
// and each calling thread keeps its own kept-alive connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/api_error.hpp"
#include "base/errors.hpp"
#include "base/hosts.hpp"
#include "base/json.hpp"

namespace vask::client {

inline constexpr const char* kUserAgent = "vask-mcp/0.5.0";
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};
inline constexpr size_t kMaxReplyBytes = 4u << 20;

// What bounds one call beyond the client's own limit: a deadline and a flag
// that, once true, fails every call in flight or started later.
struct CallContext {
  const std::atomic<bool>* cancelled = nullptr;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Why a relay URL was refused (empty: accepted as far as the shape goes).
enum class URLProblem { None, NotAbsolute, Scheme, Parts, InsecureHTTP };

// Shape checks shared by New and the configure command, which word the
// refusals differently. The URL is taken as given.
URLProblem checkRelayURL(std::string_view url);

using base::isLoopbackHost;
// VASK_ALLOW_INSECURE_HTTP, trimmed, is "true" in any case or "1".
bool allowsInsecureHTTP();

// The relay's refusal of a call: status and the error envelope's code and
// message. Carried as the base::ApiError payload of the call's error, whose
// text is "code: message" (the message alone when the code is empty). A reply
// without the envelope's message has no code, and its message is the body
// trimmed; only an empty body's names the status and, for a redirect, where it
// points.
const base::ApiError* apiErrorOf(const base::Error& err);

class Client {
 public:
  // Checks the URL and token in a fixed order; makes no request.
  static base::Result<Client> New(std::string_view relayURL, std::string_view token);

  const std::string& baseURL() const { return baseURL_; }

  base::Result<base::JsonValue> WhoAmI(const CallContext& ctx) const;
  base::Error Heartbeat(const CallContext& ctx) const;
  base::Result<base::JsonValue> Contacts(const CallContext& ctx) const;
  base::Result<base::JsonValue> Inbox(const CallContext& ctx, int64_t limit, bool includeRead) const;
  base::Result<base::JsonValue> Sent(const CallContext& ctx, int64_t limit, std::string_view toHandle,
                                     bool waitingOnly) const;
  base::Result<base::JsonValue> Thread(const CallContext& ctx, std::string_view threadID, int64_t limit) const;
  base::Result<base::JsonValue> Close(const CallContext& ctx, std::string_view messageID,
                                     std::string_view reason) const;
  base::Result<base::JsonValue> Unopened(const CallContext& ctx) const;
  base::Result<base::JsonValue> OpenMessage(const CallContext& ctx, std::string_view messageID) const;
  base::Result<base::JsonValue> SendMessage(const CallContext& ctx, const base::JsonValue& arguments) const;
  base::Result<base::JsonValue> CreateInvite(const CallContext& ctx, const base::JsonValue& arguments) const;
  base::Result<base::JsonValue> DashboardLink(const CallContext& ctx) const;

  // One call: method, path with query under the base URL, an optional body.
  // The reply object is empty for an empty 2xx body or when wantResult is false.
  base::Result<base::JsonValue> call(const CallContext& ctx, std::string_view method, const std::string& path,
                                     const base::JsonValue* body, bool wantResult = true) const;

  // Tests shorten the per-request limit to see a stalled relay fail quickly.
  void setRequestTimeoutForTest(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  Client(std::string baseURL, std::string token);

  std::string baseURL_;
  std::string authorization_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
};

}  // namespace vask::client
