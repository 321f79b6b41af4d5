// Handing a unit to an editor through Ana's core on the loopback server: the refusals and trust checks before
// anything is written, the owner copies put back when a link update fails, and Bo as the new owner.
#include <algorithm>
#include <string>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/links.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/core/link.h"
#include "kestrove/sync/error.h"
#include "store/pin_row.h"
#include "store/tables/pins.h"

#include "actions/actions_fixture.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;

// Every test starts from a unit that Ana owns, Bo edits and Cas only views. The request counters
// read the server's whole log, so a test takes a count before the action and compares it with one
// taken after. The pin helpers write straight to Ana's local store, which sets up trust states
// without going through the confirmation action.
class TransferTest : public ActionsTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because both shares need its core and unit.
    ActionsTest::SetUp();
    ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, actions::Role::Edit, fingerprint_of(bo_)).has_value());
    ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, actions::Role::View, fingerprint_of(cas_)).has_value());
  }

  // Key bytes and fingerprint come from the same keys, so the stored row agrees with itself
  // whatever address or confirmed flag a test picks. Without `keys` the account's own are used.
  void set_pin(const Account& account, std::optional<std::string> email, bool confirmed,
               const core::AccountPublicKeys* keys = nullptr) {
    const auto& k = keys ? *keys : account.keys;
    auto put = engine_of(*ana_core_).with_tx([&](sync::store::WriteTx& tx) {
      return sync::store::tables::put_pin(
          tx, sync::store::PinRow{account.user, k.encode(), client::fingerprint_of(k), std::move(email), 1, confirmed});
    });
    ASSERT_TRUE(put.has_value());
  }
  // Empties the whole table, so Ana's store forgets Cas and everyone else along with Bo.
  void drop_pins() {
    auto dropped = engine_of(*ana_core_).with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
      if (auto done = tx.connection().execute_batch("DELETE FROM pins"); !done) {
        // The database error is turned into the transaction's own error type, so a failed delete
        // reaches the assertion below.
        return std::unexpected(sync::SyncError::from_db(done.error()));
      }
      return {};
    });
    ASSERT_TRUE(dropped.has_value());
  }
  // Counts change requests for this unit since the server started, including those from the shares
  // in SetUp; only a difference between two readings says anything.
  std::size_t chain_posts() {
    std::size_t n = 0;
    for (const auto& r : harness_.server().http().requests()) {
      n += r.method == "POST" && r.path == "/api/v1/folders/" + text(unit_) + "/changes" ? 1 : 0;
    }
    return n;
  }
  // Matches on the path fragment alone, so an update of any link counts, whichever one it is.
  std::size_t link_updates() {
    std::size_t n = 0;
    for (const auto& r : harness_.server().http().requests()) {
      n += r.method == "PUT" && r.path.find("/links/") != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Looks through the eyes of the given core. A failed listing records a test failure and then
  // gives nothing, just as an absent member does.
  std::optional<actions::CoreMember> member_of(SyncCore& core, const Account& account) {
    auto listed = core.members(text(unit_));
    EXPECT_TRUE(listed.has_value()) << listed.error().code_text();
    for (auto& m : listed.value_or(std::vector<actions::CoreMember>{})) {
      if (m.user_id == text(account.user)) return m;
    }
    return std::nullopt;
  }
  // The unit's link records as the server holds them, through Ana's session.
  std::vector<client::api::LinkInfo> raw_links() {
    auto listed = engine_of(*ana_core_).api().links(unit_);
    EXPECT_TRUE(listed.has_value());
    // A failed listing becomes an empty vector, so callers check the size before they index.
    return listed.value_or(std::vector<client::api::LinkInfo>{});
  }
  // An app key of the unit, made through a session of Ana's phone of its own (the engine's session makes none).
  core::Id16 app_key() {
    // The id is chosen on this side, so it can be returned even when a later step fails. The
    // checks here are EXPECT because gtest's ASSERT macros return no value and cannot be used in a
    // function that returns one.
    const auto id = core::Id16::random(core::system_random());
    const auto token = harness_.server().open_session(ana_.user, ana_phone_.writer);
    EXPECT_TRUE(token.has_value());
    auto api = client::api::Api::create(harness_.server().base_url(), core::SecretBuffer::from_text(token.value_or("")));
    EXPECT_TRUE(api.has_value());
    // Without this return the dereference below would act on a missing session.
    if (!api) return id;
    auto made = client::api::create_app_key(*api, unit_, client::api::NewAppKey{id, "script", "read", {}, {}, {}});
    EXPECT_TRUE(made.has_value());
    return id;
  }
};

// The cases run in table order against one unit, and each inherits the pins and server faults the
// earlier ones left. Moving or removing a case can therefore change what a later one meets.
TEST_F(TransferTest, EveryRefusalAndTrustCheckComesBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string folder;
    std::string user;
    // Runs just before the transfer, so its changes apply to this case and those after it.
    std::function<void()> arrange;
    CoreError expected;
  };
  const std::string unit = text(unit_);
  const std::string bo = text(bo_.user);
  const auto no_change = [] {};
  std::string upper = bo;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const std::string stranger_text = text(core::Id16::random(core::system_random()));
  Device& dan_phone = harness_.add_device(harness_.add_account("dan@example.test"));
  // Dan has an account and a device but is never given the unit.
  const Account& dan = *dan_phone.account;

  const std::vector<Case> cases = {
      {"an upper-case id", unit, upper, no_change, CoreError::of(K::NotFound)},
      {"an upper-case unit", [&] { std::string u = unit; std::ranges::transform(u, u.begin(), ::toupper); return u; }(),
       bo, no_change, CoreError::of(K::NotFound)},
      {"oneself", unit, text(ana_.user), no_change, CoreError::of(K::NotEditor)},
      {"a viewer", unit, text(cas_.user), no_change, CoreError::of(K::NotEditor)},
      {"a non-member the server lists",
       unit, text(dan.user),
       [&] {
         testserver::ServeFaults faults;
         // The server claims Dan as a member although no change ever added him; the expected
         // NotMember shows that its list alone is not enough.
         faults.listed_members = {dan.user};
         harness_.server().set_serve_faults(unit_, faults);
       },
       CoreError::of(K::NotMember)},
      {"an unconfirmed pin", unit, bo,
       [&] {
         // Ends the false listing of the case before, so that only the pin is at issue from here
         // on.
         harness_.server().set_serve_faults(unit_, {});
         set_pin(bo_, bo_.email, false);
       },
       CoreError::needs_confirmation(fingerprint_of(bo_), false)},
      {"a confirmed pin without an address", unit, bo, [&] { set_pin(bo_, std::nullopt, true); },
       CoreError::needs_confirmation(fingerprint_of(bo_), false)},
      // The full load pins the keys the server lists for every person of the chain it finds no pin for (as
      // not confirmed), so no pin before the action is an unconfirmed one by the time the trust is checked.
      {"no pin", unit, bo,
       [&] {
         drop_pins();
       },
       CoreError::needs_confirmation(fingerprint_of(bo_), false)},
      {"an address that now names another account", unit, bo,
       [&] {
         harness_.server().set_serve_faults(unit_, {});
         // Bo's pin now carries Cas's address, so looking that address up leads to her account
         // instead of his, which must count as tampering.
         set_pin(bo_, cas_.email, true);
       },
       CoreError::blocked("tamper")},
      {"the server does not know the address", unit, bo,
       [&] {
         // Restores a good, confirmed pin so that only the failed lookup can refuse. The app key
         // case after it relies on this pin too, and comes last because its key stays in force.
         set_pin(bo_, bo_.email, true);
         harness_.server().fail_next("POST", "/api/v1/contacts/lookup", 404, "not_found");
       },
       CoreError::of(K::UnknownContact)},
      {"an app key in force", unit, bo, [&] { app_key(); }, CoreError::of(K::AppKeysActive)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Read after arrange, so requests made by the preparation itself are not charged to the
    // transfer.
    const std::size_t posts = chain_posts();
    const std::size_t updates = link_updates();
    auto handed = ana_core_->transfer(c.folder, c.user);
    ASSERT_FALSE(handed.has_value());
    EXPECT_EQ(handed.error(), c.expected) << handed.error().code_text();
    EXPECT_EQ(chain_posts(), posts);
    EXPECT_EQ(link_updates(), updates);
  }
  // Ana still owns the unit, Bo still edits it.
  auto bo_member = member_of(*ana_core_, bo_);
  ASSERT_TRUE(bo_member.has_value());
  EXPECT_FALSE(bo_member->owner);
  EXPECT_EQ(bo_member->role, actions::Role::Edit);
}

// Two links, with the update of the second refused: the first link's owner copy has already been
// replaced by then and must be restored, and the ownership must not move.
TEST_F(TransferTest, AFailedLinkUpdatePutsTheEarlierOwnerCopyBack) {
  for (int i = 0; i < 2; ++i) {
    auto made = ana_core_->link_create(text(unit_), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().code_text();
  }
  const auto before = raw_links();
  ASSERT_EQ(before.size(), 2u);
  // Relies on the transfer updating links in the order the server lists them; if the second went
  // first, there would be nothing to put back.
  harness_.server().fail_next("PUT", "/api/v1/folders/" + text(unit_) + "/links/" + text(before[1].link_id), 503,
                              "unavailable");
  auto handed = ana_core_->transfer(text(unit_), text(bo_.user));
  ASSERT_FALSE(handed.has_value());
  EXPECT_EQ(handed.error(), CoreError::of(K::Offline));
  const auto after = raw_links();
  ASSERT_EQ(after.size(), 2u);
  // Equal copies alone would also result if nothing had been sent, which is why the updates are
  // counted below.
  EXPECT_EQ(after[0].owner_copy, before[0].owner_copy);
  EXPECT_EQ(after[1].owner_copy, before[1].owner_copy);
  // The first copy was replaced, then put back: two updates of it.
  std::size_t first_updates = 0;
  for (const auto& r : harness_.server().http().requests()) {
    first_updates += r.method == "PUT" && r.path.ends_with(text(before[0].link_id)) ? 1 : 0;
  }
  EXPECT_EQ(first_updates, 2u);
  auto bo_member = member_of(*ana_core_, bo_);
  ASSERT_TRUE(bo_member.has_value());
  EXPECT_FALSE(bo_member->owner);
}

// Follows a completed handover from both sides: Ana's core sees the roles swapped and loses the
// links, then Bo's core opens the remaining link and changes the unit's key.
TEST_F(TransferTest, TheNewOwnerOpensTheLinksAndTurnsTheKey) {
  std::vector<std::string> links;
  for (int i = 0; i < 2; ++i) {
    auto made = ana_core_->link_create(text(unit_), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().code_text();
    links.push_back(made->link_id);
  }
  // One link is revoked before the handover, so the listing holds two links but only one live
  // owner copy.
  ASSERT_TRUE(ana_core_->link_revoke(links[1]).has_value());
  ASSERT_TRUE(ana_core_->transfer(text(unit_), text(bo_.user)).has_value());
  auto bo_member = member_of(*ana_core_, bo_);
  ASSERT_TRUE(bo_member.has_value());
  EXPECT_TRUE(bo_member->owner);
  auto ana_member = member_of(*ana_core_, ana_);
  ASSERT_TRUE(ana_member.has_value());
  EXPECT_FALSE(ana_member->owner);
  EXPECT_EQ(ana_member->role, actions::Role::Edit);
  // Ana no longer manages the links.
  auto refused = ana_core_->link_list(text(unit_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), K::NotOwner);

  // Bo's phone: his own root, then the unit's links, each live owner copy opening with his keys.
  auto bo_core = open_core_of(bo_phone_);
  ASSERT_NE(bo_core, nullptr);
  make_unit(*bo_core, "Kestrove", true);
  ASSERT_TRUE(bo_core->confirm_contact(ana_.email, fingerprint_of(ana_)).has_value());
  auto listed = bo_core->link_list(text(unit_));
  ASSERT_TRUE(listed.has_value()) << listed.error().code_text();
  ASSERT_EQ(listed->size(), 2u);
  // Goes below link_list to the stored records, because listing the links does not by itself show
  // that Bo's keys open their owner copies.
  auto opened = sync::engine::with_unlocked(
      engine_of(*bo_core), unit_, [&](client::api::FolderApi& api, client::Unlocked& keys) -> client::ClientResult<int> {
        auto records = api.links(unit_);
        if (!records) return std::unexpected(client::ClientError::from(records.error()));
        int count = 0;
        for (const auto& record : *records) {
          if (record.revoked) continue;
          // Opening uses Bo's account keys and user id along with the unit and link ids, so a copy
          // still made out to Ana would fail here.
          auto copy = core::link::open_link_owner_copy(keys.account, keys.user_id, unit_, record.link_id,
                                                       record.owner_copy);
          // One copy that does not open fails the whole callback, so the count is never a partial
          // one.
          if (!copy) return std::unexpected(client::ClientError::integrity("kopie"));
          ++count;
        }
        return count;
      });
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // Two records minus the revoked one leaves 1; a 0 would mean that no live link was tried.
  EXPECT_EQ(*opened, 1);
  ASSERT_TRUE(bo_core->rotate(text(unit_)).has_value());
  // Lists again after the key change, to show that the new owner can still read the links under
  // the new key.
  auto after = bo_core->link_list(text(unit_));
  ASSERT_TRUE(after.has_value()) << after.error().code_text();
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
