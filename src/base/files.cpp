#include "base/files.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vask::base {

Error fileError(std::string_view op, std::string_view path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return Error::make(std::string(op) + " " + std::string(path) + ": " + why);
}

std::string parentPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error makePrivateFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fileError("mkdir", dir, ENOTDIR);
    return {};
  }
  if (const std::string parent = parentPath(dir); parent != dir) {
    if (Error err = makePrivateFolders(parent)) return err;
  }
  // The umask may narrow the mode; chmod sets it exactly.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fileError("mkdir", dir, errno);
  if (::chmod(dir.c_str(), 0700) != 0) return fileError("chmod", dir, errno);
  return {};
}

}  // namespace vask::base
