#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/json.hpp"
#include "base/line_sink.hpp"
#include "base/record.hpp"
#include "cryptox/cipher.hpp"
#include "cryptox/sealed_keys.hpp"
#include "model/fold.hpp"
#include "store/backend.hpp"
#include "store/fsutil.hpp"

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
    base::LineSink::flushAll();  // the log lines gathered so far go out first
    std::abort();
  }
}

bool regularFileAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isGCSPath(std::string_view p) { return p.size() >= 5 && p.rfind("gs://", 0) == 0; }

#ifndef NDEBUG
constexpr bool kCheckDocument = true;
#else
constexpr bool kCheckDocument = false;
#endif

// When the journal is folded into the file: past a quarter of the document
// (at least this much), and after this long without a write.
constexpr int64_t kCompactMinBytes = 1 << 20;
constexpr auto kIdleCompact = 60s;
// After a failed compaction the next try waits this long.
constexpr auto kCompactRetry = 10s;
// How often the compactor looks at the clock.
constexpr auto kCompactorTick = 1s;
// Compaction writes the document out in pieces of this size.
constexpr size_t kCompactPiece = 1 << 20;

// Reads a file for the JSON stream reader, counting the bytes read.
base::JsonChunkReader fileReader(int fd, const std::string& path, int64_t& bytes, base::Error& readErr) {
  return [fd, &path, &bytes, &readErr](char* buf, size_t cap) -> base::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) {
        bytes += n;
        return size_t(n);
      }
      if (errno == EINTR) continue;
      readErr = osFail("read", path, errno);
      return readErr;
    }
  };
}

[[noreturn]] void checkFailed(const char* what, const std::string& detail) {
  std::fprintf(stderr,
               "vask::store: %s after an Update (%s); a change was made without going through the "
               "document's tracked containers\n",
               what, detail.c_str());
  base::LineSink::flushAll();  // the log lines gathered so far go out first
  std::abort();
}

// Test builds: an Update that touched a whole map or list without naming why
// (model::Whole) copied and compared every record of it for a change to a
// few, which a large document turns into a stall for every other caller.
void checkWholeTouch(std::string_view member) {
  if (member.empty()) return;
  std::fprintf(stderr,
               "vask::store: an Update touched the whole of %.*s without saying so (a clear, an assignment or a "
               "whole-list change); change its records one at a time, found through the document's indexes, or "
               "name the reason in model::Whole and call rewriteAll\n",
               static_cast<int>(member.size()), member.data());
  base::LineSink::flushAll();
  std::abort();
}

base::Error checkVersion(const model::State& decoded) {
  if (decoded.version > model::kStateVersion) {
    char msg[128];
    std::snprintf(msg, sizeof msg, "state version %lld is newer than supported version %lld",
                  static_cast<long long>(decoded.version), static_cast<long long>(model::kStateVersion));
    return base::Error::make(msg);
  }
  return {};
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Where a load found encrypted values, and which keys sealed them.
struct SealedIn {
  std::string where;
  const cryptox::SealedKeys* sealed;
};

// Refuses a document holding values the ring cannot open, in one line an
// operator can act on: where the values are, which keys sealed them, which
// keys were given (by the id sealed values carry and the fingerprint start-up
// logs) and where each came from, and how to fix it.
base::Error refuseUnopenable(const cryptox::Cipher& ring, std::string_view keySource,
                             std::initializer_list<SealedIn> places) {
  std::string found;
  for (const auto& place : places) {
    const cryptox::Unopenable u = cryptox::CannotOpen(ring, *place.sealed);
    if (u.empty()) continue;
    found.append(found.empty() ? "" : "; ").append(place.where).append(": ");
    bool first = true;
    for (const auto& [id, count] : u.keys) {
      found.append(first ? "" : ", ").append("key id ").append(id);
      found.append(" sealed ").append(plural(count, "value", "values"));
      first = false;
    }
    if (u.legacy > 0) {
      found.append(first ? "" : ", ")
          .append(plural(u.legacy, "legacy value", "legacy values"))
          .append(" (v1, naming no key) open under none of the keys given");
    }
  }
  if (found.empty()) return {};
  const std::vector<cryptox::Cipher::KeyNames> keys = ring.Keys();
  std::string given;
  for (size_t i = 0; i < keys.size(); ++i) {
    given.append(i == 0 ? "" : "; ").append("key id ").append(keys[i].id);
    given.append(", fingerprint ").append(keys[i].fingerprint).append(", from ");
    given.append(i == 0 ? keySource : std::string_view("VASK_DATA_KEYS_OLD"));
  }
  // A key kept in a file is fixed in that file, not in the variable.
  const std::string fix =
      keySource == "VASK_DATA_KEY"
          ? "Set VASK_DATA_KEY to the key that sealed these values, or keep the new key in VASK_DATA_KEY and list "
            "the old one in VASK_DATA_KEYS_OLD"
          : "Put the key that sealed these values in " + std::string(keySource) +
                ", or keep the new key there and list the old one in VASK_DATA_KEYS_OLD";
  return base::Error::make("cannot open the stored data with the data keys given (nothing was changed): " + found +
                           ". Data keys given: " + given + ". " + fix);
}

}  // namespace

const base::Error& ErrConflict() {
  static const base::Error err =
      base::Error::make("state changed by another writer; reloaded, retry the operation");
  return err;
}

Store::Store(std::unique_ptr<Backend> backend) : state_(model::NewState()), backend_(std::move(backend)) {
  tracker_.measure(state_);
}

Store::~Store() {
  if (compactor_.joinable()) {
    {
      std::lock_guard lk(wakeMu_);
      stopping_ = true;
    }
    wake_.notify_all();
    compactor_.join();
  }
  if (journal_) (void)compact(true);
  std::lock_guard lk(eventMu_);
  // Nobody listens any more: what went wrong still gets said.
  for (const auto& e : pendingEvents_) {
    std::fprintf(stderr, "vask::store: %s %s: %s\n", e.level.c_str(), e.event.c_str(), e.error.c_str());
  }
}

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
  if (journal_) return updateGrouped(fn);
  std::unique_lock lock(mu_);
  Held held(this);
  bool wrote = false;
  return transactLocked(fn, &wrote, true);
}

// The write path of a file store. Transactions run one at a time and append
// their entries to the journal unsynced; each writer is answered once a sync
// that began after its entry was written has finished. One sync runs at a
// time, and while it runs the next writers' transactions go ahead, so their
// entries make up the next sync: writers that arrive together share syncs
// and never wait for the disk to start their work.
//
// Readers must never see a change that is not yet durable, so the write path
// holds the store lock for writing from its first transaction until nothing
// it wrote remains unsynced. It carries the hold on while writers keep
// coming, but once anyone queues for the lock it lets no further transaction
// in: the transactions already in get synced, the hold ends, and the queue
// (phase-fair, see Gate) lets the readers in before the writers that wait.
base::Error Store::updateGrouped(const UpdateFn& fn) {
  // Looked at before the lock: a path lookup is slow next to the rest of a
  // write, and the answer could go stale just as well after it was taken.
  const bool fileThere = regularFileAt(path_);
  queued_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock wl(writeMu_);
  while (holding_ && othersQueued()) {
    // Not this hold: whoever queued goes first. With nothing left to sync,
    // nobody else is there to end the hold.
    if (!syncing_ && !open_) {
      endHoldLocked();
      break;
    }
    writeCv_.wait(wl);
  }
  queued_.fetch_sub(1, std::memory_order_relaxed);
  if (!holding_) {
    mu_.lock();
    holding_ = true;
  }
  bool wrote = false;
  base::Error err;
  try {
    Held held(this);
    err = transactLocked(fn, &wrote, fileThere);
  } catch (...) {
    releaseIfIdleLocked();
    throw;
  }
  if (wrote && !open_) open_ = std::make_shared<Batch>();
  // A transaction that wrote nothing may still have read what earlier ones
  // wrote: it is answered once that is durable too.
  const std::shared_ptr<Batch> batch = open_ ? open_ : syncing_;
  if (batch) {
    while (!batch->done) {
      if (syncing_) {
        writeCv_.wait(wl);
      } else {
        syncLocked(wl);
      }
    }
    if (wrote && batch->err) err = batch->err;
  }
  releaseIfIdleLocked();
  return err;
}

bool Store::othersQueued() const { return mu_.queuedReaders() > 0 || mu_.queuedWriters() > 0; }

// Syncs every entry written so far, without writeMu_ held, so that the next
// transactions run meanwhile.
void Store::syncLocked(std::unique_lock<std::mutex>& wl) {
  syncing_ = std::move(open_);
  wl.unlock();
  base::Error err = journal_->Sync();
  wl.lock();
  const std::shared_ptr<Batch> batch = std::move(syncing_);
  batch->done = true;
  if (err) {
    // What the entries hold stays in the document, and nobody can tell what
    // reached the disk: the next write saves the whole document. Entries
    // written during the failed sync follow ones that may be lost, so they
    // fail too rather than count on a later sync.
    mustSaveWhole_ = true;
    report("ERROR", "state_save_failed", err.message());
    batch->err = err;
    if (open_) {
      open_->done = true;
      open_->err = std::move(err);
      open_.reset();
    }
  }
  writeCv_.notify_all();
}

void Store::releaseIfIdleLocked() {
  if (!holding_ || syncing_ || open_) return;
  // A writer about to start carries the hold on, unless someone else queues.
  if (queued_.load(std::memory_order_relaxed) > 0 && !othersQueued()) return;
  endHoldLocked();
}

void Store::endHoldLocked() {
  holding_ = false;
  mu_.unlock();
  writeCv_.notify_all();
}

// One transaction under the write lock. A file store's entry goes to the
// journal unsynced (the write path syncs it); wrote is set when there is one.
base::Error Store::transactLocked(const UpdateFn& fn, bool* wrote, bool fileThere) {
  tracker_.begin(state_);
  base::Error err;
  try {
    err = fn(state_);
  } catch (...) {
    if (tracker_.rollback(state_)) resetLocked();
    checkDocumentLocked(false);
    throw;
  }
  if (kCheckDocument) checkWholeTouch(tracker_.touchedWholeUnsaid(state_));
  if (err) {
    if (tracker_.rollback(state_)) resetLocked();
    checkDocumentLocked(false);
    return err;
  }
  if (!tracker_.diff(state_, entry_)) {
    tracker_.accept(state_);
    checkDocumentLocked(false);
    return {};
  }
  auto saveErr = persistLocked(wrote, fileThere);
  if (!saveErr) {
    tracker_.accept(state_);
    size_.store(tracker_.size(), std::memory_order_relaxed);
    checkDocumentLocked(true);
    return {};
  }
  (void)tracker_.rollback(state_);
  if (saveErr.is(ErrConflict())) {
    // The other writer's document replaces ours; the caller retries on it.
    if (auto loadErr = loadLocked()) {
      resetLocked();
      return saveErr.wrapSuffix(" (and reload failed: " + loadErr.message() + ")");
    }
    lastCheck_ = base::nowUTC();
    return saveErr;
  }
  report("ERROR", "state_save_failed", saveErr.message());
  resetLocked();
  checkDocumentLocked(false);
  return saveErr;
}

base::Error Store::persistLocked(bool* wrote, bool fileThere) {
  if (journal_) {
    // Without a file to fold into (the first write, or one removed or
    // replaced under us) or with a journal that lost its name, the whole
    // document goes to the file now; the journal only ever extends a file.
    if (!fileThere || !journal_->Sound() || mustSaveWhole_) return saveWholeLocked();
    if (auto err = journal_->Write(entry_)) return err;
    *wrote = true;
    const bool due = journal_->Bytes() > compactThreshold();
    {
      std::lock_guard lk(wakeMu_);
      lastWrite_ = std::chrono::steady_clock::now();
      if (due) compactNow_ = true;
    }
    if (due) wake_.notify_one();
    return {};
  }
  if (!backend_->shared()) return {};  // memory: nothing to write
  model::EncodeStateInto(state_, scratch_);
  return backend_->save(scratch_);
}

base::Error Store::saveWholeLocked() {
  std::lock_guard fl(fileMu_);
  if (auto err = writeWholeLocked()) return err;
  // A fold under way built on the file this one replaces: it must not land.
  ++baseGen_;
  mustSaveWhole_ = false;
  // The file holds everything now; entries would only repeat it.
  if (auto err = journal_->Reset()) report("ERROR", "state_save_failed", err.message());
  return {};
}

// The document from memory, written out as it is encoded: a large document
// is never held twice.
base::Error Store::writeWholeLocked() {
  auto begun = backend_->beginSave();
  if (!begun) return begun.error();
  base::Error err;
  model::EncodeStateTo(state_, kCompactPiece, [&](std::string_view text) {
    if (!err) err = (*begun)->append(text);
  });
  if (err) return err;
  return (*begun)->commit();
}

base::Error Store::Compact() {
  if (!journal_) return {};
  return compact(false);
}

int64_t Store::JournalBytes() const { return journal_ ? journal_->Bytes() + journal_->FoldBytes() : 0; }

int64_t Store::compactThreshold() const {
  return std::max<int64_t>(size_.load(std::memory_order_relaxed) / 4, kCompactMinBytes);
}

base::Error Store::compact(bool final) {
  std::lock_guard cl(compactMu_);
  base::Error err = final ? saveAtClose() : fold();
  if (err) report("ERROR", "state_save_failed", err.message());
  return err;
}

// At close nobody writes any more: the document goes to the file from memory,
// and the journal goes.
base::Error Store::saveAtClose() {
  if (journal_->Bytes() > 0 || journal_->Folding() || mustSaveWhole_) {
    std::shared_lock lock(mu_);
    if (auto err = writeWholeLocked()) return err;
  }
  return journal_->Reset();
}

// Folds the journal into the state file while writers go on. The journal is
// set aside at a point (writers go on in a fresh file), and the old state
// file and the entries set aside are merged into a new one, reading neither
// the live document nor anything writers wait for; the new file then takes
// the state file's name and the entries set aside go. A crash at any step
// leaves a state file plus journal files that replay to every acknowledged
// change (see Journal). A fold whose old file is not in the store's own order
// (one written by hand) writes the document from memory instead, under the
// read lock: once, as the store writes every file after it in its order.
base::Error Store::fold() {
  uint64_t gen = 0;
  {
    std::lock_guard fl(fileMu_);
    // Entries set aside by a fold that failed are folded before any more.
    if (!journal_->Folding()) {
      auto rotated = journal_->Rotate();
      if (!rotated) return rotated.error();
      if (!*rotated) return {};
    }
    gen = baseGen_;
  }
  compactionStep("fold");
  model::Fold changes;
  if (auto err = journal_->ReadFold([&](std::string_view entry, int64_t at) { return changes.add(entry, at); })) {
    return err;
  }
  auto begun = backend_->beginSave();
  if (!begun) return begun.error();
  std::unique_ptr<Backend::PieceSave> piece = std::move(*begun);
  bool fromMemory = false;
  // Kept open past the new file's rename, so the old one's space is freed
  // here, in steps, and not by the rename all at once; that takes a
  // descriptor open for writing, though nothing is written through it.
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  struct OldFile {
    int fd;
    void release() {
      if (fd < 0) return;
      shrinkUnlinked(fd);
      ::close(fd);
      fd = -1;
    }
    ~OldFile() { release(); }
  } old{fd};
  if (fd < 0) {
    // A state file removed under us: the next write puts it back whole, and
    // so does this fold.
    if (errno != ENOENT) return osFail("open", path_, errno).wrap("read state");
    fromMemory = true;
  } else {
    int64_t bytes = 0;
    base::Error readErr;
    auto err = changes.write(
        fileReader(fd, path_, bytes, readErr), [&](int64_t at, size_t from, size_t n) { return journal_->FoldEntryAt(at, from, n); }, kCompactPiece,
        [&](std::string_view text) {
          compactionStep("fold-piece");
          return piece->append(text);
        });
    if (readErr) return readErr.wrap("read state");
    if (err.is(model::ErrFoldOrder())) {
      fromMemory = true;
    } else if (err) {
      return err;
    }
  }
  if (fromMemory) {
    begun = backend_->beginSave();
    if (!begun) return begun.error();
    piece = std::move(*begun);
    base::Error err;
    std::shared_lock lock(mu_);
    model::EncodeStateTo(state_, kCompactPiece, [&](std::string_view text) {
      if (!err) err = piece->append(text);
    });
    if (err) return err;
  }
  compactionStep("commit");
  if (auto err = piece->flush()) return err;
  {
    std::lock_guard fl(fileMu_);
    // The whole document was written meanwhile: it holds all this and more.
    if (baseGen_ != gen) return {};
    if (auto err = piece->commit()) return err;
    ++baseGen_;
  }
  // Before the entries set aside go, so the compaction counts as under way
  // until its disk work is done, and without fileMu_, which a whole write
  // may need meanwhile (the entries it would then drop are held here too).
  old.release();
  std::lock_guard fl(fileMu_);
  return journal_->DropFold();
}

void Store::compactorLoop() {
  auto retryAt = std::chrono::steady_clock::time_point::min();
  std::unique_lock lk(wakeMu_);
  while (!stopping_) {
    wake_.wait_for(lk, kCompactorTick, [&] { return stopping_ || compactNow_; });
    if (stopping_) break;
    compactNow_ = false;
    const auto now = std::chrono::steady_clock::now();
    if (now < retryAt) continue;
    // Decided from the journal as it is now, not from the wake-up: writers
    // that crossed the threshold just before a fold set the journal aside
    // must not start another one.
    const int64_t bytes = journal_->Bytes();
    const bool due = journal_->Folding() || bytes > compactThreshold() || (now - lastWrite_ >= kIdleCompact && bytes > 0);
    if (!due) continue;
    lk.unlock();
    const bool failed = bool(compact(false));
    lk.lock();
    retryAt = failed ? std::chrono::steady_clock::now() + kCompactRetry : std::chrono::steady_clock::time_point::min();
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

void Store::setEventSink(EventSink sink) {
  std::lock_guard lk(eventMu_);
  sink_ = std::move(sink);
  if (!sink_) return;
  for (const auto& e : pendingEvents_) sink_(e.level, e.event, e.error);
  pendingEvents_.clear();
}

void Store::report(std::string_view level, std::string_view event, std::string_view error) {
  std::lock_guard lk(eventMu_);
  if (sink_) {
    sink_(level, event, error);
    return;
  }
  pendingEvents_.push_back({std::string(level), std::string(event), std::string(error)});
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
  if (!changed || *changed == Freshness::Unchanged) return;
  if (*changed == Freshness::OwnRefusedWriteStored) {
    // A change answered as failed reached the object after all: the document
    // every caller was answered from goes back over it.
    model::EncodeStateInto(state_, scratch_);
    if (backend_->save(scratch_).is(ErrConflict())) (void)loadLocked();
    return;
  }
  // A document we cannot read is left alone; we keep serving the one we have.
  (void)loadLocked();
}

base::Error Store::loadLocked() {
  if (!path_.empty()) return loadFileLocked();
  auto loaded = backend_->load();
  if (!loaded) return loaded.error().wrap("read state");
  const size_t loadedSize = loaded->bytes.size();
  size_.store(int64_t(loadedSize), std::memory_order_relaxed);
  if (loaded->bytes.empty()) {
    state_ = model::NewState();
  } else {
    cryptox::SealedKeys sealed;
    auto decoded = model::DecodeState(loaded->bytes, ring_ ? &sealed : nullptr);
    if (!decoded) return decoded.error().wrap("decode state");
    std::string().swap(loaded->bytes);
    if (auto err = checkVersion(*decoded)) return err;
    if (ring_) {
      if (auto err = refuseUnopenable(*ring_, keySource_, {{"state document " + dataPath_, &sealed}})) return err;
    }
    state_ = std::move(*decoded);
  }
  // Only a document we keep becomes the version our next write builds on.
  backend_->accept(*loaded);
  measureLocked();
  resetLocked();
  return {};
}

// The state file is decoded as it is read, a chunk at a time, and the journal
// replayed onto it; the encrypted values of both are counted on the way, and
// nothing on disk changes until the document has passed every check.
base::Error Store::loadFileLocked() {
  cryptox::SealedKeys inFile, inJournal;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return osFail("open", path_, errno).wrap("read state");
  int64_t bytes = 0;
  base::Result<model::State> decoded = model::NewState();
  if (fd >= 0) {
    base::Error readErr;
    decoded = model::DecodeStateStream(fileReader(fd, path_, bytes, readErr), ring_ ? &inFile : nullptr);
    ::close(fd);
    size_.store(bytes, std::memory_order_relaxed);
    if (readErr) return readErr.wrap("read state");
    if (bytes == 0) decoded = model::NewState();
    if (!decoded) return decoded.error().wrap("decode state");
  } else {
    size_.store(0, std::memory_order_relaxed);
  }
  if (auto err = checkVersion(*decoded)) return err;

  // The journal's files replayed an entry at a time; nothing on disk changes
  // until the document has passed every check.
  const std::string journalPath = path_ + ".journal";
  Journal::Found found;
  auto replayed = Journal::ReadAll(
      journalPath,
      [&](std::string_view entry) { return model::ApplyChanges(*decoded, entry, ring_ ? &inJournal : nullptr); },
      found);
  if (replayed) return replayed;
  if (ring_) {
    auto err = refuseUnopenable(*ring_, keySource_,
                                {{"state file " + path_, &inFile}, {"journal " + journalPath, &inJournal}});
    if (err) return err;
  }

  // Ours alone now, and good to serve: what a killed writer left half-written can go.
  removeStaleTemporaries(path_);
  auto journal = Journal::Resume(journalPath, found);
  if (!journal) return journal.error();
  journal_ = std::move(*journal);
  state_ = std::move(*decoded);
  measureLocked();
  // The file's own length no longer says how long the document is.
  if (found.entries > 0) size_.store(tracker_.size(), std::memory_order_relaxed);
  resetLocked();
  for (const auto& text : found.torn) report("WARN", "state_journal_tail_dropped", text);
  // A fold cut short left files beside the journal: the document goes to the
  // state file whole, and they go.
  if (found.leftovers) return saveWholeLocked();
  return {};
}

void Store::measureLocked() {
  tracker_.measure(state_);
  if (kCheckDocument) checkBytes_ = model::EncodeState(state_);
}

// Debug builds: what tracking recorded must be the whole truth. The document
// is encoded whole and compared with the size kept from record lengths and
// with the previous document plus this Update's journal entry.
void Store::checkDocumentLocked(bool changed) {
  if (!kCheckDocument) return;
  std::string now = model::EncodeState(state_);
  if (!changed) {
    if (now != checkBytes_) checkFailed("the document changed but no change was recorded", "unchanged Update");
    return;
  }
  if (int64_t(now.size()) != tracker_.size()) {
    checkFailed("the kept size is wrong",
                std::to_string(tracker_.size()) + " kept, " + std::to_string(now.size()) + " encoded");
  }
  auto before = model::DecodeState(checkBytes_);
  if (!before) checkFailed("the previous document does not decode", before.error().message());
  if (auto err = model::ApplyChanges(*before, entry_)) checkFailed("the journal entry does not apply", err.message());
  if (model::EncodeState(*before) != now) checkFailed("the journal entry misses a change", entry_.substr(0, 200));
  if (int stale = state_.indexes.firstStale(state_); stale >= 0) {
    checkFailed("an index missed a change", "index " + std::to_string(stale) + " differs from a rebuild");
  }
  checkBytes_ = std::move(now);
}

void Store::resetLocked() {
  if (resetHook_) resetHook_(state_);
}

base::Result<std::unique_ptr<Store>> Open(std::string_view dataPath, const cryptox::Cipher* ring,
                                          std::string_view keySource) {
  std::unique_ptr<Backend> backend;
  FileLock lock;
  std::string file;
  if (dataPath == ":memory:") {
    backend = newMemoryBackend();
  } else if (isGCSPath(dataPath)) {
    auto gcs = newGCSBackend(dataPath);
    if (!gcs) return gcs.error();
    backend = std::move(*gcs);
  } else {
    // Resolved once: every later step works beside the file itself, whatever
    // name it was reached by.
    auto real = resolveDataPath(std::string(dataPath));
    if (!real) return real.error().wrap("read state");
    file = std::move(*real);
    auto taken = FileLock::Take(file);
    if (!taken) return taken.error();
    lock = std::move(*taken);
    backend = newFileBackend(file);
  }
  std::unique_ptr<Store> s(new Store(std::move(backend)));
  s->dataPath_ = std::string(dataPath);
  if (ring != nullptr) s->ring_ = std::make_unique<cryptox::Cipher>(*ring);
  s->keySource_ = std::string(keySource);
  if (!file.empty()) {
    s->path_ = std::move(file);
    s->lock_ = std::move(lock);
  }
  {
    std::unique_lock l(s->mu_);
    if (auto err = s->loadLocked()) return err;
  }
  if (s->journal_) {
    s->lastWrite_ = std::chrono::steady_clock::now();
    s->compactor_ = std::thread([p = s.get()] { p->compactorLoop(); });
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
