// Who a client is: stateless client IDs and secrets, redirect URI rules and
// the app-name table.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>

#include "cryptox/cipher.hpp"
#include "relay/oauth/oauth.hpp"

namespace vask::relay {
namespace {

namespace urls = boost::urls;

// Fixed forever: changing any of them invalidates every client ID and client
// secret already handed out.
constexpr std::string_view kLabelNamespace = "vask-oauth-clients-v1/";
// Separate purposes give each master two different keys, so a MAC computed for a client ID is of
// no use as a client secret.
constexpr std::string_view kClientIDPurpose = "client-id";
constexpr std::string_view kClientSecretPurpose = "client-secret";
constexpr std::string_view kClientIDPrefix = "vaskc_";
constexpr std::string_view kSecretPrefix = "vasks_";
// The MAC is cut to 16 bytes, which base64url writes as 22 characters without padding. Encoding
// and decoding must cut at the same place.
constexpr size_t kClientIDMACBytes = 16;

// The label, for example "vask-oauth-clients-v1/client-id", is the HMAC message and the master is
// its key. The result is raw bytes, not text.
std::string purposeKey(std::string_view master, std::string_view purpose) {
  std::string label(kLabelNamespace);
  label += purpose;
  return cryptox::hmacSha256(master, label);
}

// Touches A to Z only and ignores the locale, so bytes of non-ASCII characters pass through
// unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Comparing decoded text makes an escaped spelling equal to the plain one: "%2e%2e" becomes "..".
std::string decoded(urls::pct_string_view s) {
  auto view = s.decode();
  return std::string(view.begin(), view.end());
}

// The view points into text, so the caller must keep that string alive. Relative references parse
// as well, with an empty scheme, so callers have to check the scheme themselves.
std::optional<urls::url_view> parseURL(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The host name without port or IPv6 brackets, as Go's Hostname gives it.
std::string hostName(const urls::url_view& u) { return decoded(u.encoded_host_address()); }

bool loopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Expects a scheme already in lower case. The empty scheme of a relative reference is refused
// before its first character is read.
bool appScheme(std::string_view scheme) {
  if (scheme.empty() || scheme[0] < 'a' || scheme[0] > 'z') return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
  });
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// Differences are gathered over the full length instead of stopping at the first one, so the time
// does not depend on where the strings differ. Only a difference in length returns early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Order matters: the first non-empty master mints, and the later ones serve to verify what was
// minted before a rotation. Empty masters are skipped, since their keys could be computed from the
// labels alone.
ClientKeys::ClientKeys(const std::vector<std::string>& masters) {
  for (const auto& m : masters) {
    if (m.empty()) continue;
    keys_.push_back(Pair{purposeKey(m, kClientIDPurpose), purposeKey(m, kClientSecretPurpose)});
  }
}

// The MAC covers the encoded payload, not the JSON, so decodeClientID can check it before decoding
// anything. Without keys the ID ends in a bare dot, and decodeClientID then refuses it because its
// loop has nothing to match.
std::string ClientKeys::encodeClientID(const oauthClient& c) const {
  const std::string payload = cryptox::base64UrlEncode(base::toJson(c));
  std::string mac = keys_.empty() ? std::string() : cryptox::hmacSha256(keys_.front().id, payload);
  return std::string(kClientIDPrefix) + payload + "." + cryptox::base64UrlEncode(mac.substr(0, kClientIDMACBytes));
}

// The steps go from cheap to costly: prefix, length and dot, then the MAC, and the JSON is parsed
// only once the MAC has matched. The first dot is the separator, as base64url text contains none.
std::optional<oauthClient> ClientKeys::decodeClientID(std::string_view clientId) const {
  const std::string_view id = base::trimSpace(clientId);
  if (id.substr(0, kClientIDPrefix.size()) != kClientIDPrefix) return std::nullopt;
  const std::string_view rest = id.substr(kClientIDPrefix.size());
  const size_t dot = rest.find('.');
  // The limit is measured over payload, dot and tag together, and applied before any hashing.
  if (rest.size() > kMaxClientIDPayload || dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = rest.substr(0, dot);
  const std::string_view tag = rest.substr(dot + 1);
  bool matched = false;
  // Every master is tried, so the time taken says nothing about which one matched.
  for (const auto& k : keys_) {
    const std::string want = cryptox::base64UrlEncode(cryptox::hmacSha256(k.id, payload).substr(0, kClientIDMACBytes));
    // The comparison stands left of the || on purpose. The other way round, it would be skipped as
    // soon as one key had matched.
    matched = constantTimeEqual(want, tag) || matched;
  }
  if (!matched) return std::nullopt;
  auto json = cryptox::base64UrlDecode(payload);
  if (!json) return std::nullopt;
  oauthClient c;
  // A result that tests true means the JSON could not be decoded.
  if (base::decodeJsonTolerant(*json, c)) return std::nullopt;
  if (c.redirectURIs.empty()) return std::nullopt;
  // Set after decoding, so the payload has no say in it.
  c.document = false;
  return c;
}

// Nothing is stored: the secret is recomputed from the ID and the first master, so the same pair
// gives the same secret again. Its 49 characters are the 6 of the prefix plus 43 for a 32-byte
// HMAC.
std::string ClientKeys::clientSecret(std::string_view clientId) const {
  if (keys_.empty()) return {};
  return std::string(kSecretPrefix) + cryptox::base64UrlEncode(cryptox::hmacSha256(keys_.front().secret, clientId));
}

// The ID is hashed exactly as passed, while decodeClientID trims blanks, so an ID with a trailing
// space decodes but does not match its secret.
bool ClientKeys::clientSecretMatches(std::string_view clientId, std::string_view secret) const {
  bool matched = false;
  for (const auto& k : keys_) {
    const std::string want = std::string(kSecretPrefix) + cryptox::base64UrlEncode(cryptox::hmacSha256(k.secret, clientId));
    matched = constantTimeEqual(want, secret) || matched;
  }
  return matched;
}

bool oauthClient::allowsRedirect(std::string_view uri) const {
  for (const auto& r : redirectURIs) {
    if (r == uri || loopbackRedirectMatches(r, uri)) return true;
  }
  return false;
}

bool validRedirectURI(std::string_view uri) {
  // The raw text is searched for "#", so even an empty fragment such as "/cb#" is refused.
  if (uri.empty() || uri.size() > 2000 || contains(uri, "#")) return false;
  auto u = parseURL(uri);
  if (!u) return false;
  const std::string scheme = lowerASCII(u->scheme());
  if (scheme == "https") return u->has_authority() && !u->encoded_host_and_port().empty();
  if (scheme == "http") return loopbackName(hostName(*u));
  // These would pass appScheme, which looks only at the characters of the scheme, so they have to
  // be refused first.
  static constexpr std::array<std::string_view, 9> kRefused = {"javascript", "data", "file", "vbscript", "about",
                                                               "blob",       "ftp",  "ws",   "wss"};
  if (std::find(kRefused.begin(), kRefused.end(), scheme) != kRefused.end()) return false;
  return appScheme(scheme);
}

bool loopbackRedirectMatches(std::string_view registered, std::string_view requested) {
  auto reg = parseURL(registered);
  auto req = parseURL(requested);
  if (!reg || !req) return false;
  if (lowerASCII(reg->scheme()) != "http" || lowerASCII(req->scheme()) != "http") return false;
  const std::string host = hostName(*reg);
  if (!loopbackName(host) || hostName(*req) != host) return false;
  // Paths are compared decoded, queries exactly as encoded. Userinfo or a non-empty fragment in
  // the request rules out a match.
  return decoded(reg->encoded_path()) == decoded(req->encoded_path()) &&
         reg->encoded_query() == req->encoded_query() && !req->has_userinfo() && req->encoded_fragment().empty();
}

std::string redirectHost(std::string_view uri) {
  auto u = parseURL(uri);
  if (!u) return {};
  const std::string host = lowerASCII(u->encoded_host_and_port());
  if (!host.empty()) return host;
  // App schemes such as "myapp:/oauth" have no host, so the scheme with its colon is returned in
  // its place.
  return lowerASCII(u->scheme()) + ":";
}

// Keeps the host's letter case, and tells an unparseable URI apart by nullopt where redirectHost
// returns an empty string.
std::optional<std::string> redirectHostAsWritten(std::string_view uri) {
  auto u = parseURL(uri);
  if (!u) return std::nullopt;
  std::string host(u->encoded_host_and_port());
  if (!host.empty()) return host;
  return lowerASCII(u->scheme()) + ":";
}

bool validClientDocumentURL(std::string_view url) {
  if (url.size() > 2000 || contains(url, "#")) return false;
  auto u = parseURL(url);
  if (!u || lowerASCII(u->scheme()) != "https" || !u->has_authority()) return false;
  if (u->encoded_host_and_port().empty() || u->has_userinfo()) return false;
  const std::string path = decoded(u->encoded_path());
  if (path.empty() || path == "/" || contains(path, "/../")) return false;
  // A final "/.." has no slash after it, so the search above misses it. The size test comes first
  // because size() - 3 would wrap around on a shorter path.
  return !(path.size() >= 3 && path.substr(path.size() - 3) == "/..");
}

std::string withQuery(std::string_view uri, const base::http::Values& set) {
  auto parsed = urls::parse_uri_reference(uri);
  if (!parsed) return std::string(uri);
  urls::url u(*parsed);
  base::http::Values q = base::http::parseQuery(std::string_view(u.encoded_query()));
  // A key already in the query has its values replaced, not extended: state=old with a new state
  // gives state=new.
  for (const auto& [k, v] : set) q[k] = v;
  u.set_encoded_query(base::http::encodeQuery(q));
  if (u.has_scheme()) u.set_scheme(lowerASCII(u.scheme()));
  return std::string(u.buffer());
}

// A SHA-256 digest is 32 bytes, which gives the 43 characters that protocolError requires of a
// challenge.
std::string pkceChallenge(std::string_view verifier) { return cryptox::base64UrlEncode(cryptox::sha256(verifier)); }

std::optional<oauthAuthorizeRequest::Fault> oauthAuthorizeRequest::protocolError() const {
  if (responseType != "code") return Fault{"unsupported_response_type", "response_type must be code."};
  const bool challengeOk =
      codeChallenge.size() == 43 && std::all_of(codeChallenge.begin(), codeChallenge.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      });
  if (codeChallengeMethod != "S256" || !challengeOk) {
    return Fault{"invalid_request", "PKCE with code_challenge_method S256 is required."};
  }
  return std::nullopt;
}

namespace {

struct AppRow {
  std::array<std::string_view, 2> marks;
  std::string_view kind;  // empty: the row names no kind
  std::string_view slug, label;
};
// The first matching row wins, so the order counts. "Muse for Gemini" takes its slug and label
// from the muse row, but its kind from gemini, because the muse row names none. Marks must be in
// lower case, as they are searched for in a lowered name.
constexpr std::array<AppRow, 6> kApps = {{
    {{"chatgpt", "openai"}, "chatgpt", "chatgpt", "ChatGPT"},
    {{"claude", "anthropic"}, "claude", "claude", "Claude"},
    {{"grok", "xai"}, "", "grok", "Grok"},
    {{"muse", ""}, "", "muse", "Muse"},
    {{"gemini", ""}, "gemini", "gemini", "Gemini"},
    {{"cursor", ""}, "cursor", "cursor", "Cursor"},
}};

// The first row the name matches; kindOnly skips the rows that name no kind.
const AppRow* appRow(std::string_view name, bool kindOnly) {
  const std::string lower = base::toLower(name);
  for (const auto& row : kApps) {
    if (kindOnly && row.kind.empty()) continue;
    for (auto mark : row.marks) {
      // An empty mark would be found in every name, so it has to be skipped.
      if (!mark.empty() && contains(lower, mark)) return &row;
    }
  }
  return nullptr;
}

}  // namespace

std::string oauthKind(std::string_view name) {
  const AppRow* row = appRow(name, true);
  return row ? std::string(row->kind) : "other";
}

// Known apps get their fixed slug. Otherwise each run of other characters becomes one dash, so "My
// Fancy, Tool!" turns into "my-fancy-tool-" and is trimmed to "my-fancy-tool".
std::string oauthSlugBase(std::string_view name) {
  if (const AppRow* row = appRow(name, false)) return std::string(row->slug);
  const std::string lower = base::toLower(name);
  std::string out;
  bool run = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  auto trim = [](std::string& s) {
    const size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  trim(out);
  // The cut can fall right after a word and leave a dash at the end, so trimming is repeated. A
  // name without usable characters is empty by now and becomes "app".
  if (out.size() > 20) {
    out.resize(20);
    trim(out);
  }
  return out.empty() ? "app" : out;
}

std::string oauthLabel(std::string_view name) {
  if (const AppRow* row = appRow(name, false)) return std::string(row->label);
  return base::displayText(name, 40);
}

}  // namespace vask::relay
