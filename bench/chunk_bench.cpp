// Sealing and opening content chunks of 4 KiB to 4 MiB, next to the fastest primitives this machine has for the
// same work: OpenSSL's ChaCha20-Poly1305 over the chunk and two BLAKE3 passes (the keyed nonce hash and the block
// id), called directly with buffers allocated once. The chunk path should cost at most 1.15 times those; anything
// above that is a copy or a pass too many. A file's chunk keys are derived once per file, so the chunk benchmarks
// take them derived.
//
// The previous chunk path (chunk keys derived for every chunk, libsodium's XChaCha20-Poly1305) runs beside them,
// rebuilt from its primitives, so the gain shows in the same run.
//
// After the usual table it prints, per size, GB/s of each path (the fastest repetition, by CPU time) and the
// ratios "chunk / primitives" (target <= 1.15) and "previous / chunk".
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "kestrove/core/chunk.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"

#include "blake3.h"
#include "programs.h"
#include "target_line.h"

namespace chunk_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

using kestrove::core::Bytes;
using kestrove::core::ChunkEntry;
using kestrove::core::ChunkKeys;
using kestrove::core::Id16;
using kestrove::core::SecretKey32;
namespace chunk = kestrove::core::chunk;

// Sizes step by four from here to kLargest, giving six: 4, 16, 64 and 256 KiB, 1 and 4 MiB. The
// registration in sizes() and the table loop in bench_main must use the same step, or the table
// looks up sizes that never ran.
constexpr std::int64_t kSmallest = 4 * 1024;
constexpr std::int64_t kLargest = 4 * 1024 * 1024;

struct Inputs {
  SecretKey32 node_key;
  ChunkKeys keys;
  Id16 id;
  Bytes plaintext;
  Bytes sealed;
  ChunkEntry entry;
  Bytes full_aad;
};

// Seals one random chunk through the real chunk path, so the open benchmarks have valid input. It
// seals with node_key while BM_ChunkOpen opens with the derived keys, so both forms of the call
// must agree.
Inputs make_inputs(std::size_t size) {
  Inputs in;
  randombytes_buf(in.node_key.fill().data(), 32);
  in.keys = ChunkKeys::derive(in.node_key);
  randombytes_buf(in.id.bytes.data(), in.id.bytes.size());
  in.plaintext.resize(size);
  randombytes_buf(in.plaintext.data(), in.plaintext.size());
  auto sealed = chunk::encrypt_chunk(in.node_key, in.id, in.plaintext);
  if (!sealed) std::abort();
  in.sealed = std::move(sealed->sealed);
  // Only the sealed bytes were moved out above, so block_id is still readable. The entry records
  // the plaintext size, not the sealed size; 4 MiB fits easily in 32 bits.
  in.entry = ChunkEntry{sealed->block_id, static_cast<std::uint32_t>(size)};
  const std::uint8_t header[2] = {0x01, 0x01};
  in.full_aad = kestrove::core::primitives::prefixed_aad(header, chunk::aad(in.id));
  return in;
}

// Builds the inputs for a size on first use and keeps them until exit, so all benchmarks and
// repetitions of that size work on the same bytes. The benchmarks call it before their timed loop,
// which keeps the setup out of the measurement. The map has no lock, so call it from one thread
// only.
const Inputs& inputs(std::size_t size) {
  static std::map<std::size_t, std::unique_ptr<Inputs>> made;
  auto& slot = made[size];
  if (!slot) slot = std::make_unique<Inputs>(make_inputs(size));
  return *slot;
}

// Hashes the id and then the plaintext under nonce_key and writes 24 bytes to `nonce`. The result
// is deterministic: the same key, id and plaintext give the same nonce, which lets an opener
// recompute it.
void keyed_nonce(const SecretKey32& nonce_key, const Id16& id, const std::uint8_t* plaintext, std::size_t size,
                 std::uint8_t* nonce) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, nonce_key.data());
  blake3_hasher_update(&hasher, id.bytes.data(), id.bytes.size());
  blake3_hasher_update(&hasher, plaintext, size);
  blake3_hasher_finalize(&hasher, nonce, 24);
}

void plain_hash(const std::uint8_t* bytes, std::size_t size, std::uint8_t* out) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes, size);
  blake3_hasher_finalize(&hasher, out, 32);
}

// OpenSSL's ChaCha20-Poly1305 with a 12-byte nonce, one context for the whole run (re-keyed per message).
class Cipher {
 public:
  // Fetching the algorithm and allocating the context happen once here, so neither cost lands on a
  // message.
  Cipher() : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)), context_(EVP_CIPHER_CTX_new()) {
    if (cipher_ == nullptr || context_ == nullptr) std::abort();
  }
  ~Cipher() {
    EVP_CIPHER_CTX_free(context_);
    EVP_CIPHER_free(cipher_);
  }
  // The class owns two raw OpenSSL pointers; a copy would free them twice.
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // Returns false when the tag does not verify (opening only).
  bool run(bool encrypt, const std::uint8_t* key, const std::uint8_t* nonce, const Bytes& aad, const std::uint8_t* in,
           std::size_t size, std::uint8_t* out, std::uint8_t* tag) {
    // OpenSSL wants somewhere to put the length of each step. No running total is needed, because
    // this cipher writes exactly as many bytes as it reads.
    int n = 0;
    // Sets key, nonce and direction anew for each message. Only the first 12 bytes at `nonce` are
    // read, so callers may point at a 24-byte field.
    if (EVP_CipherInit_ex2(context_, cipher_, key, nonce, encrypt ? 1 : 0, nullptr) != 1) std::abort();
    // A null output marks these bytes as associated data; they must go in before the first byte of
    // the message.
    EVP_CipherUpdate(context_, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_CipherUpdate(context_, out, &n, in, static_cast<int>(size));
    // When opening, the expected tag has to be in place before the final step, which does the
    // comparison.
    if (!encrypt) EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    // The final step adds no output for this cipher. When the tag does not match, `out` already
    // holds the decrypted bytes from the update above.
    if (EVP_CipherFinal_ex(context_, out + size, &n) != 1) return false;
    if (encrypt) EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    return true;
  }

 private:
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* context_;
};

// Counts plaintext bytes, not sealed ones, so the throughput of sealing and opening is comparable.
void bytes_processed(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ChunkSeal(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = chunk::encrypt_chunk(in.keys, in.id, in.plaintext);
    benchmark::DoNotOptimize(sealed);
  }
  bytes_processed(state);
}

// Writes the same layout as a sealed chunk: 2 header bytes, a 24-byte nonce, the ciphertext, a
// 16-byte tag. For 4,096 bytes the nonce starts at 2, the ciphertext at 26 and the tag at 4,122,
// ending at 4,138. The buffer is reused, so no iteration pays for an allocation.
void BM_FastestSeal(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<std::size_t>(state.range(0)));
  const std::size_t size = in.plaintext.size();
  Cipher cipher;
  std::vector<std::uint8_t> out(size + chunk::kOverhead);
  std::uint8_t block_id[32];
  for (auto _ : state) {
    // The nonce comes first because the cipher needs it, and the block id last because it covers
    // the finished output.
    keyed_nonce(in.keys.nonce_key, in.id, in.plaintext.data(), size, out.data() + 2);
    cipher.run(true, in.keys.chunk_key.data(), out.data() + 2, in.full_aad, in.plaintext.data(), size,
               out.data() + 26, out.data() + 26 + size);
    plain_hash(out.data(), out.size(), block_id);
    benchmark::DoNotOptimize(block_id);
    benchmark::ClobberMemory();
  }
  bytes_processed(state);
}

// The chunk path as it was: keys derived per chunk, libsodium's XChaCha20-Poly1305, the output allocated per chunk.
void BM_PreviousSeal(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<std::size_t>(state.range(0)));
  const std::size_t size = in.plaintext.size();
  for (auto _ : state) {
    const ChunkKeys keys = ChunkKeys::derive(in.node_key);
    Bytes out(size + chunk::kOverhead);
    out[0] = 0x01;
    out[1] = 0x01;
    keyed_nonce(keys.nonce_key, in.id, in.plaintext.data(), size, out.data() + 2);
    // libsodium puts the tag straight after the ciphertext, so this call fills size + 16 bytes
    // from offset 26.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 26, nullptr, in.plaintext.data(), size,
                                               in.full_aad.data(), in.full_aad.size(), nullptr, out.data() + 2,
                                               keys.chunk_key.data());
    std::uint8_t block_id[32];
    plain_hash(out.data(), out.size(), block_id);
    benchmark::DoNotOptimize(block_id);
    benchmark::DoNotOptimize(out);
  }
  bytes_processed(state);
}

void BM_ChunkOpen(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto opened = chunk::decrypt_chunk(in.keys, in.id, in.entry, in.sealed);
    // A run marked with an error is skipped by Reporter, so its time never reaches the ratios.
    if (!opened) state.SkipWithError("chunk did not open");
    benchmark::DoNotOptimize(opened);
  }
  bytes_processed(state);
}

void BM_FastestOpen(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<std::size_t>(state.range(0)));
  const std::size_t size = in.plaintext.size();
  Cipher cipher;
  std::vector<std::uint8_t> out(size);
  std::uint8_t tag[16];
  std::uint8_t block_id[32];
  std::uint8_t nonce[24];
  for (auto _ : state) {
    plain_hash(in.sealed.data(), in.sealed.size(), block_id);
    // run() takes a writable tag pointer for both directions, while the shared input is const,
    // hence the copy.
    std::copy_n(in.sealed.data() + 26 + size, 16, tag);
    if (!cipher.run(false, in.keys.chunk_key.data(), in.sealed.data() + 2, in.full_aad, in.sealed.data() + 26, size,
                    out.data(), tag)) {
      // The 12-byte nonce here is not the chunk's derived one, so the tag cannot match; the work is the same.
    }
    // Hashes the decrypted bytes, which run() has written in full before its tag check, so this
    // pass has the same length as in a real open.
    keyed_nonce(in.keys.nonce_key, in.id, out.data(), size, nonce);
    benchmark::DoNotOptimize(block_id);
    benchmark::DoNotOptimize(nonce);
    benchmark::ClobberMemory();
  }
  bytes_processed(state);
}

void BM_PreviousOpen(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<std::size_t>(state.range(0)));
  const std::size_t size = in.plaintext.size();
  for (auto _ : state) {
    std::uint8_t block_id[32];
    plain_hash(in.sealed.data(), in.sealed.size(), block_id);
    const ChunkKeys keys = ChunkKeys::derive(in.node_key);
    Bytes out(size);
    // The length passed is ciphertext plus tag: everything after the 2 header bytes and the
    // 24-byte nonce.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, in.sealed.data() + 26,
                                                   in.sealed.size() - 26, in.full_aad.data(), in.full_aad.size(),
                                                   in.sealed.data() + 2, keys.chunk_key.data()) != 0) {
      state.SkipWithError("previous open failed");
    }
    std::uint8_t nonce[24];
    keyed_nonce(keys.nonce_key, in.id, out.data(), size, nonce);
    benchmark::DoNotOptimize(block_id);
    benchmark::DoNotOptimize(nonce);
    benchmark::DoNotOptimize(out);
  }
  bytes_processed(state);
}

// The microsecond unit matters beyond display: Reporter stores times in the run's unit and
// bench_main converts them as microseconds. Of the five repetitions only the fastest counts.
void sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(4)->Range(kSmallest, kLargest)->Unit(benchmark::kMicrosecond)->Repetitions(5);
}
// The bool exists only so that add() runs during static initialisation; `registrations` is defined
// earlier in the same file and is therefore ready. The registered names must stay "BM_" + path +
// step, as bench_main builds its lookups from those parts.
[[maybe_unused]] const bool BM_ChunkSeal_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_ChunkSeal", BM_ChunkSeal)->Apply(sizes);
});
[[maybe_unused]] const bool BM_FastestSeal_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_FastestSeal", BM_FastestSeal)->Apply(sizes);
});
[[maybe_unused]] const bool BM_PreviousSeal_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_PreviousSeal", BM_PreviousSeal)->Apply(sizes);
});
[[maybe_unused]] const bool BM_ChunkOpen_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_ChunkOpen", BM_ChunkOpen)->Apply(sizes);
});
[[maybe_unused]] const bool BM_FastestOpen_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_FastestOpen", BM_FastestOpen)->Apply(sizes);
});
[[maybe_unused]] const bool BM_PreviousOpen_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_PreviousOpen", BM_PreviousOpen)->Apply(sizes);
});

// The console table, and the fastest CPU time per iteration of every benchmark and size.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // With repetitions the library also reports aggregates such as mean and standard deviation.
      // Those must stay out: a small deviation would otherwise win as the fastest time.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Gives keys such as "BM_ChunkSeal/4096", without the repetition suffix of the full name,
      // matching what bench_main asks for.
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const double time = run.GetAdjustedCPUTime();
      auto [it, inserted] = best_.try_emplace(name, time);
      if (!inserted) it->second = std::min(it->second, time);
    }
  }
  // Returns 0 for a benchmark that did not run or failed; callers must check before dividing.
  double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

int bench_main(int argc, char** argv) {
  // libsodium must be initialised before the inputs are made; a negative result is failure, while
  // 1 means it was already done.
  if (sodium_init() < 0) return 1;
  registrations.make();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n%-5s %9s %11s %11s %11s %17s %17s\n", "", "size", "chunk GB/s", "prims GB/s", "prev GB/s",
              "chunk/prims", "prev/chunk");
  struct Target {
    std::string step;
    std::int64_t size;
    double ratio;
  };
  // Collected during the loop and reported afterwards, so the table rows stay together.
  std::vector<Target> targets;
  for (const char* step : {"Seal", "Open"}) {
    for (std::int64_t size = kSmallest; size <= kLargest; size *= 4) {
      const std::string arg = "/" + std::to_string(size);
      const double chunk_us = reporter.best(std::string("BM_Chunk") + step + arg);
      const double fastest_us = reporter.best(std::string("BM_Fastest") + step + arg);
      const double previous_us = reporter.best(std::string("BM_Previous") + step + arg);
      // A row needs all three paths. If a filter on the command line leaves one out, both the row
      // and its target are dropped.
      if (chunk_us <= 0 || fastest_us <= 0 || previous_us <= 0) continue;
      // Bytes per nanosecond equal GB/s: 4,096 bytes in 2 microseconds is 4,096 / 2,000, about
      // 2.05.
      auto gbps = [&](double us) { return static_cast<double>(size) / (us * 1e3); };
      // Both ratios divide times, not speeds. With 2.3 µs for the chunk path, 2.0 for the
      // primitives and 4.6 for the previous path, they read 1.15 and 2.00: lower is better in the
      // first, higher in the second.
      std::printf("%-5s %9lld %11.2f %11.2f %11.2f %9.3f (<=1.15) %17.2f\n", step, static_cast<long long>(size),
                  gbps(chunk_us), gbps(fastest_us), gbps(previous_us), chunk_us / fastest_us, previous_us / chunk_us);
      targets.push_back({std::string(step) == "Seal" ? "seal" : "open", size, chunk_us / fastest_us});
    }
  }
  for (const auto& target : targets) {
    kestrove::bench::report_target("chunk_bench",
                                   target.step + " " + std::to_string(target.size) + " B: chunk / primitives",
                                   target.ratio, kestrove::bench::Aim::AtMost, 1.15);
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("chunk_bench", bench_main);

}  // namespace chunk_bench
