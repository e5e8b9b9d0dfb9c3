// Cost of a changing Update of one note on documents of 1, 10 and 64 MB,
// memory and file backends (p50 and p99), next to what the disk costs at best
// in the same run: a 1.6 KB append made durable with fdatasync, and the
// atomic replacement of the whole document. Also the CPU time of encoding the
// whole document, which compaction and Cloud Storage pay, next to Boost.JSON's
// serializer writing the same document from a parsed boost::json::value: a
// yardstick only, the relay writes JSON with its own writer. And the CPU time
// of opening the file as a start does, with the count of the keys that sealed
// its values checked against the ring next to the same open without it.
//
// Run: store_bench [--quick]

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "cryptox/cipher.hpp"
#include "model/state.hpp"
#include "store/store.hpp"

namespace {

using vask::base::Error;
using vask::base::Time;
using vask::model::State;
using Clock = std::chrono::steady_clock;

// The ring the documents' values are sealed under (in form only).
const std::string kBenchKey(32, 'k');

// Random base64url text to cut ciphertexts from, so building stays quick.
class Noise {
 public:
  explicit Noise(size_t size) : rng_(20260301) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    pool_.resize(size);
    for (auto& c : pool_) c = kAlphabet[rng_() % 64];
  }
  std::string text(size_t n) { return pool_.substr(rng_() % (pool_.size() - n), n); }
  size_t between(size_t lo, size_t hi) { return lo + rng_() % (hi - lo + 1); }
  std::string hex(size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(n, '0');
    for (auto& c : out) c = kHex[rng_() % 16];
    return out;
  }
  // A sealed field as the key ring writes it: "v2", key id, nonce, ciphertext.
  std::string sealed(size_t plainBytes) {
    static const std::string keyId = vask::cryptox::KeyID(kBenchKey);
    return "v2." + keyId + "." + text(16) + "." + text((plainBytes + 16) * 4 / 3);
  }

 private:
  std::mt19937_64 rng_;
  std::string pool_;
};

// A relay of people, their agents and the notes between them, of about targetBytes.
State makeState(size_t targetBytes, Noise& noise) {
  State st = vask::model::NewState();
  const Time t0 = Time::fromCivil(2026, 3, 1, 9, 30);
  const size_t users = std::max<size_t>(8, targetBytes / 40'000);
  std::vector<std::string> userIds, agentIds;
  for (size_t i = 0; i < users; ++i) {
    vask::model::User u;
    u.id = "usr_" + noise.hex(32);
    u.handle = "person" + std::to_string(i);
    u.displayName = "Person " + std::to_string(i);
    u.phoneHash = noise.hex(64);
    u.phoneEncrypted = noise.sealed(12);
    u.verifiedAt = u.createdAt = u.updatedAt = t0.add(std::chrono::seconds(i));
    for (int k = 0; k < 2; ++k) {
      vask::model::Agent a;
      a.id = "agt_" + noise.hex(32);
      a.userId = u.id;
      a.slug = k == 0 ? "claude" : "codex";
      a.publicName = u.displayName + " " + a.slug;
      a.kind = a.slug;
      a.tokenHash = noise.hex(64);
      a.isDefault = k == 0;
      a.enabled = true;
      a.visibility = "friends";
      a.createdAt = a.updatedAt = u.createdAt;
      agentIds.push_back(a.id);
      st.agents[a.id] = std::move(a);
    }
    userIds.push_back(u.id);
    st.users[u.id] = std::move(u);
  }
  size_t bytes = vask::model::EncodeState(st).size();
  size_t n = 0;
  while (bytes < targetBytes) {
    vask::model::Message m;
    m.id = "msg_" + noise.hex(32);
    m.threadId = "thr_" + noise.hex(32);
    m.route = "direct";
    const size_t from = noise.between(0, users - 1), to = noise.between(0, users - 1);
    m.senderUserId = userIds[from];
    m.senderAgentId = agentIds[from * 2];
    m.recipientUserId = userIds[to];
    m.recipientAgentId = agentIds[to * 2 + 1];
    m.intent = "question";
    m.importance = "normal";
    m.sensitivity = "normal";
    m.subjectEncrypted = noise.sealed(noise.between(20, 120));
    m.bodyEncrypted = noise.sealed(noise.between(200, 3000));
    if (n % 3 == 0) m.contextEncrypted = noise.sealed(noise.between(100, 1500));
    m.status = n % 4 == 0 ? "read" : "delivered";
    m.senderSubmittedAt = m.createdAt = t0.add(std::chrono::milliseconds(n * 1337));
    m.deliveredAt = m.createdAt;
    if (n % 4 == 0) m.readAt = m.createdAt.add(std::chrono::minutes(3));
    // Roughly what the indented record adds to the file.
    bytes += m.subjectEncrypted.size() + m.bodyEncrypted.size() + m.contextEncrypted.size() + 1100;
    st.messages[m.id] = std::move(m);
    ++n;
  }
  return st;
}

using Micros = std::vector<double>;

double percentile(Micros v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Times op until it has run minTime seconds (and at least minRuns times), in microseconds.
Micros timeRuns(const std::function<void(int64_t)>& op, double minTime, int minRuns) {
  Micros out;
  const auto start = Clock::now();
  for (int64_t i = 0; int(out.size()) < minRuns || std::chrono::duration<double>(Clock::now() - start).count() < minTime;
       ++i) {
    const auto t = Clock::now();
    op(i);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  return out;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU milliseconds per run of op, over at least three runs and minTime/2
// seconds, after one run that warms caches and grows kept buffers.
double cpuMillis(const std::function<void()>& op, double minTime) {
  op();
  const double cpu0 = cpuSeconds();
  int runs = 0;
  while (runs < 3 || cpuSeconds() - cpu0 < minTime / 2) {
    op();
    ++runs;
  }
  return (cpuSeconds() - cpu0) / runs * 1000;
}

// What the disk costs at best: one small append made durable, and one
// atomic replacement of a whole document.
double appendFloor(const std::string& dir, double minTime) {
  const std::string path = dir + "/floor.journal";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  const std::string entry(1600, 'x');
  const Micros runs = timeRuns(
      [&](int64_t) {
        if (::write(fd, entry.data(), entry.size()) < 0 || ::fdatasync(fd) != 0) std::perror("append");
      },
      minTime, 20);
  ::close(fd);
  std::filesystem::remove(path);
  return percentile(runs, 0.5);
}

double replaceFloor(const std::string& dir, const std::string& bytes, double minTime) {
  const std::string path = dir + "/floor.json";
  const Micros runs = timeRuns(
      [&](int64_t) {
        const std::string tmp = path + ".tmp";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, bytes.data(), bytes.size()) < 0 || ::fsync(fd) != 0) std::perror("replace");
        ::close(fd);
        ::rename(tmp.c_str(), path.c_str());
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        (void)::fsync(dfd);
        ::close(dfd);
      },
      minTime, 3);
  std::filesystem::remove(path);
  return percentile(runs, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const double minTime = quick ? 0.3 : 1.5;
  const std::vector<size_t> sizes = {1u << 20, 10u << 20, 64u << 20};

  std::string tmpl = (std::filesystem::temp_directory_path() / "vask-store-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;

  Noise noise(16u << 20);
  const double append = appendFloor(dir, minTime);
  std::printf("floor: append 1.6 KB + fdatasync p50 %.1f us\n\n", append);
  std::printf("%-8s %-7s %10s %8s | %10s %10s | %10s %12s\n", "document", "backend", "bytes", "notes", "upd_p50_us",
              "upd_p99_us", "vs_append", "replace_us");
  std::printf("%s\n", std::string(90, '-').c_str());
  struct EncodeRow {
    double mb;
    size_t bytes;
    double ms;        // the document as the relay holds it after loading the file
    double builtMs;   // the document as built here, its records strewn over the heap
    double writerMs;  // the loaded document through the general JsonWriter, as every reply is written
    size_t boostBytes;
    double boostMs;
  };
  std::vector<EncodeRow> encodeRows;
  struct LoadRow {
    double mb;
    size_t bytes;
    double plainMs;    // Open without a ring: nothing counted
    double checkedMs;  // Open with the ring: every value's key counted and checked
  };
  std::vector<LoadRow> loadRows;
  const auto ring = vask::cryptox::Cipher::New(kBenchKey, {}).value();

  for (size_t target : sizes) {
    const State doc = makeState(target, noise);
    const std::string encoded = vask::model::EncodeState(doc);
    std::vector<std::string> ids;
    for (const auto& [id, m] : doc.messages) ids.push_back(id);
    const double replace = replaceFloor(dir, encoded, minTime);
    // The whole-document encoding compaction and Cloud Storage pay.
    std::string buf;
    // After a start the records lie in the order the file holds them, as
    // Boost's value parsed from the same text does; the document built here
    // is strewn over the heap, which costs both writers cache and TLB misses.
    double encodeMs = 0;
    double writerMs = 0;
    {
      const State loaded = vask::model::DecodeState(encoded).value();
      encodeMs = cpuMillis([&] { vask::model::EncodeStateInto(loaded, buf); }, minTime);
      writerMs = cpuMillis(
          [&] {
            buf.clear();
            vask::base::JsonWriter w(buf, {}, "  ");
            vask::base::writeJsonValue(w, loaded);
          },
          minTime);
    }
    const double builtMs = cpuMillis([&] { vask::model::EncodeStateInto(doc, buf); }, minTime);
    // Boost.JSON on the same document, both ways it is commonly called: serialize()
    // making a new string, and its serializer filling a buffer kept across runs.
    // The faster of the two is the yardstick.
    double boostMs = 0;
    size_t boostBytes = 0;
    {
      const boost::json::value parsed = boost::json::parse(encoded);
      const double plain = cpuMillis([&] { boostBytes = boost::json::serialize(parsed).size(); }, minTime);
      std::string into;
      const double kept = cpuMillis(
          [&] {
            into.clear();
            boost::json::serializer sr;
            sr.reset(&parsed);
            char chunk[1 << 16];
            while (!sr.done()) into.append(sr.read(chunk, sizeof chunk));
          },
          minTime);
      boostMs = std::min(plain, kept);
    }
    encodeRows.push_back({double(target >> 20), encoded.size(), encodeMs, builtMs, writerMs, boostBytes, boostMs});

    for (const char* backend : {"memory", "file"}) {
      const bool file = std::string(backend) == "file";
      const std::string path = dir + "/state.json";
      std::filesystem::remove(path);
      auto opened = vask::store::Open(file ? path : ":memory:");
      if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
        return 1;
      }
      auto& store = *opened.value();
      (void)store.Update([&](State& st) {
        vask::model::ReplaceDocument(st, doc);
        return Error();
      });
      (void)store.Compact();

      // One note read, the way an agent opening it changes it.
      const Micros runs = timeRuns(
          [&](int64_t i) {
            auto err = store.Update([&](State& st) {
              auto& m = st.messages.at(ids[size_t(i) % ids.size()]);
              m.readAt = Time::fromUnix(1'800'000'000 + i);
              m.status = "read";
              return Error();
            });
            if (err) std::fprintf(stderr, "update: %s\n", err.message().c_str());
          },
          minTime, 20);
      const double p50 = percentile(runs, 0.5);
      std::printf("%5.0f MB %-7s %10zu %8zu | %10.1f %10.1f | %9.2fx %12.0f\n", double(target >> 20), backend,
                  encoded.size(), ids.size(), p50, percentile(runs, 0.99), file ? p50 / append : 0.0, replace);
      std::fflush(stdout);
    }

    // The file the file store left at its close, opened as a start opens it;
    // the two kinds of open take turns so the machine's drift falls on both.
    const std::string path = dir + "/state.json";
    const size_t fileBytes = std::filesystem::file_size(path);
    auto openOnce = [&](const vask::cryptox::Cipher* with) {
      auto opened = vask::store::Open(path, with);
      if (!opened) std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    };
    double plain = 0, checked = 0;
    const int turns = quick ? 2 : 4;
    for (int turn = 0; turn < turns; ++turn) {
      plain += cpuMillis([&] { openOnce(nullptr); }, minTime / turns);
      checked += cpuMillis([&] { openOnce(&ring); }, minTime / turns);
    }
    loadRows.push_back({double(target >> 20), fileBytes, plain / turns, checked / turns});
  }

  // Speed is the same document's CPU time: the relay's text is indented and
  // Boost's compact, so MB/s alone would flatter the relay.
  std::printf("\nwhole-document encoding, CPU time; speed = boost_ms / encode_ms (above 1: faster than Boost)\n");
  std::printf("loaded: decoded from the file as at start; built: records strewn over the heap;\n");
  std::printf("writer: the loaded document through the general JsonWriter\n");
  std::printf("%-8s | %10s %9s %9s | %10s %9s %9s | %7s | %9s %7s | %9s %7s\n", "document", "bytes", "encode_ms",
              "enc_MB/s", "boost_bytes", "boost_ms", "boost_MB/s", "speed", "built_ms", "speed", "writer_ms", "speed");
  std::printf("%s\n", std::string(126, '-').c_str());
  for (const auto& r : encodeRows) {
    std::printf("%5.0f MB | %10zu %9.2f %9.0f | %10zu %9.2f %9.0f | %6.2fx | %9.2f %6.2fx | %9.2f %6.2fx\n", r.mb,
                r.bytes, r.ms, double(r.bytes) / (1 << 20) / r.ms * 1000, r.boostBytes, r.boostMs,
                double(r.boostBytes) / (1 << 20) / r.boostMs * 1000, r.boostMs / r.ms, r.builtMs, r.boostMs / r.builtMs,
                r.writerMs, r.boostMs / r.writerMs);
  }

  std::printf("\nopening the state file, CPU time; ratio = with the key check / without\n");
  std::printf("%-8s | %10s %11s %11s %7s\n", "document", "bytes", "plain_ms", "checked_ms", "ratio");
  std::printf("%s\n", std::string(54, '-').c_str());
  for (const auto& r : loadRows) {
    std::printf("%5.0f MB | %10zu %11.1f %11.1f %6.3fx\n", r.mb, r.bytes, r.plainMs, r.checkedMs,
                r.checkedMs / r.plainMs);
  }

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
