// The key decisions through the engine object, on the loopback server: bea's device is a member of a unit that
// another account owns, with carl and dan as members. The checks and the writes are the engine's; here, which
// CoreError each refusal becomes, the record of a changed key, the owner question, and that a changed key is
// only ever accepted by its fingerprint.
#include <string>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/pins.h"
#include "kestrove/sync/keys.h"
#include "kestrove/sync/sync.h"

#include "engine/core_fixture.h"
#include "engine/core/facts.h"
#include "engine/core/pins.h"
#include "engine/core/status.h"
#include "engine/harness.h"
#include "engine/others_unit.h"
#include "store/tables/folders.h"
#include "store/tables/pins.h"
#include "store/tables/rights.h"
#include "test_chains.h"

namespace kestrove::coreapi::engine::test {
namespace {

namespace tables = sync::store::tables;
using Kind = CoreError::Kind;
using sync::model::BlockReason;
using sync::model::FolderStatus;

// Tests the key decisions of core_ against state that a second object, engine_, prepares and reads
// back from the same device. SetUp serves the world, opens the engine, lists the folders and then
// opens the core. Most tests pull first, which leaves the unit waiting for its owner to be
// confirmed; from there they go on to confirm_owner, or through carl_changed_key to changed_key
// and trust_changed_key. Results are judged by the returned error, the stored status and pin, and
// in places by how many requests reached the server.
class KeyDecisionsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests use engine_ and core_
  // without checking them for null.
  void SetUp() override {
    world_.serve();
    auto opened = harness_.open(device_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    ASSERT_TRUE(sync::engine::folders(*engine_).has_value());
    core_ = open_over(device_);
    ASSERT_NE(core_, nullptr);
  }

  // Every core opened in a test gets the same counter, registry and clock, also the one for the
  // owner's device.
  std::shared_ptr<SyncCore> open_over(const sync::engine::test::Device& device) {
    return open_device_core(device, {&cores_opened_, &registry_, harness_.clock()});
  }
  std::string unit() const { return ids::unit_id_text(chain_.folder()); }
  FolderStatus status(sync::engine::Engine& engine) { return engine.folder_status(chain_.folder()).value(); }
  FolderStatus status() { return status(*engine_); }
  // Writes a status straight into the store, so a test can set up a block without making the
  // server cause it. It takes the engine as a parameter because one test needs it for the owner's
  // device. ASSERT_TRUE leaves only this helper on a failure; the calling test runs on with the
  // failure recorded.
  static void set_status(sync::engine::Engine& engine, const core::Id16& unit, const FolderStatus& status) {
    const auto encoded = sync::model::encode_status(status);
    ASSERT_TRUE(engine.with_tx([&](sync::store::WriteTx& tx) {
      return tables::set_folder_status(tx, unit, encoded.code, encoded.detail, std::nullopt,
                                       sync::engine::read_only_rule());
    }));
  }
  std::optional<sync::store::PinRow> pin(const core::Id16& user) {
    return engine_->with_read([&](sync::store::Connection& c) { return tables::get_pin(c, user); }).value();
  }
  static std::string fingerprint(const kestrove::test::ChainAccount& account) {
    return client::fingerprint_of(account.keys);
  }
  // Asks for a full reload without the retry wait, because tests pull the same unit again after
  // changing nothing but the local store.
  void pull() {
    ASSERT_TRUE(sync::engine::pull_with(*engine_, chain_.folder(), {.ignore_retry_wait = true, .full_reload = true})
                    .has_value());
  }
  // The unit blocked for carl's changed key: his pin holds keys the server never listed.
  void carl_changed_key() {
    // The order matters: this pull makes the unit wait for its owner, and confirm_owner is refused
    // for a unit that is not waiting. The confirmation clears that block, so the one left after
    // the second pull is carl's changed key.
    pull();
    ASSERT_TRUE(core_->confirm_owner(unit(), fingerprint(chain_.owner())).has_value());
    // Freshly generated keys under carl's own user id: the same account with other keys than the
    // server lists. The next pull meets this pin and blocks the unit.
    const auto stale = core::AccountSecret::generate(core::system_random()).public_keys(carl_.user);
    client::Pin old{stale.encode(), client::fingerprint_of(stale), carl_.email, sync::engine::utc_from_ms(1000), true};
    ASSERT_TRUE(engine_->with_tx(
        [&](sync::store::WriteTx& tx) { return tables::put_pin(tx, sync::engine::pin_to_row(carl_.user, old)); }));
    pull();
    ASSERT_EQ(status(), FolderStatus::blocked({BlockReason::KeyChanged{carl_.user}}));
  }
  // Counts what the server has recorded, so a test that expects zero clears the record first.
  std::size_t requests() { return harness_.server().http().requests().size(); }

  // Stands first because the references below point into it: members are built in this order and
  // destroyed in reverse, so the world is there before them and outlives the engine and the core.
  sync::engine::test::OthersUnit world_{71};
  sync::engine::test::Harness& harness_ = world_.harness;
  kestrove::test::TestChain& chain_ = world_.chain;
  const kestrove::test::ChainAccount& bea_ = world_.bea;
  const kestrove::test::ChainAccount& carl_ = world_.carl;
  const kestrove::test::ChainAccount& dan_ = world_.dan;
  const sync::engine::test::Account& bea_account_ = world_.bea_account;
  sync::engine::test::Device& device_ = world_.device;
  std::shared_ptr<sync::engine::Engine> engine_;
  std::atomic<std::uint32_t> cores_opened_{0};
  KeyStoreRegistry registry_;
  // Declared after the counter and the registry, whose addresses it was given, so it is released
  // before they are destroyed.
  std::shared_ptr<SyncCore> core_;
};

TEST_F(KeyDecisionsTest, TheSharerWaitedForOwnsTheUnitUnlessTheServerNamesThisAccount) {
  // Not waiting for a sharer: false, and the server is not asked.
  harness_.server().http().clear_requests();
  EXPECT_EQ(core_->sharer_owns_unit(unit()), false);
  EXPECT_EQ(requests(), 0u);
  pull();
  ASSERT_TRUE(std::holds_alternative<FolderStatus::Blocked>(status().value));
  EXPECT_EQ(core_->sharer_owns_unit(unit()), true);

  // The owner's own device, its unit waiting for itself: the server names this account, so false.
  const auto& owner = harness_.adopt(chain_.owner());
  auto& owner_device = harness_.add_device(owner);
  auto owner_engine = harness_.open(owner_device, {.holder = "app-9"});
  ASSERT_TRUE(owner_engine.has_value()) << owner_engine.error().message();
  ASSERT_TRUE(sync::engine::folders(**owner_engine).has_value());
  // Written directly, with the owner's own user id as the account to confirm. The unit waits just
  // as bea's does, so the different answer comes from who is asking.
  set_status(**owner_engine, chain_.folder(),
             FolderStatus::blocked(
                 {BlockReason::NeedsOwnerConfirmation{fingerprint(chain_.owner()), std::nullopt, owner.user}}));
  auto owner_core = open_over(owner_device);
  ASSERT_NE(owner_core, nullptr);
  EXPECT_EQ(owner_core->sharer_owns_unit(unit()), false);
}

TEST_F(KeyDecisionsTest, TheOwnerIsConfirmedByItsDigitsAloneAndNothingChangesOnARefusal) {
  pull();
  const auto waiting = status();
  // An empty text and carl's fingerprint get the same refusal. Carl is a real member, so matching
  // any member is not enough; it has to be the owner.
  EXPECT_EQ(core_->confirm_owner(unit(), "").error(), CoreError::internal("crypto"));
  EXPECT_EQ(core_->confirm_owner(unit(), fingerprint(carl_)).error(), CoreError::internal("crypto"));
  EXPECT_EQ(status(), waiting);

  // The status changes while the server is asked for the sharer's keys: nothing written.
  const auto other = FolderStatus::blocked({BlockReason::OwnKeyChanged{}});
  // The handler runs for each request but acts once, on the first one for this unit's record. That
  // places the status change between the core's question to the server and its write.
  bool changed = false;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (changed || !request.path.ends_with(chain_.folder().to_uuid_text())) return;
    changed = true;
    set_status(*engine_, chain_.folder(), other);
  });
  EXPECT_EQ(core_->confirm_owner(unit(), fingerprint(chain_.owner())).error(), CoreError::blocked("blocked"));
  // Removed before the test goes on, since the handler refers to local variables of this test.
  harness_.server().on_request({});
  // Without this check the refusal above could pass although the handler never ran.
  ASSERT_TRUE(changed);
  EXPECT_EQ(status(), other);
  // Both no pin and an unconfirmed pin count as not accepted.
  EXPECT_FALSE(pin(chain_.owner().user) && pin(chain_.owner().user)->confirmed);

  // Typed with other spacing: the same digits.
  set_status(*engine_, chain_.folder(), waiting);
  std::string typed;
  // Doubles each space, so "12 34" becomes "12  34", and the call adds one more at both ends.
  for (const char ch : fingerprint(chain_.owner())) typed += ch == ' ' ? std::string("  ") : std::string(1, ch);
  ASSERT_TRUE(core_->confirm_owner(unit(), " " + typed + " ").has_value());
  EXPECT_EQ(status(), FolderStatus::ok());
  EXPECT_TRUE(pin(chain_.owner().user)->confirmed);
}

TEST_F(KeyDecisionsTest, AChangedKeyIsDescribedAndAcceptedOnlyByItsFingerprint) {
  // The call succeeds and holds no record: having no changed key is an answer, not an error.
  EXPECT_EQ(core_->changed_key(unit()).value(), std::nullopt);  // not blocked at all yet
  carl_changed_key();
  const auto blocked = status();
  EXPECT_EQ(core_->changed_key(unit()).value(),
            (CoreChangedKey{ids::unit_id_text(carl_.user), std::string("carl@example.test"), fingerprint(carl_)}));

  // The wrong decision for this block, an unknown fingerprint, and unblock with or without trust: each refused,
  // nothing written.
  EXPECT_EQ(core_->confirm_owner(unit(), fingerprint(chain_.owner())).error(), CoreError::internal("server"));
  // Dan's fingerprint is genuine but belongs to another member than the one whose key changed.
  EXPECT_EQ(core_->trust_changed_key(unit(), fingerprint(dan_)).error(), CoreError::internal("crypto"));
  EXPECT_EQ(core_->unblock(unit(), false).error(), CoreError::blocked("key_changed"));
  EXPECT_EQ(core_->unblock(unit(), true).error(), CoreError::blocked("key_changed"));
  EXPECT_EQ(status(), blocked);
  // After all the refusals the pin still does not hold the keys the server lists for carl.
  EXPECT_NE(pin(carl_.user)->account_public_keys, carl_.keys.encode());

  ASSERT_TRUE(core_->trust_changed_key(unit(), fingerprint(carl_)).has_value());
  EXPECT_EQ(status(), FolderStatus::ok());
  EXPECT_EQ(pin(carl_.user)->account_public_keys, carl_.keys.encode());
  EXPECT_EQ(core_->changed_key(unit()).value(), std::nullopt);
  // The block is gone, so there is nothing left to trust, and even the right fingerprint is
  // refused.
  EXPECT_EQ(core_->trust_changed_key(unit(), fingerprint(carl_)).error(), CoreError::internal("server"));
}

TEST_F(KeyDecisionsTest, UnblockOfAUnitWithoutABlockSendsNothingAndOtherBlocksKeepTheirReason) {
  // The same empty text gives "crypto" once the unit is waiting. Here it gives "server", so the
  // status is judged before the digits.
  ASSERT_TRUE(core_->confirm_owner(unit(), "").error() == CoreError::internal("server"));  // not waiting yet
  pull();
  ASSERT_TRUE(core_->confirm_owner(unit(), fingerprint(chain_.owner())).has_value());
  harness_.server().http().clear_requests();
  EXPECT_TRUE(core_->unblock(unit(), false).has_value());
  EXPECT_TRUE(core_->unblock(unit(), true).has_value());
  EXPECT_EQ(requests(), 0u);

  set_status(*engine_, chain_.folder(), FolderStatus::blocked({BlockReason::OwnKeyChanged{}}));
  EXPECT_EQ(core_->unblock(unit(), true).error(), CoreError::blocked("own_key_changed"));
  set_status(*engine_, chain_.folder(),
             FolderStatus::blocked(
                 {BlockReason::NeedsOwnerConfirmation{fingerprint(chain_.owner()), std::nullopt, chain_.owner().user}}));
  EXPECT_EQ(core_->unblock(unit(), false).error(), CoreError::blocked("needs_owner_confirmation"));
  EXPECT_EQ(requests(), 0u);
}

TEST_F(KeyDecisionsTest, WithTwoKeysListedTheRecordShowsTheFirstAndTrustTakesTheFirstThatMatches) {
  carl_changed_key();
  // The server's record lists carl twice: among the members under keys that are not his current ones, and among
  // the chain keys under his current ones.
  auto info = engine_->api().folder(chain_.folder());
  ASSERT_TRUE(info.has_value());
  const auto other = core::AccountSecret::generate(core::system_random()).public_keys(carl_.user);
  // Guards the setup: if carl were not among the members, no key would be replaced and the test
  // would show nothing.
  bool listed = false;
  for (auto& member : info->members) {
    if (member.user_id != carl_.user) continue;
    member.account_public_keys = other.encode();
    listed = true;
  }
  ASSERT_TRUE(listed);
  info->chain_keys.push_back({carl_.user, carl_.keys.encode()});
  const std::string path = "/api/v1/folders/" + chain_.folder().to_uuid_text();
  const auto serve_twice_listed = [&] {
    harness_.server().http().script("GET", path, testserver::Reply{.body = client::api::write_folder_info(*info)});
  };

  serve_twice_listed();
  // The member entry comes before the chain key, so its keys are described, although carl's
  // current ones are listed too.
  EXPECT_EQ(core_->changed_key(unit()).value()->fingerprint, client::fingerprint_of(other));
  serve_twice_listed();
  // This fingerprint does not fit the first listing, so the search has to go on to the chain key,
  // and those are the keys that end up in the pin.
  ASSERT_TRUE(core_->trust_changed_key(unit(), fingerprint(carl_)).has_value());
  EXPECT_EQ(pin(carl_.user)->account_public_keys, carl_.keys.encode());
  EXPECT_EQ(status(), FolderStatus::ok());
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
