// Replaying a folder's chain from a stored state: how many changes per second, and how close that is to the
// Ed25519 verifications it cannot avoid. Target: replay costs at most 1.2 times those verifications.
// Reported as counters: changes_per_s, verify_share (verification time / replay time) and replay_over_verify.
#include <chrono>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrove/core/account.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/content.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/random.h"
#include "kestrove/core/state.h"
#include "kestrove/core/writer.h"

#include "programs.h"
#include "target_line.h"

namespace state_replay_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

using namespace kestrove::core;

// Content changes on top of the genesis, so the chain ends at seq 10,001. The label of the target
// line in bench_main spells this number out and has to change with it.
constexpr std::size_t kChanges = 10'000;

// Replay time over verification time of the last run, for the target line.
std::optional<double> g_replay_over_verify;

// One writer signs the genesis and every link, so the single writer_key is enough to check all the
// signatures again outside replay.
struct Chain {
  FolderState start;
  std::vector<ChainLink> links;
  crypto::Ed25519PublicKey writer_key{};
};

Chain build_chain() {
  RandomSource& random = system_random();
  const Id16 folder = Id16::random(random);
  const Id16 user = Id16::random(random);
  const Id16 writer_id = Id16::random(random);
  const auto account = AccountSecret::generate(random);
  const auto writer = WriterSecret::generate(random);
  const auto ring = FolderKeyRing::create(folder, random);

  GenesisPayload genesis_payload{account.public_keys(user),
                                 WriterCert::issue(account, user, writer_id, WriterKind::Device, WriterScope::Full,
                                                   std::nullopt, writer.public_key(), 1)
                                     .value(),
                                 SignedAppendPublicKey::sign(ring, folder, user, account).value(),
                                 state::payload_hash(ring.seal_ring(random))};
  const Bytes genesis_bytes = genesis_payload.encode();
  // This one object is reused for the whole chain: folder, user, writer and generation stay as set
  // here, while the loop below overwrites seq, prev_hash, kind, time and payload_hash for each
  // link.
  Change change;
  change.folder = folder;
  change.seq = 1;
  change.user = user;
  change.writer = writer_id;
  change.kind = kChangeGenesis;
  change.generation = 1;
  change.payload_hash = state::payload_hash(genesis_bytes);
  const SignedChange genesis = chain::sign_change(change, writer);

  Chain out;
  out.start = state::genesis(genesis, genesis_bytes).value();
  out.writer_key = writer.public_key();
  const Bytes payload = ContentPayload{}.encode();
  // Each link carries the hash of the signed change before it, starting from the genesis. The
  // links can therefore be made only one after another, and changing one would break every later
  // prev_hash.
  ChangeHash prev = chain::change_hash(genesis);
  out.links.reserve(kChanges);
  for (std::size_t i = 0; i < kChanges; ++i) {
    // The genesis took seq 1, so i = 0 gives seq 2 and i = 9,999 gives 10,001.
    change.seq = i + 2;
    change.prev_hash = prev;
    change.kind = kChangeContent;
    change.time = 1000 + i;
    change.payload_hash = state::payload_hash(payload);
    out.links.push_back(ChainLink{chain::sign_change(change, writer), payload});
    prev = chain::change_hash(out.links.back().change);
  }
  return out;
}

// The chain is static, so its 10,001 signatures are made once, before the first timed iteration,
// and a repeated call replays the same links.
void BM_ReplayContentChanges(benchmark::State& bench) {
  static const Chain chain = build_chain();
  // Replay gets no account keys from outside: whatever it needs to accept these changes has to
  // come from the start state that the genesis made.
  const KeysOf keys_of = [](const Id16&) { return std::optional<AccountPublicKeys>{}; };
  double replay_seconds = 0;
  double verify_seconds = 0;
  for (auto _ : bench) {
    const auto t0 = std::chrono::steady_clock::now();
    auto replayed = state::replay(chain.start, chain.links, keys_of);
    const auto t1 = std::chrono::steady_clock::now();
    // A replay that stopped early would look fast, so the end state must have reached the last
    // seq, 10,001.
    if (!replayed || replayed->anchor_seq != kChanges + 1) bench.SkipWithError("replay refused the chain");
    benchmark::DoNotOptimize(replayed);
    // The verifications replay must do, alone, in the same run.
    for (const auto& link : chain.links) {
      auto ok = chain::verify_signature(link.change, chain.writer_key);
      benchmark::DoNotOptimize(ok);
    }
    const auto t2 = std::chrono::steady_clock::now();
    replay_seconds += std::chrono::duration<double>(t1 - t0).count();
    verify_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double iterations = static_cast<double>(bench.iterations());
  bench.counters["changes_per_s"] = static_cast<double>(kChanges) * iterations / replay_seconds;
  // Both sums run over all iterations. For example, 1.0 s of verification within 1.25 s of replay
  // gives a share of 0.8 and a replay_over_verify of 1.25, which misses the target of 1.2.
  bench.counters["verify_share"] = verify_seconds / replay_seconds;
  bench.counters["replay_over_verify"] = replay_seconds / verify_seconds;
  g_replay_over_verify = replay_seconds / verify_seconds;
}
[[maybe_unused]] const bool BM_ReplayContentChanges_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_ReplayContentChanges", BM_ReplayContentChanges)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
});

// The queued registrations must be made before the benchmarks run, or the library would find none.
// When a filter leaves the benchmark out, g_replay_over_verify stays empty and no target line is
// printed.
int bench_main(int argc, char** argv) {
  registrations.make();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_replay_over_verify) {
    kestrove::bench::report_target("state_replay_bench", "10,000 changes: replay / signature checks",
                                   *g_replay_over_verify, kestrove::bench::Aim::AtMost, 1.2);
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("state_replay_bench", bench_main);

}  // namespace state_replay_bench
