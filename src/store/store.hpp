#pragma once
// The only gateway to the state document: read transactions (View) and write
// transactions (Update) over the one in-memory State under a read-write lock,
// the whole document written back after every Update that changed it.
//
// The backend follows from the data path: ":memory:" keeps nothing, "gs://"
// names one Cloud Storage object that several processes may share, anything
// else is a file. On the shared backend the store notices other processes'
// writes within about a second and reloads, and an Update that loses a race is
// refused with ErrConflict() after taking over the winner's document.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/time.hpp"
#include "model/state.hpp"

namespace vask::store {

class Backend;

// "state changed by another writer; reloaded, retry the operation". Recognise
// it with err.is(ErrConflict()), which holds through wrapping.
const base::Error& ErrConflict();

class Store {
 public:
  using ViewFn = std::function<base::Error(const model::State&)>;
  using UpdateFn = std::function<base::Error(model::State&)>;
  using ResetHook = std::function<void(const model::State&)>;

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn over the document under the shared lock; the document is not
  // copied, so fn must not keep references past its return. Many run at once.
  base::Error View(const ViewFn& fn);

  // Runs fn alone over the document itself. If fn returns an error or throws,
  // the document is put back exactly as it was and nothing is written (the
  // exception is rethrown). A document that serializes to the same bytes as
  // before is not written. A failed write puts the document back, except on
  // ErrConflict, where the store holds the other writer's document.
  base::Error Update(const UpdateFn& fn);

  // Forces a freshness check of a shared backend now (at most four a second);
  // errors are dropped. Does nothing for file and memory stores.
  void Refresh();

  // Byte length of the document as last read from or written to the backend.
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }

  // "memory", "gcs" or "file".
  std::string_view Kind() const;

  // Keeps indexes derived from the document in step with it. The hook runs
  // under the write lock whenever the document is replaced as a whole: once
  // right away for the document already loaded, then after every reload (a
  // freshness check that found another writer's change, a lost race) and
  // every restore after a failed Update that had changed the document. It is
  // not run for successful Updates, whose functions keep their indexes up to
  // date themselves. The hook must not call this store's View, Update or
  // Refresh.
  void setResetHook(ResetHook hook);

 private:
  friend base::Result<std::unique_ptr<Store>> Open(std::string_view dataPath);
  explicit Store(std::unique_ptr<Backend> backend);

  void refreshWith(bool forced);
  base::Error loadLocked();
  void restoreLocked();
  void keepLocked(size_t expected);
  void resetLocked();

  mutable std::shared_mutex mu_;
  model::State state_;
  std::unique_ptr<Backend> backend_;
  // The indented serialization of state_ as last loaded, saved or restored:
  // compared with after an Update, and the source of every rollback.
  std::string bytes_;
  // Where the next Update serializes to; swapped with bytes_ when written.
  std::string scratch_;
  base::Time lastCheck_;
  ResetHook resetHook_;
  std::atomic<int64_t> size_{0};
};

// Opens the store of a data path and loads it once; a load error makes no store.
base::Result<std::unique_ptr<Store>> Open(std::string_view dataPath);

// The key builders of the connections and policies maps.
using model::ConnectionKey;
using model::PolicyKey;

// A second document beside the state, on a backend of the same kind. Not for
// use from several threads at once: saves share one temporary file.
class Blob {
 public:
  Blob(std::unique_ptr<Backend> backend, std::string path);
  ~Blob();
  Blob(Blob&&) noexcept;
  Blob& operator=(Blob&&) noexcept;

  // The stored bytes; empty when nothing is stored.
  base::Result<std::string> Load();
  // Replaces the document. On Cloud Storage the write is conditional on the
  // version this Blob last loaded or saved, and a lost race gives ErrConflict().
  base::Error Save(std::string_view bytes);

  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<Backend> backend_;
  std::string path_;
};

// The document called name beside the state of dataPath: the same directory of
// a file, the same folder of a bucket, or memory.
base::Result<Blob> Sibling(std::string_view dataPath, std::string_view name);

}  // namespace vask::store
