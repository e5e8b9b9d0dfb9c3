/*
 * Works out which server the setup uses, extracts invite tokens from links, and turns the server's
 * preview reply into an Invite or a sentence for the user. baseURL() is the hub: it asks the
 * installed reader on each call and falls back to the built-in address, and both the host check on
 * web links and the preview request go through it. A changed setting therefore applies from the
 * next call. The reader is the one piece of shared state, guarded by readerMu.
 */
#include "setup/links.hpp"

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/hosts.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "setup/text.hpp"

#ifndef VASK_SETUP_DEFAULT_BASE
// A build may define its own value. It is returned as it stands, without the check or slash
// trimming a setting gets, so it must be a usable URL with no "/" at the end.
#define VASK_SETUP_DEFAULT_BASE "https://vaskel.dev"
#endif

namespace vask::setup {
namespace {

std::mutex readerMu;
// Hands out a reference to the shared function, so callers must hold readerMu while they use it.
// It is never empty, because setBaseSettingReader swaps an empty function for the file reader.
BaseSettingReader& reader() {
  static BaseSettingReader r = readBaseSettingFile;
  return r;
}

// Changes A to Z alone and ignores the locale, which suits schemes and host names.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decoded path segments without the empty ones.
std::vector<std::string> pathParts(const boost::urls::url_view& u) {
  std::vector<std::string> out;
  for (auto seg : u.segments()) {
    // "/join//abc/" gives {"join", "abc"}, so doubled or trailing slashes do not change the count
    // that inviteToken checks.
    if (!seg.empty()) out.push_back(seg);
  }
  return out;
}

std::string previewFailureHost() { return hostOf(baseURL()); }

// The sentence is for the user; output carries the technical detail, such as the transport error
// or the HTTP status and body.
InstallFailure unreachable(std::string output) {
  return {"Could not reach " + previewFailureHost() + ". Check your internet connection and try again.",
          std::move(output)};
}

}  // namespace

std::string_view defaultBaseURL() { return VASK_SETUP_DEFAULT_BASE; }

void setBaseSettingReader(BaseSettingReader r) {
  std::lock_guard lock(readerMu);
  reader() = r ? std::move(r) : BaseSettingReader(readBaseSettingFile);
}

// No folder, no file, broken JSON or a "base" that is not text all give "", which baseURL()
// answers with the built-in server.
std::string readBaseSettingFile() {
  std::string dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    dir = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return {};
  }
  std::ifstream in(dir + "/Vaskel/defaults.json", std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = base::parseJson(text.str());
  if (!parsed || !parsed->isObject()) return {};
  const base::JsonValue* base = parsed->find("base");
  return base != nullptr && base->isString() ? base->text() : std::string();
}

// parse_uri insists on a scheme, so "relay.example/x" gives "". The port is not part of the
// result.
std::string hostOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return parsed->host();
}

bool usableBase(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return false;
  const std::string scheme = lowerASCII(parsed->scheme());
  if (scheme == "https") return true;
  // host_address() gives an IPv6 host without its brackets, "::1" for "[::1]", which is the bare
  // address the loopback check is given.
  return scheme == "http" && base::isLoopbackHost(parsed->host_address());
}

std::string baseURL() {
  BaseSettingReader read;
  {
    std::lock_guard lock(readerMu);
    // Copied under the lock but called after it is released, so a slow file read blocks nobody and
    // a reader may itself install another one.
    read = reader();
  }
  const std::string raw = read();
  const std::string kept(trimBlanks(raw));
  if (!usableBase(kept)) return std::string(defaultBaseURL());
  std::string_view out = kept;
  while (out.ends_with('/')) out.remove_suffix(1);
  return std::string(out);
}

bool validInviteToken(std::string_view t) {
  std::string_view rest;
  if (t.starts_with("vask_inv_")) {
    rest = t.substr(9);
  } else if (t.starts_with("zep_inv_")) {
    rest = t.substr(8);
  } else {
    return false;
  }
  // Counts the characters after the prefix, 8 to 200 inclusive.
  if (rest.size() < 8 || rest.size() > 200) return false;
  for (char c : rest) {
    // None of these characters needs escaping in a URL, which is why fetchInvitePreview can append
    // the token to a path unchanged.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> inviteToken(std::string_view text) {
  auto parsed = boost::urls::parse_uri(base::trimSpace(text));
  if (!parsed) return std::nullopt;
  const std::string scheme = lowerASCII(parsed->scheme());
  std::vector<std::string> parts = pathParts(*parsed);
  if (scheme == "vaskdev") {
    if (lowerASCII(parsed->host()) != "join" || parts.size() != 1) return std::nullopt;
  } else if (scheme == "https" || scheme == "http") {
    const std::string host = lowerASCII(parsed->host());
    // Scheme, port and the base's own path are not compared; just the host has to match.
    if (host.empty() || host != lowerASCII(hostOf(baseURL()))) return std::nullopt;
    if (parts.size() != 2 || parts[0] != "join") return std::nullopt;
    parts.erase(parts.begin());
  } else {
    return std::nullopt;
  }
  // The part was percent-decoded, so a "%2F" in the link is a real "/" by now and is refused here.
  if (!validInviteToken(parts[0])) return std::nullopt;
  return parts[0];
}

PreviewOutcome fetchInvitePreview(const std::string& token) {
  const std::string url = baseURL() + "/api/v1/invites/preview/" + token;
  if (!validInviteToken(token) || !boost::urls::parse_uri(url)) {
    return InstallFailure{"That invite link is not valid.", token};
  }
  base::http::ClientRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(20);
  req.followRedirects = true;
  req.maxRedirects = 5;
  req.noDowngrade = true;
  auto reply = base::http::fetch(req);
  if (!reply) return unreachable(reply.error().message());
  const std::string body = decodeLossy(reply->body);
  // Has to come before the general status check, which would report a busy server as unreachable.
  if (reply->status == 429) {
    return InstallFailure{previewFailureHost() + " is busy right now. Wait a minute, then use the invite link again.",
                          body};
  }
  if (reply->status < 200 || reply->status > 299) {
    return unreachable("HTTP " + std::to_string(reply->status) + ": " + body);
  }
  // Parses the raw bytes; the lossily decoded body is meant for the failure's output.
  auto parsed = base::parseJson(reply->body);
  if (!parsed) return unreachable(parsed.error().message());
  const base::JsonValue& v = *parsed;
  if (!v.isObject()) return InstallFailure{previewFailureHost() + " sent an answer this app does not understand.", body};
  const base::JsonValue* status = v.find("status");
  // A missing status counts the same as any value other than "open".
  if (status == nullptr || !status->isString() || status->text() != "open") {
    return InstallFailure{"This invite link has expired or was already used. Ask the person who sent it for a new one.",
                          body};
  }
  Invite invite;
  invite.token = token;
  invite.inviter = "Someone";
  if (const base::JsonValue* inviter = v.find("inviter"); inviter != nullptr && inviter->isObject()) {
    if (const base::JsonValue* name = inviter->find("display_name");
        name != nullptr && name->isString() && !name->text().empty()) {
      invite.inviter = name->text();
    }
  }
  // Unlike the inviter, an empty name is kept as "", distinct from no organization at all.
  if (const base::JsonValue* org = v.find("organization"); org != nullptr && org->isObject()) {
    if (const base::JsonValue* name = org->find("name"); name != nullptr && name->isString()) {
      invite.organization = name->text();
    }
  }
  if (const base::JsonValue* intended = v.find("intended_name");
      intended != nullptr && intended->isString() && !trimBlanks(intended->text()).empty()) {
    invite.intendedName = intended->text();
  }
  const base::JsonValue* first = v.find("first_message");
  // Presence alone counts: {} gives true, null or a missing field false.
  invite.hasFirstMessage = first != nullptr && !first->isNull();
  return invite;
}

}  // namespace vask::setup
