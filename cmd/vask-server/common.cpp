#include <iostream>

#include "base/time.hpp"
#include "commands.hpp"

namespace vask::cmd {

std::optional<int> parseFlags(base::FlagSet& fs, const Args& args) {
  std::string err;
  switch (fs.parse(args, err)) {
    case base::FlagSet::Outcome::Ok: return std::nullopt;
    case base::FlagSet::Outcome::Help: std::cerr << err; return 0;
    case base::FlagSet::Outcome::Error: std::cerr << err; return 2;
  }
  return 2;
}

config::Config settingsOrDefaults(const base::Result<config::Config>& loaded) {
  return loaded ? *loaded : config::Config{};
}

int fatal(const std::string& message) {
  std::cerr << base::logStamp() << " " << message << "\n";
  return 1;
}

}  // namespace vask::cmd
