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

#include "base/api_error.hpp"
#include "base/json.hpp"
#include "base/line_sink.hpp"
#include "base/record.hpp"
#include "cryptox/cipher.hpp"
#include "cryptox/sealed_keys.hpp"
#include "model/fold.hpp"
#include "store/backend.hpp"
#include "store/fileops.hpp"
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
// After a failed compaction the next try waits this long, twice as long
// after each further failure, up to the most.
constexpr auto kCompactRetry = 10s;
constexpr auto kCompactRetryMost = 160s;
// While folds fail the journal may grow to this many times the size that
// starts one, and the data folder must keep room for the fold's new file
// plus this much.
constexpr int64_t kJournalBound = 4;
constexpr int64_t kSpaceMargin = 1 << 20;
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

base::Error storageFull() {
  return base::apiError(507, "storage_full", "Vaskel cannot store new notes right now. Nothing was sent. Try again later.");
}

base::Error storageUnsaved() {
  return base::apiError(503, "storage_unavailable",
                        "Vaskel cannot save changes right now, so it takes none; reading still works. Try again later.");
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
  stopCompactor();
  // After a stop whose save failed, a second try would say it all again.
  if (journal_ && !closeFailed_) (void)compact(true);
  std::lock_guard lk(eventMu_);
  // Nobody listens any more: what went wrong still gets said.
  for (const auto& e : pendingEvents_) {
    std::fprintf(stderr, "vask::store: %s %s: %s\n", e.level.c_str(), e.event.c_str(), e.error.c_str());
  }
}

void Store::stopCompactor() {
  if (!compactor_.joinable()) return;
  {
    std::lock_guard lk(wakeMu_);
    stopping_ = true;
  }
  wake_.notify_all();
  compactor_.join();
}

std::string_view Store::Kind() const { return backend_->kind(); }

base::Error Store::View(const ViewFn& fn) {
  base::Error err;
  const uint64_t seen = readOnce(fn, err);
  if (auto undone = settle(seen)) return undone;
  return err;
}

uint64_t Store::readOnce(const ViewFn& fn, base::Error& err) {
  checkNotHeld(this, "View");
  refreshWith(false);
  uint64_t seen = 0;
  std::shared_lock lock(mu_);
  Held held(this);
  model::pending::Watch watch(seen);
  seen = plainStamp_;
  err = fn(state_);
  return seen;
}

// Changes are shown before they are durable, so an answer built on them
// waits for the sync that makes them so. Syncs settle stamps in order: a
// stamp at or below settledStamp_ is durable unless a failed sync undid it.
base::Error Store::settle(uint64_t stamp) {
  if (stamp == 0) return {};
  if (stamp <= settledStamp_.load() && !anyUndone_.load()) return {};
  std::unique_lock lk(settleMu_);
  settleCv_.wait(lk, [&] { return settledStamp_.load() >= stamp; });
  for (const Undone& u : undone_) {
    if (stamp > u.after && stamp <= u.upTo) return u.err;
  }
  return {};
}

void Store::settleLocked(uint64_t upTo, const base::Error& undoneBy) {
  {
    std::lock_guard lk(settleMu_);
    const uint64_t from = settledStamp_.load();
    if (upTo <= from) return;
    if (undoneBy) {
      undone_.push_back(Undone{from, upTo, undoneBy});
      anyUndone_.store(true);
    }
    settledStamp_.store(upTo);
  }
  settleCv_.notify_all();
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

// The write path of a file store. Transactions run one at a time, each
// under the store lock for writing while it applies its change and appends
// its entry to the journal unsynced; the lock goes as soon as the entry is
// written, so readers and the next transactions go on while the disk works.
// Each writer is answered once a sync that began after its entry was written
// has finished. One sync runs at a time, and while it runs the next writers'
// transactions go ahead, so their entries make up the next sync: writers that
// arrive together share syncs and never wait for the disk to start their
// work.
//
// Readers see changes as soon as they are applied. Each change stamps what it
// touched (see model::pending), and a read that saw a stamp not yet durable
// is answered only once it is; a failed sync undoes its changes, and the
// reads that saw them fail or read again (see View).
base::Error Store::updateGrouped(const UpdateFn& fn) {
  // Looked at before the lock: a path lookup is slow next to the rest of a
  // write, and the answer could go stale just as well after it was taken.
  const bool fileThere = regularFileAt(path_);
  std::unique_lock wl(writeMu_);
  // A whole save writes what earlier transactions still wait to have synced;
  // they are settled first, so the file never holds a change then refused.
  if (!fileThere || !journal_->Sound()) drainLocked(wl);
  bool wrote = false;
  base::Error err;
  {
    std::unique_lock lock(mu_);
    Held held(this);
    err = transactLocked(fn, &wrote, fileThere);
  }
  // A transaction that wrote nothing may still have read what earlier ones
  // wrote: it is answered once that is durable too, and fails with them.
  const std::shared_ptr<Batch> batch = open_ ? open_ : syncing_;
  if (batch) {
    while (!batch->done) {
      if (syncing_) {
        writeCv_.wait(wl);
      } else {
        syncLocked(wl);
      }
    }
    if (batch->err && (wrote || !err)) err = batch->err;
  }
  return err;
}

// Syncs every entry written so far, without writeMu_ held, so that the next
// transactions run meanwhile. Never called with the store lock held.
void Store::syncLocked(std::unique_lock<std::mutex>& wl) {
  syncing_ = std::move(open_);
  const uint64_t end = journal_->NextSeq();
  wl.unlock();
  base::Error err = journal_->Sync();
  wl.lock();
  const std::shared_ptr<Batch> batch = std::move(syncing_);
  batch->done = true;
  // A whole save that wrote these entries' changes made them durable already.
  if (err && batch->covered) err = {};
  if (!err) {
    if (ackedEnd_.load() < end) ackedEnd_.store(end);
    settleLocked(batch->lastStamp, {});
  } else {
    // Nobody can tell what of the batch reached the disk, and the entries
    // written meanwhile follow it: all of them are undone, in the journal
    // and in the document, and all of them fail. Readers are shut out while
    // the document is put back, and whoever read those changes hears of it
    // only once it has been.
    std::string text = err.message();
    {
      std::unique_lock lock(mu_);
      Held held(this);
      if (auto cutErr = undoLocked(batch->start)) {
        text += "; the journal could not be cut back (" + cutErr.message() +
                "), so changes are refused until the whole document is saved";
      }
      settleLocked(lastStamp_, err);
    }
    report("ERROR", "state_save_failed", text);
    batch->err = err;
    if (open_) {
      open_->done = true;
      open_->err = std::move(err);
      open_.reset();
    }
  }
  writeCv_.notify_all();
}

void Store::drainLocked(std::unique_lock<std::mutex>& wl) {
  while (open_ || syncing_) {
    if (syncing_) {
      writeCv_.wait(wl);
    } else {
      syncLocked(wl);
    }
  }
}

// Puts the document back to what the files hold before from: the journal is
// cut back there (and the cut synced), then the state file and the entries
// left are read again. Runs under the store lock for writing, so no reader
// sees the document half put back; the document read again carries no
// stamps, as all it holds is durable.
base::Error Store::undoLocked(const Journal::Mark& from) {
  std::lock_guard fl(fileMu_);
  auto cut = journal_->CutBack(from);
  // Entries set aside went (or may have): a fold reading them must not land.
  if (!cut || *cut) ++baseGen_;
  cuts_.fetch_add(1);
  model::State doc = model::NewState();
  Journal::Found found;
  int64_t bytes = 0;
  if (auto err = readFilesLocked(doc, found, bytes, from.seq, false)) {
    // The document can be set right from nowhere else; the files, which hold
    // every acknowledged change, are the next start's.
    std::fprintf(stderr, "vask::store: cannot read the state back after a failed journal sync: %s\n",
                 err.message().c_str());
    base::LineSink::flushAll();
    std::abort();
  }
  state_ = std::move(doc);
  plainStamp_ = 0;
  measureLocked();
  size_.store(found.entries > 0 ? tracker_.size() : bytes, std::memory_order_relaxed);
  resetLocked();
  if (!cut) {
    refusing_.store(Refusal::kUnsaved);
    return cut.error();
  }
  return {};
}

// One transaction under the write lock. A file store's entry goes to the
// journal unsynced (the write path syncs it); wrote is set when there is one.
base::Error Store::transactLocked(const UpdateFn& fn, bool* wrote, bool fileThere) {
  // The files may differ from the document: nothing is answered from it as
  // saved until a whole save made them one again.
  if (refusing_.load() == Refusal::kUnsaved) return storageUnsaved();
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
  entryStamp_ = 0;
  auto saveErr = persistLocked(wrote, fileThere);
  if (!saveErr) {
    if (tracker_.accept(state_, entryStamp_, settledStamp_.load())) plainStamp_ = entryStamp_;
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
  // A refusal was logged once as the store began refusing.
  if (base::asApiError(saveErr) == nullptr) {
    std::string text = saveErr.message();
    if (refusing_.load() == Refusal::kUnsaved) {
      text += "; the state file may hold the refused change, so changes are refused until the whole document is saved";
    }
    report("ERROR", "state_save_failed", text);
  }
  resetLocked();
  checkDocumentLocked(false);
  return saveErr;
}

base::Error Store::persistLocked(bool* wrote, bool fileThere) {
  if (journal_) {
    // Without a file to fold into (the first write, or one removed or
    // replaced under us) or with a journal that lost its name, the whole
    // document goes to the file now; the journal only ever extends a file.
    if (!fileThere || !journal_->Sound()) return saveWholeLocked();
    if (foldFailing_.load()) {
      if (auto err = fullLocked()) return err;
    }
    const Journal::Mark at = journal_->Tip();
    if (auto err = journal_->Write(entry_)) return err;
    *wrote = true;
    if (!open_) {
      open_ = std::make_shared<Batch>();
      open_->start = at;
    }
    entryStamp_ = ++lastStamp_;
    open_->lastStamp = entryStamp_;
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

// Called with writeMu_ held (or before any writer can run).
base::Error Store::saveWholeLocked() {
  std::lock_guard fl(fileMu_);
  bool replaced = false;
  if (auto err = writeWholeLocked(&replaced)) {
    if (replaced) {
      // The new file shows but may not last: the files and the document
      // are one again only after a whole save that lasted.
      ++baseGen_;
      refusing_.store(Refusal::kUnsaved);
    }
    return err;
  }
  // A fold under way built on the file this one replaces: it must not land.
  ++baseGen_;
  fileBytes_.store(tracker_.size());
  // Everything written so far is in the file, whatever its syncs say.
  if (open_) open_->covered = true;
  if (syncing_) syncing_->covered = true;
  ackedEnd_.store(journal_->NextSeq());
  settleLocked(lastStamp_, {});
  writeCv_.notify_all();
  // The file holds everything now; entries would only repeat it. Entries a
  // failed cut left behind must go before changes are taken again.
  if (auto err = journal_->Reset()) {
    report("ERROR", "state_save_failed", err.message());
    return {};
  }
  refusing_.store(Refusal::kNone);
  return {};
}

// The document from memory, written out as it is encoded: a large document
// is never held twice.
base::Error Store::writeWholeLocked(bool* replaced) {
  auto begun = backend_->beginSave();
  if (!begun) return begun.error();
  base::Error err;
  model::EncodeStateTo(state_, kCompactPiece, [&](std::string_view text) {
    if (!err) err = (*begun)->append(text);
  });
  if (err) return err;
  err = (*begun)->commit();
  if (err && replaced != nullptr) *replaced = (*begun)->replaced();
  return err;
}

base::Error Store::refusal() const {
  return refusing_.load() == Refusal::kUnsaved ? storageUnsaved() : base::Error();
}

int64_t Store::foldNeeds() const { return size_.load(std::memory_order_relaxed) + JournalBytes() + kSpaceMargin; }

// While folds fail: whether the journal has reached its bound, or the data
// folder lacks the room a fold needs. Logged once as refusals begin.
base::Error Store::fullLocked() {
  const int64_t bytes = journal_->Bytes() + journal_->FoldBytes();
  std::string why;
  // Measured against the state file, which holds what folds last managed,
  // not the document, which grows with the journal.
  const int64_t bound = kJournalBound * std::max<int64_t>(fileBytes_.load() / 4, kCompactMinBytes);
  if (bytes + int64_t(entry_.size()) > bound) {
    why = "the journal holds " + std::to_string(bytes) + " bytes while folds into the state file fail";
  } else {
    const int64_t free = fileOps().freeSpace(dirOf(path_));
    if (free >= 0 && free < foldNeeds() + int64_t(entry_.size())) {
      why = "the data folder has " + std::to_string(free) + " bytes free, less than a fold needs (" +
            std::to_string(foldNeeds()) + ")";
    }
  }
  Refusal was = refusing_.load();
  if (why.empty()) {
    if (was == Refusal::kFull) refusing_.compare_exchange_strong(was, Refusal::kNone);
    return {};
  }
  if (was == Refusal::kNone && refusing_.compare_exchange_strong(was, Refusal::kFull)) {
    report("ERROR", "state_journal_full", "journal " + journal_->path() + ": " + why +
                                               "; changes are refused until a fold succeeds");
  }
  return storageFull();
}

// The whole save that lets a store refusing changes take them again.
void Store::retrySaveWhole() {
  std::unique_lock wl(writeMu_);
  if (refusing_.load() != Refusal::kUnsaved) return;
  if (syncing_ || open_) return;
  // Writers wait for writeMu_; readers go on.
  std::shared_lock lock(mu_);
  scheduleRetry(bool(saveWholeLocked()) || refusing_.load() == Refusal::kUnsaved);
}

std::string Store::keptFilesText() const {
  std::string files;
  for (const std::string& name : Journal::Files(journal_->path())) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) continue;
    files.append(files.empty() ? "" : ", ").append(name);
  }
  if (files.empty()) return "";
  return "; nothing was removed: " + files + " hold changes not yet in " + path_ +
         ", which alone is not a backup; keep them beside it";
}

base::Error Store::Compact() {
  if (!journal_ || closeFailed_) return {};
  if (refusing_.load() == Refusal::kUnsaved) {
    retrySaveWhole();
    return refusal();
  }
  return compact(false);
}

base::Error Store::Close() {
  if (!journal_) return {};
  stopCompactor();
  std::lock_guard cl(compactMu_);
  if (auto err = saveAtClose()) {
    closeFailed_ = true;
    return err.wrap("save state at stop").wrapSuffix(keptFilesText());
  }
  return {};
}

int64_t Store::JournalBytes() const { return journal_ ? journal_->Bytes() + journal_->FoldBytes() : 0; }

int64_t Store::compactThreshold() const {
  return std::max<int64_t>(size_.load(std::memory_order_relaxed) / 4, kCompactMinBytes);
}

base::Error Store::compact(bool final) {
  std::lock_guard cl(compactMu_);
  base::Error err = final ? saveAtClose() : fold();
  if (final) {
    if (err) report("ERROR", "state_save_failed", err.wrapSuffix(keptFilesText()).message());
    return err;
  }
  if (err) {
    report("ERROR", "state_save_failed", err.message());
    freeAtFailure_.store(fileOps().freeSpace(dirOf(path_)));
    foldFailing_.store(true);
  } else {
    foldFailing_.store(false);
    Refusal full = Refusal::kFull;
    refusing_.compare_exchange_strong(full, Refusal::kNone);
  }
  scheduleRetry(bool(err));
  return err;
}

// At close nobody writes any more: the document goes to the file from memory,
// and the journal goes, once the file lasts.
base::Error Store::saveAtClose() {
  // Only what is durable goes to the file: changes still being synced are
  // settled first (a failed sync undoes them), and writers wait.
  std::unique_lock wl(writeMu_);
  drainLocked(wl);
  if (journal_->Bytes() > 0 || journal_->Folding() || refusing_.load() == Refusal::kUnsaved) {
    std::shared_lock lock(mu_);
    if (auto err = writeWholeLocked()) return err;
  }
  if (auto err = journal_->Reset()) return err;
  refusing_.store(Refusal::kNone);
  return {};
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
  std::optional<uint64_t> gen;
  base::Error err = foldSteps(gen);
  if (!err || !gen) return err;
  std::lock_guard fl(fileMu_);
  // A whole save or a cut of the journal overtook the fold: what it read is
  // in the file already, or gone. Nothing failed; the next fold starts anew.
  if (baseGen_ != *gen) return {};
  return err;
}

base::Error Store::foldSteps(std::optional<uint64_t>& genOut) {
  uint64_t gen = 0;
  {
    std::lock_guard fl(fileMu_);
    // Entries set aside by a fold that failed are folded before any more.
    if (!journal_->Folding()) {
      auto rotated = journal_->Rotate();
      if (!rotated) {
        if (journal_->Folding()) genOut = baseGen_;
        return rotated.error();
      }
      if (!*rotated) return {};
    }
    gen = baseGen_;
    genOut = gen;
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
  int fd = fileOps().open(path_, O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = fileOps().open(path_, O_RDONLY | O_CLOEXEC);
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
    // The document shows changes before they are durable: the file gets it
    // once none is pending, and writers wait meanwhile.
    std::unique_lock wl(writeMu_);
    drainLocked(wl);
    std::shared_lock lock(mu_);
    model::EncodeStateTo(state_, kCompactPiece, [&](std::string_view text) {
      if (!err) err = piece->append(text);
    });
    if (err) return err;
  }
  compactionStep("commit");
  if (auto err = piece->flush()) return err;
  {
    // Only acknowledged entries may land: those set aside whose sync is
    // still under way are waited for (a failed one cuts them off, and the
    // check below then stops the fold).
    std::unique_lock wl(writeMu_);
    writeCv_.wait(wl, [&] { return ackedEnd_.load() >= journal_->FoldEndSeq(); });
  }
  {
    std::lock_guard fl(fileMu_);
    // The whole document was written meanwhile: it holds all this and more.
    if (baseGen_ != gen) return {};
    if (auto err = piece->commit()) return err;
    ++baseGen_;
    fileBytes_.store(size_.load(std::memory_order_relaxed));
  }
  // Before the entries set aside go, so the compaction counts as under way
  // until its disk work is done, and without fileMu_, which a whole write
  // may need meanwhile (the entries it would then drop are held here too).
  old.release();
  std::lock_guard fl(fileMu_);
  return journal_->DropFold();
}

// After a failed fold or whole save the next try waits, longer after each
// failure in a row; a success ends the wait.
void Store::scheduleRetry(bool failed) {
  std::lock_guard lk(wakeMu_);
  if (!failed) {
    retryAt_ = std::chrono::steady_clock::time_point::min();
    backoff_ = kCompactRetry;
    return;
  }
  retryAt_ = std::chrono::steady_clock::now() + backoff_;
  backoff_ = std::min<std::chrono::steady_clock::duration>(backoff_ * 2, kCompactRetryMost);
}

void Store::compactorLoop() {
  std::unique_lock lk(wakeMu_);
  while (!stopping_) {
    wake_.wait_for(lk, kCompactorTick, [&] { return stopping_ || compactNow_; });
    if (stopping_) break;
    compactNow_ = false;
    const auto now = std::chrono::steady_clock::now();
    if (now < retryAt_) {
      // A fold that failed for want of room goes again as soon as there is
      // room, before writers fill it.
      const int64_t before = freeAtFailure_.load();
      const bool roomNow = foldFailing_.load() && before >= 0 && before < foldNeeds() &&
                           fileOps().freeSpace(dirOf(path_)) >= foldNeeds();
      if (!roomNow) continue;
    }
    if (refusing_.load() == Refusal::kUnsaved) {
      lk.unlock();
      retrySaveWhole();
      lk.lock();
    } else {
      // Decided from the journal as it is now, not from the wake-up: writers
      // that crossed the threshold just before a fold set the journal aside
      // must not start another one.
      const int64_t bytes = journal_->Bytes();
      const bool due =
          journal_->Folding() || bytes > compactThreshold() || (now - lastWrite_ >= kIdleCompact && bytes > 0);
      if (!due) continue;
      lk.unlock();
      (void)compact(false);
      lk.lock();
    }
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

// The document the files hold: the state file decoded as it is read, a
// chunk at a time, and the journal replayed onto it (entries from stopSeq on
// left out). With checkKeys, the encrypted values of both are checked
// against the ring. Changes nothing on disk.
base::Error Store::readFilesLocked(model::State& out, Journal::Found& found, int64_t& bytes, uint64_t stopSeq,
                                   bool checkKeys) {
  const bool checking = checkKeys && ring_ != nullptr;
  cryptox::SealedKeys inFile, inJournal;
  const int fd = fileOps().open(path_, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return osFail("open", path_, errno).wrap("read state");
  bytes = 0;
  base::Result<model::State> decoded = model::NewState();
  if (fd >= 0) {
    base::Error readErr;
    decoded = model::DecodeStateStream(fileReader(fd, path_, bytes, readErr), checking ? &inFile : nullptr);
    ::close(fd);
    if (readErr) return readErr.wrap("read state");
    if (bytes == 0) decoded = model::NewState();
    if (!decoded) return decoded.error().wrap("decode state");
  }
  if (auto err = checkVersion(*decoded)) return err;

  const std::string journalPath = path_ + ".journal";
  auto replayed = Journal::ReadAll(
      journalPath,
      [&](std::string_view entry) { return model::ApplyChanges(*decoded, entry, checking ? &inJournal : nullptr); },
      found, stopSeq);
  if (replayed) return replayed;
  if (checking) {
    auto err = refuseUnopenable(*ring_, keySource_,
                                {{"state file " + path_, &inFile}, {"journal " + journalPath, &inJournal}});
    if (err) return err;
  }
  out = std::move(*decoded);
  return {};
}

// Nothing on disk changes until the document has passed every check, and a
// journal file goes only once a whole save that lasted holds its entries: a
// start that fails leaves every file as it found it.
base::Error Store::loadFileLocked() {
  model::State doc = model::NewState();
  Journal::Found found;
  int64_t bytes = 0;
  base::Error err = readFilesLocked(doc, found, bytes, 0, true);
  size_.store(bytes, std::memory_order_relaxed);
  fileBytes_.store(bytes);
  if (err) return err;

  auto journal = Journal::Resume(path_ + ".journal", found);
  if (!journal) return journal.error();
  journal_ = std::move(*journal);
  ackedEnd_.store(journal_->NextSeq());
  state_ = std::move(doc);
  measureLocked();
  // The file's own length no longer says how long the document is.
  if (found.entries > 0) size_.store(tracker_.size(), std::memory_order_relaxed);
  resetLocked();
  for (const auto& text : found.torn) report("WARN", "state_journal_tail_dropped", text);
  // A fold cut short left files beside the journal: the document goes to the
  // state file whole, and they go after it. If it cannot be written, the
  // store does not start and they stay.
  if (found.leftovers) {
    if (auto saveErr = saveWholeLocked()) {
      std::string kept = keptFilesText();
      journal_.reset();
      return saveErr.wrap("write state").wrapSuffix(kept);
    }
  }
  // Ours alone now, and good to serve: what a killed writer left half-written can go.
  removeStaleTemporaries(path_);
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
