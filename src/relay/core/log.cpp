// The JSON log lines every area writes.

#include "relay/core/log.hpp"

#include <charconv>

#include "base/time.hpp"

namespace vask::relay {

namespace {

void beginLine(std::string& out, std::string_view level, std::string_view event) {
  out += "{\"time\":";
  base::appendJsonString(out, base::nowUTC().rfc3339());
  out += ",\"level\":";
  base::appendJsonString(out, level);
  out += ",\"msg\":";
  base::appendJsonString(out, event);
}

}  // namespace

void Logger::log(std::string_view level, std::string_view event, std::initializer_list<Field> fields) {
  base::LineBuffer buf;
  std::string& line = buf.text();
  beginLine(line, level, event);
  base::JsonWriter w(line);
  for (const auto& [k, v] : fields) {
    line.push_back(',');
    base::appendJsonString(line, k);
    line.push_back(':');
    v.write(w);
  }
  line += "}\n";
  sink_.write(line);
}

Logger::Line::Line(Logger& logger, std::string_view level, std::string_view event) : logger_(logger) {
  beginLine(buf_.text(), level, event);
}

Logger::Line::~Line() {
  std::string& line = buf_.text();
  line += "}\n";
  logger_.sink_.write(line);
}

void Logger::Line::key(std::string_view k) {
  std::string& line = buf_.text();
  line += ",\"";
  line += k;
  line += "\":";
}

Logger::Line& Logger::Line::str(std::string_view k, std::string_view value) {
  key(k);
  base::appendJsonString(buf_.text(), value);
  return *this;
}

Logger::Line& Logger::Line::num(std::string_view k, int64_t value) {
  key(k);
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, value);
  buf_.text().append(digits, res.ptr);
  return *this;
}

}  // namespace vask::relay
