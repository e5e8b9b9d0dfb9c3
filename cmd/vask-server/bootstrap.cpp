#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <re2/re2.h>

#include "admin.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "commands.hpp"
#include "cryptox/cipher.hpp"

namespace vask::cmd {
namespace {

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::string textAt(const Reply& v, std::initializer_list<std::string_view> path) {
  if (!v) return "";
  const base::JsonValue* cur = &*v;
  for (auto k : path) {
    cur = cur->isObject() ? cur->find(k) : nullptr;
    if (cur == nullptr) return "";
  }
  return cur->isString() ? cur->text() : "";
}

std::string errnoText(int err) { return std::strerror(err); }

// "7-day sign-in link" for the lifetime the relay gave the new session.
std::string lifetimeLabel(base::Duration life) {
  using namespace std::chrono;
  if (life > base::Duration::zero() && life % hours(24) == base::Duration::zero()) {
    return std::to_string(life / hours(24)) + "-day sign-in link";
  }
  if (life > base::Duration::zero() && life % hours(1) == base::Duration::zero()) {
    return std::to_string(life / hours(1)) + "-hour sign-in link";
  }
  return std::to_string(duration_cast<minutes>(life).count()) + "-minute sign-in link";
}

// The lifetime of the session the token belongs to, read with the token
// itself; "sign-in link" when the relay does not say.
std::string dashboardLabel(const adminFlags& af, const std::string& sessionToken) {
  if (sessionToken.empty()) return "sign-in link";
  auto reply = request(af, "GET", "/api/v1/me/sessions", nullptr, sessionToken);
  if (!reply || !*reply) return "sign-in link";
  const base::JsonValue* list = (*reply)->find("sessions");
  if (list == nullptr || !list->isArray()) return "sign-in link";
  for (const auto& m : list->members()) {
    const base::JsonValue* current = m.value.find("current");
    if (current == nullptr || !current->isBool() || !current->asBool()) continue;
    const auto created = base::Time::parseRFC3339(textAt(m.value, {"created_at"}));
    const auto expires = base::Time::parseRFC3339(textAt(m.value, {"expires_at"}));
    if (created && expires && expires->after(*created)) return lifetimeLabel(expires->sub(*created));
  }
  return "sign-in link";
}

struct bootstrapOptions {
  std::string Name, Handle, Kind, AgentName, Org, OrgSlug;
  bool Quiet = false;
};

}  // namespace

std::string slugify(std::string_view name) {
  const std::string lower = base::toLower(base::trimSpace(name));
  std::string out;
  for (const char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      // Every other byte of a multi-byte letter lands here too; the check keeps it to one "-".
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 32) {
    out.resize(32);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  if (out.size() > 2) return out;
  out += "-team";
  while (!out.empty() && out.front() == '-') out.erase(0, 1);
  return out;
}

bool handleNamesFile(std::string_view handle) {
  static const RE2 kHandle("^[a-z0-9][a-z0-9_-]{1,30}[a-z0-9]$");
  return RE2::FullMatch(handle, kHandle);
}

std::string bootstrapSecretsPath(std::string_view handle) {
  const std::string name = "vask-bootstrap-" + std::string(handle) + ".txt";
  const std::string data = firstEnv({"VASK_DATA_PATH"});
  // Memory and Cloud Storage have no directory on this machine.
  if (data.empty() || data == ":memory:" || data.starts_with("gs://")) return name;
  const std::string dir = std::filesystem::path(data).parent_path().string();
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}

base::Error writeSecretsFile(const std::string& path, std::string_view text) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::string tmp;
  int fd = -1;
  // A fresh name that nobody can have planted: O_EXCL refuses an existing
  // file and O_NOFOLLOW a link, so the secrets never land somewhere else.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    auto suffix = cryptox::RandomToken("", 9);
    if (!suffix) return suffix.error();
    // Appended piece by piece: g++ 12 at -O2 warns falsely (-Wrestrict) on "." + string.
    std::string leaf(".");
    leaf.append(target.filename().string()).append(".").append(*suffix).append(".tmp");
    tmp = (dir / leaf).string();
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Error::make("open " + tmp + ": " + errnoText(errno));
  auto fail = [&](const std::string& step) {
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return base::Error::make(step + " " + tmp + ": " + errnoText(err));
  };
  // The mode is set on the descriptor, so the umask cannot widen it.
  if (fchmod(fd, 0600) != 0) return fail("chmod");
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("sync");
  if (close(fd) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return base::Error::make("close " + tmp + ": " + errnoText(err));
  }
  // rename replaces a link planted at path; it never writes through it.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return base::Error::make("rename " + tmp + " " + path + ": " + errnoText(err));
  }
  return {};
}

int runBootstrap(const Args& args) {
  base::FlagSet fs("bootstrap");
  adminFlags af;
  addAdminFlags(fs, af);
  bootstrapOptions o;
  const std::string ownerEnv = firstEnv({"VASK_OWNER_NAME"}), orgEnv = firstEnv({"VASK_ORG_NAME"});
  fs.stringFlag(&o.Name, "name", ownerEnv, "display name of the owner, e.g. Tavo (or VASK_OWNER_NAME)");
  fs.stringFlag(&o.Handle, "handle", "", "public handle, e.g. tavo (derived from the name when omitted)");
  fs.stringFlag(&o.Kind, "agent", "claude", "first agent kind: claude, codex, cursor, chatgpt, gemini, other");
  fs.stringFlag(&o.AgentName, "agent-name", "", "public agent name (default \"<Name>'s <Kind>\")");
  fs.stringFlag(&o.Org, "org", orgEnv,
                "create an organization with this name, owned by the new person (or VASK_ORG_NAME)");
  fs.stringFlag(&o.OrgSlug, "org-slug", "", "slug for the organization, e.g. hollin (derived from the name when omitted)");
  fs.boolFlag(&o.Quiet, "quiet", false, "print the summary only, not the JSON");
  if (auto status = parseAdminFlags(fs, af, args)) return *status;
  if (base::trimSpace(o.Name).empty()) return fatal("--name is required (or VASK_OWNER_NAME)");

  base::JsonValue person = base::JsonValue::record();
  person.set("display_name", o.Name);
  person.set("handle", o.Handle);
  person.set("agent_kind", o.Kind);
  person.set("agent_name", o.AgentName);
  Reply owner = call(af, "POST", "/api/v1/admin/users", &person);
  const std::string handle = textAt(owner, {"person", "handle"});
  base::JsonValue result = base::JsonValue::object();
  result.set("owner", owner ? *owner : base::JsonValue());

  std::string slug;
  if (!base::trimSpace(o.Org).empty()) {
    slug = std::string(base::trimSpace(o.OrgSlug));
    if (slug.empty()) slug = slugify(o.Org);
    base::JsonValue org = base::JsonValue::record();
    org.set("slug", slug);
    org.set("name", o.Org);
    org.set("owner_handle", handle);
    auto made = request(af, "POST", "/api/v1/admin/orgs", &org);
    if (!made) return fatal("organization: " + made.error().message());
    result.set("organization", *made ? **made : base::JsonValue());
  }

  base::JsonValue inviteBody = base::JsonValue::record();
  inviteBody.set("handle", handle);
  if (!slug.empty()) inviteBody.set("org", slug);
  auto invite = request(af, "POST", "/api/v1/admin/invites", &inviteBody);
  if (!invite) return fatal("invite: " + invite.error().message());
  const std::string inviteText = textAt(*invite, {"text"});
  result.set("invite", *invite ? **invite : base::JsonValue());

  std::string relayAddress(base::trimSpace(af.relay));
  while (!relayAddress.empty() && relayAddress.back() == '/') relayAddress.pop_back();
  if (auto meta = request(af, "GET", "/api/v1/meta", nullptr); meta) {
    if (const std::string url = textAt(*meta, {"public_base_url"}); !url.empty()) relayAddress = url;
  }

  const std::string sessionToken = textAt(owner, {"session_token"});
  std::string summary = "You are " + (slug.empty() ? handle : slug + "/" + handle) + " on this relay (" +
                        relayAddress + ").\n";
  std::string secrets;
  if (const base::JsonValue* setup = owner ? owner->find("setup") : nullptr; setup != nullptr && setup->isObject()) {
    secrets += "Connect your agent (shown once):\n  " + textAt(*setup, {"recommended"}) + "\n";
  }
  secrets += "Dashboard (" + dashboardLabel(af, sessionToken) +
             "; mint a fresh one with: vask-server users --session " + handle + "):\n  " + relayAddress +
             "/app#session=" + sessionToken + "\n";

  const bool terminal = stdoutIsTerminal();
  if (terminal) {
    summary += secrets;
  } else {
    // The tokens exist nowhere else: when they cannot go to the file they go
    // to standard error, before the fatal line.
    if (!handleNamesFile(handle)) {
      std::cerr << secrets;
      return fatal("refusing to name the secrets file after the handle " + base::quote(handle) +
                   " that the relay returned");
    }
    const std::string path = bootstrapSecretsPath(handle);
    if (base::Error err = writeSecretsFile(path, secrets)) {
      std::cerr << secrets;
      return fatal("writing " + path + ": " + err.message());
    }
    summary += "Agent token and dashboard link: " + path +
               " (mode 0600). Not printed because output is not a terminal.\n";
  }
  summary += "First invite, send it to one person:\n  " + inviteText + "\n";

  if (o.Quiet) {
    std::cout << summary;
    return 0;
  }
  if (!terminal) {
    if (base::JsonValue* shown = result.find("owner"); shown != nullptr && shown->isObject()) {
      for (const char* secret : {"agent_token", "session_token", "setup"}) shown->erase(secret);
    }
  }
  printJSON(std::cout, result);
  std::cout.flush();
  std::cerr << "\n" << summary;
  return 0;
}

}  // namespace vask::cmd
