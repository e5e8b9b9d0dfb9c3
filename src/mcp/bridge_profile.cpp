/*
 * Resolves which relay URL and agent token the bridge uses, and stores them. Loading normalises
 * the profile name, reads the environment, picks a path, parses the file if there is one, and then
 * merges the two sources value by value. Saving prepares the folder, writes a private temporary
 * and renames it into place, so a reader sees either the old file or the new one. The remaining
 * functions serve the configure command by wording URL refusals and blanking the token in the
 * argument memory.
 */
#include "mcp/bridge_profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "client/client.hpp"
#include "cryptox/cipher.hpp"

namespace vask::mcp {
namespace {

using base::Error;
using base::Result;
using base::fileError;

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as missing; otherwise the joined path would become /.vask/config.json, at
  // the root of the file system.
  if (home == nullptr || *home == '\0') return Error::make("$HOME is not defined");
  return std::string(home);
}

// write may take fewer bytes than offered, so the view shrinks by what was taken until nothing is
// left. The error holds only the system's text; SaveBridgeConfig puts the path in front.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::make(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string tempSuffix() {
  auto bytes = cryptox::randomBytes(6);
  // Without random bytes the process id has to do. A name that is already taken is not reused,
  // because the temporary is opened with O_EXCL.
  if (!bytes) return std::to_string(::getpid());
  return cryptox::hexEncode(*bytes);
}

// Whether the folder is one of the bridge's own (~/.vask, ~/.vask/profiles),
// whose mode is set even when it exists.
bool ownFolder(const std::string& dir) {
  auto home = homeDir();
  // With no home there is no folder of the bridge's own, so the caller changes no modes.
  if (!home) return false;
  return dir == *home + "/.vask" || dir == *home + "/.vask/profiles";
}

}  // namespace

Result<std::string> NormalizeProfile(std::string_view name) {
  std::string p = base::toLower(base::trimSpace(name));
  if (p.empty()) return std::string("default");
  if (p.size() > 32) return Error::make("profile must be at most 32 characters");
  // The set has no "/" and no ".", so the name that ConfigPathForProfile puts between "profiles/"
  // and ".json" stays a single path component. Bytes outside ASCII fail here too.
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  // Reading p[0] relies on the empty name having returned above.
  bool ok = p[0] != '_' && p[0] != '-';
  for (char c : p) ok = ok && allowed(c);
  if (!ok) {
    return Error::make(
        "profile must use lowercase letters, numbers, hyphens or underscores, and start with a letter or number");
  }
  return p;
}

Result<std::string> DefaultConfigPath() {
  auto home = homeDir();
  if (!home) return home.error();
  return *home + "/.vask/config.json";
}

Result<std::string> ConfigPathForProfile(std::string_view profile) {
  auto p = NormalizeProfile(profile);
  if (!p) return p.error();
  if (*p == "default") return DefaultConfigPath();
  auto home = homeDir();
  if (!home) return home.error();
  return *home + "/.vask/profiles/" + *p + ".json";
}

std::string firstEnv(const std::vector<const char*>& names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    const std::string_view t = base::trimSpace(v);
    // Copied, because the view points into the environment, which a later setenv may change.
    if (!t.empty()) return std::string(t);
  }
  return {};
}

Result<LoadedProfile> LoadBridgeConfigForProfile(std::string_view profile, std::string_view explicitPath) {
  LoadedProfile out;
  auto p = NormalizeProfile(profile);
  if (!p) return p.error();
  out.profile = *p;
  const std::string envURL = firstEnv({"VASK_RELAY_URL", "ZEPHRIN_RELAY_URL"});
  const std::string envToken = firstEnv({"VASK_AGENT_TOKEN", "ZEPHRIN_AGENT_TOKEN"});

  out.path = std::string(base::trimSpace(explicitPath));
  if (out.path.empty()) out.path = firstEnv({"VASK_CONFIG_PATH", "ZEPHRIN_CONFIG_PATH"});
  if (out.path.empty()) {
    auto path = ConfigPathForProfile(out.profile);
    if (!path) return path.error();
    out.path = *path;
  }

  BridgeConfig file;
  const int fd = ::open(out.path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file is tolerated, since the environment may supply both values. Any other open
  // error ends the load, even when the environment is complete.
  if (fd < 0 && errno != ENOENT) return fileError("open", out.path, errno);
  if (fd >= 0) {
    struct stat st {};
    // The mask keeps the group and other bits: 0644 & 077 is 044 and warns, 0600 & 077 is 0 and
    // does not. fstat asks the open descriptor, so the mode is that of the very file being read,
    // whatever happens to the path meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      out.warning = "profile file " + out.path + " can be read by other users; chmod 600 it";
    }
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        return fileError("read", out.path, err);
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (Error err = base::decodeJsonTolerant(text, file)) return err.wrap("decode " + out.path);
  }
  // Environment values were trimmed by firstEnv, so only the file's need it here. A blank value in
  // the file thus ends up empty and is reported as missing below.
  out.config.relayURL = envURL.empty() ? std::string(base::trimSpace(file.relayURL)) : envURL;
  out.config.agentToken = envToken.empty() ? std::string(base::trimSpace(file.agentToken)) : envToken;
  if (out.config.relayURL.empty() || out.config.agentToken.empty()) {
    return Error::make("missing relay_url or agent_token for profile " + base::quote(out.profile) +
                       "; run `vask-mcp configure --profile " + out.profile + " --relay URL --token TOKEN`");
  }
  return out;
}

Error SaveBridgeConfig(std::string_view pathIn, std::string_view relayURL, std::string_view agentToken) {
  std::string path(pathIn);
  if (path.empty()) {
    auto def = DefaultConfigPath();
    if (!def) return def.error();
    path = *def;
  }
  const std::string dir = base::parentPath(path);
  if (Error err = base::makePrivateFolders(dir)) return err;
  if (ownFolder(dir)) {
    // ~/.vask/profiles lives inside ~/.vask: both get the private mode.
    for (std::string d = dir; ownFolder(d); d = base::parentPath(d)) {
      // For ~/.vask/profiles the loop sets that folder, then ~/.vask, and stops at the home
      // folder, which is not the bridge's own.
      if (::chmod(d.c_str(), 0700) != 0) return fileError("chmod", d, errno);
    }
  }

  const BridgeConfig config{std::string(relayURL), std::string(agentToken)};
  const std::string text = base::toJsonIndented(config) + "\n";
  // npos + 1 is 0: a bare file name has its temporary in the working folder.
  const size_t slash = path.rfind('/');
  // For /h/.vask/config.json this gives /h/.vask/.config.json.tmp- plus the suffix. Sharing the
  // folder keeps both names on one file system, which rename needs.
  const std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp-" + tempSuffix();
  // O_EXCL makes the open fail if the name exists, so the token goes only into a file this call
  // created.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fileError("open", tmp, errno);
  Error err;
  // The umask can take bits away from the mode given to open: 0200 would leave 0400. Setting it on
  // the descriptor makes it exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    err = fileError("chmod", tmp, errno);
  } else if (Error w = writeAll(fd, text)) {
    err = Error::make("write " + tmp + ": " + w.message());
  } else if (::fsync(fd) != 0) {
    // Synced before the rename; otherwise a crash could leave the profile's name on a file whose
    // contents never reached the disk.
    err = fileError("sync", tmp, errno);
  }
  // Closed on success and failure alike, but an earlier error is kept because it names the real
  // cause.
  if (::close(fd) != 0 && !err) err = fileError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = fileError("rename", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename is durable only once the folder's entry is.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  // The new profile is already in place, so trouble syncing the folder does not turn the save into
  // a failure.
  return {};
}

// The client decides what is wrong with the URL; this only chooses the wording. An empty Error
// means the URL is accepted.
Error ValidateRelayURL(std::string_view relayURL) {
  switch (client::checkRelayURL(relayURL)) {
    case client::URLProblem::NotAbsolute: return Error::make("relay must be an absolute http(s) URL");
    case client::URLProblem::Scheme: return Error::make("relay URL scheme must be http or https");
    case client::URLProblem::Parts:
      return Error::make("relay URL must not contain credentials, a query, or a fragment");
    case client::URLProblem::InsecureHTTP:
      return Error::make(
          "non-loopback relay URLs must use HTTPS; set VASK_ALLOW_INSECURE_HTTP=true only for an intentional "
          "private test");
    case client::URLProblem::None: break;
  }
  return {};
}

void scrubTokenArgument(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "configure") != 0) return;
  // Walk the flags as the parser does: every configure flag takes a value,
  // either after "=" or as the next argument; parsing stops at "--" or at the
  // first argument that is not a flag.
  for (int i = 2; i < argc; ++i) {
    char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') return;
    // One dash or two introduce a flag, so -token and --token give the same name; an empty name
    // here means the argument was "--".
    const char* name = a + (a[1] == '-' ? 2 : 1);
    if (*name == '\0') return;
    const char* eq = std::strchr(name, '=');
    // The length is compared as well as the text: "--token=abc" has a name of 5 characters, while
    // "--tokens" has 6 and is not taken for the token flag.
    const size_t len = eq != nullptr ? static_cast<size_t>(eq - name) : std::strlen(name);
    const bool token = len == 5 && std::strncmp(name, "token", 5) == 0;
    if (eq != nullptr) {
      if (token) base::overwriteArgument(const_cast<char*>(eq + 1));
      continue;
    }
    if (i + 1 >= argc) return;
    // Stepping over the value keeps it from being read as a flag. In `--profile --token --token S`
    // the first --token is the profile's value, and S is what gets overwritten.
    ++i;
    if (token && std::strcmp(argv[i], "-") != 0) base::overwriteArgument(argv[i]);
  }
}

}  // namespace vask::mcp
