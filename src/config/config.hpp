#pragma once
// The server's settings, read once from the environment at start and never
// changed afterwards. Every VASK_ variable also accepts the former ZEPHRIN_
// prefix as a fallback; errors always name the VASK_ variable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace vask::config {

// Looks up one environment variable; nullopt when it is not set. Tests pass
// their own so that they never touch the process environment.
using Env = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
Env processEnv();

// The one callback URL Claude documents for every surface of its MCP client
// (claude.ai, the desktop and mobile apps, Claude Code).
inline constexpr std::string_view kClaudeRedirectURI = "https://claude.ai/api/mcp/auth_callback";

// A plain record. The member initialisers are the defaults of an empty
// environment (apart from the listen address and proxy hops, which depend on
// the hosting platform, and the data key, which Load always fills).
struct Config {
  std::string listenAddress = ":8787";
  std::string dataPath = "./vask-data.json";
  std::string publicBaseURL = "http://localhost:8787";
  std::string serviceNotice;
  std::string feedbackKey;
  bool devMode = false;
  std::string dataKey;                   // 32 raw bytes
  // Where the data key came from, for messages a person acts on: the
  // variable, or the path of the key file.
  std::string dataKeySource = "VASK_DATA_KEY";
  std::vector<std::string> oldDataKeys;  // 32 raw bytes each
  std::string signingKey;                // 32 raw bytes, or empty
  std::string adminKey;
  base::Duration sessionTTL = std::chrono::hours(168);
  base::Duration otpValidity = std::chrono::minutes(10);
  base::Duration inviteValidity = std::chrono::hours(72);
  base::Duration activeWindow = std::chrono::minutes(2);
  int64_t maxMessageBytes = 262144;
  std::string twilioAccountSID;
  std::string twilioAuthToken;
  std::string twilioVerifyService;
  std::string twilioMessagingFrom;
  // Base addresses of the two Twilio APIs; https, or plain http to loopback.
  std::string twilioVerifyURL = "https://verify.twilio.com";
  std::string twilioAPIURL = "https://api.twilio.com";
  std::string allowedOrigin;
  int64_t trustedProxyHops = 0;
  std::string signup = "invite_only";
  int64_t signupPerIPPerDay = 5;
  int64_t signupPerDay = 200;
  int64_t maxAgentsPerUser = 20;
  int64_t maxOrgsPerUser = 3;
  int64_t maxStoredBytesPerUser = 16777216;
  int64_t maxStoredBytesUnconnected = 1048576;
  int64_t maxStateBytes = 67108864;
  int64_t maxMessagesPerUser = 5000;
  int64_t noteRetentionReadDays = 0;    // 0 is never
  int64_t noteRetentionUnreadDays = 0;  // 0 is never
  int64_t noteTombstoneDays = 30;
  int64_t janitorIdleDays = 0;  // 0 is never
  bool analytics = true;
  std::vector<std::string> operatorHandles;  // trimmed, lower case
  std::string releaseDir;
  // The security.txt contact; empty means "security@" + the public host.
  std::string securityContact;
  // A search engine's site-verification key: 32 lowercase hex digits, or empty.
  std::string siteVerification;
  bool versionCheck = false;
  std::string versionCheckURL = "https://vaskel.dev/api/v1/meta";
  // Development only: let the guarded fetcher reach loopback stand-ins and
  // trust the roots of a PEM file besides the system's.
  bool fetchAllowLoopback = false;
  std::string fetchCAFile;
  // Claude's endpoints for auto-connect: its client document URL (the
  // client_id it presents), its callback URL and the host (with a port only
  // when it has one) of its issuer URLs. Empty refuses every setup and grant.
  // Only the callback URL has a value Claude publishes; the other two stay
  // empty until Claude names them and the operator sets them.
  std::string claudeClientIdURL;
  std::string claudeRedirectURI = std::string(kClaudeRedirectURI);
  std::string claudeIssuerHost;
  // "host:port" of the DNS server that answers domain checks; empty reads
  // the system's resolver configuration.
  std::string dnsServer;

  // "twilio", "dev" or "invite_only".
  std::string VerificationMode() const;
  // "open" or "invite_only".
  std::string SignupMode() const;
  bool IsOperator(std::string_view handle) const;
  // The first mints, every one verifies.
  std::vector<std::string> SigningMasters() const;
  // 8 characters of unpadded base64url; safe to log.
  std::string DataKeyFingerprint() const;
  // The id that values sealed under the data key carry (8 characters).
  std::string DataKeyID() const;
  int64_t UnreadRetentionDays(bool zeroRetention) const;
};

// The public base URL goes unquoted into links, pages and the setup text's
// "curl ... | sh" line: an http or https URL with a host, without user
// information, query or fragment, written only in letters, digits and
// ". : / _ ~ % [ ] -"; https outside development mode. The error names the
// setting as given (the variable or the flag).
base::Error checkPublicBaseURL(std::string_view url, bool devMode, std::string_view name);

// Reads and validates every setting. On an error the server must not start.
base::Result<Config> Load();
base::Result<Config> Load(const Env& env);

// The variable trimmed; when that is empty and name begins with VASK_, the
// ZEPHRIN_ variable of the same suffix, trimmed. Empty when neither is set.
std::string envValue(const Env& env, std::string_view name);
std::string envString(const Env& env, std::string_view name, std::string_view def);
// The default for an empty value; otherwise the value's form or an error
// naming the variable.
base::Result<bool> envBool(const Env& env, std::string_view name, bool def);
base::Result<int64_t> envInt(const Env& env, std::string_view name, int64_t def);
base::Result<base::Duration> envDuration(const Env& env, std::string_view name,
                                         base::Duration def);
// Split at ",", each entry trimmed and lower-cased, empty entries dropped.
std::vector<std::string> parseHandleList(std::string_view text);

}  // namespace vask::config
