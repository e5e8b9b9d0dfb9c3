#pragma once
// Copies the bundled vask-mcp into ~/.vask/bin, runs the server's install or
// join script under the login shell with its settings in the environment,
// hands each output line to the caller as it comes, stops the script at the
// time limit, reads the outcome, and takes the copy back out after a failure
// that left nothing pointing at it.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "setup/links.hpp"
#include "setup/result.hpp"

namespace vask::setup {

using OnLine = std::function<void(const std::string&)>;
using Environment = std::map<std::string, std::string>;

// What installHelper put in place, for a rollback.
struct HelperInstall {
  std::string path;
  bool createdFile = false;
  std::vector<std::string> createdDirs;  // in creation order
};

// The script's output as it arrives in chunks: kept whole, and split into
// lines for the caller. Each byte is searched for a line end once, and the
// caller hears its lines outside the lock.
class Collector {
 public:
  explicit Collector(OnLine onLine) : onLine_(std::move(onLine)) {}
  void append(std::string_view chunk);
  // Everything so far, as valid UTF-8.
  std::string text() const;

 private:
  mutable std::mutex lock_;
  std::string data_;
  size_t lineStart_ = 0;  // where the unfinished line begins in data_
  OnLine onLine_;
};

struct Installer {
  static constexpr std::chrono::seconds kTimeLimit{180};

  static std::string homeDirectory();
  // The application bundle holding this program (…/Vaskel.app).
  static std::string bundleDirectory();
  // The bridge inside the bundle.
  static std::string bundledHelper();
  static std::variant<HelperInstall, InstallFailure> installHelper(const std::string& source = bundledHelper());
  static std::string searchPath();
  // The command the login shell runs: the join form when the environment
  // carries an invite.
  static std::string commandLine(bool join, std::string_view base);
  // Exit status (-1 when the shell could not start; 15 after the time
  // limit) and the whole output.
  static std::pair<int, std::string> runShell(const Environment& env, const OnLine& onLine,
                                              std::chrono::milliseconds timeLimit = kTimeLimit);
  static void rollBack(const HelperInstall& install);
  // Whether the Claude app's configuration names the installed copy.
  static bool claudeConfigNames(const std::string& helperPath);
  static InstallOutcome run(const std::string& name, const std::optional<Invite>& invite, const OnLine& onLine,
                            std::chrono::milliseconds timeLimit = kTimeLimit);
};

// Runs of digits compare by value, everything else byte by byte.
bool numericLess(std::string_view a, std::string_view b);

}  // namespace vask::setup
