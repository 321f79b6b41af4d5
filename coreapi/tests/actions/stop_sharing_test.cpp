// Stopping the sharing of a unit through Ana's core on the loopback server, and what a retirement may remove on
// the server's word: a link's account leaves only when the link itself proves it is one.
#include <algorithm>
#include <string>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/links.h"

#include "actions/actions_fixture.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;

class StopSharingTest : public ActionsTest {
 protected:
  std::uint32_t generation() {
    auto listed = engine_of(*ana_core_).api().list_folders();
    EXPECT_TRUE(listed.has_value());
    for (const auto& folder : listed.value_or(std::vector<client::api::FolderSummary>{})) {
      if (folder.folder_id == unit_) return folder.generation;
    }
    return 0;
  }
  std::vector<std::string> member_ids(SyncCore& core) {
    auto listed = core.members(text(unit_));
    EXPECT_TRUE(listed.has_value()) << listed.error().code_text();
    std::vector<std::string> ids;
    for (const auto& m : listed.value_or(std::vector<actions::CoreMember>{})) ids.push_back(m.user_id);
    return ids;
  }
  bool is_member(const std::string& id) {
    const auto ids = member_ids(*ana_core_);
    return std::ranges::find(ids, id) != ids.end();
  }
  std::size_t changes_posted_before(std::size_t end) {
    std::size_t n = 0;
    const auto& all = harness_.server().http().requests();
    for (std::size_t i = 0; i < end && i < all.size(); ++i) {
      n += all[i].method == "POST" && all[i].path == "/api/v1/folders/" + text(unit_) + "/changes" ? 1 : 0;
    }
    return n;
  }
  // A direct session of Ana's phone, for what the engine's session does not do (app keys).
  client::api::Api session() {
    const auto token = harness_.server().open_session(ana_.user, ana_phone_.writer);
    auto api = client::api::Api::create(harness_.server().base_url(), core::SecretBuffer::from_text(token.value_or("")));
    EXPECT_TRUE(api.has_value());
    return *std::move(api);
  }
};

TEST_F(StopSharingTest, ItsRefusalsChangeNothing) {
  const std::size_t before = requests();
  auto upper = text(unit_);
  std::ranges::transform(upper, upper.begin(), ::toupper);
  EXPECT_EQ(ana_core_->stop_sharing(upper).error(), CoreError::of(K::NotFound));
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(ana_core_->stop_sharing(text(root_)).error(), CoreError::of(K::NotShareable));
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, actions::Role::Edit, fingerprint_of(bo_)).has_value());
  auto bo_core = open_core_of(bo_phone_);
  make_unit(*bo_core, "Kestrove", true);
  ASSERT_TRUE(bo_core->confirm_contact(ana_.email, fingerprint_of(ana_)).has_value());
  const auto gen = generation();
  EXPECT_EQ(bo_core->stop_sharing(text(unit_)).error(), CoreError::of(K::NotOwner));
  EXPECT_EQ(generation(), gen);
  EXPECT_TRUE(is_member(text(bo_.user)));
}

TEST_F(StopSharingTest, AUnitWithOnlyItsOwnerStillGetsANewKey) {
  const auto gen = generation();
  ASSERT_TRUE(ana_core_->stop_sharing(text(unit_)).has_value());
  EXPECT_EQ(generation(), gen + 1);
  EXPECT_EQ(member_ids(*ana_core_), std::vector<std::string>{text(ana_.user)});
}

TEST_F(StopSharingTest, PeopleLeaveLinksAreRetiredAndAnAppKeyInForceStays) {
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, actions::Role::Edit, fingerprint_of(bo_)).has_value());
  ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, actions::Role::View, fingerprint_of(cas_)).has_value());
  auto link = ana_core_->link_create(text(unit_), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(link.has_value()) << link.error().code_text();
  auto revoked = ana_core_->link_create(text(unit_), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(revoked.has_value());
  ASSERT_TRUE(ana_core_->link_revoke(revoked->link_id).has_value());
  auto api = session();
  const auto app_key = core::Id16::random(core::system_random());
  ASSERT_TRUE(client::api::create_app_key(api, unit_, {app_key, "script", "read", {}, {}, {}}).has_value());
  const auto gen = generation();

  const std::size_t start = requests();
  ASSERT_TRUE(ana_core_->stop_sharing(text(unit_)).has_value());
  EXPECT_EQ(member_ids(*ana_core_), std::vector<std::string>{text(ana_.user)});
  EXPECT_GT(generation(), gen);
  // The link's account was not removed as a person: the two people left first, then the link was revoked and
  // its account retired with it. The revoked link was not revoked again.
  const auto& all = harness_.server().http().requests();
  const std::string link_path = "/api/v1/folders/" + text(unit_) + "/links/";
  std::size_t revocation = all.size();
  std::size_t again = 0;
  for (std::size_t i = start; i < all.size(); ++i) {
    if (all[i].method != "DELETE") continue;
    if (all[i].path == link_path + link->link_id) revocation = std::min(revocation, i);
    if (all[i].path == link_path + revoked->link_id) ++again;
  }
  ASSERT_LT(revocation, all.size());
  EXPECT_EQ(changes_posted_before(revocation) - changes_posted_before(start), 2u);
  EXPECT_EQ(again, 0u);
  auto links = ana_core_->link_list(text(unit_));
  ASSERT_TRUE(links.has_value());
  EXPECT_TRUE(std::ranges::all_of(*links, &actions::CoreLinkInfo::revoked));
  auto keys = client::api::app_keys(api, unit_);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_FALSE(keys->front().revoked);
}

TEST_F(StopSharingTest, AFailedSecondRemovalLeavesTheFirstRemovedAndTheRestAsItWas) {
  const Account& dan = harness_.add_account("dan@example.test");
  harness_.add_device(dan);
  for (const Account* other : {&bo_, &cas_, &dan}) {
    ASSERT_TRUE(ana_core_->share(text(unit_), other->email, actions::Role::View, fingerprint_of(*other)).has_value());
  }
  auto link = ana_core_->link_create(text(unit_), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(link.has_value());
  const auto gen = generation();
  std::vector<core::Id16> people{bo_.user, cas_.user, dan.user};
  std::ranges::sort(people);
  // The second change offered from now on is refused.
  const std::string changes = "/api/v1/folders/" + text(unit_) + "/changes";
  std::atomic<int> offered{0};
  harness_.server().on_reply([&](const testserver::RecordedRequest& r, int) {
    if (r.method == "POST" && r.path == changes && ++offered == 1) {
      harness_.server().fail_next("POST", changes, 503, "unavailable");
    }
  });
  auto stopped = ana_core_->stop_sharing(text(unit_));
  harness_.server().on_reply({});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), CoreError::of(K::Offline));
  EXPECT_FALSE(is_member(text(people[0])));
  EXPECT_TRUE(is_member(text(people[1])));
  EXPECT_TRUE(is_member(text(people[2])));
  EXPECT_EQ(generation(), gen);
  auto links = ana_core_->link_list(text(unit_));
  ASSERT_TRUE(links.has_value());
  ASSERT_EQ(links->size(), 1u);
  EXPECT_FALSE(links->front().revoked);
  // Called again, it goes on from there.
  ASSERT_TRUE(ana_core_->stop_sharing(text(unit_)).has_value());
  EXPECT_EQ(member_ids(*ana_core_), std::vector<std::string>{text(ana_.user)});
}

TEST_F(StopSharingTest, ARetirementRefusedForARevokedDevicesWriterEndsInARepair) {
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, actions::Role::Edit, fingerprint_of(bo_)).has_value());
  // Ana's laptop writes in the unit, and is then signed off on the server.
  Device& laptop = harness_.add_device(ana_);
  {
    auto laptop_core = open_core_of(laptop);
    ASSERT_NE(laptop_core, nullptr);
    ASSERT_TRUE(laptop_core->rotate(text(unit_)).has_value());
  }
  ASSERT_TRUE(engine_of(*ana_core_).api().revoke_device(laptop.writer).has_value());
  const auto gen = generation();
  ASSERT_TRUE(ana_core_->stop_sharing(text(unit_)).has_value());
  EXPECT_EQ(member_ids(*ana_core_), std::vector<std::string>{text(ana_.user)});
  EXPECT_GT(generation(), gen);
  // The laptop no longer writes in the unit.
  const bool still_writer = engine_of(*ana_core_).look_in_cache(unit_, [&](const client::chain::FolderView* view) {
    return view != nullptr && view->state.writers.contains({ana_.user, laptop.writer});
  });
  EXPECT_FALSE(still_writer);
}

// An owner's device that never pinned Cas (a fresh login) while the server lists her, with her own keys, as a
// revoked share link: retiring links must not sign her removal. A real revoked link leaves in the same pass.
TEST_F(StopSharingTest, APersonPassedOffAsARevokedLinkIsNotRemoved) {
  ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, actions::Role::View, fingerprint_of(cas_)).has_value());
  auto link = ana_core_->link_create(text(unit_), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(link.has_value());
  // Revoked on the server only, as another device's interrupted revocation leaves it.
  auto api = session();
  ASSERT_TRUE(client::api::revoke_link(api, unit_, *core::Id16::parse_uuid_text(link->link_id)).has_value());
  testserver::ServeFaults faults;
  faults.pseudo_members = {{cas_.user, "link", cas_.keys.encode(), true}};
  harness_.server().set_serve_faults(unit_, faults);

  Device& laptop = harness_.add_device(ana_);
  auto laptop_core = open_core_of(laptop);
  ASSERT_NE(laptop_core, nullptr);
  ASSERT_TRUE(laptop_core->rotate(text(unit_)).has_value());
  harness_.server().set_serve_faults(unit_, {});
  const auto members = member_ids(*ana_core_);
  EXPECT_NE(std::ranges::find(members, text(cas_.user)), members.end());
  EXPECT_EQ(std::ranges::find(members, link->link_id), members.end());
}

// A folder link with a password: nothing this device holds proves its account is the link's (its keys come from the
// password too), so revoking the link leaves the account in the chain; stopping sharing removes it as a member and
// revokes the link.
TEST_F(StopSharingTest, APasswordLinksAccountLeavesWithTheMembers) {
  auto protected_link =
      ana_core_->link_create(text(unit_), std::nullopt, core::SecretBuffer::from_text("geheim wachtwoord"), std::nullopt);
  ASSERT_TRUE(protected_link.has_value()) << protected_link.error().code_text();
  auto other = ana_core_->link_create(text(unit_), std::nullopt, core::SecretBuffer::from_text("ander wachtwoord"),
                                      std::nullopt);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(ana_core_->link_revoke(other->link_id).has_value());
  EXPECT_TRUE(is_member(other->link_id));

  ASSERT_TRUE(ana_core_->stop_sharing(text(unit_)).has_value());
  EXPECT_EQ(member_ids(*ana_core_), std::vector<std::string>{text(ana_.user)});
  auto links = ana_core_->link_list(text(unit_));
  ASSERT_TRUE(links.has_value());
  ASSERT_EQ(links->size(), 2u);
  EXPECT_TRUE(std::ranges::all_of(*links, &actions::CoreLinkInfo::revoked));
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
