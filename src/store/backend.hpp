#pragma once
// Where the state document lives: a file, nowhere (memory), or one Cloud
// Storage object that several server processes share. Only the store and the
// blobs use these; tests reach them to check a backend on its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace vask::store {

// What a shared backend found when it looked whether the stored document moved.
enum class Freshness {
  Unchanged,
  // Another process wrote: the document is to be loaded again.
  Changed,
  // A write of this process that was answered as failed turned out to have
  // been stored after all: the document callers were answered from (the one
  // in memory) is to be written again in its place.
  OwnRefusedWriteStored,
};

// What a load found. Empty bytes mean nothing is stored.
struct Loaded {
  std::string bytes;
  // The version of the stored bytes on a shared backend (0: no object).
  int64_t generation = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string_view kind() const = 0;

  // Reads the stored bytes. A shared backend does not yet take the loaded
  // version as its own: the caller calls accept() once it has decided to keep
  // what it read, so a document it refused is never overwritten blindly.
  virtual base::Result<Loaded> load() = 0;
  virtual void accept(const Loaded&) {}
  virtual base::Error save(std::string_view bytes) = 0;

  // A save written in pieces, for a document too large to hold twice: append
  // the text in order, then commit; dropped uncommitted, it leaves the stored
  // document as it was.
  class PieceSave {
   public:
    virtual ~PieceSave() = default;
    virtual base::Error append(std::string_view piece) = 0;
    // Makes what was appended durable without putting it in place yet, so
    // the slow part of a commit can run apart from the rest; commit does it
    // when it was not done.
    virtual base::Error flush() { return {}; }
    virtual base::Error commit() = 0;
    // Whether the stored document may be the new one, though commit failed
    // (a file renamed into place whose directory could not be synced).
    virtual bool replaced() const { return false; }
  };
  // Nothing when the backend takes a document only whole.
  virtual base::Result<std::unique_ptr<PieceSave>> beginSave() { return std::unique_ptr<PieceSave>(); }

  // Shared backends only: whether the stored document moved since the
  // version last accepted or saved. A save whose outcome was left unknown is
  // settled here first.
  virtual bool shared() const { return false; }
  virtual base::Result<Freshness> changedSinceLoad() { return Freshness::Unchanged; }
};

std::unique_ptr<Backend> newMemoryBackend();
std::unique_ptr<Backend> newFileBackend(std::string path);
// path is the whole "gs://bucket/object" text.
base::Result<std::unique_ptr<Backend>> newGCSBackend(std::string_view path);
// Tests shorten the time an upload may take (30 s) to see a held one given up.
void setGCSUploadLimitForTesting(std::chrono::milliseconds limit);

struct GCSPath {
  std::string bucket;
  std::string object;  // may hold further "/"
};
// Both parts non-empty, else kBadGCSPath.
base::Result<GCSPath> parseGCSPath(std::string_view path);

// The message for a gs:// path without a bucket or an object.
inline constexpr std::string_view kBadGCSPath =
    "gs:// data path must look like gs://bucket/path/state.json";

// Go's filepath.Clean and filepath.Dir, so file siblings and the data
// directory come out the same way on every server.
std::string cleanPath(std::string_view p);
std::string dirOf(std::string_view p);

}  // namespace vask::store
