// What a compaction costs when one journal entry changed many records: the
// store folds a journal holding one entry that marked N waiting notes
// delivered (an inbox check, all in one entry) and then N sends, whose notes
// fall between the marked ones in key order, against the same N sends
// alone, into the same state file. Each fold runs through the store as the
// relay runs it (Open, then Compact) on a fresh copy of the files; the
// figures are medians over rounds that take the two in turn, and each folded
// file is checked against the whole document's encoding.
//
// Run: fold_bench [--notes=N] [--rounds=R]   (N 10,000 and R 3 by default;
// the files go under $TMPDIR, else /tmp)

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_relay.hpp"
#include "store/store.hpp"

namespace {

using namespace vask::bench;
using vask::model::Message;
using vask::model::State;

constexpr const char* kSender = "agt_00000000000000000000000000000001";
constexpr const char* kRecipient = "agt_00000000000000000000000000000002";

// Notes as a send stores them, with sealed fields of a send's usual sizes
// and ids as random as the relay's, so old and new notes interleave by key.
class Notes {
 public:
  Notes() : rng_(20270402) {}

  Message next(Time at) {
    Message m;
    m.id = "msg_" + hex();
    m.threadId = "thr_" + hex();
    m.route = "relationship";
    m.senderUserId = "usr_00000000000000000000000000000001";
    m.senderAgentId = kSender;
    m.recipientUserId = "usr_00000000000000000000000000000002";
    m.recipientAgentId = kRecipient;
    m.intent = "inform";
    m.importance = m.sensitivity = "normal";
    m.subjectEncrypted = sealed(40);
    m.bodyEncrypted = sealed(420);
    m.contextEncrypted = sealed(60);
    m.status = "queued";
    m.approvalSource = "api_client_submission";
    m.createdAt = m.senderSubmittedAt = at;
    return m;
  }

 private:
  std::string hex() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng_()),
                  static_cast<unsigned long long>(rng_()));
    return buf;
  }
  std::string sealed(size_t plain) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out = "v2.k0.";
    for (size_t i = 0; i < (plain + 28) * 4 / 3; ++i) out += kAlphabet[rng_() % 64];
    return out;
  }

  std::mt19937_64 rng_;
};

// The files of one case: the state file, its journal, and the document the
// two make, encoded whole.
struct Case {
  std::string dir;
  int64_t journalBytes = 0;
  std::string want;
};

// n notes waiting; then, with marking, one entry marking them all delivered;
// then n sends, one entry each.
Case build(const std::string& dir, int n, bool marking) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/state.json";
  State st = vask::model::NewState();
  Notes notes;
  const Time t0 = Time::fromCivil(2027, 4, 2, 9, 0);
  std::vector<std::string> waiting;
  for (int i = 0; i < n; ++i) {
    auto m = notes.next(t0.add(std::chrono::seconds(i)));
    waiting.push_back(m.id);
    st.messages[m.id] = std::move(m);
  }
  const Time checked = t0.add(std::chrono::hours(3));
  auto markAll = [&](State& s) {
    for (const auto& id : waiting) {
      auto& m = s.messages.at(id);
      m.status = "delivered";
      m.deliveredAt = checked;
    }
  };
  // Without the entry, the state file holds the notes as marked, so the two
  // cases fold the same sends into the same document.
  if (!marking) markAll(st);
  writeState(path, st);
  Case c;
  c.dir = dir;
  JournalWriter journal(st, path + ".journal");
  if (marking) c.journalBytes += journal.add(markAll);
  for (int i = 0; i < n; ++i) {
    c.journalBytes += journal.add([&](State& s) {
      auto m = notes.next(checked.add(std::chrono::seconds(i)));
      s.messages[m.id] = std::move(m);
    });
  }
  c.want = vask::model::EncodeState(st);
  return c;
}

// Seconds of one fold of the case's files, copied to a fresh folder.
double foldOnce(const Case& c) {
  const auto run = benchDir("vask-fold-run");
  for (const char* name : {"state.json", "state.json.journal"}) {
    std::filesystem::copy_file(c.dir + "/" + name, run.dir + "/" + name);
  }
  auto s = must(vask::store::Open(run.path), "open");
  if (s->JournalBytes() == 0) die("the journal did not survive the open");
  const auto t0 = Clock::now();
  if (auto err = s->Compact()) die("compact: " + err.message());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (s->JournalBytes() != 0) die("the compaction left entries in the journal");
  if (readFile(run.path) != c.want) die("the folded file is not the whole document's encoding");
  return seconds;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  int n = 10000, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--notes=", 0) == 0) {
      n = std::stoi(a.substr(8));
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::stoi(a.substr(9));
    } else {
      die("usage: fold_bench [--notes=N] [--rounds=R]");
    }
  }
  const auto files = benchDir("vask-fold-bench");
  const Case plain = build(files.dir + "/plain", n, false);
  const Case marked = build(files.dir + "/marked", n, true);
  std::vector<double> plainS, markedS, ratios;
  for (int r = 0; r < rounds; ++r) {
    // In turn, the first of each round alternating, so drift falls on both.
    const bool plainFirst = r % 2 == 0;
    const double a = foldOnce(plainFirst ? plain : marked);
    const double b = foldOnce(plainFirst ? marked : plain);
    plainS.push_back(plainFirst ? a : b);
    markedS.push_back(plainFirst ? b : a);
    ratios.push_back(markedS.back() / plainS.back());
    std::printf("round %d: %d sends %.3f s, one entry marking %d notes then the same sends %.3f s: %.2fx\n", r + 1, n,
                plainS.back(), n, markedS.back(), ratios.back());
    std::fflush(stdout);
  }
  std::printf("fold at %d notes (journals %.1f MB and %.1f MB): sends alone %.3f s, with the marking entry %.3f s: "
              "%.2fx (median of %d rounds)\n",
              n, static_cast<double>(plain.journalBytes) / (1 << 20),
              static_cast<double>(marked.journalBytes) / (1 << 20), median(plainS), median(markedS), median(ratios),
              rounds);
  return 0;
}
