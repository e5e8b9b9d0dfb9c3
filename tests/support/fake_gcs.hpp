#pragma once
// A stand-in for Cloud Storage's JSON API and the instance metadata server, on
// 127.0.0.1 with a port of its own. It keeps objects with generations and
// honours ifGenerationMatch, so several stores can race on one object. Tests
// point the store at it with STORAGE_EMULATOR_HOST and GCE_METADATA_HOST.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vask::testing {

class FakeGcs {
 public:
  enum class Op {
    Download,  // GET .../o/OBJECT?alt=media
    Metadata,  // GET .../o/OBJECT?fields=generation
    Upload,    // POST /upload/storage/v1/b/BUCKET/o?uploadType=media&name=...
    Token,     // GET /computeMetadata/v1/instance/service-accounts/default/token
  };

  struct Object {
    std::string bytes;
    int64_t generation = 0;
  };

  FakeGcs();   // listening once constructed
  ~FakeGcs();  // stops and closes every connection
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

  int count(Op op) const;
  // Headers of the last request to the storage API.
  std::string lastAuthorization() const;
  std::string lastContentType() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vask::testing
