#pragma once
// The only gateway to the state document: read transactions (View) and write
// transactions (Update) over the one in-memory State under a read-write lock.
// The document's containers record what a transaction touches, so an Update
// costs in proportion to its change: undoing a failed one puts back only the
// touched records, and the size stays exact without serializing.
//
// The backend follows from the data path: ":memory:" keeps nothing, "gs://"
// names one Cloud Storage object that several processes may share and is
// written whole after every changing Update, anything else is a file. A file
// store belongs to one process (a second is refused at Open); it appends each
// change to a journal beside the file ("<path>.journal") and syncs it before
// the Update returns. The sync runs without the store lock: readers and the
// next writers go on meanwhile and see the change at once, but no answer
// that reflects it (the writer's own, an Update or View that read it) is
// given before the sync that makes it durable has finished. Readers that saw
// only durable records answer without waiting. Now and then (when the
// journal passes a quarter of the document, and after a minute without
// writes) the journal is folded into the file in the background: the old
// file and the journal's entries make a new file, while writers go on in a
// fresh journal, never waiting for it. When the store closes the file is
// written whole, so after an orderly stop the file alone holds everything.
//
// A file store never loses what it acknowledged, never keeps what it
// refused, and gives no answer that shows a change it later undid. A journal
// sync that fails undoes, in memory and in the journal, every change not yet
// durable (readers are shut out while it does), and every Update or View
// that read one of them fails (a View that cannot fail reads again); if that
// cut cannot be made durable the store takes no more writes (reads go on)
// until a whole save succeeds. Journal files go only after a whole write
// that lasted, so a start or a save that fails deletes nothing. While folds
// fail, the journal may grow to a bound, past which changes are refused as
// "storage_full". A data path that is a symbolic link names the file it
// points to: the lock, the journal and every rewrite sit beside that file,
// so two names of one file are one store. On the shared backend the store
// notices other processes' writes within about a second and reloads, and an
// Update that loses a race is refused with ErrConflict() after taking over
// the winner's document.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/errors.hpp"
#include "base/time.hpp"
#include "model/changes.hpp"
#include "model/state.hpp"
#include "store/gate.hpp"
#include "store/journal.hpp"

namespace vask::cryptox {
class Cipher;
}

namespace vask::store {

class Backend;
namespace testutil {
struct LockPeer;
}

// "state changed by another writer; reloaded, retry the operation". Recognise
// it with err.is(ErrConflict()), which holds through wrapping.
const base::Error& ErrConflict();

class Store {
 public:
  using ViewFn = std::function<base::Error(const model::State&)>;
  using UpdateFn = std::function<base::Error(model::State&)>;
  using ResetHook = std::function<void(const model::State&)>;
  // level ("WARN", "ERROR"), event, error text.
  using EventSink = std::function<void(std::string_view, std::string_view, std::string_view)>;

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn over the document under the shared lock; the document is not
  // copied, so fn must not keep references past its return. Many run at once,
  // also while a file store syncs its journal. fn sees every change applied
  // so far; when it read a change not yet durable, View returns only once it
  // is, and if the sync failed and the change was undone, View returns that
  // sync's error instead of fn's answer (fn ran once and is not run again).
  // A read of durable records alone returns at once.
  base::Error View(const ViewFn& fn);

  // A read that cannot fail: runs fn as View does and answers what it
  // returns. When what fn read was undone by a failed sync, fn runs again on
  // the document as put back, so the answer never shows an undone change;
  // fn may therefore run more than once and must only compute its answer.
  template <typename Fn>
    requires(!std::is_void_v<std::invoke_result_t<Fn&, const model::State&>> &&
             !std::is_same_v<std::invoke_result_t<Fn&, const model::State&>, base::Error>)
  std::invoke_result_t<Fn&, const model::State&> View(Fn&& fn) {
    for (;;) {
      std::optional<std::invoke_result_t<Fn&, const model::State&>> out;
      base::Error err;
      const uint64_t seen = readOnce(ViewFn([&](const model::State& st) -> base::Error {
                                       out.emplace(fn(st));
                                       return {};
                                     }),
                                     err);
      if (!settle(seen)) return std::move(*out);
    }
  }

  // Runs fn alone over the document itself. If fn returns an error or throws,
  // the document is put back exactly as it was and nothing is written (the
  // exception is rethrown). When every record fn touched encodes as before,
  // nothing is written. A failed write puts the document back, except on
  // ErrConflict, where the store holds the other writer's document. On a
  // file store the change is shown to readers once applied, before it is
  // durable, and the Update is answered only once what it read or wrote is
  // durable: one that changed nothing fails too when the changes it saw
  // fail, and while the store refuses changes (503 "storage_unavailable",
  // 507 "storage_full") it says so.
  base::Error Update(const UpdateFn& fn);

  // Forces a freshness check of a shared backend now (at most four a second);
  // errors are dropped. Does nothing for file and memory stores.
  void Refresh();

  // Byte length of the document: as read at Open (or a reload), and after
  // every changing Update the exact length the whole document encodes to.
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

  // Where the store reports what no caller hears of: a failed background
  // write ("state_save_failed") and a torn journal tail dropped at Open.
  // Reports made before a sink is set are handed to it when it is set.
  void setEventSink(EventSink sink);

  // File stores: folds the journal into the file now; entries written
  // meanwhile stay in the journal. Also done in the background. A store
  // refusing changes until a whole save tries that save instead.
  base::Error Compact();

  // File stores, at an orderly stop: stops background folds and writes the
  // document whole, so the state file alone holds it; the journal then goes.
  // Later Updates still work (their entries are journaled).
  // On failure nothing is removed and the error names the files that must be
  // kept beside the state file. Nothing is reported to the event sink.
  base::Error Close();

  // Journal bytes not yet folded into the file (0 for other backends).
  int64_t JournalBytes() const;

 private:
  friend base::Result<std::unique_ptr<Store>> Open(std::string_view dataPath, const cryptox::Cipher* ring,
                                                   std::string_view keySource);
  friend struct testutil::LockPeer;
  explicit Store(std::unique_ptr<Backend> backend);

  void refreshWith(bool forced);
  base::Error loadLocked();
  base::Error loadFileLocked();
  void measureLocked();
  base::Error updateGrouped(const UpdateFn& fn);
  // One run of a View's function; gives the highest stamp it saw (see
  // model::pending), 0 when it read nothing that was not durable.
  uint64_t readOnce(const ViewFn& fn, base::Error& err);
  // Waits until the changes up to stamp are durable; the error of the sync
  // that failed instead, when they were undone.
  base::Error settle(uint64_t stamp);
  void settleLocked(uint64_t upTo, const base::Error& undoneBy);
  void syncLocked(std::unique_lock<std::mutex>& wl);
  void drainLocked(std::unique_lock<std::mutex>& wl);
  base::Error undoLocked(const Journal::Mark& from);
  base::Error readFilesLocked(model::State& out, Journal::Found& found, int64_t& bytes, uint64_t stopSeq,
                              bool checkKeys);
  void stopCompactor();
  void scheduleRetry(bool failed);
  base::Error foldSteps(std::optional<uint64_t>& gen);
  base::Error refusal() const;
  base::Error fullLocked();
  int64_t foldNeeds() const;
  void retrySaveWhole();
  std::string keptFilesText() const;
  // fileThere: whether the state file was found before the lock was taken.
  base::Error transactLocked(const UpdateFn& fn, bool* wrote, bool fileThere);
  base::Error persistLocked(bool* wrote, bool fileThere);
  base::Error saveWholeLocked();
  base::Error writeWholeLocked(bool* replaced = nullptr);
  int64_t compactThreshold() const;
  base::Error compact(bool final);
  base::Error fold();
  base::Error saveAtClose();
  void compactorLoop();
  void report(std::string_view level, std::string_view event, std::string_view error);
  void checkDocumentLocked(bool changed);
  void resetLocked();

  mutable Gate mu_;
  model::State state_;
  std::unique_ptr<Backend> backend_;
  model::ChangeTracker tracker_;
  // The journal entry of the running Update.
  std::string entry_;
  // Whole-document bytes for the Cloud Storage upload.
  std::string scratch_;
  base::Time lastCheck_;
  ResetHook resetHook_;
  std::atomic<int64_t> size_{0};
  // The data path as given, for the errors of a shared backend's loads.
  std::string dataPath_;
  // What every load checks the document's encrypted values against (none in
  // tools and tests that never open a value).
  std::unique_ptr<cryptox::Cipher> ring_;
  std::string keySource_;

  // File stores only: the state file itself, symbolic links resolved.
  std::string path_;
  // The write path; see updateGrouped. writeMu_ is held by the transaction
  // running and guards the members below it.
  std::mutex writeMu_;
  std::condition_variable writeCv_;
  // Journal entries made durable by one sync, and how it went.
  struct Batch {
    bool done = false;
    base::Error err;
    // Where its first entry went: a failed sync cuts the journal back here.
    Journal::Mark start;
    // A whole save wrote the document with its entries in it.
    bool covered = false;
    // The stamp of its last entry.
    uint64_t lastStamp = 0;
  };
  // Entries written since the running sync began, and those it syncs.
  std::shared_ptr<Batch> open_, syncing_;
  // Stamps (see model::pending): each journaled transaction's changes carry
  // the next one. The last given, and the running transaction's (0 when
  // what it wrote is durable as it returns).
  uint64_t lastStamp_ = 0;
  uint64_t entryStamp_ = 0;
  // The last transaction that changed a member that carries no stamps (a
  // plain value): every read notes it. Changed under mu_ for writing.
  uint64_t plainStamp_ = 0;
  // Stamps up to this one are settled: durable, or undone by a failed sync
  // (undone_ says which). Only grows.
  std::atomic<uint64_t> settledStamp_{0};
  struct Undone {
    uint64_t after, upTo;
    base::Error err;
  };
  std::mutex settleMu_;
  std::condition_variable settleCv_;
  std::vector<Undone> undone_;
  std::atomic<bool> anyUndone_{false};
  // Journal entries before this sequence number are acknowledged durable: a
  // fold lands only entries below it.
  std::atomic<uint64_t> ackedEnd_{1};
  // Counts journal cut-backs, so a fold waiting on entries set aside learns
  // that some of them went.
  std::atomic<uint64_t> cuts_{0};
  // Why changes are refused: none, the journal past its bound while folds
  // fail, or the files differing from the document until a whole save.
  enum class Refusal { kNone, kFull, kUnsaved };
  std::atomic<Refusal> refusing_{Refusal::kNone};
  // Folds are failing; free space on the data folder when the last one failed.
  std::atomic<bool> foldFailing_{false};
  // Bytes of the state file as last read or written.
  std::atomic<int64_t> fileBytes_{0};
  std::atomic<int64_t> freeAtFailure_{-1};
  // Close failed; nothing more is tried at the end.
  bool closeFailed_ = false;
  FileLock lock_;
  std::unique_ptr<Journal> journal_;
  // One compaction at a time (the compactor, Compact and the close).
  std::mutex compactMu_;
  // Taken around every change to which files hold the document: a rotation
  // of the journal, a fold's new state file taking its name, an Update that
  // writes the whole document (always after mu_ then). Never held while the
  // document is read or a file written, save by that Update.
  std::mutex fileMu_;
  // Counts the whole writes of the document, so a fold that began before one
  // knows not to land.
  uint64_t baseGen_ = 0;
  std::mutex wakeMu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool compactNow_ = false;
  std::chrono::steady_clock::time_point lastWrite_;
  std::chrono::steady_clock::time_point retryAt_ = std::chrono::steady_clock::time_point::min();
  std::chrono::steady_clock::duration backoff_ = std::chrono::seconds(10);
  std::thread compactor_;

  std::mutex eventMu_;
  EventSink sink_;
  struct Event {
    std::string level, event, error;
  };
  std::vector<Event> pendingEvents_;

  // Debug builds: the document as of the last Update, to check each change.
  std::string checkBytes_;
};

// Opens the store of a data path and loads it once; a load error makes no store.
// With a ring, a document (or a journal entry) holding an encrypted value the
// ring cannot open is refused before anything is changed, and so is a later
// reload of another writer's document; the error names the file, the key ids
// missing with the number of values each sealed, and the ring's keys by id
// and fingerprint with where they came from: keySource for the primary (the
// variable, or the key file's path), VASK_DATA_KEYS_OLD for the others.
base::Result<std::unique_ptr<Store>> Open(std::string_view dataPath, const cryptox::Cipher* ring = nullptr,
                                          std::string_view keySource = "VASK_DATA_KEY");

// The key builders of the connections and policies maps.
using model::ConnectionKey;
using model::PolicyKey;

// A second document beside the state, on a backend of the same kind. Not for
// use from several threads at once.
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
