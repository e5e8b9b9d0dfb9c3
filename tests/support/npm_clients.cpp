#include "support/npm_clients.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vask::testing {

namespace fs = std::filesystem;

namespace {

RunResult shell(const std::string& command) { return runProgram({"/bin/sh", "-c", command}); }

}  // namespace

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

NpmClients::NpmClients(const std::vector<std::string>& scripts) {
  char tmpl[] = "/tmp/vask-npm-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const fs::path js = fs::path(VASK_SOURCE_DIR) / "tests" / "js";
  std::vector<std::string> files = {"package.json", "package-lock.json"};
  files.insert(files.end(), scripts.begin(), scripts.end());
  for (const auto& f : files) fs::copy_file(js / f, fs::path(dir_) / f);
  // A clean install of exactly the locked versions.
  const RunResult install = shell("cd " + shellQuote(dir_) + " && npm ci --no-audit --no-fund 2>&1");
  if (install.exitCode == 0) return;
  const RunResult ping = shell("cd " + shellQuote(dir_) + " && npm ping 2>&1");
  if (ping.exitCode != 0) {
    skip_ = "the npm registry cannot be reached: " + ping.out;
  } else {
    failure_ = "npm ci failed although the registry answers:\n" + install.out;
  }
}

NpmClients::~NpmClients() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

RunResult NpmClients::node(const std::string& script, const std::vector<std::string>& args) const {
  std::string command = "cd " + shellQuote(dir_) + " && node " + shellQuote(script);
  for (const auto& a : args) command += " " + shellQuote(a);
  return shell(command + " 2>&1");
}

}  // namespace vask::testing
