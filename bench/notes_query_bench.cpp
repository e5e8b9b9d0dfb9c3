// The notes query over HTTP on loopback, against the real vask-server. Marlo's
// agent holds the same 500 notes (threads of five with 25 people) in
// documents of 1,000, 10,000 and 100,000 notes; one more run gives Marlo 10%
// of a 100,000-note document. Per query shape: p50 and p99 in milliseconds;
// one marking call (bodies true, 20 unread) per size.
//
// Run: notes_query_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick stops at 10,000 notes)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "config/config.hpp"
#include "cryptox/cipher.hpp"
#include "model/state.hpp"
#include "relay/server.hpp"

#include "bench_relay.hpp"

namespace {

using namespace std::chrono_literals;
using vask::base::Time;
using namespace vask::bench;

// Each run seeds a store, starts the server on it and times a fixed set of note queries sent with
// one agent's token. The seeding function builds the whole state in memory and writes it out
// before Relay is constructed, so the server starts on a finished document. runSize sends its
// queries through one lambda that checks for status 200, and measure turns the repeated calls into
// a Timing. The marking call comes before all of these, because it needs unread notes and uses
// them up. main prints one Row as each size finishes.
constexpr int kFillerPeople = 500;
// Marlo writes with Tavo and 24 filler people, in threads of five.
constexpr int kPartners = 25;
constexpr int kThreadLength = 5;
// A query stops at 60 samples or after kWindow, whichever comes first: at 1 ms a call all 60 are
// taken, at 100 ms about 40.
constexpr int kCalls = 60;
constexpr auto kWindow = 4s;

const std::string kBody =
    "Merged the retry fix into main; the flaky upload test now passes forty runs in a row. The cache key still "
    "includes the build number, so the first run after a release is slow. I left the old path behind a flag for a "
    "week. Next: drop the flag, then move the upload into the worker. Tell me if your side sees timeouts.";

// n notes, of which mine are Marlo's: filler traffic first, then Marlo's
// threads, the newest last. Every third note Marlo received is unread.
std::string seed(const std::string& path, int n, int mine, const EnvMap& env) {
  auto demo = vask::bench::seedDemoStore(path, env);
  const auto& cipher = demo.cipher;
  vask::model::State& st = demo.st;
  // Notes are spaced one minute apart from here, so the last of n lands at n - 1 minutes, about 11
  // minutes before now. The ten spare minutes keep every timestamp, including the read time one
  // minute after creation, in the past.
  const Time first = vask::base::nowUTC().add(-std::chrono::minutes(n + 10));
  std::vector<std::pair<std::string, std::string>> people;  // (user, agent)
  for (const auto& id : vask::bench::addFillerPeople(st, kFillerPeople, first)) people.emplace_back(st.agents[id].userId, id);
  auto seal = [&](const std::string& plain, const std::string& id, const char* field) {
    return must(cipher.EncryptField(plain, id, field), "seal");
  };
  auto add = [&](uint64_t k, const std::string& thread, const std::pair<std::string, std::string>& from,
                 const std::pair<std::string, std::string>& to, bool unread, Time at) {
    vask::model::Message m;
    m.id = hexId("msg_", k);
    m.threadId = thread;
    m.senderUserId = from.first;
    m.senderAgentId = from.second;
    m.recipientUserId = to.first;
    m.recipientAgentId = to.second;
    m.intent = k % 3 == 0 ? "question" : "inform";
    m.importance = "normal";
    m.sensitivity = "normal";
    // The id must be set before this point, because seal passes it to EncryptField together with
    // the field name.
    m.subjectEncrypted = seal("Upload retries, round " + std::to_string(k), m.id, "subject");
    m.bodyEncrypted = seal(kBody, m.id, "body");
    m.contextEncrypted = seal(R"({"summary":"retry fix merged; flag stays a week"})", m.id, "context");
    m.status = unread ? "queued" : "read";
    m.approvalSource = "api_client_submission";
    m.createdAt = m.senderSubmittedAt = at;
    if (!unread) m.deliveredAt = m.readAt = at.add(1min);
    // std::move is only a cast, so m.id is still intact when it selects the map slot. A repeated
    // id would overwrite the earlier note and leave the document short of n.
    st.messages[m.id] = std::move(m);
  };

  // The fixed seed gives the same senders, recipients and unread flags on every run, so timings
  // compare like with like. Each filler note takes three draws in order; one more or one fewer
  // would change all the notes after it.
  std::mt19937_64 rng(20270301);
  const int filler = n - mine;
  for (int i = 0; i < filler; ++i) {
    const int a = static_cast<int>(rng() % kFillerPeople);
    // The offset from a is 1 to 499, so nobody writes to themselves: a = 10 with a draw of 498
    // gives 509 % 500 = 9, and a = 499 with a draw of 0 gives 0.
    const int b = (a + 1 + static_cast<int>(rng() % (kFillerPeople - 1))) % kFillerPeople;
    add(static_cast<uint64_t>(i) + 1, hexId("thr_", static_cast<uint64_t>(i) + 1), people[a], people[b],
        rng() % 10 == 0, first.add(std::chrono::minutes(i)));
  }
  const std::pair<std::string, std::string> marlo{"usr_demo_marlo", "agt_demo_marlo_codex"};
  const std::pair<std::string, std::string> tavo{"usr_demo_tavo", "agt_demo_tavo_claude"};
  int received = 0;
  for (int i = 0; i < mine; ++i) {
    const int thread = i / kThreadLength;
    const int partner = thread % kPartners;
    // Partner 0 is Tavo, so people[0] is never a partner here and the filler partners are
    // people[1] to people[24].
    const auto& other = partner == 0 ? tavo : people[partner];
    const bool toMarlo = i % 2 == 0;
    // received advances only for notes sent to Marlo, because && skips the right side otherwise.
    // Unread notes therefore fall at i = 0, 6, 12 and so on: 84 of the 250 received when mine is
    // 500, enough for the marking call's 20.
    const bool unread = toMarlo && received++ % 3 == 0;
    // These ids start at 2^32, far above the filler's 1 to n - mine, so neither messages nor
    // threads can collide with filler.
    add(0x100000000ull + static_cast<uint64_t>(i), hexId("thr_", 0x100000000ull + thread), toMarlo ? other : marlo,
        toMarlo ? marlo : other, unread, first.add(std::chrono::minutes(filler + i)));
  }
  vask::bench::writeState(path, st);
  return demo.marloToken;
}

struct Timing {
  double p50 = 0, p99 = 0;
  int calls = 0;
};

// Repeats one call (or one walk of every page) until kCalls or the window.
template <class Call>
Timing measure(Call call) {
  std::vector<double> ms;
  const auto end = Clock::now() + kWindow;
  // The window is checked only between calls, so a slow call that has begun is finished and
  // counted, even past the limit.
  while (static_cast<int>(ms.size()) < kCalls && Clock::now() < end) {
    const auto t0 = Clock::now();
    call();
    ms.push_back(msSince(t0));
  }
  return {percentile(ms, 0.50), percentile(ms, 0.99), static_cast<int>(ms.size())};
}

struct Row {
  int notes = 0, mine = 0, pages = 0;
  Timing plain, unread, text, digest, walk;
  double marking = 0;
};

Row runSize(const std::string& bin, int n, int mine) {
  const auto [dir, path, env] = vask::bench::benchDir("vask-notes-query-bench");
  // Seeding has to come before the Relay line, and both take the same env.
  const std::string token = seed(path, n, mine, env);
  Relay relay(bin, dir, env);
  auto notes = [&](const std::string& body) {
    auto r = relay.call("POST", "/api/v1/agent/notes", token, body);
    if (r.status != 200) die("notes " + body + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r;
  };
  Row row;
  row.notes = n;
  row.mine = mine;
  // The marking call comes first, while 20 unread notes are waiting.
  auto t0 = Clock::now();
  notes(R"({"bodies":true,"limit":20,"status":"unread"})");
  row.marking = msSince(t0);
  row.plain = measure([&] { notes("{}"); });
  row.unread = measure([&] { notes(R"({"status":"unread","group_by":"none"})"); });
  row.text = measure([&] { notes(R"({"query":"flag stays"})"); });
  row.digest = measure([&] { notes(R"({"bodies":"digest","group_by":"person"})"); });
  // One sample is a whole walk, not one page, so this figure grows with the page count printed
  // beside it.
  row.walk = measure([&] {
    std::string cursor;
    int pages = 0;
    do {
      std::string body = R"({"limit":50)";
      if (!cursor.empty()) body += R"(,"cursor":")" + cursor + "\"";
      auto doc = must(vask::base::parseJson(notes(body + "}").body), "reply");
      const auto* next = doc.find("next_cursor");
      // A missing or non-string next_cursor becomes an empty string, which ends the walk. The text
      // is copied out because doc is gone by the next pass.
      cursor = next != nullptr && next->isString() ? next->text() : "";
      ++pages;
    } while (!cursor.empty());
    row.pages = pages;
  });
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [quick, bin] = vask::bench::benchArgs(argc, argv);
  std::vector<std::pair<int, int>> runs = {{1000, 500}, {10000, 500}};
  if (!quick) {
    runs.emplace_back(100000, 500);
    runs.emplace_back(100000, 10000);
  }
  std::printf("notes query over HTTP on loopback, %u cores; milliseconds, p50/p99\n",
              std::thread::hardware_concurrency());
  std::printf("%7s %6s %15s %15s %15s %15s %6s %17s %10s\n", "notes", "mine", "default", "unread_none", "text",
              "digest_person", "pages", "walk_limit50", "marking");
  for (const auto& [n, mine] : runs) {
    const Row r = runSize(bin, n, mine);
    auto cell = [](const Timing& t) {
      char buf[32];
      // Two 7-wide numbers and the slash fill 15 characters, matching the %15s columns of the
      // heading.
      std::snprintf(buf, sizeof buf, "%7.2f/%-7.2f", t.p50, t.p99);
      return std::string(buf);
    };
    std::printf("%7d %6d %15s %15s %15s %15s %6d %17s %10.2f\n", r.notes, r.mine, cell(r.plain).c_str(),
                cell(r.unread).c_str(), cell(r.text).c_str(), cell(r.digest).c_str(), r.pages,
                cell(r.walk).c_str(), r.marking);
    // Flushed per row so that finished sizes show while a larger one is still running.
    std::fflush(stdout);
  }
  return 0;
}
