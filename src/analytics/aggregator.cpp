/*
 * Counts page, bot, AI and referrer hits per day in memory and saves them as one JSON document.
 * Record adds each hit to the full snapshot and, where the limits let it in, to a second one of
 * unsaved hits. Flush saves the full snapshot, and when another writer got there first it merges
 * just the unsaved hits into the stored document. Window sums the snapshot's days into a report.
 * One mutex guards both snapshots, and a second lets one flush run at a time.
 */
#include "analytics/aggregator.hpp"

#include <algorithm>

#include "cryptox/cipher.hpp"

namespace vask::analytics {
namespace {

// Part of every derived secret: another label gives other visitor keys, so people already counted
// today would count again.
constexpr std::string_view kSecretLabel = "vaskel web analytics visitor key v1";

// Counts key up by n when it is present or the map has room for it.
void bump(std::map<std::string, int64_t>& m, const std::string& key, int64_t n, size_t limit) {
  auto it = m.find(key);
  if (it != m.end()) {
    it->second += n;
  } else if (m.size() < limit) {
    m.emplace(key, n);
  }
}

Day& dayOf(Snapshot& s, const std::string& key) {
  auto& slot = s.days[key];
  if (!slot) slot.emplace();
  return *slot;
}

// The latest kind wins, but an empty one leaves the known kind in place.
void setKind(Snapshot& s, const std::string& path, const std::string& kind) {
  if (kind.empty()) return;
  auto it = s.kinds.find(path);
  if (it != s.kinds.end() && it->second == kind) return;
  if (s.kinds.size() < kMaxKinds) s.kinds[path] = kind;
}

// Adds one visitor entry when the day has not seen it; says whether it was new.
bool addEntry(Day& d, const std::string& entry) {
  // An entry is a path, a bar and a visitor key. "/docs|ab12" raises uniques["/docs"], while
  // "|ab12" raises uniques[""], the count for the whole site.
  if (!d.seen.insert(entry).second) return false;
  d.visitors.push_back(entry);
  d.uniques[entry.substr(0, entry.find('|'))] += 1;
  return true;
}

bool addVisitor(Day& d, const std::string& entry) { return d.seen.size() < kMaxDaySeen && addEntry(d, entry); }

std::string hexOf(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Equal views fall back to the name, so the cut keeps the same entries each time.
void sortAndCut(std::vector<Count>& list, size_t limit) {
  std::sort(list.begin(), list.end(), [](const Count& a, const Count& b) {
    return a.views != b.views ? a.views > b.views : a.name < b.name;
  });
  if (list.size() > limit) list.resize(limit);
}

std::vector<Count> countsOf(const std::map<std::string, int64_t>& sums) {
  std::vector<Count> out;
  for (const auto& [name, views] : sums) out.push_back({name, views, 0});
  return out;
}

}  // namespace

// The same master key gives the same secret after a restart, so visitor keys made earlier in the
// day still match.
std::string DeriveSecret(std::string_view masterKey) {
  std::string input(kSecretLabel);
  input.push_back('\0');
  input.append(masterKey);
  return cryptox::sha256(input);
}

std::optional<Snapshot> decodeSnapshot(std::string_view bytes) {
  Snapshot s;
  s.version = 0;
  if (base::decodeJsonTolerant(bytes, s)) return std::nullopt;
  if (s.version >= 2) return std::nullopt;
  s.version = 1;
  for (auto it = s.days.begin(); it != s.days.end();) {
    if (!it->second) {
      it = s.days.erase(it);
      continue;
    }
    Day& d = *it->second;
    // The seen set is rebuilt from the visitor list, so a visitor counted before a restart is not
    // counted again after it.
    d.seen.clear();
    d.seen.insert(d.visitors.begin(), d.visitors.end());
    ++it;
  }
  return s;
}

std::string encodeSnapshot(const Snapshot& s) { return base::toJsonIndented(s); }

// Adds the counts of one snapshot to another, under the same limits as Record. The source's unique
// totals are not added; they are recounted from its visitor entries.
void mergeInto(Snapshot& into, const Snapshot& from) {
  for (const auto& [path, kind] : from.kinds) setKind(into, path, kind);
  for (const auto& [key, slot] : from.days) {
    if (!slot) continue;
    const Day& src = *slot;
    Day& d = dayOf(into, key);
    for (const auto& [k, n] : src.views) bump(d.views, k, n, kMaxDayPaths);
    for (const auto& [k, n] : src.botViews) bump(d.botViews, k, n, kMaxDayPaths);
    for (const auto& [k, n] : src.aiViews) bump(d.aiViews, k, n, kMaxDayAIKeys);
    for (const auto& [k, n] : src.referrers) bump(d.referrers, k, n, kMaxDayReferrers);
    // Distinct visitors rise only for entries the day lacks, so a person
    // counted by two processes counts once.
    for (const auto& entry : src.visitors) addVisitor(d, entry);
  }
}

void prune(Snapshot& s, base::Time now) {
  // Today is one of the kept days, hence the minus one. Day keys are compared as text, so their
  // text order has to be their date order.
  const std::string oldest = DayKey(now.addDate(0, 0, -(kDaysKept - 1)));
  const std::string yesterday = DayKey(now.addDate(0, 0, -1));
  for (auto it = s.days.begin(); it != s.days.end();) {
    if (it->first < oldest || !it->second) {
      it = s.days.erase(it);
      continue;
    }
    if (it->first < yesterday) {
      // The unique counts stay, so reports on older days still have their visitor numbers after
      // the entries are gone.
      it->second->visitors.clear();
      it->second->seen = {};
    }
    ++it;
  }
  for (auto it = s.kinds.begin(); it != s.kinds.end();) {
    // A kind lives as long as some kept day has a view or bot view of its path. Empty day slots
    // were erased above, so each day can be read here.
    bool seen = false;
    for (const auto& [key, day] : s.days) {
      auto v = day->views.find(it->first);
      auto b = day->botViews.find(it->first);
      if ((v != day->views.end() && v->second >= 1) || (b != day->botViews.end() && b->second >= 1)) {
        seen = true;
        break;
      }
    }
    it = seen ? std::next(it) : s.kinds.erase(it);
  }
}

// Without a blob, or when the stored document can't be loaded or decoded, counting starts from an
// empty snapshot.
Aggregator::Aggregator(std::string secret, std::unique_ptr<Blob> blob)
    : secret_(std::move(secret)), blob_(std::move(blob)) {
  if (!blob_) return;
  auto bytes = blob_->Load();
  if (!bytes || bytes->empty()) return;
  if (auto stored = decodeSnapshot(*bytes)) snap_ = std::move(*stored);
}

// The day is hashed in, so one address and user agent get a new key each day. The zero bytes keep
// the fields apart, and eight bytes of the hash give 16 hex digits.
std::string Aggregator::VisitorKey(std::string_view ip, std::string_view userAgent, base::Time at) const {
  std::string input = secret_;
  input.push_back('\0');
  input.append(ip);
  input.push_back('\0');
  input.append(userAgent);
  input.push_back('\0');
  input.append(DayKey(at));
  return hexOf(cryptox::sha256(input).substr(0, 8));
}

void Aggregator::Record(const Hit& hit) {
  if (hit.path.empty()) return;
  const std::string key = DayKey(hit.at);
  std::lock_guard lock(mu_);
  Day& d = dayOf(snap_, key);
  Day& u = dayOf(unsaved_, key);
  setKind(snap_, hit.path, hit.kind);
  setKind(unsaved_, hit.path, hit.kind);
  // What the limits let into the snapshot is what the next save owes.
  auto both = [](std::map<std::string, int64_t>& m, std::map<std::string, int64_t>& owed, const std::string& k,
                 size_t limit) {
    if (m.count(k) == 0 && m.size() >= limit) return;
    m[k] += 1;
    owed[k] += 1;
  };
  if (hit.bot) {
    both(d.botViews, u.botViews, hit.path, kMaxDayPaths);
    // Window splits this key at its first blank, so the AI name must not hold one.
    if (!hit.ai.empty()) both(d.aiViews, u.aiViews, hit.ai + " " + hit.path, kMaxDayAIKeys);
  } else {
    both(d.views, u.views, hit.path, kMaxDayPaths);
    if (!hit.referrer.empty()) both(d.referrers, u.referrers, hit.referrer, kMaxDayReferrers);
    if (!hit.visitor.empty() && d.seen.size() < kMaxDaySeen) {
      // A visitor is entered once for the site and once for the page. Opening "/docs" twice gives
      // two views but one unique for "" and one for "/docs".
      for (const std::string& path : {std::string(), hit.path}) {
        const std::string entry = path + "|" + hit.visitor;
        if (addEntry(d, entry)) addEntry(u, entry);
      }
    }
  }
  ++changes_;
}

bool Aggregator::FlushDue(base::Time now) {
  std::lock_guard lock(mu_);
  // A failed flush leaves lastFlush_ alone, so it does not start a new 60 second wait.
  return changes_ != flushed_ && (lastFlush_.isZero() || now.sub(lastFlush_) >= std::chrono::seconds(60));
}

base::Error Aggregator::Flush(base::Time now) {
  std::lock_guard flushing(flushMu_);
  Snapshot copy;
  Snapshot owed;
  uint64_t c = 0;
  {
    std::lock_guard lock(mu_);
    if (changes_ == flushed_ || !blob_) return {};
    prune(snap_, now);
    snap_.updatedAt = now;
    c = changes_;
    copy = snap_;
    // Hits recorded during the save gather in a fresh snapshot, since mu_ is free while the blob
    // is written.
    owed = std::move(unsaved_);
    unsaved_ = Snapshot{};
  }
  base::Error err = blob_->Save(encodeSnapshot(copy));
  std::optional<Snapshot> merged;
  for (int attempt = 0; err && blob_->isConflict(err) && attempt < kConflictRetries; ++attempt) {
    auto stored = blob_->Load();
    if (!stored) {
      err = stored.error();
      break;
    }
    Snapshot doc = decodeSnapshot(*stored).value_or(Snapshot{});
    // Only owed hits are added, as the stored document has the earlier ones. With 13 views here, 3
    // of them owed, and 15 stored, 18 is saved; adding all 13 would count 10 twice.
    mergeInto(doc, owed);
    prune(doc, now);
    doc.updatedAt = now;
    err = blob_->Save(encodeSnapshot(doc));
    if (!err) merged = std::move(doc);
  }
  std::lock_guard lock(mu_);
  if (err) {
    // Still owed: what this flush took, then what came meanwhile.
    mergeInto(owed, unsaved_);
    unsaved_ = std::move(owed);
    return err;
  }
  if (merged) {
    // Reports read the merged document plus the hits made during the save.
    snap_ = std::move(*merged);
    mergeInto(snap_, unsaved_);
  }
  // This is the count at the copy, not the current one: with 7 then and 9 now, two hits still wait
  // for the next flush.
  flushed_ = c;
  lastFlush_ = now;
  return {};
}

Report Aggregator::Window(base::Time now, int64_t days) {
  // Zero or negative days become 1, so the dates are never empty when front and back are read
  // below.
  const int64_t n = std::clamp<int64_t>(days, 1, kDaysKept);
  Report r;
  r.days = n;
  std::map<std::string, int64_t> pageSums, uniqueSums, referrerSums, aiSums, aiPageSums;
  std::vector<int64_t> visitors, pageViews, installers;
  std::lock_guard lock(mu_);
  auto kindOf = [&](const std::string& path) {
    auto it = snap_.kinds.find(path);
    return it == snap_.kinds.end() ? std::string() : it->second;
  };
  for (int64_t i = n - 1; i >= 0; --i) {
    const std::string key = DayKey(now.addDate(0, 0, -static_cast<int>(i)));
    r.dates.push_back(key);
    auto it = snap_.days.find(key);
    if (it == snap_.days.end() || !it->second) {
      // A day without data adds zeros, which keeps each series in step with the dates.
      visitors.push_back(0);
      pageViews.push_back(0);
      installers.push_back(0);
      continue;
    }
    const Day& d = *it->second;
    int64_t dayPages = 0, dayInstallers = 0;
    for (const auto& [path, count] : d.views) {
      pageSums[path] += count;
      const std::string kind = kindOf(path);
      if (kind == "installer") {
        r.installerFetches += count;
        dayInstallers += count;
      } else if (kind == "asset" || kind == "download") {
        r.assetViews += count;
      } else {
        dayPages += count;
      }
    }
    for (const auto& [path, count] : d.botViews) r.botViews += count;
    for (const auto& [k, count] : d.aiViews) {
      const size_t blank = k.find(' ');
      aiSums[k.substr(0, blank)] += count;
      aiPageSums[blank == std::string::npos ? std::string() : k.substr(blank + 1)] += count;
      r.aiViews += count;
    }
    for (const auto& [path, count] : d.uniques) uniqueSums[path] += count;
    for (const auto& [host, count] : d.referrers) referrerSums[host] += count;
    r.pageViews += dayPages;
    auto site = d.uniques.find("");
    const int64_t dayVisitors = site == d.uniques.end() ? 0 : site->second;
    // Daily visitors are summed, so a person who comes on three days counts three times.
    r.uniqueVisitors += dayVisitors;
    visitors.push_back(dayVisitors);
    pageViews.push_back(dayPages);
    installers.push_back(dayInstallers);
  }
  r.from = r.dates.front();
  r.to = r.dates.back();
  for (const auto& [path, views] : pageSums) {
    const std::string kind = kindOf(path);
    if (kind == "installer" || kind == "asset" || kind == "download") continue;
    auto u = uniqueSums.find(path);
    r.topPages.push_back({path, views, u == uniqueSums.end() ? 0 : u->second});
    // Taken before the list is cut to 12, so it holds even when the page is not among the top
    // ones.
    if (path == "/join/*") r.joinViews = views;
  }
  r.topReferrers = countsOf(referrerSums);
  r.topAI = countsOf(aiSums);
  r.topAIPages = countsOf(aiPageSums);
  sortAndCut(r.topPages, 12);
  sortAndCut(r.topReferrers, 8);
  sortAndCut(r.topAI, 12);
  sortAndCut(r.topAIPages, 12);
  r.series["visitors"] = std::move(visitors);
  r.series["page_views"] = std::move(pageViews);
  r.series["installer_fetches"] = std::move(installers);
  return r;
}

Snapshot Aggregator::snapshot() {
  std::lock_guard lock(mu_);
  return snap_;
}

}  // namespace vask::analytics
