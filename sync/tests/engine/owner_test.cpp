// The user's decisions on a blocked unit, against the loopback server: a member's device confirms the unit's
// sharer by fingerprint, accepts a contact's new keys by fingerprint, and lifts a tamper block by a forced
// reload. Wrong fingerprints change nothing; trusting one contact never trusts another.
#include "engine/owner/owner.h"

#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/pins.h"
#include "engine/core/facts.h"
#include "engine/core/pins.h"
#include "engine/pull/pull.h"
#include "engine/core/status.h"
#include "engine/core/units.h"
#include "store/tables/folders.h"
#include "store/tables/pins.h"
#include "store/tables/rights.h"

#include "engine/harness.h"
#include "engine/others_unit.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::BlockReason;
using model::FolderStatus;

// A unit owned by another account, with bea, carl and dan as members; the engine is bea's device.
class OwnerTest : public ::testing::Test {
 protected:
  // The chain goes on the server before the engine asks for its folders, so the unit is there to
  // be listed. A fatal failure in here makes gtest skip the test body, so the tests may use
  // `engine_` without checking it.
  void SetUp() override {
    world_.serve();
    auto opened = harness_.open(device_, {.events = log_.sink()});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    ASSERT_TRUE(folders(*engine_).has_value());
  }

  const core::Id16& unit() const { return chain_.folder(); }
  // `value()` throws when the read failed, which gtest reports as a failure of the running test.
  FolderStatus status() { return engine_->folder_status(unit()).value(); }
  std::optional<store::PinRow> pin(const core::Id16& user) {
    return engine_->with_read([&](store::Connection& c) { return tables::get_pin(c, user); }).value();
  }
  // Falls back to a default row when the read fails or the unit has no row, so callers can compare
  // fields directly.
  tables::FolderRow row() {
    auto got = engine_->with_read([&](store::Connection& c) { return tables::get_folder(c, unit()); });
    return got && *got ? **got : tables::FolderRow{};
  }
  // Writes the status straight into the store, past the pull and the decision code, to put the
  // unit in a state that the server's data would not lead to.
  void set_status(const FolderStatus& status) {
    const auto encoded = model::encode_status(status);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) {
      return tables::set_folder_status(tx, unit(), encoded.code, encoded.detail, std::nullopt, read_only_rule());
    }));
  }
  static std::string fingerprint(const kestrove::test::ChainAccount& account) {
    return client::fingerprint_of(account.keys);
  }

  // Brings the unit to ok by confirming its sharer.
  void confirmed() {
    // The order matters: the pull finds the unconfirmed sharer and blocks the unit on it, and
    // `confirm_owner` is refused for a unit that isn't waiting for that decision.
    ASSERT_TRUE(pull_with(*engine_, unit(), {}).has_value());
    ASSERT_TRUE(confirm_owner(*engine_, unit(), fingerprint(chain_.owner())).has_value());
    ASSERT_EQ(status(), FolderStatus::ok());
  }
  // Replaces the stored pin of `account` by one of keys the server never listed for it, as if the contact's keys
  // had changed since they were pinned; those keys.
  core::AccountPublicKeys stale_pin(const kestrove::test::ChainAccount& account) {
    // Real keys for the same user id, made from a new secret, so they differ from the served ones
    // in the keys and not in the user.
    const auto stale = core::AccountSecret::generate(core::system_random()).public_keys(account.user);
    // The fingerprint belongs to the stale keys and the pin is marked confirmed, so the pin is
    // consistent in itself. What blocks the unit later is the difference from the served keys, not
    // a missing confirmation.
    client::Pin old{stale.encode(), client::fingerprint_of(stale), account.email, utc_from_ms(1000), true};
    EXPECT_TRUE(engine_->with_tx(
        [&](store::WriteTx& tx) { return tables::put_pin(tx, pin_to_row(account.user, old)); }));
    return stale;
  }
  core::Id16 key_changed_user() {
    // Kept in a variable because `block` and `changed` point into it; pointers into a temporary
    // status would dangle.
    const auto now = status();
    const auto* block = std::get_if<FolderStatus::Blocked>(&now.value);
    const auto* changed = block ? std::get_if<BlockReason::KeyChanged>(&block->reason.value) : nullptr;
    EXPECT_NE(changed, nullptr);
    return changed ? changed->user_id : core::Id16{};
  }

  // Declared first because the references below bind to its members. Members are destroyed in
  // reverse order, so the fixture's engine handle goes first, before the log its events go to and
  // before the server.
  OthersUnit world_{31};
  Harness& harness_ = world_.harness;
  kestrove::test::TestChain& chain_ = world_.chain;
  const kestrove::test::ChainAccount& bea_ = world_.bea;
  const kestrove::test::ChainAccount& carl_ = world_.carl;
  const kestrove::test::ChainAccount& dan_ = world_.dan;
  const Account& bea_account_ = world_.bea_account;
  Device& device_ = world_.device;
  EventLog log_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(OwnerTest, TheSharerIsConfirmedOnlyWithItsFingerprint) {
  // The pull succeeds although the unit ends up blocked: a block is recorded in the unit's status
  // and is not an error of the call.
  auto first = pull_with(*engine_, unit(), {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto waiting_status = status();
  const auto* block = std::get_if<FolderStatus::Blocked>(&waiting_status.value);
  ASSERT_NE(block, nullptr);
  const auto* waiting = std::get_if<BlockReason::NeedsOwnerConfirmation>(&block->reason.value);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->user_id, chain_.owner().user);

  struct Case {
    const char* name;
    std::string fingerprint;
  };
  const Case refused[] = {
      {"another member's", fingerprint(carl_)},
      {"empty", ""},
      {"one digit off", [&] {
         auto text = fingerprint(chain_.owner());
         // Replaces the last digit by a different one whatever it was: '0' becomes '1' and any
         // other becomes '0', so the text keeps its length and form.
         text.back() = text.back() == '0' ? '1' : '0';
         return text;
       }()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto confirmed = confirm_owner(*engine_, unit(), c.fingerprint);
    ASSERT_FALSE(confirmed.has_value());
    EXPECT_EQ(confirmed.error().kind(), SyncError::Kind::Crypto);
    EXPECT_EQ(confirmed.error().message(), kOwnerFingerprintMismatch);
    EXPECT_EQ(status(), waiting_status);
    const auto owner_pin = pin(chain_.owner().user);
    // Holds both for an absent pin and for one stored without confirmation; what a refusal must
    // not leave is a confirmed pin.
    EXPECT_FALSE(owner_pin && owner_pin->confirmed);
    // Still 0, so a refused confirmation has not loaded the unit's chain either.
    EXPECT_EQ(row().known_seq, 0u);
  }

  // As typed, with white space between the groups.
  std::string typed;
  // Turns "12-34" into "12 - 34"; with the spaces put around it below, the comparison has to
  // ignore white space inside the text and at both ends.
  for (const char ch : fingerprint(chain_.owner())) typed += ch == '-' ? std::string(" - ") : std::string(1, ch);
  // Marks the unit as released first, so the check below can show that a successful confirmation
  // takes the mark away again.
  ASSERT_TRUE(engine_->release_unit(unit()).has_value());
  auto confirmed = confirm_owner(*engine_, unit(), " " + typed + " ");
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  EXPECT_EQ(status(), FolderStatus::ok());
  // The confirmation also loads the unit: the known sequence goes from 0 to the chain's head in
  // the same call, without another pull by the test.
  EXPECT_EQ(row().known_seq, chain_.head().seq);
  EXPECT_FALSE(engine_->folder_released(unit()).value());
  const auto owner_pin = pin(chain_.owner().user);
  ASSERT_TRUE(owner_pin.has_value());
  EXPECT_TRUE(owner_pin->confirmed);
  EXPECT_EQ(owner_pin->account_public_keys, chain_.owner().keys.encode());

  // The fingerprint is still right, but no confirmation is pending, so the call is refused as a
  // user error instead of succeeding a second time.
  auto again = confirm_owner(*engine_, unit(), fingerprint(chain_.owner()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), SyncError::Kind::Api);
  EXPECT_EQ(again.error().code(), "user");
}

TEST_F(OwnerTest, ADecisionOnAUnitWhoseStatusChangedMeanwhileWritesNothing) {
  ASSERT_TRUE(pull_with(*engine_, unit(), {}).has_value());
  const auto other = FolderStatus::blocked({BlockReason::OwnKeyChanged{}});
  bool changed = false;
  // Runs while `confirm_owner` is waiting for its answer, which puts the status change between its
  // first look at the status and its write. The flag limits this to the first matching request.
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (changed || !request.path.ends_with(unit().to_uuid_text())) return;
    changed = true;
    set_status(other);  // another process, while the server is asked for the sharer's keys
  });
  auto confirmed = confirm_owner(*engine_, unit(), fingerprint(chain_.owner()));
  // Removed before the assertions, which may return early: the handler refers to locals of this
  // test, and the server outlives them.
  harness_.server().on_request({});
  // Shows that the status really changed during the call; without it the refusal below would prove
  // nothing about the race.
  ASSERT_TRUE(changed);
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error().kind(), SyncError::Kind::Blocked);
  // The right fingerprint was given, yet the other process's status stands and the sharer's pin is
  // not confirmed: the decision was made about a block that is no longer there.
  EXPECT_EQ(status(), other);
  const auto owner_pin = pin(chain_.owner().user);
  EXPECT_FALSE(owner_pin && owner_pin->confirmed);
}

TEST_F(OwnerTest, AChangedKeyBlocksUntilItsFingerprintIsTrusted) {
  confirmed();
  const auto stale = stale_pin(carl_);
  // After `confirmed()` the unit is already at the head, so a full reload is asked for to have the
  // members' keys compared with the pins again.
  ASSERT_TRUE(pull_with(*engine_, unit(), {.ignore_retry_wait = true, .full_reload = true}).has_value());
  const auto blocked = FolderStatus::blocked({BlockReason::KeyChanged{carl_.user}});
  ASSERT_EQ(status(), blocked);
  // The fingerprint offered to the user is that of the keys the server lists now, not of the stale
  // pinned ones.
  EXPECT_EQ(changed_key(*engine_, unit()).value(),
            (ChangedKey{carl_.user, std::string("carl@example.test"), fingerprint(carl_)}));
  // Another pull, even a forced one, finds the same.
  ASSERT_TRUE(
      pull_with(*engine_, unit(), {.ignore_retry_wait = true, .full_reload = true, .even_if_blocked = true}));
  EXPECT_EQ(status(), blocked);

  // The old pin's own fingerprint and that of another member: both are well formed, and neither
  // belongs to the new keys.
  for (const auto& wrong : {client::fingerprint_of(stale), fingerprint(dan_)}) {
    auto trusted = trust_changed_key(*engine_, unit(), wrong);
    ASSERT_FALSE(trusted.has_value());
    EXPECT_EQ(trusted.error().message(), kNewKeyMismatch);
    EXPECT_EQ(status(), blocked);
    EXPECT_EQ(pin(carl_.user)->account_public_keys, stale.encode());
  }

  auto trusted = trust_changed_key(*engine_, unit(), fingerprint(carl_));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
  EXPECT_EQ(status(), FolderStatus::ok());
  EXPECT_EQ(pin(carl_.user)->account_public_keys, carl_.keys.encode());
  EXPECT_TRUE(pin(carl_.user)->confirmed);
  // A success that holds no value: once the key is trusted, the question of which key changed has
  // an empty answer and is not an error.
  EXPECT_EQ(changed_key(*engine_, unit()).value(), std::nullopt);
  auto not_waiting = trust_changed_key(*engine_, unit(), fingerprint(carl_));
  ASSERT_FALSE(not_waiting.has_value());
  EXPECT_EQ(not_waiting.error().message(), kNotWaitingForNewKey);
}

TEST_F(OwnerTest, UnblockTrustsOnlyTheBlockedContactAndOnlyByItsFingerprint) {
  confirmed();
  const auto stale_carl = stale_pin(carl_);
  const auto stale_dan = stale_pin(dan_);
  ASSERT_TRUE(pull_with(*engine_, unit(), {.ignore_retry_wait = true, .full_reload = true}).has_value());
  // Both contacts have a stale pin, and the test doesn't assume which one the reload meets first.
  // It takes the blocked one from the status and names the other by elimination.
  const auto first = key_changed_user();
  const auto& blocked_one = first == carl_.user ? carl_ : dan_;
  const auto& other_one = first == carl_.user ? dan_ : carl_;
  const auto& other_stale = first == carl_.user ? stale_dan : stale_carl;
  const auto blocked = status();

  auto without_trust = unblock(*engine_, unit(), false);
  ASSERT_FALSE(without_trust.has_value());
  EXPECT_EQ(without_trust.error().kind(), SyncError::Kind::KeyChanged);
  // The other contact's fingerprint is correct for that contact, but it must not lift a block that
  // is about this one.
  for (const auto& wrong : {std::string(), fingerprint(other_one)}) {
    auto refused = unblock(*engine_, unit(), true, wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::Crypto);
    EXPECT_EQ(status(), blocked);
  }

  auto lifted = unblock(*engine_, unit(), true, fingerprint(blocked_one));
  ASSERT_FALSE(lifted.has_value());  // the other contact's change blocks the reload
  EXPECT_EQ(status(), FolderStatus::blocked({BlockReason::KeyChanged{other_one.user}}));
  // The trust is kept although the call failed: this contact's pin now has the served keys, while
  // the other's is still stale. The next call therefore needs just the other fingerprint.
  EXPECT_EQ(pin(blocked_one.user)->account_public_keys, blocked_one.keys.encode());
  EXPECT_EQ(pin(other_one.user)->account_public_keys, other_stale.encode());

  auto second = trust_changed_key(*engine_, unit(), fingerprint(other_one));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(status(), FolderStatus::ok());
}

TEST_F(OwnerTest, UnblockRefusesBlocksThatNeedAnotherDecision) {
  confirmed();
  struct Case {
    const char* name;
    FolderStatus status;
    SyncError::Kind kind;
  };
  const Case cases[] = {
      {"own key changed", FolderStatus::blocked({BlockReason::OwnKeyChanged{}}), SyncError::Kind::OwnKeyChanged},
      {"owner to confirm",
       FolderStatus::blocked({BlockReason::NeedsOwnerConfirmation{"12345", std::nullopt, chain_.owner().user}}),
       SyncError::Kind::NeedsOwnerConfirmation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored directly, because the unit itself is in order after `confirmed()` and the server's
    // data would give neither block.
    set_status(c.status);
    // Agreeing to trust changes nothing, even with the owner's real fingerprint: the error kind
    // stays that of the block, and the status is left as it was.
    for (const bool trust : {false, true}) {
      auto refused = unblock(*engine_, unit(), trust, fingerprint(chain_.owner()));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), c.kind);
      EXPECT_EQ(status(), c.status);
    }
  }
}

TEST_F(OwnerTest, UnblockLiftsATamperBlockOnlyWhenNothingChangedDuringTheReload) {
  confirmed();
  // Forgets the requests made while setting up, so that the empty list below speaks for the
  // `unblock` call alone.
  harness_.server().http().clear_requests();
  ASSERT_TRUE(unblock(*engine_, unit(), false).has_value());  // nothing to lift
  EXPECT_TRUE(harness_.server().http().requests().empty());

  const model::Tamper report{model::Tamper::Rollback{unit(), 1}};
  const model::Tamper later{model::Tamper::Fork{unit(), carl_.user}};
  const auto record = [&](const model::Tamper& tamper) {
    ASSERT_TRUE(engine_->with_tx(
        [&](store::WriteTx& tx) { return record_tamper(tx, unit(), tamper, harness_.clock()->now_ms()); }));
  };
  record(report);
  // Set together with the block, so the last line can check that lifting the block also ends the
  // release.
  ASSERT_TRUE(engine_->release_unit(unit()).has_value());
  ASSERT_EQ(status(), FolderStatus::blocked({report}));

  // A second report arrives while the reload loads: the block stays.
  bool recorded = false;
  // The reload's request for changes is the moment to slip in the second report: `unblock` has
  // begun but can't have finished. The flag keeps a repeated request from recording it again.
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (recorded || !request.path.ends_with("/changes")) return;
    recorded = true;
    record(later);
  });
  auto raced = unblock(*engine_, unit(), false);
  harness_.server().on_request({});
  ASSERT_TRUE(recorded);
  ASSERT_FALSE(raced.has_value());
  // The row still holds the first report although a second was recorded during the call, so the
  // stored report reads the same before and after the race, and the unblocking must still fail.
  EXPECT_EQ(row().tamper, model::encode_tamper(report));
  EXPECT_EQ(status(), FolderStatus::blocked({report}));

  // The same call without the interruption succeeds, so the refusal above came from the report
  // that arrived in between.
  auto lifted = unblock(*engine_, unit(), false);
  ASSERT_TRUE(lifted.has_value()) << lifted.error().message();
  EXPECT_EQ(row().tamper, std::nullopt);
  EXPECT_EQ(status(), FolderStatus::ok());
  EXPECT_FALSE(engine_->folder_released(unit()).value());
}

}  // namespace
}  // namespace kestrove::sync::engine::test
