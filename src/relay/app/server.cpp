// Building the service, its default settings, and the run loop with its background loops.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

#include "base/http_server.hpp"
#include "mcp/server.hpp"
#include "relay/accounts/sms.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/accounts/verify_provider.hpp"
#include "relay/notes/notes.hpp"
#include "relay/projects/projects.hpp"
#include "relay/mcp_http/mcp_http.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/browser/browser.hpp"
#include "relay/invites/invites.hpp"
#include "relay/operator/operator.hpp"
#include "relay/server.hpp"
#include "relay/site/site.hpp"
#include "relay/site/web_hits.hpp"

namespace vask::relay {

namespace {
// How late a log line may reach standard output while serving.
constexpr std::chrono::milliseconds kLogBatchDelay{3};
}  // namespace

config::Config withDefaults(config::Config cfg) {
  auto atLeast = [](int64_t& v, int64_t d) {
    if (v <= 0) v = d;
  };
  atLeast(cfg.signupPerIPPerDay, 5);
  atLeast(cfg.signupPerDay, 200);
  atLeast(cfg.maxAgentsPerUser, 20);
  atLeast(cfg.maxOrgsPerUser, 3);
  atLeast(cfg.maxStoredBytesPerUser, 16 << 20);
  atLeast(cfg.maxStoredBytesUnconnected, 1 << 20);
  atLeast(cfg.maxStateBytes, 64 << 20);
  atLeast(cfg.maxMessagesPerUser, 5000);
  if (cfg.signup.empty()) cfg.signup = "invite_only";
  return cfg;
}

Server::Server(config::Config cfg, std::unique_ptr<store::Store> store, cryptox::Cipher cipher,
               std::ostream& logOut)
    : cfg_(std::move(cfg)),
      store_(std::move(store)),
      verifier_(newVerificationProvider(cfg_, twilioCalls_)),
      sms_(newSMSSender(cfg_, twilioCalls_)),
      cipher_(std::move(cipher)),
      logger_(logOut),
      fetcher_(base::http::GuardOptions{cfg_.fetchAllowLoopback, cfg_.fetchCAFile}) {
  // The indexes follow every wholesale replacement of the document.
  store_->setResetHook([this](const model::State& st) {
    tokens_.rebuild(st);
    phones_.rebuild(st);
  });
  store_->setEventSink([this](std::string_view level, std::string_view event, std::string_view error) {
    logger_.log(level, event, {{"error", std::string(error)}});
  });
  // Each area is given the areas it calls; where two call each other, the
  // one built first is handed the other once it exists.
  people_ = std::make_unique<People>(ctx_);
  notes_ = std::make_unique<Notes>(ctx_, *people_, phones_);
  browser_ = std::make_unique<Browser>(ctx_, *notes_, *people_);
  projects_ = std::make_unique<Projects>(ctx_, *notes_, *people_, *browser_);
  notes_->use(*projects_);
  webHits_ = std::make_unique<WebHits>(ctx_, [this](const Request& r) { return carriesAdminKey(r); });
  accounts_ = std::make_unique<Accounts>(ctx_, *people_, *browser_, verifier_, phones_);
  people_->use(*accounts_);
  oauth_ = std::make_unique<OAuth>(ctx_, fetcher_, documentFetches_);
  autoConnect_ = std::make_unique<AutoConnect>(ctx_, *oauth_, documentFetches_);
  oauth_->use(*autoConnect_);
  orgs_ = std::make_unique<Orgs>(ctx_, *people_, *accounts_, *notes_, *autoConnect_);
  accounts_->use(*orgs_);
  invites_ = std::make_unique<Invites>(ctx_, *orgs_, *people_, sms_.get());
  site_ = std::make_unique<Site>(ctx_, *invites_);
  oauth_->use(*site_);
  operator_ = std::make_unique<Operator>(ctx_, *webHits_, *accounts_, *orgs_, *people_);
  mcpHttp_ = std::make_unique<McpHttp>(ctx_, mcpAreas{*notes_, *people_, *invites_, *accounts_, *orgs_, *projects_});
  registerRoutes();
}

Server::~Server() {
  // The last write of the document is still reported while the logger lives.
  (void)store_->Compact();
  store_->setEventSink(nullptr);
}

void Server::setVerifierForTesting(std::unique_ptr<verificationProvider> p) { verifier_ = std::move(p); }

Result<std::unique_ptr<Server>> Server::New(const config::Config& in, std::ostream& logOut) {
  config::Config cfg = withDefaults(in);
  auto cipher = cryptox::Cipher::New(cfg.dataKey, cfg.oldDataKeys);
  if (!cipher) return cipher.error();
  // The ring goes first: a document holding values it cannot open is refused
  // before anything is served or written.
  auto st = store::Open(cfg.dataPath, &*cipher, cfg.dataKeySource);
  if (!st) return st.error();
  mcp::SetServerVersion(kVersion);
  return std::unique_ptr<Server>(new Server(std::move(cfg), std::move(*st), std::move(*cipher), logOut));
}

std::string Server::clientIP(const Request& r) const {
  return relay::clientIP(r, static_cast<int>(cfg_.trustedProxyHops));
}

std::string Server::clientKey(const Request& r) const { return rateLimitKey(clientIP(r)); }

std::vector<std::function<void(std::stop_token)>> Server::loops() {
  std::vector<std::function<void(std::stop_token)>> out;
  if (cfg_.versionCheck) out.emplace_back([this](std::stop_token stop) { versionCheckLoop(stop); });
  out.emplace_back([this](std::stop_token stop) { janitorLoop(stop); });
  out.emplace_back([this](std::stop_token stop) { counterFlushLoop(stop); });
  out.emplace_back(webHits_->loop());
  return out;
}

Error Server::Run(const Context& ctx, std::function<void(const std::string&)> onListening) {
  base::http::ServerOptions opt;
  opt.classify = [this](Request& r) { return classFor(r); };
  opt.outboundThreads = kOutboundThreads;
  base::http::Server http([this](ResponseWriter& w, Request& r) { serveHTTP(w, r); }, opt);

  // While serving, log lines go out in batches a few milliseconds late; a
  // process dying of an uncaught failure writes what is gathered first.
  logger_.startBatching(kLogBatchDelay);
  static const std::terminate_handler previous = std::set_terminate([] {
    base::LineSink::flushAll();
    if (previous != nullptr) previous();
    std::abort();
  });
  struct StopBatching {
    Logger& logger;
    ~StopBatching() { logger.stopBatching(); }
  } stopBatching{logger_};

  std::vector<std::jthread> tasks;
  for (auto& loop : loops()) tasks.emplace_back(std::move(loop));
  // A jthread asks its loop to stop and joins it when it goes.
  auto stopLoops = [&] { tasks.clear(); };

  logger_.info("relay_started",
               {{"version", kVersion},
                {"listen", cfg_.listenAddress},
                {"public_base_url", cfg_.publicBaseURL},
                {"store", std::string(store_->Kind())},
                {"data_path", cfg_.dataPath},
                {"verification_mode", cfg_.VerificationMode()},
                {"signup", cfg_.SignupMode() == "open" ? "open" : "invite_only"},
                {"admin_api", !cfg_.adminKey.empty()},
                {"dev_mode", cfg_.devMode},
                {"trusted_proxy_hops", cfg_.trustedProxyHops},
                {"release_dir", !site_->releaseDir().empty()},
                {"analytics", webHits_->on()},
                {"operators", static_cast<int64_t>(cfg_.operatorHandles.size())},
                {"key_id", cipher_.PrimaryKeyID()},
                {"key_fingerprint", cfg_.DataKeyFingerprint()}});
  // Test-only settings that widen what the guarded fetcher reaches: say so loudly.
  if (cfg_.fetchAllowLoopback || !cfg_.fetchCAFile.empty()) {
    logger_.warn("fetch_test_settings_on",
                 {{"allow_loopback", cfg_.fetchAllowLoopback}, {"ca_file", !cfg_.fetchCAFile.empty()}});
  }

  if (Error err = http.listen(cfg_.listenAddress)) {
    stopLoops();
    return err;
  }
  // With port 0 the address only exists now; operators and tests read it here.
  logger_.info("relay_listening", {{"address", http.boundAddress()}});
  if (onListening) onListening(http.boundAddress());

  std::promise<void> served;
  auto servedDone = served.get_future();
  std::thread serving([&] {
    http.serve();
    served.set_value();
  });
  // Wake when the context ends; serving ends only through shutdown below.
  ctx.wait();
  const Error shutdownErr = http.shutdown(std::chrono::seconds(10));
  servedDone.wait();
  serving.join();
  stopLoops();
  // Counts bumped since the last tick would otherwise be lost with the process.
  if (Error err = flushCounters()) logger_.warn("counter_flush_failed", {{"error", err.message()}});
  webHits_->flushAnalytics(true);
  if (SaveAtStop()) return ErrNotSaved();
  return shutdownErr;
}

Error Server::SaveAtStop() {
  // After a stop the state file alone is the backup operators copy: when it
  // cannot be made whole, the stop fails loudly and names what else to keep.
  Error err = store_->Close();
  if (err) logger_.error("state_save_failed", {{"error", err.message()}});
  return err;
}

const Error& ErrNotSaved() {
  static const Error err = Error::make("the state was not saved whole at stop");
  return err;
}

}  // namespace vask::relay
