// The member list of a unit with 50 members and 1,000 chain links, next to a full load of the same chain by the
// chain loader, in the same run: the list is one full, verified load of the chain plus a few map look-ups per
// member, so it should cost about one load.
//
// Reported: the time of each, and members / load (target: at most 1.2).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/share/share.h"
#include "kestrove/client/chain/source.h"

#include "fakes/fixed_random.h"
#include "best_time_reporter.h"
#include "programs.h"
#include "served_chain.h"
#include "target_line.h"

namespace members_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

namespace core = kestrove::core;
namespace api = kestrove::client::api;
namespace test = kestrove::test;
namespace chain = kestrove::client::chain;

constexpr std::size_t kMembers = 50;  // the owner and 49 others
constexpr std::size_t kLinks = 1'000;

struct Unit {
  test::FixedRandom server_random;
  std::unique_ptr<kestrove::testserver::BehavingServer> server;
  test::TestChain chain{77};
  std::optional<api::Api> api;

  Unit() {
    for (std::size_t i = 1; i < kMembers; ++i) {
      const auto member = chain.make_account("lid" + std::to_string(i) + "@example.test");
      chain.add_member(member, i % 2 == 0 ? core::Role::Editor : core::Role::Viewer);
    }
    const auto file = chain.new_node();
    chain.add_versions(chain.owner_device(), file, kLinks - chain.links().size());
    server = kestrove::testserver::BehavingServer::start(server_random);
    if (!server) core::fatal("bench: no loopback server");
    if (auto served = test::serve_chain(*server, chain); !served) core::fatal("bench: chain refused");
    api = test::api_for(*server, chain.owner_device());
    if (!api) core::fatal("bench: no session");
  }
};

Unit& unit() {
  static Unit made;
  return made;
}

kestrove::client::Unlocked owner_unlocked(const test::TestChain& chain) {
  return kestrove::client::Unlocked::create(chain.owner().secret.clone(), chain.owner_device().secret.clone(),
                                            chain.owner().user, chain.owner_device().writer, {});
}

void BM_FullLoad(benchmark::State& bench) {
  Unit& u = unit();
  for (auto _ : bench) {
    api::DirectApi direct(*u.api);
    chain::FolderApiSource source(direct);
    chain::Quiet io;
    auto unlocked = owner_unlocked(u.chain);
    auto loaded = chain::load_folder(source, unlocked, io, u.chain.folder(),
                                     kestrove::client::Confirm{kestrove::client::Confirm::Defer{}});
    if (!loaded || loaded->state.members.size() != kMembers) bench.SkipWithError("the load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
[[maybe_unused]] const bool BM_FullLoad_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_FullLoad", BM_FullLoad)->Unit(benchmark::kMillisecond)->Iterations(5);
});

// What the core's member list runs: a fresh action context, one full load, the members built from it.
void BM_Members(benchmark::State& bench) {
  Unit& u = unit();
  for (auto _ : bench) {
    api::DirectApi direct(*u.api);
    auto unlocked = owner_unlocked(u.chain);
    chain::Views views;
    auto listed = chain::share::members(
        chain::share::ActionParts{direct, unlocked, views, core::system_random(), chain::now_ms}, u.chain.folder());
    if (!listed || listed->size() != kMembers) bench.SkipWithError("the list failed");
    benchmark::DoNotOptimize(listed);
  }
}
[[maybe_unused]] const bool BM_Members_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_Members", BM_Members)->Unit(benchmark::kMillisecond)->Iterations(5);
});

int bench_main(int argc, char** argv) {
  kestrove::bench::BestTimeReporter reporter(kestrove::bench::BestTimeReporter::Clock::Real);
  registrations.make();
  if (!kestrove::bench::run_keeping_best(argc, argv, reporter)) return 1;
  const double load_ms = reporter.best("BM_FullLoad");
  const double members_ms = reporter.best("BM_Members");
  if (load_ms > 0 && members_ms > 0) {
    std::printf("%zu members, %zu links: full load %.1f ms, member list %.1f ms, ratio %.2f (target <= 1.2)\n",
                kMembers, kLinks, load_ms, members_ms, members_ms / load_ms);
    kestrove::bench::report_target("members_bench", "50 members, 1,000 links: members / full load",
                                   members_ms / load_ms, kestrove::bench::Aim::AtMost, 1.2);
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("members_bench", bench_main);

}  // namespace members_bench
