// Fingerprints and contact keys through the pin frame, and the pins an action writes back while the other
// program changes the same rows.
#include <algorithm>
#include <cctype>

#include "engine/core/engine.h"
#include "engine/core/pins.h"
#include "store/pin_row.h"
#include "store/tables/pins.h"

#include "actions/actions_fixture.h"
#include "actions/frame.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;

// The helpers read and write pin rows straight through the engine of Ana's core, past the contact
// actions, so a test can plant a row or see exactly what an action stored.
class ContactKeysTest : public ActionsTest {
 protected:
  // Empty both when there is no row and when the read failed; only the failed read also marks the
  // test as failed.
  std::optional<sync::store::PinRow> stored_pin(const Account& account) {
    auto& engine = engine_of(*ana_core_);
    auto got = engine.with_read(
        [&](sync::store::Connection& c) { return sync::store::tables::get_pin(c, account.user); });
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  // Writes a pin row as the other program would.
  void put_pin(const sync::store::PinRow& row) {
    auto& engine = engine_of(*ana_core_);
    auto put = engine.with_tx([&](sync::store::WriteTx& tx) { return sync::store::tables::put_pin(tx, row); });
    // A failed assertion here returns from this helper only, so the calling test still runs on.
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // The fingerprint is computed from the given keys, so a planted row is consistent in itself even
  // when its keys are not the account's current ones.
  sync::store::PinRow row_for(const Account& account, const core::AccountPublicKeys& keys, bool confirmed,
                              std::optional<std::string> email) {
    return sync::store::PinRow{account.user, keys.encode(), client::fingerprint_of(keys), std::move(email),
                               1'600'000'000'000, confirmed};
  }
  std::size_t pin_rows() {
    auto& engine = engine_of(*ana_core_);
    auto got = engine.with_read([](sync::store::Connection& c) { return sync::store::tables::list_pins(c); });
    EXPECT_TRUE(got.has_value());
    return got ? got->size() : 0;
  }
};

TEST_F(ContactKeysTest, OwnFingerprintIsTwelveGroupsOfFiveDigitsAndTouchesNoPin) {
  const auto rows = pin_rows();
  auto own = ana_core_->own_fingerprint();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, fingerprint_of(ana_));
  // Twelve groups of five digits and the eleven spaces between them make 71 characters.
  ASSERT_EQ(own->size(), 12u * 5 + 11);
  for (std::size_t i = 0; i < own->size(); ++i) {
    // Each group with its space spans six positions, so the spaces fall at 5, 11 and so on up to
    // 65, and the last index, 70, is a digit.
    if (i % 6 == 5) {
      EXPECT_EQ((*own)[i], ' ');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>((*own)[i])));
    }
  }
  EXPECT_EQ(pin_rows(), rows);
}

TEST_F(ContactKeysTest, ALookedUpContactIsNewUntilConfirmedAndThenKnown) {
  // The spaces and capitals in the typed address check that the lookup normalises it: the answer
  // below carries the plain lower-case form.
  auto first = ana_core_->contact_fingerprint("  Bo@Example.test ");
  ASSERT_TRUE(first.has_value()) << first.error().code_text();
  EXPECT_EQ(*first, (actions::CoreContactKey{text(bo_.user), "bo@example.test", fingerprint_of(bo_), true, false}));
  EXPECT_FALSE(stored_pin(bo_).has_value());
  // A lookup stores no pin, so asking again still reports the contact as new.
  EXPECT_EQ(ana_core_->contact_fingerprint(bo_.email).value(), *first);

  // An empty confirmation is refused with the fingerprint to compare, and pins nothing.
  EXPECT_EQ(ana_core_->confirm_contact(bo_.email, "").error(), CoreError::needs_confirmation(fingerprint_of(bo_), false));
  EXPECT_FALSE(stored_pin(bo_).has_value());
  std::string spaced;
  // Triples every space, so the confirmation below passes only if spacing in the typed fingerprint
  // does not count.
  for (const char c : fingerprint_of(bo_)) spaced += c == ' ' ? std::string("   ") : std::string(1, c);
  ASSERT_TRUE(ana_core_->confirm_contact(" BO@example.test", spaced).has_value());
  auto pinned = stored_pin(bo_);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->confirmed);
  EXPECT_EQ(pinned->email, "bo@example.test");
  auto known = ana_core_->contact_fingerprint(bo_.email);
  ASSERT_TRUE(known.has_value());
  EXPECT_FALSE(known->first_seen);
  EXPECT_FALSE(known->changed);
}

TEST_F(ContactKeysTest, OwnAddressOtherKeysAndUnknownAddresses) {
  auto own = ana_core_->contact_fingerprint(ana_.email);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, (actions::CoreContactKey{text(ana_.user), ana_.email, fingerprint_of(ana_), false, false}));

  EXPECT_EQ(ana_core_->contact_fingerprint("niemand@example.test").error(), CoreError::of(K::UnknownContact));
  EXPECT_EQ(ana_core_->confirm_contact("niemand@example.test", fingerprint_of(bo_)).error(),
            CoreError::of(K::UnknownContact));

  // A pin with other keys: the looked-up keys are a change, and a wrong confirmation says so.
  const auto other = core::AccountSecret::generate(core::system_random()).public_keys(bo_.user);
  put_pin(row_for(bo_, other, true, bo_.email));
  auto changed = ana_core_->contact_fingerprint(bo_.email);
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(changed->first_seen);
  EXPECT_TRUE(changed->changed);
  // The fingerprint offered matches the pinned keys but not the ones the server now gives, so it
  // is refused; the error carries the current fingerprint and marks it as a change.
  EXPECT_EQ(ana_core_->confirm_contact(bo_.email, client::fingerprint_of(other)).error(),
            CoreError::needs_confirmation(fingerprint_of(bo_), true));
  EXPECT_EQ(ana_core_->share(text(unit_), bo_.email, actions::Role::View, client::fingerprint_of(other)).error(),
            CoreError::needs_confirmation(fingerprint_of(bo_), true));
  // Neither the refused confirmation nor the refused share replaced the pin.
  EXPECT_EQ(stored_pin(bo_)->account_public_keys, other.encode());
}

// While Ana's share runs (at its lookup of Bo), the other program pins other keys for Bo: its row stays.
TEST_F(ContactKeysTest, TheOtherProgramsPinOfOtherKeysMeanwhileStays) {
  const auto other = core::AccountSecret::generate(core::system_random()).public_keys(bo_.user);
  // The address differs from Bo's account address too, so an overwrite of any part of the row
  // shows in the comparison at the end.
  const auto theirs = row_for(bo_, other, true, "bo@elders.test");
  std::atomic<bool> done{false};
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    // The path is tested first, so other requests do not use up the flag; the first lookup sets it
    // and later lookups leave the row alone.
    if (request.path.find("contacts/lookup") == std::string::npos || done.exchange(true)) return;
    put_pin(theirs);
  });
  // The fingerprint belongs to the keys the server returns, so the share itself succeeds although
  // the stored pin now names other keys.
  auto shared = ana_core_->share(text(unit_), bo_.email, actions::Role::View, fingerprint_of(bo_));
  // The hook refers to locals of this test, so it is removed before the assertion below can return
  // early.
  harness_.server().on_request({});
  ASSERT_TRUE(shared.has_value()) << shared.error().code_text();
  EXPECT_EQ(stored_pin(bo_), theirs);
}

// While an action pins Bo's keys unconfirmed, the other program confirms the same keys with his address: the
// confirmation and the address stay.
TEST_F(ContactKeysTest, TheOtherProgramsConfirmationOfTheSameKeysMeanwhileStays) {
  const auto theirs = row_for(bo_, bo_.keys, true, bo_.email);
  const actions::Step<void> step = [&](client::api::FolderApi&, client::Unlocked& keys) -> client::ClientResult<void> {
    // This pin goes into the unlocked keys in memory, without an address and unconfirmed; the row
    // written next reaches the database before the step returns.
    client::Pins(keys.secrets.pins).pin(bo_.user, bo_.keys, std::nullopt, false);
    put_pin(theirs);
    return {};
  };
  ASSERT_TRUE(actions::in_unit(ana_core_->state(), unit_, step).has_value());
  auto stored = stored_pin(bo_);
  ASSERT_TRUE(stored.has_value());
  // The keys are equal on both sides, so the next two checks decide: storing the step's own pin as
  // it stood would have cleared the confirmation and the address.
  EXPECT_EQ(stored->account_public_keys, bo_.keys.encode());
  EXPECT_TRUE(stored->confirmed);
  EXPECT_EQ(stored->email, bo_.email);
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
