// Field sealing and token hashing sit on every request that touches personal
// data or checks a bearer token.

#include <benchmark/benchmark.h>

#include <string>

#include "cryptox/cipher.hpp"

namespace {

using vask::cryptox::Cipher;

const Cipher& benchRing() {
  static const Cipher ring = *Cipher::New(std::string(32, 'p'), {std::string(32, 'o')});
  return ring;
}

const std::string kValue(4096, 'x');

void BM_EncryptField4KiB(benchmark::State& state) {
  const Cipher& c = benchRing();
  for (auto _ : state) {
    auto v = c.EncryptField(kValue, "note-1", "body");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kValue.size()));
}
BENCHMARK(BM_EncryptField4KiB);

void BM_DecryptField4KiB(benchmark::State& state) {
  const Cipher& c = benchRing();
  const std::string sealed = *c.EncryptField(kValue, "note-1", "body");
  for (auto _ : state) {
    auto v = c.DecryptField(sealed, "note-1", "body");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kValue.size()));
}
BENCHMARK(BM_DecryptField4KiB);

void BM_HashToken(benchmark::State& state) {
  const std::string token = *vask::cryptox::RandomToken("vask_agent_", 32);
  for (auto _ : state) {
    auto h = vask::cryptox::HashToken(token);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashToken);

}  // namespace

BENCHMARK_MAIN();
