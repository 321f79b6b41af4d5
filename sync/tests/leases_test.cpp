/*
 * Exercises the two kinds of lease kept in one store: leases per unit, taken and released in
 * transactions that are told the time, and the single refresh lease, whose lock follows the
 * store's clock. The fixture opens a new database in a temporary directory for each test and wraps
 * the unit lease calls in short helpers. Expiry is reached by passing a later time or moving the
 * fake clock, so no test waits. Where an answer from the lease functions would hide what is
 * stored, a test reads or edits the tables directly under the store's lock.
 */
#include "store/tables/leases.h"

#include <limits>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"
#include "kestrove/test/temp_dir.h"

#include "fakes/store_helpers.h"
#include "store/refresh_lock.h"
#include "store/test_access.h"

namespace kestrove::sync::store {
namespace {

using tables::kUnitLeaseMs;
// The fake clock starts at this same moment, so calls that are passed a time and calls that read
// the clock agree until a test moves one of them.
constexpr std::int64_t kLeaseNow = 1'000'000;

core::Id16 unit(std::uint8_t n) { return kestrove::test::id(n); }

class Leases : public ::testing::Test {
 protected:
  // The Result carries a store failure and the bool inside it says whether the lease was obtained,
  // so comparing with false proves a refusal and not an error.
  Result<bool> take(std::uint8_t u, const char* holder, std::int64_t now, std::int64_t ttl = kUnitLeaseMs) {
    return store_->with_tx([&](WriteTx& tx) { return tables::take_lease(tx, unit(u), holder, now, ttl); });
  }
  // A failed read is reported here, so the false returned after it can't pass unnoticed for a
  // lease that is not held.
  bool holds(std::uint8_t u, const char* holder, std::int64_t now) {
    auto held = store_->with_read([&](Connection& c) { return tables::holds_lease(c, unit(u), holder, now); });
    EXPECT_TRUE(held.has_value());
    return held.value_or(false);
  }
  // Reads the stored end whether or not the lease is live. The printf builds 32 hex digits, two
  // for the unit and thirty zeros: unit 1 gives 01 and then zeros.
  std::int64_t until(std::uint8_t u) {
    auto guard = store::StoreTestAccess::lock(*store_);
    return test::scalar(guard.connection(), "SELECT until_ms FROM leases WHERE hex(folder_id) = printf('%02X%030d', " +
                                                std::to_string(u) + ", 0)");
  }
  // The fallback 99 matches no count expected in these tests, so a failed read can't look like a
  // right answer.
  std::uint64_t live(std::int64_t now) {
    auto count = store_->with_read([&](Connection& c) { return tables::count_live_leases(c, now); });
    EXPECT_TRUE(count.has_value());
    return count.value_or(99);
  }

  // The order of these members matters: the store's initializer uses the directory and the clock,
  // and destruction in reverse drops the store before its directory.
  kestrove::test::TempDir dir_;
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>(kLeaseNow);
  std::shared_ptr<Store> store_ = test::open_store(dir_ / "toestand.sqlite", clock_);
};

TEST_F(Leases, TakeRenewsOwnAndRefusesAnothersLiveLease) {
  EXPECT_EQ(take(1, "app-1", kLeaseNow), true);
  EXPECT_EQ(until(1), kLeaseNow + kUnitLeaseMs);
  EXPECT_EQ(take(1, "app-1", kLeaseNow + 10), true);  // renewal moves the end
  EXPECT_EQ(until(1), kLeaseNow + 10 + kUnitLeaseMs);
  EXPECT_EQ(take(1, "extensie-2", kLeaseNow + 20), false);
  EXPECT_EQ(until(1), kLeaseNow + 10 + kUnitLeaseMs);
}

// A lease covers its start but not its end: it is held at end - 1, while at end itself another
// holder can take it.
TEST_F(Leases, ALeaseEndingExactlyNowIsStale) {
  ASSERT_EQ(take(1, "app-1", kLeaseNow), true);
  const std::int64_t end = kLeaseNow + kUnitLeaseMs;
  EXPECT_TRUE(holds(1, "app-1", end - 1));
  EXPECT_FALSE(holds(1, "app-1", end));
  EXPECT_EQ(take(1, "extensie-2", end), true);
  EXPECT_FALSE(holds(1, "app-1", end));
  EXPECT_TRUE(holds(1, "extensie-2", end));
}

TEST_F(Leases, TakingOneUnitClearsStaleLeasesOfAll) {
  ASSERT_EQ(take(1, "app-1", kLeaseNow, 10), true);
  ASSERT_EQ(take(2, "app-1", kLeaseNow, 10), true);
  ASSERT_EQ(take(3, "app-1", kLeaseNow, 1000), true);
  ASSERT_EQ(take(4, "extensie-2", kLeaseNow + 10), true);
  // Counts rows directly, because a count of live leases would leave out the stale ones even if
  // they were still stored. Units 1 and 2 ended at 1,000,010, the moment of the last take, so 3
  // and 4 remain.
  auto guard = store::StoreTestAccess::lock(*store_);
  EXPECT_EQ(test::scalar(guard.connection(), "SELECT count(*) FROM leases"), 2);
}

TEST_F(Leases, ReleaseTouchesOnlyTheHoldersOwnLease) {
  ASSERT_EQ(take(1, "app-1", kLeaseNow), true);
  auto other = store_->with_tx([](WriteTx& tx) { return tables::release_lease(tx, unit(1), "extensie-2"); });
  EXPECT_EQ(other, false);
  EXPECT_TRUE(holds(1, "app-1", kLeaseNow));
  auto own = store_->with_tx([](WriteTx& tx) { return tables::release_lease(tx, unit(1), "app-1"); });
  EXPECT_EQ(own, true);
  EXPECT_FALSE(holds(1, "app-1", kLeaseNow));
}

// Adding the largest 64-bit value to the current time would overflow, so the end is held at that
// maximum.
TEST_F(Leases, ATimeToLiveThatOverflowsSaturates) {
  ASSERT_EQ(take(1, "app-1", kLeaseNow, std::numeric_limits<std::int64_t>::max()), true);
  EXPECT_EQ(until(1), std::numeric_limits<std::int64_t>::max());
}

TEST_F(Leases, CountsLiveUnitLeasesAndTheLiveRefreshLease) {
  ASSERT_EQ(take(1, "app-1", kLeaseNow, 10), true);  // stale at kLeaseNow + 10
  ASSERT_EQ(take(2, "app-1", kLeaseNow, 1000), true);
  ASSERT_EQ(take(3, "extensie-2", kLeaseNow, 1000), true);
  StoreRefreshLock refresh(store_);
  clock_->set(kLeaseNow);
  ASSERT_EQ(refresh.acquire("app-1", 1000), true);
  EXPECT_EQ(live(kLeaseNow + 10), 3u);
  // live_leases() is passed no time, so the clock has to reach the moment given to live() above
  // for both to count the same leases.
  clock_->set(kLeaseNow + 10);
  EXPECT_EQ(store_->live_leases(), 3u);
  {
    // The inner block releases the lock before live() goes through the store again. Without a
    // holder the refresh row no longer counts, although its end is still ahead.
    auto guard = store::StoreTestAccess::lock(*store_);
    test::exec(guard.connection(), "UPDATE refresh_lease SET holder = NULL");
  }
  EXPECT_EQ(live(kLeaseNow + 10), 2u);
}

// Unlike a unit lease, the refresh lease is not extended by taking it again: a second acquire
// fails even for its holder, and only renew moves the end.
TEST_F(Leases, RefreshLeaseRefusesEvenItsOwnLiveHolder) {
  StoreRefreshLock lock(store_);
  EXPECT_EQ(lock.acquire("app-1", kRefreshLeaseMs), true);
  EXPECT_EQ(lock.acquire("app-1", kRefreshLeaseMs), false);
  EXPECT_EQ(lock.acquire("extensie-2", kRefreshLeaseMs), false);
  clock_->advance(kRefreshLeaseMs);  // stale now
  EXPECT_EQ(lock.acquire("extensie-2", kRefreshLeaseMs), true);
  EXPECT_EQ(lock.renew("app-1", kRefreshLeaseMs), false);
  ASSERT_TRUE(lock.release("app-1").has_value());  // not the holder: the row stays
  EXPECT_EQ(store_->live_leases(), 1u);
  ASSERT_TRUE(lock.release("extensie-2").has_value());
  EXPECT_EQ(store_->live_leases(), 0u);
}

// Renewal depends on the holder still being in the row, not on the lease being live: 5 ms past its
// end it can be revived, as long as nobody else took it.
TEST_F(Leases, RefreshLeaseRenewsAfterGoingStaleUnclaimed) {
  StoreRefreshLock lock(store_);
  ASSERT_EQ(lock.acquire("app-1", kRefreshLeaseMs), true);
  clock_->advance(kRefreshLeaseMs + 5);
  EXPECT_EQ(lock.renew("app-1", kRefreshLeaseMs), true);
  EXPECT_EQ(store_->live_leases(), 1u);
}

// The end stored here lies far beyond the clock's 1,000,000, yet the lease can be taken: a row
// without a holder is free whatever its end says.
TEST_F(Leases, RefreshLeaseFillsARowWithoutHolder) {
  {
    auto guard = store::StoreTestAccess::lock(*store_);
    test::exec(guard.connection(), "INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, NULL, 99999999999)");
  }
  StoreRefreshLock lock(store_);
  EXPECT_EQ(lock.acquire("app-1", kRefreshLeaseMs), true);
  EXPECT_EQ(store_->live_leases(), 1u);
}

// The instance is added only when given, so the plain form ends at the process id.
TEST(LeaseHolder, JoinsLabelProcessIdAndInstance) {
  EXPECT_EQ(tables::lease_holder("app", 4242), "app-4242");
  EXPECT_EQ(tables::lease_holder("extensie", 7, 2), "extensie-7-2");
}

}  // namespace
}  // namespace kestrove::sync::store
