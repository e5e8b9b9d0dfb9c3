#pragma once
// Private folders and files in the person's home: folders made 0700 whatever
// the umask, and errors worded as the platform's file errors read.

#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace vask::base {

// "open /path: permission denied".
Error fileError(std::string_view op, std::string_view path, int err);

// The folder part of a path: "/a/b" -> "/a", "b" -> ".", "/b" -> "/".
std::string parentPath(const std::string& path);

// Makes every missing folder of dir with mode 0700. Existing folders are left
// as they are; something that exists and is not a folder is an error.
Error makePrivateFolders(const std::string& dir);

}  // namespace vask::base
