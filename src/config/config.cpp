#include "config/config.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "base/files.hpp"
#include "cryptox/cipher.hpp"

namespace vask::config {

namespace {

constexpr std::string_view kCurrentPrefix = "VASK_";
constexpr std::string_view kFormerPrefix = "ZEPHRIN_";

// Plain variables of the hosting platform: trimmed, no fallback.
std::string platformValue(const Env& env, std::string_view name) {
  auto v = env(name);
  if (!v) return {};
  return std::string(base::trimSpace(*v));
}

// Keeps a value that parsed; records the error of one that did not, leaving
// the type's zero in place so the remaining reads still run.
template <class T>
void take(base::Result<T> r, T& out, std::vector<std::string>& errs) {
  if (r) {
    out = std::move(r).value();
  } else {
    out = T{};
    errs.push_back(r.error().message());
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool isKeySeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

std::vector<std::string_view> splitKeyList(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isKeySeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isKeySeparator(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

base::Error fail(std::string text) { return base::Error::make(std::move(text)); }

// A key kept in a file of its own (a keygen line), so it stays out of the
// environment and a refusal can name where it lives.
base::Result<std::string> readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fileError("open", path, errno);
  std::string text;
  // A key line is 43 to 64 characters; anything far longer is not a key file.
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto key = cryptox::ParseKey(base::trimSpace(text));
  if (!key) return key.error().wrap(path);
  return key;
}

// An https address with a host, or an http one whose host is 127.0.0.1, ::1 or localhost.
bool secureOrLoopback(std::string_view url) {
  const std::string lower = base::toLower(url);
  std::string_view rest;
  bool plain = false;
  if (lower.starts_with("https://")) {
    rest = std::string_view(lower).substr(8);
  } else if (lower.starts_with("http://")) {
    rest = std::string_view(lower).substr(7);
    plain = true;
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before an "@" do not name the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  return !plain || host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool publicURLChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".:/_~%[]-").find(c) != std::string_view::npos;
}

}  // namespace

base::Error checkPublicBaseURL(std::string_view url, bool devMode, std::string_view name) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  const bool wellFormed = std::all_of(url.begin(), url.end(), publicURLChar) && parsed &&
                          (parsed->scheme_id() == boost::urls::scheme::http ||
                           parsed->scheme_id() == boost::urls::scheme::https) &&
                          parsed->has_authority() && !parsed->has_userinfo() && !parsed->encoded_host().empty() &&
                          !parsed->has_query() && !parsed->has_fragment();
  if (!wellFormed) {
    return fail(std::string(name) +
                " must be an http or https address with a host and no user, query or fragment, written in "
                "letters, digits and . : / _ ~ % [ ] - only; got " +
                base::quote(url));
  }
  if (!devMode && parsed->scheme_id() != boost::urls::scheme::https) {
    return fail(std::string(name) + " must use https outside development mode");
  }
  return {};
}

Env processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string envValue(const Env& env, std::string_view name) {
  std::string v = platformValue(env, name);
  if (v.empty() && name.starts_with(kCurrentPrefix)) {
    std::string former(kFormerPrefix);
    former += name.substr(kCurrentPrefix.size());
    v = platformValue(env, former);
  }
  return v;
}

std::string envString(const Env& env, std::string_view name, std::string_view def) {
  std::string v = envValue(env, name);
  return v.empty() ? std::string(def) : v;
}

base::Result<bool> envBool(const Env& env, std::string_view name, bool def) {
  std::string v = envValue(env, name);
  if (v.empty()) return def;
  if (auto b = base::parseFlag(v)) return *b;
  return fail(std::string(name) + " must be true or false, got " + base::quote(v));
}

base::Result<int64_t> envInt(const Env& env, std::string_view name, int64_t def) {
  std::string v = envValue(env, name);
  if (v.empty()) return def;
  if (auto n = base::parseWholeNumber(v)) return *n;
  return fail(std::string(name) + " must be a whole number, got " + base::quote(v));
}

base::Result<base::Duration> envDuration(const Env& env, std::string_view name,
                                         base::Duration def) {
  std::string v = envValue(env, name);
  if (v.empty()) return def;
  if (auto d = base::parseDuration(v)) return *d;
  return fail(std::string(name) + " must be a duration such as 72h or 10m, got " +
              base::quote(v));
}

std::vector<std::string> parseHandleList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = base::trimSpace(text.substr(start, comma - start));
    if (!entry.empty()) out.push_back(base::toLower(entry));
    start = comma + 1;
  }
  return out;
}

base::Result<Config> Load() { return Load(processEnv()); }

base::Result<Config> Load(const Env& env) {
  Config c;
  std::vector<std::string> errs;
  const std::string port = platformValue(env, "PORT");
  const bool onCloudRun = !platformValue(env, "K_SERVICE").empty();
  const bool hosted = !port.empty() || onCloudRun;

  take(envBool(env, "VASK_DEV_MODE", false), c.devMode, errs);
  if (c.devMode && hosted) {
    // A value that is not a flag is not a deliberate override either.
    auto force = envBool(env, "VASK_DEV_MODE_FORCE", false);
    if (!force || !*force) {
      return fail(
          "VASK_DEV_MODE=true is refused when PORT or K_SERVICE is set, which looks like a "
          "hosted deployment; unset it, or set VASK_DEV_MODE_FORCE=true for a deliberate "
          "local test");
    }
  }

  c.listenAddress = envString(env, "VASK_LISTEN", port.empty() ? ":8787" : ":" + port);
  c.dataPath = envString(env, "VASK_DATA_PATH", c.dataPath);
  c.publicBaseURL = envString(env, "VASK_PUBLIC_BASE_URL", c.publicBaseURL);
  while (c.publicBaseURL.ends_with('/')) c.publicBaseURL.pop_back();
  c.serviceNotice = envString(env, "VASK_SERVICE_NOTICE", "");
  c.feedbackKey = envString(env, "VASK_FEEDBACK_KEY", "");
  c.adminKey = envString(env, "VASK_ADMIN_KEY", "");
  take(envDuration(env, "VASK_SESSION_TTL", c.sessionTTL), c.sessionTTL, errs);
  take(envDuration(env, "VASK_OTP_TTL", c.otpValidity), c.otpValidity, errs);
  take(envDuration(env, "VASK_INVITE_TTL", c.inviteValidity), c.inviteValidity, errs);
  take(envDuration(env, "VASK_ACTIVE_WINDOW", c.activeWindow), c.activeWindow, errs);
  take(envInt(env, "VASK_MAX_MESSAGE_BYTES", c.maxMessageBytes), c.maxMessageBytes, errs);
  c.twilioAccountSID = envValue(env, "TWILIO_ACCOUNT_SID");
  c.twilioAuthToken = envValue(env, "TWILIO_AUTH_TOKEN");
  c.twilioVerifyService = envValue(env, "TWILIO_VERIFY_SERVICE_SID");
  c.twilioMessagingFrom = envValue(env, "TWILIO_MESSAGING_FROM");
  c.twilioVerifyURL = envString(env, "VASK_TWILIO_VERIFY_URL", c.twilioVerifyURL);
  c.twilioAPIURL = envString(env, "VASK_TWILIO_API_URL", c.twilioAPIURL);
  c.allowedOrigin = envString(env, "VASK_ALLOWED_ORIGIN", "");
  take(envInt(env, "VASK_TRUSTED_PROXY_HOPS", onCloudRun ? 2 : 0), c.trustedProxyHops, errs);
  c.signup = base::toLower(envString(env, "VASK_SIGNUP", c.signup));
  take(envInt(env, "VASK_SIGNUP_PER_IP_PER_DAY", c.signupPerIPPerDay), c.signupPerIPPerDay, errs);
  take(envInt(env, "VASK_SIGNUP_PER_DAY", c.signupPerDay), c.signupPerDay, errs);
  take(envInt(env, "VASK_MAX_AGENTS_PER_USER", c.maxAgentsPerUser), c.maxAgentsPerUser, errs);
  take(envInt(env, "VASK_MAX_ORGS_PER_USER", c.maxOrgsPerUser), c.maxOrgsPerUser, errs);
  take(envInt(env, "VASK_MAX_STORED_BYTES_PER_USER", c.maxStoredBytesPerUser),
       c.maxStoredBytesPerUser, errs);
  take(envInt(env, "VASK_MAX_STORED_BYTES_UNCONNECTED", c.maxStoredBytesUnconnected),
       c.maxStoredBytesUnconnected, errs);
  take(envInt(env, "VASK_MAX_STATE_BYTES", c.maxStateBytes), c.maxStateBytes, errs);
  take(envInt(env, "VASK_MAX_MESSAGES_PER_USER", c.maxMessagesPerUser), c.maxMessagesPerUser,
       errs);
  take(envInt(env, "VASK_NOTE_RETENTION_READ_DAYS", c.noteRetentionReadDays),
       c.noteRetentionReadDays, errs);
  take(envInt(env, "VASK_NOTE_RETENTION_UNREAD_DAYS", c.noteRetentionUnreadDays),
       c.noteRetentionUnreadDays, errs);
  take(envInt(env, "VASK_NOTE_TOMBSTONE_DAYS", c.noteTombstoneDays), c.noteTombstoneDays, errs);
  take(envInt(env, "VASK_JANITOR_IDLE_DAYS", c.janitorIdleDays), c.janitorIdleDays, errs);
  take(envBool(env, "VASK_ANALYTICS", c.analytics), c.analytics, errs);
  c.operatorHandles = parseHandleList(envValue(env, "VASK_OPERATOR_HANDLES"));
  c.releaseDir = envString(env, "VASK_RELEASE_DIR", "");
  c.securityContact = envString(env, "VASK_SECURITY_CONTACT", "");
  if (!c.securityContact.empty() && c.securityContact.find('@') == std::string::npos) {
    errs.push_back("VASK_SECURITY_CONTACT must be an e-mail address");
  }
  c.siteVerification = envString(env, "VASK_SITE_VERIFICATION", "");
  if (!c.siteVerification.empty() &&
      (c.siteVerification.size() != 32 ||
       c.siteVerification.find_first_not_of("0123456789abcdef") != std::string::npos)) {
    errs.push_back("VASK_SITE_VERIFICATION must be 32 lowercase hexadecimal digits");
  }
  take(envBool(env, "VASK_VERSION_CHECK", c.versionCheck), c.versionCheck, errs);
  c.versionCheckURL = envString(env, "VASK_VERSION_CHECK_URL", c.versionCheckURL);
  take(envBool(env, "VASK_FETCH_ALLOW_LOOPBACK", false), c.fetchAllowLoopback, errs);
  c.fetchCAFile = envString(env, "VASK_FETCH_CA_FILE", "");
  c.claudeClientIdURL = envString(env, "VASK_CLAUDE_CLIENT_ID_URL", "");
  c.claudeRedirectURI = envString(env, "VASK_CLAUDE_REDIRECT_URI", kClaudeRedirectURI);
  c.claudeIssuerHost = envString(env, "VASK_CLAUDE_ISSUER_HOST", "");
  c.dnsServer = envString(env, "VASK_DNS_SERVER", "");
  if (!errs.empty()) return fail(joinLines(errs));
  if ((c.fetchAllowLoopback || !c.fetchCAFile.empty()) && !c.devMode) {
    return fail("VASK_FETCH_ALLOW_LOOPBACK and VASK_FETCH_CA_FILE need VASK_DEV_MODE=true");
  }

  const std::string keyFile = envValue(env, "VASK_DATA_KEY_FILE");
  if (std::string text = envValue(env, "VASK_DATA_KEY"); !text.empty()) {
    if (!keyFile.empty()) return fail("VASK_DATA_KEY and VASK_DATA_KEY_FILE are both set; give the data key once");
    auto key = cryptox::ParseKey(text);
    if (!key) return key.error().wrap("VASK_DATA_KEY");
    c.dataKey = std::move(key).value();
  } else if (!keyFile.empty()) {
    auto key = readKeyFile(keyFile);
    if (!key) return key.error().wrap("VASK_DATA_KEY_FILE");
    c.dataKey = std::move(key).value();
    c.dataKeySource = keyFile;
  } else if (!c.devMode) {
    return fail(
        "VASK_DATA_KEY is required outside development mode (set VASK_DEV_MODE=true for a "
        "local run)");
  } else {
    // Lives only as long as the process: values sealed under it cannot be
    // opened after a restart, which is acceptable for throwaway local runs.
    auto key = cryptox::randomBytes(32);
    if (!key) return key.error().wrap("development data key");
    c.dataKey = std::move(key).value();
  }

  const std::string oldKeys = envValue(env, "VASK_DATA_KEYS_OLD");
  int entry = 0;
  for (std::string_view text : splitKeyList(oldKeys)) {
    ++entry;
    auto key = cryptox::ParseKey(text);
    if (!key) return key.error().wrap("VASK_DATA_KEYS_OLD entry " + std::to_string(entry));
    c.oldDataKeys.push_back(std::move(key).value());
  }

  if (std::string text = envValue(env, "VASK_SIGNING_KEY"); !text.empty()) {
    auto key = cryptox::ParseKey(text);
    if (!key) return key.error().wrap("VASK_SIGNING_KEY");
    c.signingKey = std::move(key).value();
  }

  if (base::Error err = checkPublicBaseURL(c.publicBaseURL, c.devMode, "VASK_PUBLIC_BASE_URL")) return err;
  if (!c.devMode && !c.adminKey.empty() && c.adminKey.size() < 24) {
    return fail("VASK_ADMIN_KEY must be at least 24 characters");
  }
  for (const auto& [name, url] : {std::pair{"VASK_TWILIO_VERIFY_URL", &c.twilioVerifyURL},
                                  std::pair{"VASK_TWILIO_API_URL", &c.twilioAPIURL}}) {
    // The auth token travels with every request: never in the clear beyond this machine.
    if (!secureOrLoopback(*url)) {
      return fail(std::string(name) + " must use https (plain http only to a loopback address)");
    }
    while (url->ends_with('/')) url->pop_back();
  }
  if (c.maxMessageBytes < 4096 || c.maxMessageBytes > 2097152) {
    return fail("VASK_MAX_MESSAGE_BYTES must be between 4096 and 2097152");
  }
  if (c.trustedProxyHops < 0 || c.trustedProxyHops > 10) {
    return fail("VASK_TRUSTED_PROXY_HOPS must be between 0 and 10");
  }
  if (c.signup != "invite_only" && c.signup != "open") {
    return fail("VASK_SIGNUP must be invite_only or open");
  }
  if (c.signupPerIPPerDay < 1 || c.signupPerDay < 1 || c.maxAgentsPerUser < 1 ||
      c.maxOrgsPerUser < 1 || c.maxMessagesPerUser < 1 ||
      c.maxStoredBytesPerUser < c.maxMessageBytes || c.janitorIdleDays < 0) {
    return fail(
        "VASK_SIGNUP_PER_IP_PER_DAY, VASK_SIGNUP_PER_DAY, VASK_MAX_AGENTS_PER_USER, "
        "VASK_MAX_ORGS_PER_USER, and VASK_MAX_MESSAGES_PER_USER must be at least 1, "
        "VASK_JANITOR_IDLE_DAYS at least 0 (0 is never), and VASK_MAX_STORED_BYTES_PER_USER at "
        "least VASK_MAX_MESSAGE_BYTES");
  }
  if (c.maxStoredBytesUnconnected < c.maxMessageBytes ||
      c.maxStoredBytesUnconnected > c.maxStoredBytesPerUser) {
    return fail(
        "VASK_MAX_STORED_BYTES_UNCONNECTED must be at least VASK_MAX_MESSAGE_BYTES and at most "
        "VASK_MAX_STORED_BYTES_PER_USER");
  }
  if (c.maxStateBytes < 1048576 || c.maxStateBytes > 209715200) {
    return fail(
        "VASK_MAX_STATE_BYTES must be between 1048576 and 209715200 (the store reads at most "
        "256 MiB)");
  }
  if (c.noteRetentionReadDays < 0 || c.noteRetentionUnreadDays < 0 || c.noteTombstoneDays < 1) {
    return fail(
        "VASK_NOTE_RETENTION_READ_DAYS and VASK_NOTE_RETENTION_UNREAD_DAYS must be at least 0 (0 "
        "is never), and VASK_NOTE_TOMBSTONE_DAYS at least 1");
  }
  // A session, code or invite that expires as it is made, or an activity
  // window that nobody is ever inside, is a misconfiguration, not a choice.
  const std::pair<std::string_view, base::Duration> durations[] = {
      {"VASK_SESSION_TTL", c.sessionTTL},
      {"VASK_OTP_TTL", c.otpValidity},
      {"VASK_INVITE_TTL", c.inviteValidity},
      {"VASK_ACTIVE_WINDOW", c.activeWindow},
  };
  for (const auto& [name, d] : durations) {
    if (d <= base::Duration::zero()) {
      return fail(std::string(name) + " must be greater than zero");
    }
  }
  return c;
}

std::string Config::VerificationMode() const {
  if (!twilioAccountSID.empty() && !twilioAuthToken.empty() && !twilioVerifyService.empty()) {
    return "twilio";
  }
  return devMode ? "dev" : "invite_only";
}

std::string Config::SignupMode() const { return signup == "open" ? "open" : "invite_only"; }

bool Config::IsOperator(std::string_view handle) const {
  const std::string h = base::lowerTrimmed(handle);
  if (h.empty()) return false;
  for (const auto& op : operatorHandles) {
    if (op == h) return true;
  }
  return false;
}

std::vector<std::string> Config::SigningMasters() const {
  std::vector<std::string> out;
  if (!signingKey.empty()) out.push_back(signingKey);
  // Load always sets the data key; a hand-built record may not, and an empty
  // key must never mint or verify.
  if (!dataKey.empty()) out.push_back(dataKey);
  out.insert(out.end(), oldDataKeys.begin(), oldDataKeys.end());
  return out;
}

std::string Config::DataKeyFingerprint() const { return cryptox::KeyFingerprint(dataKey); }

std::string Config::DataKeyID() const { return cryptox::KeyID(dataKey); }

int64_t Config::UnreadRetentionDays(bool zeroRetention) const {
  if (!zeroRetention) return noteRetentionUnreadDays;
  if (noteRetentionUnreadDays >= 1 && noteRetentionUnreadDays <= 7) {
    return noteRetentionUnreadDays;
  }
  return 7;
}

}  // namespace vask::config
