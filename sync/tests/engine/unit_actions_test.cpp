// Actions on a unit under its lease and the pin write-back, against the loopback server: an action runs with
// the lease held and the keys in line with the store, another process's lease refuses it before it runs, a long
// action keeps its lease, an action that happened keeps its value when the local bookkeeping after it fails, and
// a pin another process set meanwhile is never overwritten.
#include "engine/core/test_access.h"
#include "engine/owner/unit_actions.h"

#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/pins.h"
#include "engine/core/pins.h"
#include "store/tables/pins.h"
#include "store/test_access.h"

#include "engine/pull_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

// Gives the tests pin rows they can compare whole, a direct look at the stored pins, and raw SQL
// for states the engine would not produce itself. A user's keys follow from a small variant
// number, so "the same keys" and "other keys" in a case table are simply equal or different
// numbers.
class UnitActionsTest : public PullTest {
 protected:
  store::PinRow pin_row(const core::Id16& user, std::uint8_t variant, bool confirmed = false) {
    // The first-seen time is fixed at 5000 ms and the e-mail is left out, so two calls with the
    // same arguments give equal rows.
    auto keys = keys_of(user, variant);
    return pin_to_row(user, client::Pin{keys.encode(), client::fingerprint_of(keys), std::nullopt,
                                        utc_from_ms(5000), confirmed});
  }
  // Keys of `user`, one set per variant.
  core::AccountPublicKeys keys_of(const core::Id16& user, std::uint8_t variant) {
    // The secret of a variant is random but made once and kept for the test: asking for variant 4
    // twice gives the same keys, while variants 1 and 2 differ. Users with the same variant share
    // its secret.
    auto& secret = secrets_[variant];
    if (!secret) secret.emplace(core::AccountSecret::generate(core::system_random()));
    return secret->public_keys(user);
  }
  std::optional<store::PinRow> stored_pin(const core::Id16& user) {
    // A failed read throws at value(), so an empty result means that no pin is stored for the
    // user.
    return laptop_->with_read([&](store::Connection& c) { return tables::get_pin(c, user); }).value();
  }
  void sql(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(store_of(*laptop_));
    // A failing ASSERT leaves only this helper; the calling test runs on, already marked as
    // failed.
    ASSERT_TRUE(guard.connection().execute_batch(text.c_str()).has_value()) << text;
  }

  std::map<std::uint8_t, std::optional<core::AccountSecret>> secrets_;
  const core::Id16 carl_ = core::Id16::random(core::system_random());
};

TEST_F(UnitActionsTest, TheActionRunsUnderTheLeaseWithTheStoredPinsAndItsPinsAreWrittenBack) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  const auto known = pin_row(carl_, 1);
  // The pin goes into the table and not into the engine's keys. That the action finds it in keys
  // shows that with_unlocked loads the stored pins before it calls the action.
  ASSERT_TRUE(laptop_->with_tx([&](store::WriteTx& tx) { return tables::put_pin(tx, known); }));
  const auto dan = core::Id16::random(core::system_random());
  const auto dan_keys = keys_of(dan, 2);

  auto value = with_unlocked(*laptop_, unit(), [&](client::api::FolderApi& api, client::Unlocked& keys)
                                                   -> client::ClientResult<int> {
    EXPECT_EQ(lease_held(*laptop_, "app-1"), true);
    EXPECT_EQ(keys.secrets.pins.size(), 1u);
    EXPECT_TRUE(keys.secrets.pins.contains(carl_));
    EXPECT_FALSE(keys.secrets.known_heads.contains(unit()));  // never pulled
    if (auto info = api.folder(unit()); !info) return std::unexpected(client::ClientError::user("folder"));
    // This changes only the pins in memory; the row checked after the call can come from nowhere
    // but the write-back.
    client::Pins(keys.secrets.pins).pin(dan, dan_keys, std::string("dan@example.test"), true);
    return 42;
  });
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(stored_pin(dan)->account_public_keys, dan_keys.encode());
  EXPECT_EQ(stored_pin(carl_), known);
  EXPECT_EQ(lease_held(*laptop_, "app-1"), false);
  EXPECT_EQ(row(*laptop_).known_seq, chain_.head().seq);  // refreshed after the action
}

TEST_F(UnitActionsTest, AnotherProcessesLeaseRefusesTheActionBeforeItRuns) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  // The lease is taken under another holder's name, so app-1 has to be turned away with Busy, and
  // the other holder must still have the lease afterwards.
  take_lease_as(*laptop_, "extensie-2");
  bool ran = false;
  auto refused = with_unlocked(*laptop_, unit(), [&](client::api::FolderApi&, client::Unlocked&)
                                                     -> client::ClientResult<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::Busy);
  EXPECT_FALSE(ran);
  EXPECT_EQ(lease_held(*laptop_, "extensie-2"), true);
}

TEST_F(UnitActionsTest, AFailedActionGivesItsErrorAndTheLeaseBack) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  // Forgets the requests made so far, so that the check on pages_after() at the end concerns the
  // failed action alone.
  harness_.server().http().clear_requests();
  auto failed = with_unlocked(*laptop_, unit(), [&](client::api::FolderApi&, client::Unlocked&)
                                                    -> client::ClientResult<int> {
    return std::unexpected(client::ClientError::key_changed(std::nullopt, carl_));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::KeyChanged);
  EXPECT_EQ(lease_held(*laptop_, "app-1"), false);
  EXPECT_TRUE(pages_after().empty());  // no refresh after a failure
}

TEST_F(UnitActionsTest, AnActionThatHappenedKeepsItsValueWhenTheBookkeepingAfterItFails) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  // Taking the lease still works, but releasing it deletes a row, which the trigger aborts. The
  // pins are written in the same transaction as the release, so they are rolled back with it,
  // while the action itself has already happened on the server.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON leases BEGIN SELECT RAISE(ABORT, 'nee'); END;");
  int calls = 0;
  auto value = with_unlocked(*laptop_, unit(), [&](client::api::FolderApi& api, client::Unlocked& keys)
                                                   -> client::ClientResult<int> {
    ++calls;
    if (!api.folder(unit())) return std::unexpected(client::ClientError::user("folder"));
    client::Pins(keys.secrets.pins).pin(carl_, keys_of(carl_, 1), std::nullopt, true);
    return 7;
  });
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(*value, 7);
  // The failed bookkeeping must not cause the action to be run a second time.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log_.field_of("pins en lease na with_unlocked niet geschreven", "kind").has_value());
  EXPECT_EQ(stored_pin(carl_), std::nullopt);  // rolled back with the release; the next load meets the key again
}

TEST_F(UnitActionsTest, ALongActionKeepsItsLease) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  auto extension = open_b("extensie-2");
  ASSERT_NE(extension, nullptr);
  auto done = with_unlocked(*laptop_, unit(), [&](client::api::FolderApi& api, client::Unlocked&)
                                                  -> client::ClientResult<void> {
    // Each step moves the clock half a lease further, so the four steps add up to two full lease
    // lives. A lease taken once and not renewed along the way would have run out halfway through
    // the loop.
    for (int step = 0; step < 4; ++step) {
      if (!api.folder(unit())) return std::unexpected(client::ClientError::user("folder"));
      harness_.clock()->advance(tables::kUnitLeaseMs / 2);
    }
    if (!api.heads(unit())) return std::unexpected(client::ClientError::user("heads"));
    // Twice the lease's life since it was first taken: still this engine's.
    EXPECT_EQ(lease_held(*laptop_, "app-1"), true);
    auto taken = extension->with_tx([&](store::WriteTx& tx) {
      return tables::take_lease(tx, unit(), "extensie-2", extension->now_ms(), tables::kUnitLeaseMs);
    });
    // The fallback is true so that a failed transaction fails the check too, instead of passing
    // for a refused lease.
    EXPECT_EQ(taken.value_or(true), false);
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(lease_held(*laptop_, "app-1"), false);
}

TEST_F(UnitActionsTest, ChangedPinsAreThoseThatDifferInAnyColumn) {
  const auto dan = core::Id16::random(core::system_random());
  const auto before_carl = pin_row(carl_, 1);
  std::map<core::Id16, store::PinRow> before{{carl_, before_carl}, {dan, pin_row(dan, 2)}};
  auto keys = laptop_->lock_keys();
  keys->secrets.pins.clear();
  // Pins that are in before but no longer in the keys are not reported as changed: carl is missing
  // here and the result is still empty.
  keys->secrets.pins.emplace(dan, pin_from_row(before.at(dan)));  // unchanged; carl no longer held
  EXPECT_TRUE(changed_pins(*keys, before).empty());

  struct Case {
    const char* name;
    std::function<void(store::PinRow&)> change;
  };
  // Each case alters one column and leaves the others alone. The last one flips a single bit of
  // the keys under the old fingerprint, so comparing fingerprints would not be enough to notice
  // it.
  const Case cases[] = {
      {"confirmed", [](store::PinRow& row) { row.confirmed = true; }},
      {"e-mail", [](store::PinRow& row) { row.email = "carl@example.test"; }},
      {"first seen", [](store::PinRow& row) { row.first_seen_ms += 1; }},
      {"fingerprint", [](store::PinRow& row) { row.fingerprint += "0"; }},
      {"keys", [](store::PinRow& row) { row.account_public_keys.back() ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = before_carl;
    c.change(row);
    // Each round starts from a copy of before_carl and replaces the pin of the round before, so
    // the changes do not pile up. Dan's pin stays equal throughout, which is why exactly one
    // change is expected.
    keys->secrets.pins.insert_or_assign(carl_, pin_from_row(row));
    const auto changed = changed_pins(*keys, before);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], row);
  }
}

TEST_F(UnitActionsTest, WriteBackNeverOverwritesAPinAnotherProcessSetMeanwhile) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> before;  // keys variant read before the action
    std::optional<std::uint8_t> now;     // keys variant stored when writing back
    bool now_confirmed;
    bool written;
  };
  // The action's pin is written only if the stored keys are still what they were before the
  // action, or if there was no pin then and there is none now. With variant 1 before and variant 2
  // now, the stored pin stays; with variant 1 before and nothing now, the removed pin is not
  // brought back.
  const Case cases[] = {
      {"new pin, none stored meanwhile", std::nullopt, std::nullopt, false, true},
      {"new pin, another process pinned one", std::nullopt, 2, false, false},
      {"same keys, another process confirmed it", 1, 1, true, true},
      {"another process pinned other keys", 1, 2, false, false},
      {"another process's pin is gone", 1, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<core::Id16, store::PinRow> before;
    if (c.before) before.emplace(carl_, pin_row(carl_, *c.before));
    const auto mine = pin_row(carl_, 3, true);
    std::optional<store::PinRow> theirs;
    if (c.now) theirs = pin_row(carl_, *c.now, c.now_confirmed);
    // Clears what the previous round stored; otherwise the cases without a pin would find one.
    sql("DELETE FROM pins");
    // The other process's pin is put first in the same transaction, so write_back_pins meets it as
    // the stored row. Leaving a pin unwritten is not an error: the transaction succeeds in all
    // five cases.
    auto written = laptop_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (theirs) {
        if (auto put = tables::put_pin(tx, *theirs); !put) return put;
      }
      return write_back_pins(tx, {mine}, before, laptop_->events());
    });
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(stored_pin(carl_), c.written ? std::optional<store::PinRow>(mine) : theirs);
  }
}

// The action wrote the keys that are stored (it read them again, say) while the other program confirmed them or
// recorded their address: what that program decided stays; what the action decided is added.
TEST_F(UnitActionsTest, WriteBackOverTheSameKeysKeepsTheOtherProcesssConfirmationAndAddress) {
  struct Case {
    const char* name;
    bool mine_confirmed;
    std::optional<std::string> mine_email;
    bool theirs_confirmed;
    std::optional<std::string> theirs_email;
    bool confirmed;
    std::optional<std::string> email;
  };
  // The stored pin is confirmed if either side confirmed it, and the stored address is the
  // action's if it has one, otherwise the other program's. In the first case false and true give
  // true, and the missing address is filled from theirs.
  const Case cases[] = {
      {"they confirmed, the action did not", false, std::nullopt, true, "carl@example.test", true, "carl@example.test"},
      {"the action confirmed, they did not", true, "carl@example.test", false, std::nullopt, true, "carl@example.test"},
      {"the action's address wins where both have one", false, "nieuw@example.test", false, "oud@example.test", false,
       "nieuw@example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<core::Id16, store::PinRow> before;
    before.emplace(carl_, pin_row(carl_, 1));
    auto mine = pin_row(carl_, 1, c.mine_confirmed);
    mine.email = c.mine_email;
    // Differs from the 5000 that pin_row gives theirs, so the 7000 expected below shows that the
    // first-seen time comes from the action's pin.
    mine.first_seen_ms = 7000;
    auto theirs = pin_row(carl_, 1, c.theirs_confirmed);
    theirs.email = c.theirs_email;
    sql("DELETE FROM pins");
    auto written = laptop_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = tables::put_pin(tx, theirs); !put) return put;
      return write_back_pins(tx, {mine}, before, laptop_->events());
    });
    ASSERT_TRUE(written.has_value()) << written.error().message();
    auto stored = stored_pin(carl_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->confirmed, c.confirmed);
    EXPECT_EQ(stored->email, c.email);
    EXPECT_EQ(stored->first_seen_ms, 7000);
  }
}

TEST_F(UnitActionsTest, ProfilePinsSeedOnlyAnEmptyTableAndPinsActionsWriteBack) {
  const auto dan = core::Id16::random(core::system_random());
  client::PinMap profile{{carl_, pin_from_row(pin_row(carl_, 1, true))}, {dan, pin_from_row(pin_row(dan, 2))}};
  // An empty profile stores nothing and leaves the table empty, so the next call can still seed
  // it.
  EXPECT_EQ(seed_pins(*laptop_, {}).value(), 0u);
  EXPECT_EQ(seed_pins(*laptop_, profile).value(), 2u);
  EXPECT_EQ(stored_pin(carl_), pin_row(carl_, 1, true));
  // Seeding fills the engine's keys in memory as well as the table.
  EXPECT_TRUE(laptop_->lock_keys()->secrets.pins.contains(dan));
  profile.erase(dan);
  // The profile now holds a user the table does not know, yet nothing is added: seeding looks at
  // whether the table is empty, not at which users are missing.
  profile.emplace(core::Id16::random(core::system_random()), pin_from_row(pin_row(dan, 3)));
  EXPECT_EQ(seed_pins(*laptop_, profile).value(), 0u);  // the table holds pins already

  auto output = with_pins(*laptop_, [&](client::api::FolderApi&, client::Unlocked& keys) {
    EXPECT_EQ(keys.secrets.pins.size(), 2u);
    // Dan was seeded with variant 2. The stored keys are still those the action started from, so
    // the write-back may replace them with variant 4.
    client::Pins(keys.secrets.pins).pin(dan, keys_of(dan, 4), std::nullopt, true);
    return std::string("uitvoer");
  });
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(*output, "uitvoer");
  EXPECT_EQ(stored_pin(dan)->account_public_keys, keys_of(dan, 4).encode());
  EXPECT_TRUE(stored_pin(dan)->confirmed);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
