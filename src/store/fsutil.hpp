#pragma once
// File system steps the file backend and the journal share.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace vask::store {

// "op path: reason" with the system's wording, lower-cased as other tools of ours print it.
std::string osError(std::string_view op, std::string_view path, int err);
base::Error osFail(std::string_view op, std::string_view path, int err);

// Creates the directory of path and its parents if missing ("create data
// directory: ..."); a directory made here gets mode 0700 ("secure data
// directory: ..."), an existing one keeps the mode its owner gave it.
base::Error prepareDirectory(const std::string& path);

// Fsyncs a directory (also "."), so a rename, a new file or a removal in it
// lasts: until then a power cut may take the change back.
base::Error syncDirectory(const std::string& dir);

// The file a data path names, as an absolute path with every symbolic link
// resolved. For a file not there yet: its directory resolved as far as it
// exists, and, when the path is a link to a missing file, the link's target.
base::Result<std::string> resolveDataPath(const std::string& path);

// Removes the temporary files a killed writer of path left behind.
void removeStaleTemporaries(const std::string& path);

// The whole file; nothing when it does not exist.
base::Result<std::optional<std::string>> readWholeFile(const std::string& path);

// Writes all of bytes to fd, retrying after interruptions; errno on failure.
bool writeAll(int fd, std::string_view bytes);

// Frees the space of an open file that no name leads to any more a few
// megabytes at a time, so that no single commit of the file system's journal
// frees (and, on a disk mounted with discard, trims) a whole large file while
// writers wait to sync. Leaves a file that still has a name untouched, and
// never fails: what is left is freed when its last descriptor closes.
void shrinkUnlinked(int fd);

}  // namespace vask::store
