#pragma once
// One JSON object per line on standard output: time, level, msg, then the
// event's fields in the order the caller gives them.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/line_sink.hpp"

namespace vask::relay {

class Logger {
 public:
  using Field = std::pair<std::string_view, base::JsonValue>;

  // Writes to out (standard output in the service, a string stream in tests).
  explicit Logger(std::ostream& out) : sink_(out) {}

  void info(std::string_view event, std::initializer_list<Field> fields = {}) { log("INFO", event, fields); }
  void warn(std::string_view event, std::initializer_list<Field> fields = {}) { log("WARN", event, fields); }
  void error(std::string_view event, std::initializer_list<Field> fields = {}) { log("ERROR", event, fields); }

  void log(std::string_view level, std::string_view event, std::initializer_list<Field> fields);

  // The same bytes as log(), built field by field straight into a per-thread
  // buffer: for the lines written with every request. Keys are plain ASCII
  // names written as they are. The line is handed over when it goes out of scope.
  class Line {
   public:
    Line(Logger& logger, std::string_view level, std::string_view event);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    Line& str(std::string_view key, std::string_view value);
    Line& num(std::string_view key, int64_t value);

   private:
    void key(std::string_view k);
    Logger& logger_;
    base::LineBuffer buf_;
  };
  Line line(std::string_view level, std::string_view event) { return Line(*this, level, event); }

  // While serving, lines reach the output in batches at most delay late;
  // stopBatching writes the rest and returns to writing each line at once.
  void startBatching(std::chrono::milliseconds delay) { sink_.startBatching(delay); }
  void stopBatching() { sink_.stopBatching(); }

 private:
  base::LineSink sink_;
};

}  // namespace vask::relay
