// Cost of a changing Update on documents of 1, 10 and 64 MB, memory and file
// backends, next to the older way of doing it (serialize compact before and
// after, then indented) so the gain shows as a ratio.
//
// Run: store_bench [--quick]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model/state.hpp"
#include "store/store.hpp"

namespace {

using vask::base::Error;
using vask::base::Time;
using vask::model::State;
using Clock = std::chrono::steady_clock;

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
    return "v2." + text(8) + "." + text(16) + "." + text((plainBytes + 16) * 4 / 3);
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

// The change every measured Update makes.
void touch(State& st, int64_t i) { st.counters["bench_updates"] = i + 1; }

struct Rate {
  double perSecond = 0;
  int runs = 0;
};

// Runs op until it has taken minTime (and at least minRuns times).
Rate measure(const std::function<void(int64_t)>& op, double minTime, int minRuns) {
  const auto start = Clock::now();
  int runs = 0;
  double elapsed = 0;
  while (runs < minRuns || elapsed < minTime) {
    op(runs);
    ++runs;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return {runs / elapsed, runs};
}

// The older algorithm: two compact serializations to find a change, then the
// indented one to write.
struct ThreeSerializations {
  State st;
  vask::store::Blob* blob;  // null for memory

  void update(int64_t i) {
    const std::string before = vask::model::EncodeStateCompact(st);
    touch(st, i);
    const std::string after = vask::model::EncodeStateCompact(st);
    if (after == before) return;
    const std::string indented = vask::model::EncodeState(st);
    if (blob != nullptr) {
      if (auto err = blob->Save(indented)) std::fprintf(stderr, "save: %s\n", err.message().c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const double minTime = quick ? 0.2 : 1.0;
  const std::vector<size_t> sizes = {1u << 20, 10u << 20, 64u << 20};

  std::string tmpl = (std::filesystem::temp_directory_path() / "vask-store-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;

  Noise noise(16u << 20);
  std::printf("%-8s %-7s %10s | %12s %9s | %12s %9s | %6s\n", "document", "backend", "bytes", "updates/s",
              "MB/s", "3-ser upd/s", "MB/s", "ratio");
  std::printf("%s\n", std::string(88, '-').c_str());

  for (size_t target : sizes) {
    const State doc = makeState(target, noise);
    const size_t bytes = vask::model::EncodeState(doc).size();
    const double mb = double(bytes) / (1 << 20);
    const int minRuns = 3;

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
        st = doc;
        return Error();
      });

      const Rate now = measure(
          [&](int64_t i) {
            auto err = store.Update([&](State& st) {
              touch(st, i);
              return Error();
            });
            if (err) std::fprintf(stderr, "update: %s\n", err.message().c_str());
          },
          minTime, minRuns);

      auto blob = vask::store::Sibling(path, "old.json");
      ThreeSerializations old{doc, file ? &blob.value() : nullptr};
      const Rate then = measure([&](int64_t i) { old.update(i); }, minTime, minRuns);

      std::printf("%5.0f MB %-7s %10zu | %12.2f %9.1f | %12.2f %9.1f | %5.2fx\n", double(target >> 20), backend,
                  bytes, now.perSecond, now.perSecond * mb, then.perSecond, then.perSecond * mb,
                  now.perSecond / then.perSecond);
      std::fflush(stdout);
    }
  }

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
