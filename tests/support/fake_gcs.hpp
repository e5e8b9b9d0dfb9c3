#pragma once
// A stand-in for Cloud Storage's JSON API and the instance metadata server, on
// 127.0.0.1 with a port of its own. It keeps objects with generations and
// their MD5 and CRC32C checksums, and honours ifGenerationMatch, so several
// stores can race on one object. Tests point the store at it with
// STORAGE_EMULATOR_HOST and GCE_METADATA_HOST.
//
// Faults can be injected per request: an error status before anything is
// done, or, for uploads, after the object was stored (the answer says
// failure, the write landed); an answer held back until released (past the
// client's time-out); and a reply cut off mid-body after the write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vask::testing {

class FakeGcs {
 public:
  enum class Op {
    Download,  // GET .../o/OBJECT?alt=media
    Metadata,  // GET .../o/OBJECT (the object resource, or the members named by ?fields=)
    Upload,    // POST /upload/storage/v1/b/BUCKET/o?uploadType=media&name=...
    Token,     // GET /computeMetadata/v1/instance/service-accounts/default/token
  };

  struct Object {
    std::string bytes;
    int64_t generation = 0;
  };

  enum class Fault {
    Status,            // answers status and body, doing nothing
    Hold,              // answers nothing until released, then status; does nothing
    StatusAfterWrite,  // uploads: stores the object, then answers status and body
    HoldAfterWrite,    // uploads: stores the object, then answers nothing until released
    BreakAfterWrite,   // uploads: stores the object, then cuts the reply off mid-body
  };
  struct Injected {
    Fault fault = Fault::Status;
    int status = 503;
    std::string body;
    // After-write faults: another writer stores these bytes right after
    // the upload, before the answer.
    std::optional<std::string> thenOtherWrites;
  };

  FakeGcs();   // listening once constructed
  ~FakeGcs();  // releases held answers, stops and closes every connection
  FakeGcs(const FakeGcs&) = delete;
  FakeGcs& operator=(const FakeGcs&) = delete;

  uint16_t port() const;
  std::string storageHost() const;   // "http://127.0.0.1:PORT"
  std::string metadataHost() const;  // "127.0.0.1:PORT"

  std::optional<Object> get(const std::string& bucket, const std::string& object) const;
  // A write by someone else; gives the new generation.
  int64_t put(const std::string& bucket, const std::string& object, std::string bytes);
  void remove(const std::string& bucket, const std::string& object);

  // What the token endpoint hands out.
  void setToken(std::string token, int64_t expiresIn = 3600);

  // The next request of this kind gets this status and body instead (queued).
  void failNext(Op op, int status, std::string body = {});
  // The next request of this kind meets this fault (queued with failNext's).
  void inject(Op op, Injected fault);
  // Asked for every upload that no queued fault took: the fault it meets,
  // or nothing for a plain answer. Called under the stand-in's lock.
  void setUploadFaults(std::function<std::optional<Injected>()> pick);

  // Answers held back now; releasing lets them go (to clients long gone).
  int held() const;
  void releaseHeld();

  int count(Op op) const;
  // Headers of the last request to the storage API.
  std::string lastAuthorization() const;
  std::string lastContentType() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vask::testing
