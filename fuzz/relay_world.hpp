#pragma once
// A relay in this process on a memory store, filled the same way for every
// input, so that an input reaches past the guards and a fault it finds shows
// again when the input runs alone: the two demo people with fixed session and
// agent tokens, an admin key, two registered OAuth clients (one public, one
// confidential) and a client document already fetched, an endpoint of each
// registered client connected by OAuth with a pending code and a refresh
// token, an organization, an invitation and a note from Marlo to Tavo.
// Requests go straight to the server's handler, as the HTTP server hands them
// over, on a fixed clock. An input gets the previous input's world when that
// left the document as it was built (most inputs are refused), else a new one.
//
// Inputs name what the world holds by placeholders, "{name}", replaced before
// the request is made; the wildcard names of the route table are among them,
// so a route pattern is itself a request line that reaches its handler.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "cryptox/cipher.hpp"
#include "fuzz_input.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/oauth/oauth_http.hpp"
#include "relay/server.hpp"

// Worlds are built again and again, and AddressSanitizer's default quarantine
// of freed memory (256 MB) keeps handing out fresh pages to them: half of the
// time went to page faults. A smaller one still catches a use after free
// within an input. This header is included by one file per target.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

namespace vask::fuzz {

using Header = std::pair<std::string, std::string>;

// The texts every world holds the same.
struct Fixed {
  static std::string token(std::string_view prefix, std::string_view name) {
    std::string t(name);
    t.resize(43, '0');
    return std::string(prefix) + t;
  }
  static inline const std::string dataKey = std::string(32, 'k');
  static inline const std::string adminKey = "vask-fuzz-admin-key-0123456789";
  static inline const std::string tavoSession = token("vask_sess_", "fuzzTavo");
  static inline const std::string marloSession = token("vask_sess_", "fuzzMarlo");
  static inline const std::string tavoAgent = token("vask_agent_", "fuzzTavo");
  static inline const std::string marloAgent = token("vask_agent_", "fuzzMarlo");
  // Tavo's endpoint connected by the confidential client, Marlo's by the public one.
  static inline const std::string tavoOAuth = token("vask_agent_", "fuzzTavoOAuth");
  static inline const std::string marloOAuth = token("vask_agent_", "fuzzMarloOAuth");
  static inline const std::string tavoRefresh = token("vaskr_", "fuzzTavo");
  static inline const std::string marloRefresh = token("vaskr_", "fuzzMarlo");
  static inline const std::string tavoCode = token("vaska_", "fuzzTavo");
  static inline const std::string marloCode = token("vaska_", "fuzzMarlo");
  // RFC 7636's example pair.
  static constexpr const char* verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  static constexpr const char* challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  static constexpr const char* publicRedirect = "https://claude.ai/api/mcp/auth_callback";
  static constexpr const char* confidentialRedirect = "http://127.0.0.1/callback";
  static constexpr const char* documentClient = "https://app.example/oauth/client.json";
  static constexpr const char* documentRedirect = "https://app.example/oauth/callback";
  static constexpr const char* baseURL = "https://relay.example";
  static constexpr const char* remoteAddr = "198.51.100.7:40000";
};

// What a world is built with: the reader targets need no organization,
// invitation or note.
struct WorldOptions {
  bool full = true;
};

class World {
 public:
  explicit World(WorldOptions options = {}) : clock_(base::Time::fromCivil(2027, 1, 5, 12)) {
    config::Config cfg;
    cfg.dataPath = ":memory:";
    cfg.dataKey = Fixed::dataKey;
    cfg.devMode = true;
    cfg.publicBaseURL = Fixed::baseURL;
    cfg.adminKey = Fixed::adminKey;
    cfg.operatorHandles = {"marlo"};
    cfg.signup = "open";
    auto made = relay::Server::New(cfg, log_);
    if (!made) broken("the server", made.error().message());
    server_ = std::move(*made);
    keys_ = std::make_unique<relay::ClientKeys>(server_->cfg().SigningMasters());
    patterns_ = server_->routePatterns();
    seedPeople();
    seedOAuth();
    if (options.full) seedActivity();
    built_ = document();
    log_.str("");
  }

  // The world for the next input: the last one while its document is as built.
  static World& forInput(std::unique_ptr<World>& last, WorldOptions options = {}) {
    if (!last || last->document() != last->built_) {
      // The old world's clock goes first, so the new one's stays in force.
      last.reset();
      last = std::make_unique<World>(options);
    }
    // Each input comes from an address of its own, so that no rate limit of
    // the routes fills up over a run on a clock that stands still.
    ++last->inputs_;
    const uint32_t n = last->inputs_;
    last->remote_ = "10." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) + "." +
                    std::to_string(n & 0xff) + ":40000";
    return *last;
  }

  relay::Server& server() { return *server_; }
  const relay::ClientKeys& clientKeys() const { return *keys_; }

  // Every "{name}" this world knows replaced by its value; other text as it is.
  std::string expand(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '{') {
        const size_t close = text.find('}', i + 1);
        if (close != std::string_view::npos) {
          auto it = values_.find(std::string(text.substr(i + 1, close - i - 1)));
          if (it != values_.end()) {
            out += it->second;
            i = close + 1;
            continue;
          }
        }
      }
      out += text[i++];
    }
    return out;
  }

  // The bearer tokens an input chooses from; the first is none.
  static const std::vector<std::string>& bearers() {
    static const std::vector<std::string> all = {
        "",
        Fixed::tavoSession,
        Fixed::marloSession,
        Fixed::tavoAgent,
        Fixed::marloAgent,
        Fixed::adminKey,
        Fixed::tavoOAuth,
        Fixed::marloOAuth,
    };
    return all;
  }

  // The request as the HTTP server hands it to the handler: target split and
  // decoded, a Host, the body's length, the body cut at the route's cap.
  // Nothing when the server would have refused it before any handler: a
  // target that is no origin-form path, a path with a malformed escape, or
  // more than one Host.
  std::optional<base::http::Request> request(std::string_view method, std::string_view target,
                                             const std::vector<Header>& headers, std::string_view body) {
    if (target.empty() || target[0] != '/') return std::nullopt;
    const auto hosts = std::count_if(headers.begin(), headers.end(), [](const Header& h) {
      return base::equalFold(h.first, "Host");
    });
    if (hosts > 1) return std::nullopt;
    base::http::Request r;
    r.method = std::string(method);
    r.target = std::string(target);
    const size_t q = target.find('?');
    r.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    if (!base::http::unescapePath(r.rawPath, r.path)) return std::nullopt;
    r.remoteAddr = remote_;
    bool host = false;
    for (const auto& [name, value] : headers) {
      // The length is the body's own, as the HTTP server would have read it.
      if (base::equalFold(name, "Content-Length") || base::equalFold(name, "Transfer-Encoding")) continue;
      r.headers.add(name, value);
      host = host || base::equalFold(name, "Host");
    }
    if (!host) r.headers.add("Host", "relay.example");
    if (!body.empty()) r.headers.add("Content-Length", std::to_string(body.size()));
    r.host = r.headers.get("Host");
    const auto cap = static_cast<size_t>(std::max<int64_t>(server_->bodyCapFor(r), 0));
    r.body = std::string(body.substr(0, cap));
    r.bodyOverCap = body.size() > cap;
    return r;
  }

  base::http::Recorder serve(base::http::Request& r) {
    keepOffline(r);
    // Every fetch, whatever its outcome, leaves an entry in the cache.
    const size_t documents = server_->oauth().clientDocs().size();
    base::http::Recorder w;
    server_->serveHTTP(w, r);
    if (server_->oauth().clientDocs().size() != documents) fail("a client document was fetched");
    // VASK_FUZZ_SHOW=1 prints every answer: how to see what a seed reaches.
    static const bool show = std::getenv("VASK_FUZZ_SHOW") != nullptr;
    if (show) {
      std::fprintf(stderr, "%s %s -> %d %.300s\n", r.method.c_str(), r.target.c_str(), w.status(), w.body().c_str());
    }
    checkLog(r, w);
    return w;
  }

  // A request that must reach its handler, for the targets' own steps.
  base::http::Recorder call(std::string_view method, std::string_view target, const std::vector<Header>& headers,
                            std::string_view body) {
    auto r = request(method, target, headers, body);
    if (!r) broken("a request of the target", std::string(method) + " " + std::string(target));
    return serve(*r);
  }

  static std::optional<base::JsonValue> json(const base::http::Recorder& w) {
    auto v = base::parseJson(w.body());
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  // The string at the path of keys in a JSON reply, "" when there is none.
  static std::string member(const base::http::Recorder& w, std::initializer_list<std::string_view> path) {
    auto v = json(w);
    const base::JsonValue* m = v ? &*v : nullptr;
    for (auto key : path) m = m != nullptr ? m->find(key) : nullptr;
    return m != nullptr && m->isString() ? m->text() : std::string();
  }
  static std::string member(const base::http::Recorder& w, std::string_view key) { return member(w, {key}); }

  // A fault of the harness itself, not of the relay.
  [[noreturn]] static void broken(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz world: %.*s failed: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
  }

 private:
  static bool isDocumentID(std::string_view id) { return id.substr(0, 8) == "https://"; }

  // A client document is never fetched: whatever https client_id the request
  // carries is answered from the cache, read the way the handler will read it.
  void keepOffline(base::http::Request& r) {
    const std::string pattern = routeOf(r);
    std::vector<std::string> ids;
    if (pattern == "POST /oauth/token") {
      if (auto form = relay::postForm(r)) {
        std::string id, secret;
        relay::clientCredentials(r, *form, id, secret);
        ids.push_back(id);
      }
    } else if (pattern == "POST /api/v1/oauth/describe" || pattern == "POST /api/v1/oauth/approve") {
      relay::oauthAuthorizeRequest req;
      base::http::Recorder scratch;
      if (!relay::decodeJSON(scratch, r, req)) ids.push_back(req.clientId);
    }
    for (const auto& id : ids) {
      const std::string key(base::trimSpace(id));
      if (!isDocumentID(key) || server_->oauth().clientDocs().get(key)) continue;
      server_->oauth().clientDocs().put(key, std::nullopt, base::Error::make("no fetches while fuzzing"),
                                std::chrono::hours(24));
    }
  }

  std::string routeOf(base::http::Request& r) {
    (void)server_->bodyCapFor(r);
    if (!r.match || r.match->kind != base::http::RouteMatch::Kind::Found) return {};
    return patterns_.at(r.match->route);
  }

  // A handler that threw (the middleware answers 500 and logs it), and any
  // other 500.
  void checkLog(const base::http::Request& r, const base::http::Recorder& w) {
    const std::string lines = log_.str();
    log_.str("");
    if (lines.find("\"msg\":\"panic\"") != std::string::npos) {
      std::fprintf(stderr, "%s %s\n%s", r.method.c_str(), r.target.c_str(), lines.c_str());
      fail("a handler threw");
    }
    // 501 names a feature this relay does not offer; 500 is a fault.
    if (w.status() == 500) {
      std::fprintf(stderr, "%s %s -> %d %s\n%s", r.method.c_str(), r.target.c_str(), w.status(), w.body().c_str(),
                   lines.c_str());
      fail("a 500 answer");
    }
  }

  void update(const std::function<void(model::State&)>& fn) {
    const base::Error err = server_->store().Update([&](model::State& st) -> base::Error {
      fn(st);
      return {};
    });
    if (err) broken("a seeding update", err.message());
  }

  void seedPeople() {
    auto demo = server_->SeedDemo();
    if (!demo) broken("the demo seed", demo.error().message());
    const base::Time now = base::nowUTC();
    update([&](model::State& st) {
      auto session = [&](const std::string& id, const std::string& token) {
        model::Session& s = st.sessions.at(id);
        s.tokenHash = cryptox::HashToken(token);
        server_->accounts().noteSessionTokenLocked(s);
      };
      session("sess_demo_tavo", Fixed::tavoSession);
      session("sess_demo_marlo", Fixed::marloSession);
      // A second session of Tavo's, one that Tavo may revoke.
      model::Session other;
      other.id = "sess_fuzz_tavo_laptop";
      other.userId = "usr_demo_tavo";
      other.tokenHash = cryptox::HashToken(Fixed::token("vask_sess_", "fuzzTavoLaptop"));
      other.createdAt = now;
      other.expiresAt = now.add(std::chrono::hours(24));
      server_->accounts().addSessionLocked(st, now, other);
      auto agent = [&](const std::string& id, const std::string& token) {
        model::Agent& a = st.agents.at(id);
        a.tokenHash = cryptox::HashToken(token);
        server_->noteAgentTokenLocked(a);
      };
      agent("agt_demo_tavo_claude", Fixed::tavoAgent);
      agent("agt_demo_marlo_codex", Fixed::marloAgent);
    });
    values_ = {
        {"tavoSession", Fixed::tavoSession},
        {"marloSession", Fixed::marloSession},
        {"tavoAgent", Fixed::tavoAgent},
        {"marloAgent", Fixed::marloAgent},
        {"adminKey", Fixed::adminKey},
        {"agentID", "agt_demo_tavo_claude"},
        {"sessionID", "sess_fuzz_tavo_laptop"},
        {"handle", "marlo"},
        {"peerID", "usr_demo_marlo"},
    };
  }

  void seedOAuth() {
    relay::oauthClient pub;
    pub.name = "Claude";
    pub.redirectURIs = {Fixed::publicRedirect};
    pub.issuedAt = 1800000000;
    relay::oauthClient conf;
    conf.name = "Cursor";
    conf.redirectURIs = {Fixed::confidentialRedirect, "cursor://oauth/callback"};
    conf.auth = "basic";
    conf.issuedAt = 1800000000;
    const std::string pubId = keys_->encodeClientID(pub);
    const std::string confId = keys_->encodeClientID(conf);
    const std::string secret = keys_->clientSecret(confId);
    relay::oauthClient doc;
    doc.name = "Muse";
    doc.redirectURIs = {Fixed::documentRedirect};
    doc.document = true;
    server_->oauth().clientDocs().put(Fixed::documentClient, doc, {}, std::chrono::hours(24));

    const base::Time now = base::nowUTC();
    update([&](model::State& st) {
      auto connect = [&](const std::string& id, const std::string& userId, const std::string& slug,
                         const std::string& kind, const relay::oauthClient& client, const std::string& clientId,
                         const std::string& access, const std::string& refresh, const std::string& code) {
        model::Agent a;
        a.id = id;
        a.userId = userId;
        a.slug = slug;
        a.publicName = client.name;
        a.kind = kind;
        a.enabled = true;
        a.visibility = "friends";
        a.createdAt = a.updatedAt = now;
        a.oauthClient = client.name;
        a.oauthClientId = clientId;
        a.tokenHash = cryptox::HashToken(access);
        a.refreshHash = cryptox::HashToken(refresh);
        a.oauthCode = model::OAuthCode{cryptox::HashToken(code), clientId, client.redirectURIs.front(),
                                       Fixed::challenge, now.add(std::chrono::minutes(5))};
        st.agents[a.id] = a;
        server_->noteAgentTokenLocked(a);
      };
      connect("agt_fuzz_tavo_cursor", "usr_demo_tavo", "cursor", "cursor", conf, confId, Fixed::tavoOAuth,
              Fixed::tavoRefresh, Fixed::tavoCode);
      connect("agt_fuzz_marlo_claude", "usr_demo_marlo", "claude", "claude", pub, pubId, Fixed::marloOAuth,
              Fixed::marloRefresh, Fixed::marloCode);
    });
    const std::map<std::string, std::string> oauth = {
        {"publicClient", pubId},
        {"publicRedirect", Fixed::publicRedirect},
        {"confidentialClient", confId},
        {"confidentialSecret", secret},
        {"confidentialRedirect", Fixed::confidentialRedirect},
        {"confidentialBasic", "Basic " + cryptox::base64StdEncode(confId + ":" + secret)},
        {"documentClient", Fixed::documentClient},
        {"documentRedirect", Fixed::documentRedirect},
        {"publicCode", Fixed::marloCode},
        {"confidentialCode", Fixed::tavoCode},
        {"publicRefresh", Fixed::marloRefresh},
        {"confidentialRefresh", Fixed::tavoRefresh},
        {"verifier", Fixed::verifier},
        {"challenge", Fixed::challenge},
    };
    values_.insert(oauth.begin(), oauth.end());
  }

  // What the routes make: an organization of both, an invitation of Tavo's
  // and a note from Marlo's agent to Tavo.
  void seedActivity() {
    const Header admin{"Authorization", "Bearer " + Fixed::adminKey};
    const Header type{"Content-Type", "application/json"};
    expect(call("POST", "/api/v1/admin/orgs", {admin, type},
                R"({"slug":"acme","name":"Acme","owner_handle":"tavo","members_can_invite":true})"),
           201, "an organization");
    expect(call("POST", "/api/v1/admin/orgs/acme/members", {admin, type}, R"({"handle":"marlo","role":"member"})"),
           200, "a member");
    auto invite = call("POST", "/api/v1/invites", {{"Authorization", "Bearer " + Fixed::tavoSession}, type},
                       R"({"expires_hours":24,"name":"Robin"})");
    expect(invite, 201, "an invitation");
    values_["token"] = member(invite, "token");
    values_["inviteID"] = member(invite, {"invite", "id"});
    values_["orgSlug"] = "acme";
    auto note = call("POST", "/api/v1/agent/messages", {{"Authorization", "Bearer " + Fixed::marloAgent}, type},
                     R"({"to_handle":"tavo","subject":"Fuzz","body":"Hello Tavo, the seeded note."})");
    expect(note, 201, "a note");
    values_["messageID"] = member(note, {"message", "id"});
    values_["threadID"] = member(note, {"message", "thread_id"});
    for (const char* name : {"token", "inviteID", "messageID", "threadID"}) {
      if (values_[name].empty()) broken("seeding", std::string("no ") + name);
    }
  }

  static void expect(const base::http::Recorder& w, int status, std::string_view what) {
    if (w.status() != status) broken(what, std::to_string(w.status()) + " " + w.body());
  }

  std::string document() {
    return server_->store().View([](const model::State& st) { return model::EncodeState(st); });
  }

  base::FakeClock clock_;
  std::ostringstream log_;
  std::unique_ptr<relay::Server> server_;
  std::unique_ptr<relay::ClientKeys> keys_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> patterns_;
  std::string built_;
  uint32_t inputs_ = 0;
  std::string remote_ = Fixed::remoteAddr;
};

}  // namespace vask::fuzz
