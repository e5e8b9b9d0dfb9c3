#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vask::config {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string>;

// 32 bytes of 0x00, 0x01, 0x02, 0x03 in each of the key forms.
const std::string kKey0 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kKey1Hex = "0101010101010101010101010101010101010101010101010101010101010101";
const std::string kKey2Padded = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM";
const std::string kBadKeyText =
    "key must be 32 bytes encoded as base64url, base64, or 64 hex characters";

std::string bytes(char b) { return std::string(32, b); }

Env envOf(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Vars with(Vars base, const Vars& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

// A valid production environment, and a development one.
Vars prod(const Vars& extra = {}) {
  return with({{"VASK_DATA_KEY", kKey0}, {"VASK_PUBLIC_BASE_URL", "https://relay.example"}},
              extra);
}
Vars dev(const Vars& extra = {}) { return with({{"VASK_DEV_MODE", "true"}}, extra); }

std::string describe(const Vars& vars) {
  std::string out;
  for (const auto& [k, v] : vars) out += k + "=" + base::quote(v) + " ";
  return out;
}

Config loadOk(const Vars& vars) {
  auto r = Load(envOf(vars));
  EXPECT_TRUE(r.ok()) << describe(vars) << "\n  expected success, got: " << r.error().message();
  return r.ok() ? r.value() : Config{};
}

TEST(ConfigLoad, ProductionDefaults) {
  Config c = loadOk(prod());
  EXPECT_EQ(c.listenAddress, ":8787");
  EXPECT_EQ(c.dataPath, "./vask-data.json");
  EXPECT_EQ(c.publicBaseURL, "https://relay.example");
  EXPECT_EQ(c.serviceNotice, "");
  EXPECT_FALSE(c.devMode);
  EXPECT_EQ(c.dataKey, bytes(0));
  EXPECT_TRUE(c.oldDataKeys.empty());
  EXPECT_EQ(c.signingKey, "");
  EXPECT_EQ(c.adminKey, "");
  EXPECT_EQ(c.sessionTTL, 168h);
  EXPECT_EQ(c.otpValidity, 10min);
  EXPECT_EQ(c.inviteValidity, 72h);
  EXPECT_EQ(c.activeWindow, 2min);
  EXPECT_EQ(c.maxMessageBytes, 262144);
  EXPECT_EQ(c.trustedProxyHops, 0);
  EXPECT_EQ(c.signup, "invite_only");
  EXPECT_EQ(c.signupPerIPPerDay, 5);
  EXPECT_EQ(c.signupPerDay, 200);
  EXPECT_EQ(c.maxAgentsPerUser, 20);
  EXPECT_EQ(c.maxOrgsPerUser, 3);
  EXPECT_EQ(c.maxStoredBytesPerUser, 16777216);
  EXPECT_EQ(c.maxStoredBytesUnconnected, 1048576);
  EXPECT_EQ(c.maxStateBytes, 67108864);
  EXPECT_EQ(c.maxMessagesPerUser, 5000);
  EXPECT_EQ(c.noteRetentionReadDays, 0);
  EXPECT_EQ(c.noteRetentionUnreadDays, 0);
  EXPECT_EQ(c.noteTombstoneDays, 30);
  EXPECT_EQ(c.janitorIdleDays, 0);
  EXPECT_TRUE(c.analytics);
  EXPECT_TRUE(c.operatorHandles.empty());
  EXPECT_FALSE(c.versionCheck);
  EXPECT_EQ(c.versionCheckURL, "https://vaskel.dev/api/v1/meta");
}

TEST(ConfigLoad, DevelopmentGeneratesAFreshDataKey) {
  Config a = loadOk(dev());
  Config b = loadOk(dev());
  EXPECT_TRUE(a.devMode);
  EXPECT_EQ(a.dataKey.size(), 32u);
  EXPECT_NE(a.dataKey, b.dataKey) << "each start must draw its own key";
  EXPECT_NE(a.dataKey, bytes(0));
  EXPECT_EQ(a.publicBaseURL, "http://localhost:8787");
}

// Every rule that stops start-up, with the exact text it stops with.
TEST(ConfigLoad, Refusals) {
  const std::string hosted =
      "VASK_DEV_MODE=true is refused when PORT or K_SERVICE is set, which looks like a hosted "
      "deployment; unset it, or set VASK_DEV_MODE_FORCE=true for a deliberate local test";
  const std::string noKey =
      "VASK_DATA_KEY is required outside development mode (set VASK_DEV_MODE=true for a local "
      "run)";
  const std::string limits =
      "VASK_SIGNUP_PER_IP_PER_DAY, VASK_SIGNUP_PER_DAY, VASK_MAX_AGENTS_PER_USER, "
      "VASK_MAX_ORGS_PER_USER, and VASK_MAX_MESSAGES_PER_USER must be at least 1, "
      "VASK_JANITOR_IDLE_DAYS at least 0 (0 is never), and VASK_MAX_STORED_BYTES_PER_USER at "
      "least VASK_MAX_MESSAGE_BYTES";
  const std::string unconnected =
      "VASK_MAX_STORED_BYTES_UNCONNECTED must be at least VASK_MAX_MESSAGE_BYTES and at most "
      "VASK_MAX_STORED_BYTES_PER_USER";
  const std::string state =
      "VASK_MAX_STATE_BYTES must be between 1048576 and 209715200 (the store reads at most 256 "
      "MiB)";
  const std::string retention =
      "VASK_NOTE_RETENTION_READ_DAYS and VASK_NOTE_RETENTION_UNREAD_DAYS must be at least 0 (0 "
      "is never), and VASK_NOTE_TOMBSTONE_DAYS at least 1";
  const std::string msgBytes = "VASK_MAX_MESSAGE_BYTES must be between 4096 and 2097152";
  const std::string fetchDev = "VASK_FETCH_ALLOW_LOOPBACK and VASK_FETCH_CA_FILE need VASK_DEV_MODE=true";
  const auto badBase = [](const std::string& url) {
    return "VASK_PUBLIC_BASE_URL must be an http or https address with a host and no user, query or fragment, "
           "written in letters, digits and . : / _ ~ % [ ] - only; got " +
           base::quote(url);
  };

  struct Case {
    Vars vars;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, noKey},
      {{{"VASK_DATA_KEY", " \t "}, {"VASK_PUBLIC_BASE_URL", "https://x"}}, noKey},
      {dev({{"PORT", "8080"}}), hosted},
      {dev({{"K_SERVICE", "relay"}}), hosted},
      {dev({{"PORT", "8080"}, {"VASK_DEV_MODE_FORCE", "yes"}}), hosted},
      {dev({{"PORT", "8080"}, {"VASK_DEV_MODE_FORCE", "false"}}), hosted},
      // The hosted check comes before any value-form error is reported.
      {dev({{"PORT", "8080"}, {"VASK_SESSION_TTL", "7"}}), hosted},

      // Value forms: every error, in reading order, and nothing else checked.
      {{{"VASK_SESSION_TTL", "7"}, {"VASK_MAX_AGENTS_PER_USER", "many"}},
       "VASK_SESSION_TTL must be a duration such as 72h or 10m, got \"7\"\n"
       "VASK_MAX_AGENTS_PER_USER must be a whole number, got \"many\""},
      {prod({{"VASK_DEV_MODE", "yes"}, {"VASK_ANALYTICS", "on"}, {"VASK_MAX_STATE_BYTES", "1e6"}}),
       "VASK_DEV_MODE must be true or false, got \"yes\"\n"
       "VASK_MAX_STATE_BYTES must be a whole number, got \"1e6\"\n"
       "VASK_ANALYTICS must be true or false, got \"on\""},
      {prod({{"VASK_VERSION_CHECK", "a\"b\tc"}}),
       "VASK_VERSION_CHECK must be true or false, got \"a\\\"b\\tc\""},
      {prod({{"ZEPHRIN_OTP_TTL", "soon"}}),
       "VASK_OTP_TTL must be a duration such as 72h or 10m, got \"soon\""},
      {prod({{"VASK_INVITE_TTL", "9999999999h"}}),
       "VASK_INVITE_TTL must be a duration such as 72h or 10m, got \"9999999999h\""},
      {prod({{"VASK_JANITOR_IDLE_DAYS", "99999999999999999999"}}),
       "VASK_JANITOR_IDLE_DAYS must be a whole number, got \"99999999999999999999\""},
      {prod({{"VASK_SECURITY_CONTACT", "https://example.com/report"}}),
       "VASK_SECURITY_CONTACT must be an e-mail address"},
      {prod({{"VASK_SITE_VERIFICATION", "0123456789ABCDEF0123456789abcdef"}}),
       "VASK_SITE_VERIFICATION must be 32 lowercase hexadecimal digits"},
      {prod({{"VASK_SITE_VERIFICATION", "0123456789abcdef"}}),
       "VASK_SITE_VERIFICATION must be 32 lowercase hexadecimal digits"},

      // Keys.
      {prod({{"VASK_DATA_KEY", "short"}}), "VASK_DATA_KEY: " + kBadKeyText},
      {prod({{"VASK_DATA_KEYS_OLD", kKey3 + ", nope"}}), "VASK_DATA_KEYS_OLD entry 2: " + kBadKeyText},
      {prod({{"VASK_DATA_KEYS_OLD", "nope"}}), "VASK_DATA_KEYS_OLD entry 1: " + kBadKeyText},
      {prod({{"VASK_SIGNING_KEY", kKey0 + "A"}}), "VASK_SIGNING_KEY: " + kBadKeyText},
      // The data key is checked before the old keys, and they before the signing key.
      {prod({{"VASK_DATA_KEY", "x"}, {"VASK_DATA_KEYS_OLD", "y"}}), "VASK_DATA_KEY: " + kBadKeyText},
      {prod({{"VASK_DATA_KEYS_OLD", "y"}, {"VASK_SIGNING_KEY", "z"}}),
       "VASK_DATA_KEYS_OLD entry 1: " + kBadKeyText},

      // The public address goes unquoted into pages and the setup text's "curl ... | sh" line.
      {dev({{"VASK_PUBLIC_BASE_URL", "https://relay.example/$(reboot)"}}), badBase("https://relay.example/$(reboot)")},
      {dev({{"VASK_PUBLIC_BASE_URL", "https://relay.example;id"}}), badBase("https://relay.example;id")},
      {dev({{"VASK_PUBLIC_BASE_URL", "https://relay.example/a b"}}), badBase("https://relay.example/a b")},
      {dev({{"VASK_PUBLIC_BASE_URL", "https://me@relay.example"}}), badBase("https://me@relay.example")},
      {dev({{"VASK_PUBLIC_BASE_URL", "https://relay.example/?x=1"}}), badBase("https://relay.example/?x=1")},
      {dev({{"VASK_PUBLIC_BASE_URL", "https://relay.example#top"}}), badBase("https://relay.example#top")},
      {dev({{"VASK_PUBLIC_BASE_URL", "https://relay.example/%zz"}}), badBase("https://relay.example/%zz")},
      {dev({{"VASK_PUBLIC_BASE_URL", "ftp://relay.example"}}), badBase("ftp://relay.example")},
      {dev({{"VASK_PUBLIC_BASE_URL", "relay.example"}}), badBase("relay.example")},
      {dev({{"VASK_PUBLIC_BASE_URL", "https://"}}), badBase("https:")},
      {dev({{"VASK_PUBLIC_BASE_URL", "https://:443/x"}}), badBase("https://:443/x")},

      // Production only.
      {prod({{"VASK_PUBLIC_BASE_URL", "http://relay.example"}}),
       "VASK_PUBLIC_BASE_URL must use https outside development mode"},
      {{{"VASK_DATA_KEY", kKey0}}, "VASK_PUBLIC_BASE_URL must use https outside development mode"},
      {prod({{"VASK_ADMIN_KEY", std::string(23, 'k')}}),
       "VASK_ADMIN_KEY must be at least 24 characters"},

      // Ranges, one at a time, first in order.
      {prod({{"VASK_MAX_MESSAGE_BYTES", "4095"}}), msgBytes},
      {prod({{"VASK_MAX_MESSAGE_BYTES", "2097153"}}), msgBytes},
      {prod({{"VASK_MAX_MESSAGE_BYTES", "1"}, {"VASK_TRUSTED_PROXY_HOPS", "11"}}), msgBytes},
      {prod({{"VASK_TRUSTED_PROXY_HOPS", "11"}}), "VASK_TRUSTED_PROXY_HOPS must be between 0 and 10"},
      {prod({{"VASK_TRUSTED_PROXY_HOPS", "-1"}}), "VASK_TRUSTED_PROXY_HOPS must be between 0 and 10"},
      {prod({{"VASK_SIGNUP", "closed"}}), "VASK_SIGNUP must be invite_only or open"},
      {prod({{"VASK_SIGNUP_PER_IP_PER_DAY", "0"}}), limits},
      {prod({{"VASK_SIGNUP_PER_DAY", "0"}}), limits},
      {prod({{"VASK_MAX_AGENTS_PER_USER", "0"}}), limits},
      {prod({{"VASK_MAX_ORGS_PER_USER", "-3"}}), limits},
      {prod({{"VASK_MAX_MESSAGES_PER_USER", "0"}}), limits},
      {prod({{"VASK_JANITOR_IDLE_DAYS", "-1"}}), limits},
      {prod({{"VASK_MAX_MESSAGE_BYTES", "2097152"}, {"VASK_MAX_STORED_BYTES_PER_USER", "2097151"}}),
       limits},
      {prod({{"VASK_MAX_STORED_BYTES_PER_USER", "2000000"},
             {"VASK_MAX_STORED_BYTES_UNCONNECTED", "2000001"}}),
       unconnected},
      {prod({{"VASK_MAX_MESSAGE_BYTES", "1048577"}}), unconnected},
      {prod({{"VASK_MAX_STATE_BYTES", "1048575"}}), state},
      {prod({{"VASK_MAX_STATE_BYTES", "209715201"}}), state},
      {prod({{"VASK_NOTE_TOMBSTONE_DAYS", "0"}}), retention},
      {prod({{"VASK_NOTE_RETENTION_READ_DAYS", "-1"}}), retention},
      {prod({{"VASK_NOTE_RETENTION_UNREAD_DAYS", "-1"}}), retention},

      // Durations that could never be met.
      {prod({{"VASK_SESSION_TTL", "0"}}), "VASK_SESSION_TTL must be greater than zero"},
      {prod({{"VASK_OTP_TTL", "-10m"}}), "VASK_OTP_TTL must be greater than zero"},
      {prod({{"VASK_INVITE_TTL", "0s"}}), "VASK_INVITE_TTL must be greater than zero"},
      {dev({{"VASK_ACTIVE_WINDOW", "-1ns"}}), "VASK_ACTIVE_WINDOW must be greater than zero"},
      {prod({{"VASK_ACTIVE_WINDOW", "0"}, {"VASK_OTP_TTL", "0"}}),
       "VASK_OTP_TTL must be greater than zero"},
      {prod({{"VASK_SESSION_TTL", "0"}, {"VASK_NOTE_TOMBSTONE_DAYS", "0"}}), retention},

      // The fetcher's loopback and extra roots exist for local stand-ins only.
      {prod({{"VASK_FETCH_ALLOW_LOOPBACK", "true"}}), fetchDev},
      {prod({{"VASK_FETCH_CA_FILE", "/tmp/ca.pem"}}), fetchDev},
  };
  for (const auto& tc : cases) {
    auto r = Load(envOf(tc.vars));
    if (r.ok()) {
      ADD_FAILURE() << describe(tc.vars) << "\n  expected: " << tc.want << "\n  got success";
      continue;
    }
    EXPECT_EQ(r.error().message(), tc.want) << describe(tc.vars);
  }
}

// Accepted environments and the one member each is about.
TEST(ConfigLoad, AcceptedValues) {
  using Get = std::function<std::string(const Config&)>;
  const Get listen = [](const Config& c) { return c.listenAddress; };
  const Get dataPath = [](const Config& c) { return c.dataPath; };
  const Get baseURL = [](const Config& c) { return c.publicBaseURL; };
  const Get hops = [](const Config& c) { return std::to_string(c.trustedProxyHops); };
  const Get msgBytes = [](const Config& c) { return std::to_string(c.maxMessageBytes); };
  const Get signup = [](const Config& c) { return c.signup + "/" + c.SignupMode(); };
  const Get ttl = [](const Config& c) { return base::formatDuration(c.sessionTTL); };
  const Get flags = [](const Config& c) {
    return std::string(c.devMode ? "dev" : "prod") + (c.analytics ? " analytics" : "") +
           (c.versionCheck ? " versioncheck" : "");
  };
  const Get adminKey = [](const Config& c) { return c.adminKey; };
  const Get twilio = [](const Config& c) {
    return c.twilioAccountSID + "|" + c.twilioAuthToken + "|" + c.twilioVerifyService + "|" +
           c.twilioMessagingFrom;
  };

  struct Case {
    Vars vars;
    Get get;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dev({{"PORT", "8080"}, {"VASK_DEV_MODE_FORCE", "true"}}), listen, ":8080"},
      {prod({{"PORT", " 9000 "}}), listen, ":9000"},
      {prod({{"PORT", "9000"}, {"VASK_LISTEN", "127.0.0.1:1"}}), listen, "127.0.0.1:1"},

      {prod({{"ZEPHRIN_DATA_PATH", "old.json"}}), dataPath, "old.json"},
      {prod({{"ZEPHRIN_DATA_PATH", "old.json"}, {"VASK_DATA_PATH", "new.json"}}), dataPath,
       "new.json"},
      {prod({{"ZEPHRIN_DATA_PATH", "old.json"}, {"VASK_DATA_PATH", "  "}}), dataPath, "old.json"},
      {prod({{"VASK_DATA_PATH", "  :memory:\n"}}), dataPath, ":memory:"},
      {prod({{"VASK_DATA_PATH", ""}}), dataPath, "./vask-data.json"},

      {prod({{"VASK_PUBLIC_BASE_URL", "https://relay.example///"}}), baseURL,
       "https://relay.example"},
      {dev({{"VASK_PUBLIC_BASE_URL", "http://127.0.0.1:8787/"}}), baseURL, "http://127.0.0.1:8787"},
      {dev({{"VASK_PUBLIC_BASE_URL", "http://[::1]:8787/relay_1.0/~x%20y"}}), baseURL,
       "http://[::1]:8787/relay_1.0/~x%20y"},
      {prod({{"VASK_PUBLIC_BASE_URL", "https://relay.example:8443/vask"}}), baseURL, "https://relay.example:8443/vask"},

      {prod(), hops, "0"},
      {prod({{"K_SERVICE", "relay"}}), hops, "2"},
      {prod({{"PORT", "8080"}}), hops, "0"},
      {prod({{"K_SERVICE", "relay"}, {"VASK_TRUSTED_PROXY_HOPS", "0"}}), hops, "0"},
      {prod({{"VASK_TRUSTED_PROXY_HOPS", "10"}}), hops, "10"},

      {prod({{"VASK_MAX_MESSAGE_BYTES", "4096"}}), msgBytes, "4096"},
      {prod({{"VASK_MAX_MESSAGE_BYTES", "2097152"}, {"VASK_MAX_STORED_BYTES_UNCONNECTED", "2097152"}}),
       msgBytes, "2097152"},
      {prod({{"VASK_MAX_MESSAGE_BYTES", "+8192"}}), msgBytes, "8192"},

      {prod({{"VASK_SIGNUP", "OPEN"}}), signup, "open/open"},
      {prod({{"VASK_SIGNUP", " Invite_Only "}}), signup, "invite_only/invite_only"},

      {prod({{"VASK_SESSION_TTL", "1h30m"}}), ttl, "1h30m0s"},
      {prod({{"ZEPHRIN_SESSION_TTL", "24h"}}), ttl, "24h0m0s"},

      {prod({{"VASK_ANALYTICS", "F"}, {"VASK_VERSION_CHECK", "1"}}), flags, "prod versioncheck"},
      {prod({{"VASK_DEV_MODE", "False"}}), flags, "prod analytics"},
      {{{"ZEPHRIN_DEV_MODE", "TRUE"}}, flags, "dev analytics"},

      {prod({{"VASK_ADMIN_KEY", std::string(24, 'k')}}), adminKey, std::string(24, 'k')},
      {dev({{"VASK_ADMIN_KEY", "short"}}), adminKey, "short"},

      {prod({{"TWILIO_ACCOUNT_SID", " AC1 "},
             {"TWILIO_AUTH_TOKEN", "tok"},
             {"TWILIO_VERIFY_SERVICE_SID", "VA1"},
             {"TWILIO_MESSAGING_FROM", "+15550100"}}),
       twilio, "AC1|tok|VA1|+15550100"},
  };
  for (const auto& tc : cases) {
    auto r = Load(envOf(tc.vars));
    if (!r.ok()) {
      ADD_FAILURE() << describe(tc.vars) << "\n  expected " << tc.want
                    << ", got error: " << r.error().message();
      continue;
    }
    EXPECT_EQ(tc.get(r.value()), tc.want) << describe(tc.vars);
  }
}

TEST(ConfigLoad, KeysInEveryFormAndOrder) {
  Config c = loadOk(prod({{"VASK_DATA_KEY", " " + kKey1Hex + " "},
                          {"ZEPHRIN_DATA_KEYS_OLD", ",\n" + kKey2Padded + " ,\t" + kKey3 + "\n"},
                          {"VASK_SIGNING_KEY", kKey0}}));
  EXPECT_EQ(c.dataKey, bytes(1));
  EXPECT_EQ(c.oldDataKeys, (std::vector<std::string>{bytes(2), bytes(3)}));
  EXPECT_EQ(c.signingKey, bytes(0));
  EXPECT_EQ(c.SigningMasters(), (std::vector<std::string>{bytes(0), bytes(1), bytes(2), bytes(3)}));

  Config noSigning = loadOk(prod({{"VASK_DATA_KEYS_OLD", kKey3}}));
  EXPECT_EQ(noSigning.SigningMasters(), (std::vector<std::string>{bytes(0), bytes(3)}));
}

// make run keeps its key in a file: the key is read from there, and every
// refusal names the variable and the file.
TEST(ConfigLoad, DataKeyFromAFile) {
  char tmpl[] = "/tmp/vask-config-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string good = dir + "/dev-data.key", bad = dir + "/bad.key", missing = dir + "/none.key";
  std::ofstream(good) << kKey3 << "\n";
  std::ofstream(bad) << "not a key\n";

  Config c = loadOk({{"VASK_DATA_KEY_FILE", good}, {"VASK_PUBLIC_BASE_URL", "https://relay.example"}});
  EXPECT_EQ(c.dataKey, bytes(3));
  EXPECT_EQ(c.dataKeySource, good);
  EXPECT_EQ(loadOk(prod()).dataKeySource, "VASK_DATA_KEY");

  const struct {
    Vars vars;
    std::string error;
  } refusals[] = {
      {prod({{"VASK_DATA_KEY_FILE", good}}),
       "VASK_DATA_KEY and VASK_DATA_KEY_FILE are both set; give the data key once"},
      {dev({{"VASK_DATA_KEY_FILE", missing}}), "VASK_DATA_KEY_FILE: open " + missing + ": no such file or directory"},
      {dev({{"VASK_DATA_KEY_FILE", bad}}), "VASK_DATA_KEY_FILE: " + bad + ": " + kBadKeyText},
  };
  for (const auto& r : refusals) {
    auto loaded = Load(envOf(r.vars));
    ASSERT_FALSE(loaded.ok()) << describe(r.vars);
    EXPECT_EQ(loaded.error().message(), r.error);
  }
  std::filesystem::remove_all(dir);
}

TEST(ConfigDerived, VerificationMode) {
  struct Case {
    std::string sid, token, service;
    bool dev;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"AC", "tok", "VA", false, "twilio"},
      {"AC", "tok", "VA", true, "twilio"},
      {"AC", "tok", "", true, "dev"},
      {"", "", "", true, "dev"},
      {"AC", "", "VA", false, "invite_only"},
      {"", "", "", false, "invite_only"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.twilioAccountSID = tc.sid;
    c.twilioAuthToken = tc.token;
    c.twilioVerifyService = tc.service;
    c.devMode = tc.dev;
    EXPECT_EQ(c.VerificationMode(), tc.want)
        << "sid=" << tc.sid << " token=" << tc.token << " service=" << tc.service
        << " dev=" << tc.dev;
  }
}

TEST(ConfigDerived, OperatorHandles) {
  EXPECT_EQ(parseHandleList(" Alice ,,bob,\t CAROL\t, ,"),
            (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_TRUE(parseHandleList("").empty());
  EXPECT_TRUE(parseHandleList(" , ,").empty());

  Config c = loadOk(prod({{"VASK_OPERATOR_HANDLES", "alice, Bob ,,carol"}}));
  EXPECT_EQ(c.operatorHandles, (std::vector<std::string>{"alice", "bob", "carol"}));
  struct Case {
    std::string handle;
    bool want;
  };
  const std::vector<Case> cases = {
      {"BOB ", true}, {"alice", true}, {"\tCarol", true}, {"", false},
      {"  ", false},  {"bo", false},   {"dave", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.IsOperator(tc.handle), tc.want) << base::quote(tc.handle);
  }
  EXPECT_FALSE(Config{}.IsOperator("")) << "an empty list has no operators";
}

TEST(ConfigDerived, UnreadRetentionDays) {
  struct Case {
    int64_t configured;
    bool zeroRetention;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {0, false, 0}, {30, false, 30}, {3, false, 3},  {0, true, 7}, {30, true, 7},
      {3, true, 3},  {1, true, 1},    {7, true, 7},   {8, true, 7},
  };
  for (const auto& tc : cases) {
    Config c;
    c.noteRetentionUnreadDays = tc.configured;
    EXPECT_EQ(c.UnreadRetentionDays(tc.zeroRetention), tc.want)
        << "configured " << tc.configured << ", zero retention " << tc.zeroRetention;
  }
  Config loaded = loadOk(prod({{"VASK_NOTE_RETENTION_UNREAD_DAYS", "3"},
                               {"VASK_NOTE_RETENTION_READ_DAYS", "0"}}));
  EXPECT_EQ(loaded.UnreadRetentionDays(true), 3);
  EXPECT_EQ(loaded.noteRetentionReadDays, 0);
}

TEST(ConfigDerived, DataKeyFingerprint) {
  Config c;
  c.dataKey = bytes(0);
  EXPECT_EQ(c.DataKeyFingerprint(), "Zmh6rfhi");
  c.dataKey = bytes(1);
  EXPECT_EQ(c.DataKeyFingerprint(), "cs1uhCLE");
  EXPECT_NE(c.DataKeyID(), c.DataKeyFingerprint()) << "two names of one key, each logged";
}

}  // namespace
}  // namespace vask::config

namespace vask::config {
namespace {

// The auth token goes with every Twilio request, so only loopback may see it in the clear.
TEST(ConfigLoad, TwilioAddresses) {
  const Config defaults = loadOk(prod());
  EXPECT_EQ(defaults.twilioVerifyURL, "https://verify.twilio.com");
  EXPECT_EQ(defaults.twilioAPIURL, "https://api.twilio.com");
  for (const char* url : {"https://verify.example/", "http://127.0.0.1:8080", "http://[::1]:9/", "HTTP://LocalHost"}) {
    const Config c = loadOk(prod({{"VASK_TWILIO_VERIFY_URL", url}, {"VASK_TWILIO_API_URL", url}}));
    EXPECT_FALSE(c.twilioVerifyURL.ends_with('/')) << url;
  }
  for (const auto& [name, url] :
       {std::pair{"VASK_TWILIO_VERIFY_URL", "http://example.com"}, {"VASK_TWILIO_API_URL", "http://10.0.0.1"},
        {"VASK_TWILIO_API_URL", "http://127.0.0.1@evil.example"}, {"VASK_TWILIO_VERIFY_URL", "ftp://127.0.0.1"},
        {"VASK_TWILIO_VERIFY_URL", "https://"}, {"VASK_TWILIO_API_URL", "http://localhost.evil.example"}}) {
    auto r = Load(envOf(dev({{name, url}})));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message(), std::string(name) + " must use https (plain http only to a loopback address)");
  }
}

}  // namespace
}  // namespace vask::config
