#pragma once
// The files of static/, compiled into the server.

#include <string_view>

namespace vask::relay {

struct StaticFile {
  std::string_view name;         // "oauth.html"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view bytes;
};

// The file of that name, or null.
const StaticFile* staticFile(std::string_view name);

}  // namespace vask::relay
