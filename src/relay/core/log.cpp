// The JSON log lines every area writes.

#include "relay/core/log.hpp"

#include "base/time.hpp"

namespace vask::relay {

void Logger::log(std::string_view level, std::string_view event, std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(128);
  base::JsonWriter w(line);
  w.beginObject();
  w.key("time");
  w.time(base::nowUTC());
  w.key("level");
  w.string(level);
  w.key("msg");
  w.string(event);
  for (const auto& [k, v] : fields) {
    w.key(k);
    v.write(w);
  }
  w.endObject();
  line.push_back('\n');
  std::lock_guard lock(mu_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

}  // namespace vask::relay
