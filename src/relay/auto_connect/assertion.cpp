/*
 * Turns the text of a compact JWS into header fields, claims, signing input and decoded signature,
 * and holds the comparisons later applied to the claims. parseAssertion splits the text at its
 * dots, decodes the parts and reads the members through small readers that tell an absent claim
 * from one of the wrong type. Nothing here verifies the signature or compares a claim with an
 * expected value, so a parsed assertion is still only a statement by whoever sent it.
 */
#include "relay/auto_connect/assertion.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "cryptox/cipher.hpp"

namespace vask::relay {

using base::Error;
using base::Result;

namespace {

Error parseError(std::string_view text) { return Error::make(std::string(text)); }

// A header member that is not a string reads as empty.
std::string headerText(const base::JsonValue& header, std::string_view key) {
  const base::JsonValue* v = header.find(key);
  return v != nullptr && v->isString() ? v->text() : std::string();
}

// A string claim: absent or null is empty, any other type is refused.
bool readString(const base::JsonValue& claims, std::string_view key, std::string& out) {
  const base::JsonValue* v = claims.find(key);
  if (v == nullptr || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->text();
  return true;
}

// The time stays text, so 300 and "300" read alike, and 1.5 passes here to be turned down by
// claimSeconds.
bool readTime(const base::JsonValue& claims, std::string_view key, std::string& out) {
  const base::JsonValue* v = claims.find(key);
  if (v == nullptr || v->isNull()) return true;
  if (!v->isString() && !v->isNumber()) return false;
  out = v->text();
  return true;
}

bool readAudience(const base::JsonValue& claims, base::JsonValue& out) {
  const base::JsonValue* v = claims.find("aud");
  if (v == nullptr || v->isNull()) return true;
  if (v->isArray()) {
    // An empty list passes this loop; audienceIs refuses it later because its size is not 1.
    for (const auto& m : v->members()) {
      if (!m.value.isString()) return false;
    }
  } else if (!v->isString()) {
    return false;
  }
  out = *v;
  return true;
}

// Lower-case scheme, host with its default port dropped, path without
// trailing "/", and the query; empty when there is no scheme or host.
std::string normalResource(std::string_view text) {
  auto u = boost::urls::parse_uri(base::trimSpace(text));
  if (!u || u->scheme().empty() || u->encoded_host().empty()) return "";
  const std::string scheme = base::toLower(u->scheme());
  std::string host = base::toLower(std::string_view(u->encoded_host_and_port()));
  if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
  if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
  // The path keeps its case. "/mcp/" and "/mcp" both end as "/mcp", and a bare "/" ends as
  // nothing.
  std::string path(u->encoded_path());
  while (path.ends_with('/')) path.pop_back();
  std::string out = scheme + "://" + host + path;
  if (!u->encoded_query().empty()) out += "?" + std::string(u->encoded_query());
  return out;
}

}  // namespace

Result<assertion> parseAssertion(std::string_view text) {
  text = base::trimSpace(text);
  if (text.empty() || text.size() > kMaxAssertionBytes) return parseError("assertion is missing or too long");
  const size_t first = text.find('.');
  // Without a first dot the search must not go on: npos + 1 wraps to 0 and would scan from the
  // start again.
  const size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return parseError("assertion is not a signed JWT");
  }
  auto header = cryptox::base64UrlDecode(text.substr(0, first));
  auto claims = cryptox::base64UrlDecode(text.substr(first + 1, second - first - 1));
  auto signature = cryptox::base64UrlDecode(text.substr(second + 1));
  // "a.b." style text has an empty third part, which decodes without error, so the empty signature
  // needs its own check.
  if (!header || !claims || !signature || signature->empty()) return parseError("assertion is not valid base64url");

  auto h = base::parseJson(*header);
  if (!h || !h->isObject()) return parseError("assertion header is not JSON");
  // The mere presence of crit refuses the assertion, even when its list is empty, because no
  // extension is understood here.
  if (h->find("crit") != nullptr) return parseError("assertion header has crit");
  assertion out;
  out.alg = headerText(*h, "alg");
  out.typ = headerText(*h, "typ");
  out.kid = headerText(*h, "kid");

  auto c = base::parseJson(*claims);
  assertionClaims& cl = out.claims;
  if (!c || !c->isObject() || !readString(*c, "iss", cl.iss) || !readString(*c, "sub", cl.sub) ||
      !readString(*c, "email", cl.email) || !readString(*c, "client_id", cl.clientId) ||
      !readString(*c, "aud_tenant", cl.audTenant) || !readString(*c, "jti", cl.jti) || !readAudience(*c, cl.aud) ||
      !readTime(*c, "exp", cl.exp) || !readTime(*c, "iat", cl.iat)) {
    return parseError("assertion claims are not valid");
  }
  // The signature covers the bytes as they were sent, so they are kept; encoding the parsed JSON
  // again could give other bytes.
  out.signingInput = std::string(text.substr(0, second));
  out.signature = std::move(*signature);
  return out;
}

bool audienceIs(const base::JsonValue& aud, std::string_view expected) {
  if (aud.isString()) return aud.text() == expected;
  return aud.isArray() && aud.size() == 1 && aud.at(0).isString() && aud.at(0).text() == expected;
}

std::optional<int64_t> claimSeconds(std::string_view text) { return base::parseWholeNumber(text); }

bool sameResource(std::string_view a, std::string_view b) {
  const std::string na = normalResource(a);
  // Two texts that cannot be read both normalise to the empty string, and must not count as the
  // same resource.
  return !na.empty() && na == normalResource(b);
}

}  // namespace vask::relay
