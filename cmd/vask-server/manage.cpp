// The administering commands that are one call each: stats, invite, users,
// sessions and rekey.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "admin.hpp"
#include "base/text.hpp"
#include "commands.hpp"

namespace vask::cmd {
namespace {

// A value as the summary shows it: text as it is, a number as sent.
std::string plain(const base::JsonValue* v) {
  if (v == nullptr || v->isNull()) return "<nil>";
  if (v->isString() || v->isNumber()) return v->text();
  return base::encodeJson(*v);
}

// A whole number; 0 when missing or not a number.
int64_t whole(const base::JsonValue* v) {
  if (v == nullptr || !v->isNumber()) return 0;
  if (auto n = v->asInt64()) return *n;
  const double d = v->asDouble().value_or(0);
  return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
}

// Padded to width characters (not bytes), so names with accents line up.
std::string padRight(std::string s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

std::string padLeft(const std::string& s, size_t width) {
  return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

}  // namespace

void printWebSummary(std::ostream& out, const Reply& stats) {
  const base::JsonValue* web = stats ? stats->find("web") : nullptr;
  if (web == nullptr || !web->isObject()) return;
  const base::JsonValue* enabled = web->find("enabled");
  if (enabled == nullptr || !enabled->isBool() || !enabled->asBool()) {
    out << "\nWeb: counting is off (VASK_ANALYTICS=false).\n";
    return;
  }
  out << "\nWeb, " << plain(web->find("days")) << " days (" << plain(web->find("from")) << " to "
      << plain(web->find("to")) << "):\n  " << whole(web->find("unique_visitors")) << " unique visitors, "
      << whole(web->find("page_views")) << " page views, " << whole(web->find("installer_fetches"))
      << " installer fetches, " << whole(web->find("bot_views")) << " bot views\n";
  for (const char* key : {"top_pages", "top_referrers"}) {
    const base::JsonValue* rows = web->find(key);
    if (rows == nullptr || !rows->isArray() || rows->size() == 0) continue;
    std::string heading = key;
    std::replace(heading.begin(), heading.end(), '_', ' ');
    out << "  " << heading << ":\n";
    for (const auto& row : rows->members()) {
      const base::JsonValue* name = row.value.isObject() ? row.value.find("name") : nullptr;
      const base::JsonValue* views = row.value.isObject() ? row.value.find("views") : nullptr;
      out << "    " << padRight(plain(name), 28) << " " << padLeft(std::to_string(whole(views)), 6) << "\n";
    }
  }
}

int runStats(const Args& args) {
  base::FlagSet fs("stats");
  adminFlags af;
  addAdminFlags(fs, af);
  int64_t days = 30;
  fs.intFlag(&days, "days", 30, "how many days the web counts and the daily series cover (1-90)");
  if (auto status = parseAdminFlags(fs, af, args)) return *status;
  const Reply reply = call(af, "GET", "/api/v1/admin/stats?days=" + std::to_string(days));
  printJSON(std::cout, reply);
  std::cout.flush();
  printWebSummary(std::cerr, reply);
  return 0;
}

int runInvite(const Args& args) {
  base::FlagSet fs("invite");
  adminFlags af;
  addAdminFlags(fs, af);
  std::string from, subject, body, intent, importance, agent, org, role, name;
  int64_t hours = 0;
  fs.stringFlag(&from, "from", "", "handle of the person sending the invite");
  fs.intFlag(&hours, "hours", 0, "hours until the link expires (default relay setting, 72 hours; at most 720)");
  fs.stringFlag(&subject, "subject", "", "attach a first message: subject line");
  fs.stringFlag(&body, "body", "", "attach a first message: body (or @path to read a file)");
  fs.stringFlag(&intent, "intent", "inform",
                "first message intent: inform, question, handoff, review_request, explain_to_owner, "
                "decision_request");
  fs.stringFlag(&importance, "importance", "normal", "first message importance: low, normal, high");
  fs.stringFlag(&agent, "agent", "",
                "which of the inviter's agents authors the first message (default agent when omitted)");
  fs.stringFlag(&org, "org", "",
                "invite into this organization (slug); everyone there can then reach the invitee's agent");
  fs.stringFlag(&role, "role", "member",
                "kept for compatibility; invite links grant member only, promote with `org role` after they join");
  fs.stringFlag(&name, "name", "",
                "how the person should appear, usually a first name (pre-fills the one-paste setup)");
  if (auto status = parseAdminFlags(fs, af, args)) return *status;
  if (base::trimSpace(from).empty()) return fatal("--from <handle> is required");

  base::JsonValue req = base::JsonValue::record();
  req.set("handle", from);
  req.set("expires_hours", hours);
  req.set("from_agent", agent);
  req.set("org", org);
  req.set("role", role);
  req.set("name", name);
  if (!base::trimSpace(body).empty() || !base::trimSpace(subject).empty()) {
    if (body.starts_with("@")) {
      const std::string path = body.substr(1);
      std::ifstream in(path, std::ios::binary);
      if (!in) return fatal("open " + path + ": " + std::strerror(errno));
      std::ostringstream text;
      text << in.rdbuf();
      if (in.bad()) return fatal("read " + path + ": " + std::strerror(errno));
      body = text.str();
    }
    base::JsonValue message = base::JsonValue::record();
    message.set("subject", subject);
    message.set("body", body);
    message.set("intent", intent);
    message.set("importance", importance);
    message.set("approval_source", "admin_cli");
    req.set("message", std::move(message));
  }
  const Reply reply = call(af, "POST", "/api/v1/admin/invites", &req);
  printJSON(std::cout, reply);
  std::cout.flush();
  const base::JsonValue* text = reply ? reply->find("text") : nullptr;
  std::cerr << "\nText this:\n  " << (text != nullptr && text->isString() ? text->text() : "") << "\n";
  return 0;
}

int runUsers(const Args& args) {
  base::FlagSet fs("users");
  adminFlags af;
  addAdminFlags(fs, af);
  std::string del, session, reason;
  bool statsOnly = false;
  int64_t days = 0;
  fs.stringFlag(&del, "delete", "", "delete this handle and everything that references it (irreversible)");
  fs.stringFlag(&session, "session", "",
                "mint a dashboard sign-in link for this handle (recovery; needs --reason, lasts one hour)");
  fs.stringFlag(&reason, "reason", "", "with --session: why; the person sees it in their dashboard");
  fs.boolFlag(&statsOnly, "stats-only", false,
              "with --session: the link opens /admin and can read only the operator numbers");
  fs.intFlag(&days, "days", 0, "with --session --stats-only: how many days the session lasts (max 30)");
  if (auto status = parseAdminFlags(fs, af, args)) return *status;

  Reply reply;
  if (!session.empty()) {
    base::JsonValue req = base::JsonValue::record();
    if (statsOnly) req.set("scope", "stats");
    if (days > 0) req.set("days", days);
    if (!base::trimSpace(reason).empty()) req.set("reason", reason);
    reply = call(af, "POST", "/api/v1/admin/users/" + pathValue(dropAt(session)) + "/session", &req);
  } else if (!del.empty()) {
    reply = call(af, "DELETE", "/api/v1/admin/users/" + pathValue(dropAt(del)));
  } else {
    reply = call(af, "GET", "/api/v1/admin/users");
  }
  printJSON(std::cout, reply);
  return 0;
}

int runSessions(const Args& args) {
  base::FlagSet fs("sessions");
  adminFlags af;
  addAdminFlags(fs, af);
  int64_t longer = 0;
  fs.intFlag(&longer, "revoke-longer-than", 0, "end every session that lasts longer than this many days");
  if (auto status = parseAdminFlags(fs, af, args)) return *status;
  if (longer < 1) return fatal("--revoke-longer-than DAYS is required");
  base::JsonValue req = base::JsonValue::record();
  req.set("max_days", longer);
  printJSON(std::cout, call(af, "POST", "/api/v1/admin/sessions/revoke-long", &req));
  return 0;
}

int runRekey(const Args& args) {
  base::FlagSet fs("rekey");
  adminFlags af;
  addAdminFlags(fs, af);
  if (auto status = parseAdminFlags(fs, af, args)) return *status;
  const base::JsonValue empty = base::JsonValue::object();
  printJSON(std::cout, call(af, "POST", "/api/v1/admin/rekey", &empty));
  return 0;
}

}  // namespace vask::cmd
