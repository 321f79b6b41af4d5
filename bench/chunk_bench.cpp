// Sealing and opening one 4 MiB content chunk, next to the raw cost of the primitives that path needs
// (XChaCha20-Poly1305 over the chunk and two BLAKE3 passes: the keyed nonce hash and the block id), called
// directly on libsodium and BLAKE3 with buffers allocated once. The chunk path should cost at most 1.15 times
// its primitives; anything above that is a copy or a pass too many. Prints "ratio seal" and "ratio open"
// (the fastest repetition of each, by CPU time) after the usual table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "kestrove/core/chunk.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"

#include "best_time_reporter.h"
#include "blake3.h"

namespace {

using kestrove::core::Bytes;
using kestrove::core::ChunkEntry;
using kestrove::core::ChunkKeys;
using kestrove::core::Id16;
using kestrove::core::SecretKey32;
namespace chunk = kestrove::core::chunk;

constexpr std::size_t kChunkSize = 4 * 1024 * 1024;

struct Inputs {
  SecretKey32 node_key;
  Id16 id;
  Bytes plaintext;
  Bytes sealed;
  ChunkEntry entry;
  // What the raw benchmarks need, derived once outside the measurement.
  SecretKey32 chunk_key;
  SecretKey32 nonce_key;
  Bytes full_aad;
};

Inputs make_inputs() {
  Inputs in;
  randombytes_buf(in.node_key.fill().data(), 32);
  randombytes_buf(in.id.bytes.data(), in.id.bytes.size());
  in.plaintext.resize(kChunkSize);
  randombytes_buf(in.plaintext.data(), in.plaintext.size());
  auto sealed = chunk::encrypt_chunk(in.node_key, in.id, in.plaintext);
  if (!sealed) std::abort();
  in.sealed = std::move(sealed->sealed);
  in.entry = ChunkEntry{sealed->block_id, static_cast<std::uint32_t>(kChunkSize)};
  ChunkKeys keys = ChunkKeys::derive(in.node_key);
  in.chunk_key = std::move(keys.chunk_key);
  in.nonce_key = std::move(keys.nonce_key);
  const std::uint8_t header[2] = {0x01, 0x01};
  in.full_aad = kestrove::core::primitives::prefixed_aad(header, chunk::aad(in.id));
  return in;
}

const Inputs& inputs() {
  static const Inputs made = make_inputs();
  return made;
}

void keyed_nonce(const Inputs& in, const std::uint8_t* plaintext, std::uint8_t* nonce) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, in.nonce_key.data());
  blake3_hasher_update(&hasher, in.id.bytes.data(), in.id.bytes.size());
  blake3_hasher_update(&hasher, plaintext, kChunkSize);
  blake3_hasher_finalize(&hasher, nonce, 24);
}

void plain_hash(const std::uint8_t* bytes, std::size_t size, std::uint8_t* out) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes, size);
  blake3_hasher_finalize(&hasher, out, 32);
}

void BM_ChunkSeal(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto sealed = chunk::encrypt_chunk(in.node_key, in.id, in.plaintext);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}

void BM_RawSeal(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<std::uint8_t> out(kChunkSize + chunk::kOverhead);
  std::uint8_t block_id[32];
  for (auto _ : state) {
    keyed_nonce(in, in.plaintext.data(), out.data() + 2);
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 26, nullptr, in.plaintext.data(), kChunkSize,
                                               in.full_aad.data(), in.full_aad.size(), nullptr, out.data() + 2,
                                               in.chunk_key.data());
    plain_hash(out.data(), out.size(), block_id);
    benchmark::DoNotOptimize(block_id);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}

void BM_ChunkOpen(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto opened = chunk::decrypt_chunk(in.node_key, in.id, in.entry, in.sealed);
    if (!opened) state.SkipWithError("chunk did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}

void BM_RawOpen(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<std::uint8_t> out(kChunkSize);
  std::uint8_t block_id[32];
  std::uint8_t nonce[24];
  for (auto _ : state) {
    plain_hash(in.sealed.data(), in.sealed.size(), block_id);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, in.sealed.data() + 26,
                                                   in.sealed.size() - 26, in.full_aad.data(), in.full_aad.size(),
                                                   in.sealed.data() + 2, in.chunk_key.data()) != 0) {
      state.SkipWithError("raw open failed");
    }
    keyed_nonce(in, out.data(), nonce);
    benchmark::DoNotOptimize(block_id);
    benchmark::DoNotOptimize(nonce);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}

BENCHMARK(BM_ChunkSeal)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ChunkOpen)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrove::bench::BestTimeReporter reporter(kestrove::bench::BestTimeReporter::Clock::Cpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* step : {"Seal", "Open"}) {
    const double chunk_time = reporter.best(std::string("BM_Chunk") + step);
    const double raw_time = reporter.best(std::string("BM_Raw") + step);
    if (chunk_time > 0 && raw_time > 0) {
      std::printf("ratio %s: %.3f (chunk %.3f ms, primitives %.3f ms, target <= 1.15)\n",
                  step[0] == 'S' ? "seal" : "open", chunk_time / raw_time, chunk_time, raw_time);
    }
  }
  return 0;
}
