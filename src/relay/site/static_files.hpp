#pragma once
// The files of static/, compiled into the server.

#include <span>
#include <string_view>

namespace vask::relay {

struct StaticFile {
  std::string_view name;         // "oauth.html", "hero/poster.jpg"
  std::string_view contentType;  // by extension: "text/html; charset=utf-8"
  std::string_view bytes;
};

// Every compiled-in file, ordered by name.
std::span<const StaticFile> staticFiles();

// The file of that name, or null.
const StaticFile* staticFile(std::string_view name);

// True when some file lies below name + "/": the folders of the set.
bool isStaticDir(std::string_view name);

// The macOS disk image the build was given (VASK_MAC_DMG), or empty when it
// carries none. It is not one of the files above: the file server never
// answers it under its own name.
std::string_view macDiskImage();

}  // namespace vask::relay
