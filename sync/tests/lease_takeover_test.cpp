// Leases of a killed earlier run of this program: which holder labels are read as whose, and which leases an
// opening deletes.
#include "store/tables/lease_takeover.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/test/ids.h"
#include "kestrove/test/temp_dir.h"

#include "fakes/store_helpers.h"
#include "store/tables/leases.h"

namespace kestrove::sync::store {
namespace {

constexpr std::int64_t kNow = 1'000'000;

TEST(LeaseHolders, OnlyTheLabelsLeaseHolderMakesHaveAProcess) {
  struct Case {
    const char* holder;
    const char* label;  // nullptr: not a holder label
    long pid;
  };
  const Case cases[] = {
      {"app-1234", "app", 1234},   {"extensie-77-2", "extensie", 77}, {"app-", nullptr, 0},
      {"app-0", nullptr, 0},       {"app-012", nullptr, 0},           {"app-12x", nullptr, 0},
      {"-12", nullptr, 0},         {"app-12-", nullptr, 0},           {"app-12-x", nullptr, 0},
      {"app", nullptr, 0},         {"app--12", nullptr, 0},           {"app-99999999999999999999", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    const auto parts = tables::holder_parts(c.holder);
    ASSERT_EQ(parts.has_value(), c.label != nullptr);
    if (!parts) continue;
    EXPECT_EQ(parts->label, c.label);
    EXPECT_EQ(parts->pid, c.pid);
  }
  const auto made = tables::holder_parts(tables::lease_holder("app", 42, 3));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->pid, 42);
}

TEST(LeaseHolders, AnOpeningDeletesOnlyItsOwnProgramsLeasesOfGoneProcesses) {
  kestrove::test::TempDir dir;
  auto store = test::open_store(dir / "toestand.sqlite", std::make_shared<test::FakeClock>(kNow));
  const std::set<long> gone = {500, 501, 7};  // 7 too: this process is left alone all the same
  const std::pair<std::uint8_t, std::string> leases[] = {
      {1, "app-500"},       // this program, process gone: deleted
      {2, "app-501-1"},     // this program's second core in a gone process: deleted
      {3, "extensie-500"},  // the other program: never this one's to take
      {4, "app-600"},       // this program, process still running: kept
      {5, "app-7"},         // this very process (another core in it): kept
      {6, "iets anders"},   // no holder label: kept
  };
  for (const auto& [unit, holder] : leases) {
    auto taken = store->with_tx([&](WriteTx& tx) {
      return tables::take_lease(tx, kestrove::test::id(unit), holder, kNow, tables::kUnitLeaseMs);
    });
    ASSERT_TRUE(taken.has_value() && *taken);
  }
  auto deleted = store->with_tx([&](WriteTx& tx) {
    return tables::take_over_dead_leases(tx, "app-7", [&](long pid) { return !gone.contains(pid); });
  });
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 2u);
  for (const auto& [unit, holder] : leases) {
    auto held = store->with_read(
        [&](Connection& c) { return tables::holds_lease(c, kestrove::test::id(unit), holder, kNow); });
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, unit > 2) << holder;
  }
  // A holder that is no holder label takes over nothing.
  auto none = store->with_tx(
      [&](WriteTx& tx) { return tables::take_over_dead_leases(tx, "zonder", [](long) { return false; }); });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST(LeaseHolders, AProcessThatExitedIsGoneAndThisOneExists) {
  EXPECT_TRUE(tables::process_exists(::getpid()));
  EXPECT_TRUE(tables::process_exists(0));  // never signals a process group
  EXPECT_TRUE(tables::process_exists(-1));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(tables::process_exists(child));
}

// A program killed with SIGKILL after its parent left stays unreaped until something reaps orphans; meanwhile it
// answers signal 0. Its lease must not keep the unit from the program's next run for the lease's whole length.
TEST(LeaseHolders, AProcessThatEndedButIsNotReapedYetIsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), nullptr, WEXITED | WNOWAIT), 0);  // ended, not reaped
  ASSERT_EQ(::kill(child, 0), 0);
  EXPECT_FALSE(tables::process_exists(child));

  // The next run of the program (here this process) takes the killed run's lease over at its opening.
  kestrove::test::TempDir dir;
  auto store = test::open_store(dir / "toestand.sqlite", std::make_shared<test::FakeClock>(kNow));
  const auto killed = tables::lease_holder("extensie", child);
  auto taken = store->with_tx(
      [&](WriteTx& tx) { return tables::take_lease(tx, kestrove::test::id(1), killed, kNow, tables::kUnitLeaseMs); });
  ASSERT_TRUE(taken.has_value() && *taken);
  auto deleted = store->with_tx(
      [&](WriteTx& tx) { return tables::take_over_dead_leases(tx, tables::lease_holder("extensie", ::getpid())); });
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 1u);
}

}  // namespace
}  // namespace kestrove::sync::store
