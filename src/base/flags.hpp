#pragma once
// Command-line flags with the conventional syntax operators expect from the
// relay: "-name value", "--name=value", boolean flags without a value, parsing
// stops at the first positional argument or "--", and -h/--help prints the
// flag list.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vask::base {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void stringFlag(std::string* target, std::string name, std::string defaultValue, std::string usage);
  void boolFlag(bool* target, std::string name, bool defaultValue, std::string usage);
  void intFlag(int64_t* target, std::string name, int64_t defaultValue, std::string usage);

  // Parses args. On Help the flag list was written to errOut; on Error the
  // problem and the flag list were.
  Outcome parse(const std::vector<std::string>& args, std::string& errOut);

  // Arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // True when the flag appeared on the command line.
  bool given(std::string_view name) const;

  // "Usage of <name>:\n" followed by every flag, sorted by name.
  std::string usage() const;

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defaultText;
    void* target;
  };
  bool set(Flag& f, std::string_view value, std::string& err) const;

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
};

// Overwrites an argument in the process's own argument memory, so process
// listings no longer show a secret that came on the command line.
void overwriteArgument(char* arg);

}  // namespace vask::base
