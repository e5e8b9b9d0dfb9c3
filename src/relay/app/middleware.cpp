// The middleware around every route: security headers, CORS, the panic guard and the request log.

#include <execinfo.h>

#include <chrono>
#include <exception>
#include <optional>

#include "base/ascii.hpp"
#include "base/router.hpp"
#include "relay/browser/browser.hpp"
#include "relay/core/route_table.hpp"
#include "relay/server.hpp"
#include "relay/site/site.hpp"
#include "relay/site/web_hits.hpp"

namespace vask::relay {
namespace {

// The prefixes of every token and key the relay issues or still accepts.
constexpr std::string_view kTokenPrefixes[] = {"vask_sess_", "vask_agent_", "vask_inv_",  "vask_rk_",
                                               "vask_pk_",   "vask_bc_",    "vask_brw_",  "vask_acsetup_",
                                               "vaska_",     "vaskr_",      "vasks_",     "zep_sess_",
                                               "zep_agent_", "zep_inv_"};

bool containsFold(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (base::equalFoldASCII(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

bool carriesToken(std::string_view segment) {
  for (auto prefix : kTokenPrefixes) {
    if (containsFold(segment, prefix)) return true;
  }
  return false;
}

// The log forms of the paths that carry an invitation token or a publishable key.
std::optional<std::string> secretRoutePath(std::string_view path) {
  if (const std::string_view form = familyRules(path).logAs; !form.empty()) return std::string(form);
  if (auto site = siteLogPath(path)) return std::string(*site);
  return std::nullopt;
}

// Whatever a script's name is asked for, the answer is not kept: even a 404
// there may be a script a proxy would otherwise hand out.
bool scriptName(std::string_view p) { return p.ends_with(".sh") || p.ends_with(".ps1"); }

std::string stackTrace() {
  void* frames[48];
  const int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names != nullptr; ++i) {
    out += names[i];
    out += '\n';
  }
  free(names);
  return out;
}

}  // namespace

// Invitation tokens, publishable keys and every other token never reach the
// log. The router sends a path that is not clean to its clean form, so
// "//join/<token>" is a join path too; and a segment holding a token's prefix
// is masked wherever it stands, in whatever letter case, so that no path the
// rules above miss can carry one. A clean path without a token stays as sent.
std::string logPath(std::string_view path) {
  if (auto fixed = secretRoutePath(path)) return *fixed;
  if (auto fixed = secretRoutePath(base::cleanPath(path))) return *fixed;
  std::string out;
  out.reserve(path.size());
  for (size_t at = 0;;) {
    const size_t slash = path.find('/', at);
    const std::string_view segment = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    out += carriesToken(segment) ? std::string_view("[redacted]") : segment;
    if (slash == std::string_view::npos) break;
    out += '/';
    at = slash + 1;
  }
  return out;
}

void allowAnyOrigin(ResponseWriter& w) {
  auto& h = w.header();
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Headers", "Authorization, Content-Type, MCP-Protocol-Version");
  h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  h.remove("Vary");
}

bool isBrandImage(std::string_view path) {
  static constexpr std::string_view kImages[] = {"/mark.svg",        "/favicon.ico",    "/favicon.png",
                                                 "/favicon.svg",     "/favicon-16.png", "/favicon-32.png",
                                                 "/social-card.png", "/apple-touch-icon.png"};
  for (auto img : kImages) {
    if (path == img) return true;
  }
  return path.starts_with("/brand/");
}

void Server::serveHTTP(ResponseWriter& w, Request& r) {
  const auto start = std::chrono::steady_clock::now();
  const std::string requestID = relay::requestID();
  const std::string& path = r.path;

  auto& h = w.header();
  h.set("X-Request-ID", requestID);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  h.set("Cross-Origin-Opener-Policy", "same-origin");
  h.set("Cross-Origin-Resource-Policy", isBrandImage(path) ? "cross-origin" : "same-origin");
  h.set("Content-Security-Policy",
        "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
        "base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
  const RouteRules rules = rulesFor(r);
  if (rules.noIndex) h.set("X-Robots-Tag", "noindex, nofollow");
  if (rules.noStore || scriptName(path)) {
    h.set("Cache-Control", "no-store");
    h.set("Pragma", "no-cache");
  }
  if (!cfg_.devMode) h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  if (!cfg_.allowedOrigin.empty()) {
    h.set("Access-Control-Allow-Origin", cfg_.allowedOrigin);
    h.set("Vary", "Origin");
    h.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    h.set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
  }
  switch (rules.cors) {
    case Cors::Configured:
      break;
    case Cors::Feedback:
      h.set("Access-Control-Allow-Origin", "*");
      h.set("Access-Control-Allow-Headers",
            "Authorization, Content-Type, Idempotency-Key, X-Vask-Source, Vask-Reply-Key, Vask-Dry-Run");
      h.set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      h.set("Access-Control-Expose-Headers", "Idempotent-Replayed, X-Request-ID, Retry-After");
      h.set("Access-Control-Max-Age", "86400");
      h.set("Cross-Origin-Resource-Policy", "cross-origin");
      break;
    case Cors::LinkedSite: {
      // Only pages of a site some project lists may read these answers; any
      // other origin keeps the general headers above.
      const std::string origin = requestOrigin(r);
      if (!origin.empty() && browser_->browserPreflightOK(origin)) {
        h.set("Access-Control-Allow-Origin", origin);
        h.set("Vary", "Origin");
        h.set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Vask-Source");
        h.set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        h.set("Access-Control-Expose-Headers", "X-Request-ID, Retry-After");
        h.set("Access-Control-Max-Age", "86400");
        h.set("Cross-Origin-Resource-Policy", "cross-origin");
      }
      break;
    }
    case Cors::Discovery:
      if (r.method == "OPTIONS") allowAnyOrigin(w);
      break;
  }

  if (r.method == "OPTIONS") {
    w.writeHeader(204);
    return;
  }
  webHits_->recordWebHit(r);

  try {
    dispatch(w, r);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    logger_.error("panic", {{"request_id", requestID}, {"error", what}, {"stack", stackTrace()}});
    if (w.started()) {
      // Part of a reply is already out; an envelope appended to it would be garbage.
      w.closeAfterReply();
    } else {
      writeError(w, Error::make("panic: " + what));
    }
  } catch (...) {
    logger_.error("panic", {{"request_id", requestID}, {"error", "unknown exception"}, {"stack", stackTrace()}});
    if (w.started()) {
      w.closeAfterReply();
    } else {
      writeError(w, Error::make("panic: unknown exception"));
    }
  }

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logger_.line("INFO", "request")
      .str("request_id", requestID)
      .str("method", r.method)
      .str("path", rules.logAs.empty() ? logPath(path) : std::string(rules.logAs))
      .num("duration_ms", static_cast<int64_t>(ms.count()))
      .str("client_ip", clientIP(r))
      .num("forwarded_for", static_cast<int64_t>(forwardedForEntries(r).size()));
}

}  // namespace vask::relay
