#pragma once
// The real clients under tests/js (the MCP SDK and the like), installed with
// npm ci from the pinned lock file into a fresh folder outside the tree.

#include <string>
#include <vector>

#include "support/process.hpp"

namespace vask::testing {

class NpmClients {
 public:
  // Copies package.json, package-lock.json and the named scripts, then
  // installs. Afterwards exactly one of ok(), skipReason() and failure() holds.
  explicit NpmClients(const std::vector<std::string>& scripts);
  ~NpmClients();
  NpmClients(const NpmClients&) = delete;
  NpmClients& operator=(const NpmClients&) = delete;

  bool ok() const { return skip_.empty() && failure_.empty(); }
  // Set when the npm registry cannot be reached: the test skips, saying why.
  const std::string& skipReason() const { return skip_; }
  // Set when the install failed although the registry answers.
  const std::string& failure() const { return failure_; }
  const std::string& dir() const { return dir_; }

  // Runs "node <script> <args...>" in the folder, standard error joined to output.
  RunResult node(const std::string& script, const std::vector<std::string>& args) const;

 private:
  std::string dir_, skip_, failure_;
};

// Single-quoted for /bin/sh.
std::string shellQuote(const std::string& s);

}  // namespace vask::testing
