#include "base/flags.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace vask::base {

void FlagSet::stringFlag(std::string* target, std::string name, std::string defaultValue,
                         std::string usage) {
  *target = defaultValue;
  flags_[std::move(name)] = Flag{Kind::String, std::move(usage), std::move(defaultValue), target};
}

void FlagSet::boolFlag(bool* target, std::string name, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_[std::move(name)] = Flag{Kind::Bool, std::move(usage), defaultValue ? "true" : "false", target};
}

void FlagSet::intFlag(int64_t* target, std::string name, int64_t defaultValue, std::string usage) {
  *target = defaultValue;
  flags_[std::move(name)] = Flag{Kind::Int, std::move(usage), std::to_string(defaultValue), target};
}

bool FlagSet::given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

bool FlagSet::set(Flag& f, std::string_view value, std::string& err) const {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      return true;
    case Kind::Bool: {
      const auto b = parseFlag(value);
      if (!b) {
        err = "parse error";
        return false;
      }
      *static_cast<bool*>(f.target) = *b;
      return true;
    }
    case Kind::Int: {
      const auto n = parseWholeNumber(value);
      if (!n) {
        err = "parse error";
        return false;
      }
      *static_cast<int64_t*>(f.target) = *n;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& errOut) {
  auto fail = [&](const std::string& msg) {
    errOut += msg + "\n" + usage();
    return Outcome::Error;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        errOut += usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    std::string why;
    if (f.kind == Kind::Bool) {
      if (!hasValue) value = "true";
      if (!set(f, value, why)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": " + why);
      }
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      if (!set(f, value, why)) {
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " + why);
      }
    }
    given_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; otherwise the type does.
    std::string text = f.usage;
    std::string valueName;
    const auto open = text.find('`');
    const auto close = open == std::string::npos ? open : text.find('`', open + 1);
    if (close != std::string::npos) {
      valueName = text.substr(open + 1, close - open - 1);
      text = text.substr(0, open) + valueName + text.substr(close + 1);
    } else if (f.kind == Kind::String) {
      valueName = "string";
    } else if (f.kind == Kind::Int) {
      valueName = "int";
    }
    if (!valueName.empty()) line += " " + valueName;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : text) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    const bool zero = (f.kind == Kind::String && f.defaultText.empty()) ||
                      (f.kind == Kind::Bool && f.defaultText == "false") ||
                      (f.kind == Kind::Int && f.defaultText == "0");
    if (!zero) {
      line += " (default " + (f.kind == Kind::String ? quote(f.defaultText) : f.defaultText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

void overwriteArgument(char* arg) { std::memset(arg, 'x', std::strlen(arg)); }

}  // namespace vask::base
