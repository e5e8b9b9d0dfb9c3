#pragma once
// One JSON object per line on standard output: time, level, msg, then the
// event's fields in the order the caller gives them.

#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace vask::relay {

class Logger {
 public:
  using Field = std::pair<std::string_view, base::JsonValue>;

  // Writes to out (standard output in the service, a string stream in tests).
  explicit Logger(std::ostream& out) : out_(&out) {}

  void info(std::string_view event, std::initializer_list<Field> fields = {}) { log("INFO", event, fields); }
  void warn(std::string_view event, std::initializer_list<Field> fields = {}) { log("WARN", event, fields); }
  void error(std::string_view event, std::initializer_list<Field> fields = {}) { log("ERROR", event, fields); }

  void log(std::string_view level, std::string_view event, std::initializer_list<Field> fields);

 private:
  std::mutex mu_;
  std::ostream* out_;
};

}  // namespace vask::relay
