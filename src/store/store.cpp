#include "store/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "store/backend.hpp"

namespace vask::store {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckInterval = 1s;
constexpr auto kForcedCheckInterval = 250ms;

#ifndef NDEBUG
constexpr bool kCheckNesting = true;
#else
constexpr bool kCheckNesting = false;
#endif

// The stores whose lock this thread holds. The lock is not re-entrant, so a
// transaction started from inside another of the same store would deadlock;
// debug builds stop there with a message instead.
thread_local std::vector<const Store*> tHeld;

class Held {
 public:
  explicit Held(const Store* s) : s_(s) {
    if (kCheckNesting) tHeld.push_back(s_);
  }
  ~Held() {
    if (!kCheckNesting) return;
    auto it = std::find(tHeld.rbegin(), tHeld.rend(), s_);
    if (it != tHeld.rend()) tHeld.erase(std::next(it).base());
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  const Store* s_;
};

void checkNotHeld(const Store* s, const char* op) {
  if (!kCheckNesting) return;
  if (std::find(tHeld.begin(), tHeld.end(), s) != tHeld.end()) {
    std::fprintf(stderr,
                 "vask::store: %s called from inside a transaction of the same store; "
                 "the store lock is not re-entrant\n",
                 op);
    std::abort();
  }
}

bool isGCSPath(std::string_view p) { return p.size() >= 5 && p.rfind("gs://", 0) == 0; }

// The file form of the document, written into a buffer the store keeps: a
// large document then costs no page faults and no growth copies on every
// Update, only the writing itself.
void encodeInto(const model::State& st, std::string& out, size_t expected) {
  if (out.capacity() < expected) out.reserve(expected + expected / 8 + 4096);
  model::EncodeStateInto(st, out);
}

}  // namespace

const base::Error& ErrConflict() {
  static const base::Error err =
      base::Error::make("state changed by another writer; reloaded, retry the operation");
  return err;
}

Store::Store(std::unique_ptr<Backend> backend) : state_(model::NewState()), backend_(std::move(backend)) {}

Store::~Store() = default;

std::string_view Store::Kind() const { return backend_->kind(); }

base::Error Store::View(const ViewFn& fn) {
  checkNotHeld(this, "View");
  refreshWith(false);
  std::shared_lock lock(mu_);
  Held held(this);
  return fn(state_);
}

base::Error Store::Update(const UpdateFn& fn) {
  checkNotHeld(this, "Update");
  refreshWith(false);
  std::unique_lock lock(mu_);
  Held held(this);
  try {
    if (auto err = fn(state_)) {
      // Most refusals come before any change: one serialization tells, and
      // spares the decode that putting the document back costs.
      encodeInto(state_, scratch_, bytes_.size());
      if (scratch_ != bytes_) restoreLocked();
      return err;
    }
    // One serialization per changing Update: the bytes kept from the last
    // load or save stand in for the document before fn ran.
    encodeInto(state_, scratch_, bytes_.size());
    if (scratch_ == bytes_) return {};
    auto err = backend_->save(scratch_);
    if (!err) {
      bytes_.swap(scratch_);
      size_.store(int64_t(bytes_.size()), std::memory_order_relaxed);
      return {};
    }
    if (err.is(ErrConflict())) {
      // The other writer's document replaces ours; the caller retries on it.
      if (auto loadErr = loadLocked()) {
        restoreLocked();
        return err.wrapSuffix(" (and reload failed: " + loadErr.message() + ")");
      }
      lastCheck_ = base::nowUTC();
      return err;
    }
    restoreLocked();
    return err;
  } catch (...) {
    restoreLocked();
    throw;
  }
}

void Store::Refresh() {
  checkNotHeld(this, "Refresh");
  refreshWith(true);
}

void Store::setResetHook(ResetHook hook) {
  checkNotHeld(this, "setResetHook");
  std::unique_lock lock(mu_);
  Held held(this);
  resetHook_ = std::move(hook);
  resetLocked();
}

void Store::refreshWith(bool forced) {
  if (!backend_->shared()) return;
  std::unique_lock lock(mu_);
  Held held(this);
  const base::Time now = base::nowUTC();
  const auto since = now.sub(lastCheck_);
  if (since < kCheckInterval && !(forced && since >= kForcedCheckInterval)) return;
  lastCheck_ = now;
  auto changed = backend_->changedSinceLoad();
  if (!changed || !*changed) return;
  // A document we cannot read is left alone; we keep serving the one we have.
  (void)loadLocked();
}

base::Error Store::loadLocked() {
  auto loaded = backend_->load();
  if (!loaded) return loaded.error().wrap("read state");
  const size_t loadedSize = loaded->bytes.size();
  size_.store(int64_t(loadedSize), std::memory_order_relaxed);
  if (loaded->bytes.empty()) {
    state_ = model::NewState();
  } else {
    auto decoded = model::DecodeState(loaded->bytes);
    if (!decoded) return decoded.error().wrap("decode state");
    if (decoded->version > model::kStateVersion) {
      char msg[128];
      std::snprintf(msg, sizeof msg, "state version %lld is newer than supported version %lld",
                    static_cast<long long>(decoded->version), static_cast<long long>(model::kStateVersion));
      return base::Error::make(msg);
    }
    std::string().swap(loaded->bytes);
    state_ = std::move(*decoded);
  }
  // Only a document we keep becomes the version our next write builds on.
  backend_->accept(*loaded);
  keepLocked(loadedSize);
  resetLocked();
  return {};
}

void Store::restoreLocked() {
  auto decoded = model::DecodeState(bytes_);
  state_ = decoded ? std::move(*decoded) : model::NewState();
  keepLocked(bytes_.size());
  resetLocked();
}

void Store::keepLocked(size_t expected) { encodeInto(state_, bytes_, expected); }

void Store::resetLocked() {
  if (resetHook_) resetHook_(state_);
}

base::Result<std::unique_ptr<Store>> Open(std::string_view dataPath) {
  std::unique_ptr<Backend> backend;
  if (dataPath == ":memory:") {
    backend = newMemoryBackend();
  } else if (isGCSPath(dataPath)) {
    auto gcs = newGCSBackend(dataPath);
    if (!gcs) return gcs.error();
    backend = std::move(*gcs);
  } else {
    backend = newFileBackend(std::string(dataPath));
  }
  std::unique_ptr<Store> s(new Store(std::move(backend)));
  {
    std::unique_lock lock(s->mu_);
    if (auto err = s->loadLocked()) return err;
  }
  return s;
}

Blob::Blob(std::unique_ptr<Backend> backend, std::string path)
    : backend_(std::move(backend)), path_(std::move(path)) {}
Blob::~Blob() = default;
Blob::Blob(Blob&&) noexcept = default;
Blob& Blob::operator=(Blob&&) noexcept = default;

base::Result<std::string> Blob::Load() {
  auto loaded = backend_->load();
  if (!loaded) return loaded.error();
  backend_->accept(*loaded);
  return std::move(loaded->bytes);
}

base::Error Blob::Save(std::string_view bytes) { return backend_->save(bytes); }

base::Result<Blob> Sibling(std::string_view dataPath, std::string_view name) {
  if (dataPath.empty() || dataPath == ":memory:") return Blob(newMemoryBackend(), ":memory:");
  if (isGCSPath(dataPath)) {
    auto parsed = parseGCSPath(dataPath);
    if (!parsed) return parsed.error();
    const size_t slash = parsed->object.rfind('/');
    std::string object = slash == std::string::npos ? std::string() : parsed->object.substr(0, slash + 1);
    object.append(name);
    std::string path = "gs://" + parsed->bucket + "/" + object;
    auto gcs = newGCSBackend(path);
    if (!gcs) return gcs.error();
    return Blob(std::move(*gcs), std::move(path));
  }
  std::string path = cleanPath(dirOf(dataPath) + "/" + std::string(name));
  return Blob(newFileBackend(path), path);
}

}  // namespace vask::store
