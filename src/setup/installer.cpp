/*
 * Copies the bundled vask-mcp program into .vask/bin in the home folder, then downloads the
 * install script and runs it in a shell, passing its output on line by line. run ties this
 * together: installHelper notes what it created, runShell works under a time limit with an
 * environment built by run, and parseResult turns status and output into the outcome. After a
 * failure rollBack removes only what this run created, and it is skipped when Claude's config
 * names the program.
 */
#include "setup/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "setup/text.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vask::setup {
namespace {

using Clock = std::chrono::steady_clock;

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string errorText(int err) { return std::strerror(err); }

InstallFailure couldNotPut(const std::string& binDir, std::string output) {
  return {"Could not put vask-mcp in " + binDir + ".", std::move(output)};
}

// Copies src to a new file dst (which must not exist); the error text when it fails.
std::optional<std::string> copyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fileError("open", src, errno).message();
  // O_EXCL and O_NOFOLLOW make the open fail on an existing file or link, so nothing is written
  // through it. The copy stays private and not executable until the caller's chmod.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(in);
    return base::fileError("open", dst, err).message();
  }
  std::optional<std::string> problem;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = base::fileError("read", src, errno).message();
      break;
    }
    if (n == 0) break;
    // write may take less than asked: with 65536 bytes read and 40000 written, the next round
    // sends the 25536 left from buf + 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        problem = base::fileError("write", dst, errno).message();
        break;
      }
      done += w;
    }
    if (problem) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close. An earlier problem is kept, as it is
  // nearer the cause.
  if (::close(out) != 0 && !problem) problem = base::fileError("close", dst, errno).message();
  return problem;
}

// Reads what the pipe holds until its end or the deadline; true at the end.
bool drainUntil(int fd, Collector& collector, Clock::time_point deadline) {
  char buf[1 << 16];
  for (;;) {
    // Worked out anew each round, so a steady trickle of output cannot stretch the limit. Less
    // than one millisecond left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    // After a timeout the check at the top of the loop ends it.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read error other than the two above is treated like the end of the pipe.
    if (n <= 0) return true;
    collector.append(std::string_view(buf, static_cast<size_t>(n)));
  }
}

int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // Gives the bare signal number, 9 for SIGKILL, without the 128 that shells add.
  if (WIFSIGNALED(wstatus)) return WTERMSIG(wstatus);
  return -1;
}

}  // namespace

// Complete lines are cut out under the lock, but onLine_ is called after it is released, so the
// callback may itself call text. A last line without a newline never reaches the callback and
// shows only in text.
void Collector::append(std::string_view chunk) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(lock_);
    const size_t from = data_.size();
    data_.append(chunk);
    const char* base = data_.data();
    // Only the new bytes are searched, while lineStart_ may lie in an earlier chunk. After "ab",
    // the chunk "c\nd" is searched from 2, finds the newline at 3, yields "abc" and moves
    // lineStart_ to 4, where "d" waits.
    for (size_t at = from; at < data_.size();) {
      const void* nl = std::memchr(base + at, '\n', data_.size() - at);
      if (nl == nullptr) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base);
      lines.push_back(decodeLossy(std::string_view(base + lineStart_, end - lineStart_)));
      lineStart_ = end + 1;
      at = end + 1;
    }
  }
  if (!onLine_) return;
  for (const std::string& line : lines) {
    if (!trimBlanks(line).empty()) onLine_(line);
  }
}

std::string Collector::text() const {
  std::lock_guard lock(lock_);
  // Decodes all bytes at once, so a character split between two chunks comes out whole.
  return decodeLossy(data_);
}

// Orders text with runs of digits compared by value: v18.2.0 comes before v18.10.0, as 2 has fewer
// digits than 10. The digits are never turned into an integer, so a run of any length cannot
// overflow.
bool numericLess(std::string_view a, std::string_view b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // With leading zeros gone, the longer run is the larger number, and runs of equal length
      // compare as text.
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      // Equal values may differ in length, as 07 and 7 do, so each side moves past its own run.
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One side has run out, and the one with less left comes first: "v1" before "v1.2". Equal texts
  // give false, as sorting requires.
  return a.size() - i < b.size() - j;
}

std::string Installer::homeDirectory() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::string Installer::bundleDirectory() {
  std::string exe;
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) {
    char real[PATH_MAX];
    exe = ::realpath(buf, real) != nullptr ? real : buf;
  }
#else
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) exe.assign(buf, static_cast<size_t>(n));
#endif
  // …/Vaskel.app/Contents/MacOS/program
  std::string dir = base::parentPath(exe);
  dir = base::parentPath(dir);
  return base::parentPath(dir);
}

std::string Installer::bundledHelper() { return bundleDirectory() + "/Contents/Helpers/vask-mcp"; }

std::variant<HelperInstall, InstallFailure> Installer::installHelper(const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(source.c_str(), X_OK) != 0) {
    return InstallFailure{"This copy of the app is incomplete. Download it again from Vaskel.", "missing " + source};
  }
  const std::string home = homeDirectory();
  const std::string vaskDir = home + "/.vask";
  const std::string binDir = vaskDir + "/bin";
  HelperInstall out;
  out.path = binDir + "/vask-mcp";
  // The outer folder comes first, so createdDirs runs from outside in and rollBack can walk it
  // backwards.
  for (const std::string& dir : {vaskDir, binDir}) {
    if (exists(dir)) continue;
    if (base::Error err = base::makePrivateFolders(dir)) return couldNotPut(binDir, err.message());
    out.createdDirs.push_back(dir);
  }
  // Has to be asked before the rename, after which the file exists in every case.
  out.createdFile = !exists(out.path);
  // In the same folder as the target, so the rename stays on one file system and swaps the file in
  // whole. A leftover from a broken run is removed first, because copyFile refuses an existing
  // file.
  const std::string temp = binDir + "/.vask-mcp.new";
  (void)::unlink(temp.c_str());
  if (auto problem = copyFile(source, temp)) return couldNotPut(binDir, *problem);
  // chmod ignores the umask, which would have narrowed a mode given to open.
  if (::chmod(temp.c_str(), 0755) != 0) return couldNotPut(binDir, base::fileError("chmod", temp, errno).message());
  // A downloaded app marks what it copies; the shell would refuse to run it.
#if defined(__APPLE__)
  (void)::removexattr(temp.c_str(), "com.apple.quarantine", 0);
#else
  (void)::removexattr(temp.c_str(), "user.com.apple.quarantine");
#endif
  if (::rename(temp.c_str(), out.path.c_str()) != 0) {
    const std::string why = errorText(errno);
    (void)::unlink(temp.c_str());
    return couldNotPut(binDir, why);
  }
  return out;
}

// Builds the PATH for the shell: the user's tool folders first, then Node versions, package
// manager folders, the inherited PATH and the system folders. The candidates are included only if
// they exist; inherited entries are taken unchecked.
std::string Installer::searchPath() {
  const std::string home = homeDirectory();
  std::vector<std::string> candidates;
  for (const char* sub : {"/.local/bin", "/.claude/local", "/.npm-global/bin", "/.bun/bin", "/.volta/bin", "/.deno/bin",
                          "/bin", "/Library/pnpm"}) {
    candidates.push_back(home + sub);
  }
  const std::string nvm = home + "/.nvm/versions/node";
  std::vector<std::string> versions;
  if (DIR* d = ::opendir(nvm.c_str()); d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") versions.emplace_back(n);
    }
    ::closedir(d);
  }
  // The swapped arguments sort newest first, so v20.1.0 is searched before v18.10.0, and that
  // before v18.2.0.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) { return numericLess(b, a); });
  for (const std::string& v : versions) candidates.push_back(nvm + "/" + v + "/bin");
  candidates.emplace_back("/opt/homebrew/bin");
  candidates.emplace_back("/usr/local/bin");

  std::vector<std::string> out;
  for (std::string& c : candidates) {
    if (exists(c)) out.push_back(std::move(c));
  }
  // Drops repeats, so the earliest place wins, and empty pieces, which a shell would read as the
  // current folder.
  const auto add = [&out](std::string_view piece) {
    if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
  };
  const char* inherited = std::getenv("PATH");
  std::string_view rest = inherited != nullptr ? inherited : "/usr/bin:/bin:/usr/sbin:/sbin";
  for (;;) {
    const size_t colon = rest.find(':');
    add(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // An inherited PATH may lack these, and the command needs sh and curl.
  for (const char* p : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) add(p);
  std::string joined;
  for (const std::string& p : out) {
    if (!joined.empty()) joined += ':';
    joined += p;
  }
  return joined;
}

std::string Installer::commandLine(bool join, std::string_view base) {
  // Only the scheme of the base is allowed, redirects included; quoted since
  // zsh expands a bare =word. The address goes to curl through its standard
  // input, so the invite token is on no command line.
  const std::string proto = base.starts_with("https:") ? "'=https'" : "'=http'";
  const std::string target = join ? "$VASK_BASE/join/$VASK_INVITE.sh" : "$VASK_BASE/install.sh";
  // pipefail matters because sh succeeds on empty input, which would hide a failed download. The
  // variables are expanded by the shell from its environment, so their values are never pasted
  // into the command text.
  return "set -o pipefail; printf 'url = \"%s\"\\n' \"" + target + "\" | curl -fsSL --proto " + proto +
         " --proto-redir " + proto + " --config - | sh";
}

// Returns the exit status and all output, or -1 and a reason when the shell could not be started.
std::pair<int, std::string> Installer::runShell(const Environment& env, const OnLine& onLine,
                                                std::chrono::milliseconds timeLimit) {
  const std::string shell = "/bin/zsh";
  auto base = env.find("VASK_BASE");
  const std::string command = commandLine(env.contains("VASK_INVITE"), base == env.end() ? "" : base->second);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // These pointers lead into envText, so it must be complete before the first is taken and must
  // outlive the spawn.
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = shell, arg1 = "-lc", arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

  int fds[2];
  // Close-on-exec leaves the child only the copies made by dup2. Any other write end left open
  // would keep the pipe from ending.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "could not start /bin/zsh: " + errorText(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors share one pipe, so they arrive in the order they were written.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  const std::string home = homeDirectory();
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the time limit reaches the download and the
  // script interpreter too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child's pid its group id, which is what killpg is given below.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals pass to a child, so both are reset; otherwise SIGTERM at the time
  // limit might have no effect.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const int spawnErr = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawnErr != 0) {
    ::close(fds[0]);
    return {-1, "could not start /bin/zsh: " + errorText(spawnErr)};
  }

  Collector collector(onLine);
  const auto deadline = Clock::now() + timeLimit;
  // The pipe ends once every process holding its write end is gone, so a background process left
  // by the script keeps this reading until the deadline.
  bool timedOut = !drainUntil(fds[0], collector, deadline);
  int wstatus = 0;
  bool reaped = false;
  // Polls without blocking, so the deadline also holds for a shell that has closed its output but
  // not exited.
  while (!timedOut) {
    // The pipe ended; the shell may still be finishing.
    const pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      reaped = got == pid;
      break;
    }
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGTERM gives the group up to three seconds to finish and its last output is still collected;
  // SIGKILL follows with two more. Either wait ends early if the pipe does.
  if (timedOut) {
    ::killpg(pid, SIGTERM);
    drainUntil(fds[0], collector, Clock::now() + std::chrono::seconds(3));
    ::killpg(pid, SIGKILL);
    drainUntil(fds[0], collector, Clock::now() + std::chrono::seconds(2));
  }
  ::close(fds[0]);
  // Without this wait the ended shell would stay behind as a zombie.
  if (!reaped) {
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  // A run cut off by the limit reports 15, the number of SIGTERM, however the shell really ended.
  return {timedOut ? 15 : statusOf(wstatus), collector.text()};
}

// The file goes before the folders and the inner folder before the outer, since a folder must be
// empty to be removed. A helper that was there before the run is kept in its replaced form.
void Installer::rollBack(const HelperInstall& install) {
  if (install.createdFile) (void)::unlink(install.path.c_str());
  for (auto it = install.createdDirs.rbegin(); it != install.createdDirs.rend(); ++it) {
    // rmdir removes only an empty folder, which is the rule.
    (void)::rmdir(it->c_str());
  }
}

bool Installer::claudeConfigNames(const std::string& helperPath) {
  const std::string path = homeDirectory() + "/Library/Application Support/Claude/claude_desktop_config.json";
  std::ifstream in(path, std::ios::binary);
  // A config that is missing, unreadable or not valid UTF-8 counts as not naming the helper.
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  if (in.bad() || !base::validUTF8(text)) return false;
  if (text.find(helperPath) != std::string::npos) return true;
  // JSON may write a slash as \/, so /a/b is also looked for as \/a\/b.
  std::string escaped;
  for (char c : helperPath) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return text.find(escaped) != std::string::npos;
}

InstallOutcome Installer::run(const std::string& name, const std::optional<Invite>& invite, const OnLine& onLine,
                              std::chrono::milliseconds timeLimit) {
  auto installed = installHelper();
  if (auto* failure = std::get_if<InstallFailure>(&installed)) return std::move(*failure);
  const HelperInstall helper = std::get<HelperInstall>(std::move(installed));

  const std::string base = baseURL();
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv = *e;
    // Splits at the first equals sign only, so A=b=c gives A the value "b=c". Entries without one
    // are skipped.
    const size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // runShell picks the join address by the mere presence of this variable, so an inherited one
  // must not survive when there is no invite.
  env.erase("VASK_INVITE");
  env["HOME"] = homeDirectory();
  env["PATH"] = searchPath();
  env["VASK_NAME"] = name;
  env["VASK_NO_LAUNCH"] = "1";
  env["VASK_MCP_BIN"] = helper.path;
  env["VASK_BASE"] = base;
  if (invite) env["VASK_INVITE"] = invite->token;

  auto [status, output] = runShell(env, onLine, timeLimit);
  InstallOutcome outcome = parseResult(status, std::move(output), base);
  // A config that names the helper would point at nothing if the file were removed, so the install
  // is left in place.
  if (std::holds_alternative<InstallFailure>(outcome) && !claudeConfigNames(helper.path)) rollBack(helper);
  return outcome;
}

}  // namespace vask::setup
