// Sharing with a member, removing one, renewing the key and listing the members, end to end on the loopback
// server through Ana's core; Bo's devices see the result through engines of their own.
#include <algorithm>
#include <array>
#include <fstream>
#include <span>

#include "kestrove/client/chain/link/links.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/core/link.h"
#include "kestrove/sync/fetch.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/items.h"
#include "kestrove/sync/cancel.h"
#include "engine/core/engine.h"
#include "store/pin_row.h"
#include "store/tables/pins.h"

#include "actions/actions_fixture.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;
using actions::Role;

class SharingTest : public ActionsTest {
 protected:
  std::uint32_t generation() {
    auto members = ana_core_->members(text(unit_));  // a full load; the row then holds the current state
    EXPECT_TRUE(members.has_value());
    auto summary = ana_summary();
    return summary ? summary->generation : 0;
  }
  std::optional<client::api::FolderSummary> ana_summary() {
    auto listed = engine_of(*ana_core_).api().list_folders();
    EXPECT_TRUE(listed.has_value());
    if (!listed) return std::nullopt;
    for (auto& folder : *listed) {
      if (folder.folder_id == unit_) return folder;
    }
    return std::nullopt;
  }
  std::vector<actions::CoreMember> members() {
    auto listed = ana_core_->members(text(unit_));
    EXPECT_TRUE(listed.has_value()) << listed.error().code_text();
    return listed.value_or(std::vector<actions::CoreMember>{});
  }
  std::optional<actions::CoreMember> member(const Account& account) {
    for (auto& m : members()) {
      if (m.user_id == text(account.user)) return m;
    }
    return std::nullopt;
  }
  std::size_t posts_of_changes() {
    std::size_t n = 0;
    for (const auto& request : harness_.server().http().requests()) {
      n += request.method == "POST" && request.path.ends_with("/changes") ? 1 : 0;
    }
    return n;
  }
  std::optional<client::Pin> ana_pin(const Account& account) {
    auto& engine = engine_of(*ana_core_);
    auto keys = engine.lock_keys();
    const auto found = keys->secrets.pins.find(account.user);
    if (found == keys->secrets.pins.end()) return std::nullopt;
    return found->second;
  }
  // The members Ana's engine holds for the unit in its cached view (what its last pull brought).
  std::vector<core::Id16> cached_members() {
    return engine_of(*ana_core_).look_in_cache(unit_, [](const client::chain::FolderView* view) {
      std::vector<core::Id16> ids;
      if (view != nullptr) {
        for (const auto& [id, role] : view->state.members) ids.push_back(id);
      }
      return ids;
    });
  }
  void put_pin(const core::Id16& user, const core::AccountPublicKeys& keys, bool confirmed) {
    auto put = engine_of(*ana_core_).with_tx([&](sync::store::WriteTx& tx) {
      return sync::store::tables::put_pin(
          tx, sync::store::PinRow{user, keys.encode(), client::fingerprint_of(keys), std::nullopt, 1, confirmed});
    });
    ASSERT_TRUE(put.has_value());
  }
  std::string spaced(std::string fingerprint) {
    std::string out;
    for (const char c : fingerprint) {
      if (c != ' ') out.push_back(c);
      if (c == ' ') out += "  ";
    }
    return "  " + out + "\t";
  }
};

TEST_F(SharingTest, TheOwnerSharesWithAnEditorWhoseTwoDevicesWriteAndReadAFile) {
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, Role::Edit, fingerprint_of(bo_)).has_value());
  auto bo = member(bo_);
  ASSERT_TRUE(bo.has_value());
  EXPECT_EQ(bo->role, Role::Edit);
  EXPECT_TRUE(bo->verified);
  EXPECT_EQ(bo->email, bo_.email);

  // Ana writes a file; each of Bo's devices finds the unit, reads the file and may write in it.
  const auto dir = ana_phone_.home->path() / "bron";
  fs::create_directories(dir);
  std::ofstream(dir / "brief.txt", std::ios::binary) << "voor Bo";
  auto& ana = engine_of(*ana_core_);
  ASSERT_TRUE(sync::engine::pull_with(ana, unit_, {}).has_value());
  const auto root_node = ana.look_in_cache(unit_, [](const client::chain::FolderView* view) {
    return view == nullptr ? core::Id16{} : view->root_node.value_or(core::Id16{});
  });
  const sync::model::ItemId root_item{unit_, root_node};
  auto op = sync::engine::create_file(ana, root_item, "brief.txt", dir / "brief.txt");
  ASSERT_TRUE(op.has_value()) << op.error().message();
  auto pushed = sync::engine::push_with(ana, unit_, true);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();

  auto info = ana.api().folder(unit_);
  ASSERT_TRUE(info.has_value());
  const auto listed_bo = std::ranges::find(info->members, bo_.user, &client::api::MemberInfo::user_id);
  ASSERT_NE(listed_bo, info->members.end());
  EXPECT_EQ(listed_bo->devices.size(), 2u);
  for (const auto& device : listed_bo->devices) EXPECT_TRUE(device.registered);

  for (Device* device : {&bo_phone_, &bo_laptop_}) {
    SCOPED_TRACE(device == &bo_phone_ ? "telefoon" : "laptop");
    auto engine = harness_.open(*device, {.holder = "app-" + std::to_string(device == &bo_phone_ ? 1 : 2)});
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    ASSERT_TRUE(sync::engine::folders(**engine).has_value());
    // Bo confirms Ana as the sharer first, as the application asks him to.
    auto pulled = sync::engine::pull_with(**engine, unit_, {});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    if (pulled->status != sync::model::FolderStatus::ok()) {
      ASSERT_TRUE(sync::engine::confirm_owner(**engine, unit_, fingerprint_of(ana_)).has_value());
    }
    auto children = sync::engine::children_in(**engine, root_item, false);
    ASSERT_TRUE(children.has_value()) << children.error().message();
    ASSERT_EQ(children->size(), 1u);
    const auto target = device->home->path() / "brief-kopie.txt";
    sync::CancelFlag flag;
    auto fetched = sync::engine::fetch_content_reporting(**engine, unit_, children->front().id.node_id, std::nullopt,
                                                         target, flag, [](std::uint64_t, std::uint64_t) {});
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "voor Bo");
  }
}

TEST_F(SharingTest, TheEdgeCasesOfSharing) {
  // An empty fingerprint: the one to compare, nothing pinned, nothing committed.
  const auto posts = posts_of_changes();
  auto empty = ana_core_->share(text(unit_), bo_.email, Role::View, "");
  EXPECT_EQ(empty.error(), CoreError::needs_confirmation(fingerprint_of(bo_), false));
  EXPECT_FALSE(ana_pin(bo_).has_value());
  EXPECT_EQ(posts_of_changes(), posts);

  // The same fingerprint with other spacing, and the address with spaces and capitals, adds Bo as a viewer: no
  // writer is added for a viewer.
  ASSERT_TRUE(ana_core_->share(text(unit_), "  Bo@Example.TEST ", Role::View, spaced(fingerprint_of(bo_))).has_value());
  auto bo = member(bo_);
  ASSERT_TRUE(bo.has_value());
  EXPECT_EQ(bo->role, Role::View);
  auto info = engine_of(*ana_core_).api().folder(unit_);
  ASSERT_TRUE(info.has_value());
  for (const auto& listed : info->members) {
    if (listed.user_id == bo_.user) {
      EXPECT_TRUE(std::ranges::none_of(listed.devices, [](const auto& d) { return d.registered; }));
    }
  }

  struct Case {
    const char* name;
    std::string unit;
    std::string email;
    std::string fingerprint;
    CoreError expected;
  };
  const Case cases[] = {
      {"an existing member, quoted trimmed", text(unit_), " BO@example.test", fingerprint_of(bo_),
       CoreError::of(K::AlreadyMember)},
      {"oneself", text(unit_), ana_.email, fingerprint_of(ana_), CoreError::of(K::ShareWithSelf)},
      {"oneself with a wrong fingerprint", text(unit_), ana_.email, fingerprint_of(bo_),
       CoreError::needs_confirmation(fingerprint_of(ana_), false)},
      {"the root, before the lookup", text(root_), "niemand@example.test", "", CoreError::of(K::NotShareable)},
      {"an unknown address", text(unit_), "niemand@example.test", "", CoreError::of(K::UnknownContact)},
      {"upper-case id", [&] {
         auto t = text(unit_);
         std::ranges::transform(t, t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
         return t;
       }(),
       cas_.email, fingerprint_of(cas_), CoreError::of(K::NotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = posts_of_changes();
    EXPECT_EQ(ana_core_->share(c.unit, c.email, Role::Edit, c.fingerprint).error(), c.expected);
    EXPECT_EQ(posts_of_changes(), before);
  }

  // Another owner's unit is refused before the address is looked up.
  auto cas_core = open_core_of(cas_phone_);
  ASSERT_NE(cas_core, nullptr);
  const auto cas_root = make_unit(*cas_core, "Kestrove", true);
  (void)cas_root;
  ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, Role::View, fingerprint_of(cas_)).has_value());
  ASSERT_TRUE(cas_core->confirm_contact(ana_.email, fingerprint_of(ana_)).has_value());
  auto others = cas_core->share(text(unit_), "niemand@example.test", Role::View, "");
  EXPECT_EQ(others.error(), CoreError::of(K::NotOwner));
}

// The server refuses the second device's writer certificate: the call fails, Bo stays a member and his first
// device stays certified; sharing again is refused as for any member (the writer repair certifies the rest).
TEST_F(SharingTest, AFailureAtTheSecondDeviceKeepsTheMemberAndTheFirstDevice) {
  int posts = 0;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method != "POST" || !request.path.ends_with("/changes")) return;
    if (++posts == 2) harness_.server().fail_next("POST", request.path, 400, "bad_request");
  });
  auto shared = ana_core_->share(text(unit_), bo_.email, Role::Edit, fingerprint_of(bo_));
  harness_.server().on_request({});
  EXPECT_EQ(shared.error(), CoreError::internal("server"));
  const auto registered = [&] {
    auto info = engine_of(*ana_core_).api().folder(unit_);
    EXPECT_TRUE(info.has_value());
    std::size_t count = 0;
    if (!info) return count;
    for (const auto& listed : info->members) {
      if (listed.user_id != bo_.user) continue;
      for (const auto& device : listed.devices) count += device.registered ? 1 : 0;
    }
    return count;
  };
  ASSERT_TRUE(member(bo_).has_value());
  EXPECT_EQ(registered(), 1u);
  EXPECT_EQ(ana_core_->share(text(unit_), bo_.email, Role::Edit, fingerprint_of(bo_)).error(),
            CoreError::of(K::AlreadyMember));
}

TEST_F(SharingTest, UnshareRemovesTheMemberAndRenewsTheKey) {
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, Role::Edit, fingerprint_of(bo_)).has_value());
  auto bo_engine = harness_.open(bo_phone_, {.holder = "app-1"});
  ASSERT_TRUE(bo_engine.has_value()) << bo_engine.error().message();
  ASSERT_TRUE(sync::engine::folders(**bo_engine).has_value());
  auto first_pull = sync::engine::pull_with(**bo_engine, unit_, {});
  ASSERT_TRUE(first_pull.has_value()) << first_pull.error().message();
  if (first_pull->status != sync::model::FolderStatus::ok()) {
    ASSERT_TRUE(sync::engine::confirm_owner(**bo_engine, unit_, fingerprint_of(ana_)).has_value());
  }
  const auto before = generation();
  ASSERT_TRUE(ana_core_->unshare(text(unit_), text(bo_.user)).has_value());
  EXPECT_FALSE(member(bo_).has_value());
  EXPECT_GT(generation(), before);

  // What Ana writes afterwards is sealed under the new key: Bo's device neither lists nor opens it.
  auto& ana = engine_of(*ana_core_);
  const auto dir = ana_phone_.home->path() / "bron";
  fs::create_directories(dir);
  std::ofstream(dir / "na.txt", std::ios::binary) << "niet voor Bo";
  const auto root_node = ana.look_in_cache(unit_, [](const client::chain::FolderView* view) {
    return view == nullptr ? core::Id16{} : view->root_node.value_or(core::Id16{});
  });
  ASSERT_NE(root_node, core::Id16{});
  auto op = sync::engine::create_file(ana, sync::model::ItemId{unit_, root_node}, "na.txt", dir / "na.txt");
  ASSERT_TRUE(op.has_value()) << op.error().message();
  auto pushed = sync::engine::push_with(ana, unit_, true);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  ASSERT_EQ(pushed->outcomes.size(), 1u);
  const auto* done = std::get_if<sync::model::OpResult::Done>(&pushed->outcomes[0].result.value);
  ASSERT_NE(done, nullptr);
  (void)sync::engine::pull_with(**bo_engine, unit_, {.ignore_retry_wait = true});
  auto listed = sync::engine::children_in(**bo_engine, sync::model::ItemId{unit_, root_node}, false);
  if (listed) {
    EXPECT_TRUE(std::ranges::none_of(*listed, [](const auto& item) { return item.name == "na.txt"; }));
  }
  sync::CancelFlag flag;
  auto fetched = sync::engine::fetch_content_reporting(**bo_engine, unit_, done->item.node_id, std::nullopt,
                                                       bo_phone_.home->path() / "na.txt", flag,
                                                       [](std::uint64_t, std::uint64_t) {});
  EXPECT_FALSE(fetched.has_value());
  EXPECT_FALSE(fs::exists(bo_phone_.home->path() / "na.txt"));

  struct Case {
    const char* name;
    std::string unit;
    std::string user;
    CoreError expected;
  };
  const Case cases[] = {
      {"not a member", text(unit_), text(bo_.user), CoreError::of(K::NotMember)},
      {"the owner", text(unit_), text(ana_.user), CoreError::of(K::OwnerCannotLeave)},
      {"the root", text(root_), text(bo_.user), CoreError::of(K::NotShareable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto posts = posts_of_changes();
    EXPECT_EQ(ana_core_->unshare(c.unit, c.user).error(), c.expected);
    EXPECT_EQ(posts_of_changes(), posts);
  }
}

// Cas's account was closed on the server while Cas is still a member. Removing Bo commits the removal, then the
// rotation is refused and the unit is pulled; nothing rotates until Cas is removed too.
TEST_F(SharingTest, AMemberMarkedDeletedStopsTheRotationAfterTheRemovalWasCommitted) {
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, Role::Edit, fingerprint_of(bo_)).has_value());
  ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, Role::View, fingerprint_of(cas_)).has_value());
  ASSERT_TRUE(harness_.server().set_account_deleted(cas_.user, true));
  const auto first = generation();
  ASSERT_TRUE(sync::engine::pull_with(engine_of(*ana_core_), unit_, {}).has_value());
  const auto has = [](const std::vector<core::Id16>& ids, const Account& account) {
    return std::ranges::find(ids, account.user) != ids.end();
  };
  ASSERT_TRUE(has(cached_members(), bo_));

  const auto pulls = pulls_of(unit_);
  const auto posts = posts_of_changes();
  EXPECT_EQ(ana_core_->unshare(text(unit_), text(bo_.user)).error(), CoreError::of(K::MemberDeleted));
  EXPECT_EQ(posts_of_changes(), posts + 1);  // the removal alone
  EXPECT_GT(pulls_of(unit_), pulls);
  // The pull brought the removal into Ana's engine.
  EXPECT_FALSE(has(cached_members(), bo_));
  EXPECT_TRUE(has(cached_members(), cas_));
  auto listed = members();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(member(bo_).has_value());
  auto cas = member(cas_);
  ASSERT_TRUE(cas.has_value());
  EXPECT_TRUE(cas->deleted);
  EXPECT_EQ(generation(), first);

  // Removing Bo again: he is no member. Rotating: refused before anything changes, and pulled.
  const auto before = posts_of_changes();
  EXPECT_EQ(ana_core_->unshare(text(unit_), text(bo_.user)).error(), CoreError::of(K::NotMember));
  const auto refused_pulls = pulls_of(unit_);
  EXPECT_EQ(ana_core_->rotate(text(unit_)).error(), CoreError::of(K::MemberDeleted));
  EXPECT_GT(pulls_of(unit_), refused_pulls);
  EXPECT_EQ(posts_of_changes(), before);
  EXPECT_EQ(generation(), first);

  // Once Cas is removed the key turns.
  ASSERT_TRUE(ana_core_->unshare(text(unit_), text(cas_.user)).has_value());
  EXPECT_EQ(generation(), first + 1);
  EXPECT_EQ(members().size(), 1u);
  ASSERT_TRUE(ana_core_->rotate(text(unit_)).has_value());
  EXPECT_EQ(generation(), first + 2);
}

TEST_F(SharingTest, RotationAddsAGenerationPerCallAndOnlyTheOwnerOfASharedUnitRotates) {
  const auto first = generation();
  ASSERT_TRUE(ana_core_->rotate(text(unit_)).has_value());
  ASSERT_TRUE(ana_core_->rotate(text(unit_)).has_value());
  EXPECT_EQ(generation(), first + 2);
  EXPECT_EQ(ana_core_->rotate(text(root_)).error(), CoreError::of(K::NotShareable));
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, Role::Edit, fingerprint_of(bo_)).has_value());
  auto bo_core = open_core_of(bo_phone_);
  ASSERT_NE(bo_core, nullptr);
  (void)make_unit(*bo_core, "Kestrove", true);
  ASSERT_TRUE(bo_core->confirm_contact(ana_.email, fingerprint_of(ana_)).has_value());
  EXPECT_EQ(bo_core->rotate(text(unit_)).error(), CoreError::of(K::NotOwner));
}

TEST_F(SharingTest, TheOwnerAloneIsListedAsMeOwnerAndVerified) {
  const auto listed = members();
  ASSERT_EQ(listed.size(), 1u);
  const auto& me = listed[0];
  EXPECT_EQ(me.user_id, text(ana_.user));
  EXPECT_TRUE(me.me && me.owner && me.verified);
  EXPECT_FALSE(me.pseudo || me.deleted);
  EXPECT_EQ(me.role, Role::Edit);
  EXPECT_FALSE(me.listed_email.has_value());
  EXPECT_EQ(me.fingerprint, fingerprint_of(ana_));
}

// Members as the pins stand: without a pin (the load pins it again, unconfirmed; the server's address is the
// listed one), pinned but unconfirmed, and a pin of other keys than the server lists (the load stops there); in
// account id order.
TEST_F(SharingTest, TheMemberListFollowsThePinsAndIsOrderedByAccountId) {
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, Role::View, fingerprint_of(bo_)).has_value());
  ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, Role::Edit, fingerprint_of(cas_)).has_value());
  auto& engine = engine_of(*ana_core_);
  const auto sql = [&](const std::string& statement, const core::Id16& user) {
    auto done = engine.with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
      auto prepared = tx.connection().prepare(statement);
      if (!prepared) return std::unexpected(sync::SyncError::from_db(prepared.error()));
      (void)prepared->bind_blob(1, user.bytes);
      if (auto ran = prepared->execute(); !ran) return std::unexpected(sync::SyncError::from_db(ran.error()));
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  };
  sql("DELETE FROM pins WHERE user_id = ?1", bo_.user);
  sql("UPDATE pins SET confirmed = 0 WHERE user_id = ?1", cas_.user);

  auto listed = members();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(listed, {}, &actions::CoreMember::user_id));
  const auto find = [&](const Account& account) {
    return *std::ranges::find(listed, text(account.user), &actions::CoreMember::user_id);
  };
  // The full load pins the keys the chain records for Bo again, unconfirmed and without an address.
  const auto bo = find(bo_);
  EXPECT_EQ(bo.role, Role::View);
  EXPECT_EQ(bo.email, "");
  EXPECT_EQ(bo.fingerprint, fingerprint_of(bo_));
  EXPECT_FALSE(bo.verified || bo.pseudo || bo.me || bo.owner || bo.deleted);
  EXPECT_EQ(bo.listed_email, bo_.email);
  const auto cas = find(cas_);
  EXPECT_EQ(cas.role, Role::Edit);
  EXPECT_EQ(cas.fingerprint, fingerprint_of(cas_));
  EXPECT_EQ(cas.email, cas_.email);
  EXPECT_FALSE(cas.verified);

  // A confirmed pin of other keys than the server lists for Cas: the load refuses the changed key.
  const auto other = core::AccountSecret::generate(core::system_random()).public_keys(cas_.user);
  auto put = engine.with_tx([&](sync::store::WriteTx& tx) {
    return sync::store::tables::put_pin(
        tx, sync::store::PinRow{cas_.user, other.encode(), client::fingerprint_of(other), cas_.email, 1, true});
  });
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(ana_core_->members(text(unit_)).error(), CoreError::blocked("key_changed"));
}

// A share link's account: listed as a pseudo member (no address, no fingerprint, not verified) while Ana holds no
// pin for it, and as an ordinary viewer once she pins its keys. A member whose account the server marks as deleted
// is listed so; the link's account, which the server lists among no members, is not.
TEST_F(SharingTest, ALinksAccountIsPseudoUntilPinnedAndADeletedMemberIsFlagged) {
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, Role::View, fingerprint_of(bo_)).has_value());
  ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, Role::Edit, fingerprint_of(cas_)).has_value());
  ASSERT_TRUE(harness_.server().set_account_deleted(bo_.user, true));
  const auto link_id = core::Id16::random(core::system_random());
  const auto link_keys = add_folder_link(link_id);

  const auto find = [&](const std::vector<actions::CoreMember>& listed, const core::Id16& user) {
    const auto found = std::ranges::find(listed, text(user), &actions::CoreMember::user_id);
    EXPECT_NE(found, listed.end());
    return found == listed.end() ? actions::CoreMember{} : *found;
  };
  auto listed = members();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_TRUE(std::ranges::is_sorted(listed, {}, &actions::CoreMember::user_id));
  auto link = find(listed, link_id);
  EXPECT_TRUE(link.pseudo);
  EXPECT_EQ(link.role, Role::View);
  EXPECT_EQ(link.email, "");
  EXPECT_EQ(link.fingerprint, "");
  EXPECT_FALSE(link.listed_email.has_value());
  EXPECT_FALSE(link.verified || link.me || link.owner || link.deleted);
  const auto bo = find(listed, bo_.user);
  EXPECT_TRUE(bo.deleted);
  EXPECT_FALSE(bo.pseudo);
  EXPECT_EQ(bo.listed_email, bo_.email);
  EXPECT_TRUE(bo.verified);
  EXPECT_FALSE(find(listed, cas_.user).deleted);
  EXPECT_FALSE(find(listed, ana_.user).deleted);

  // Pinned, the same account is no pseudo member: its fingerprint is the pin's, verified once confirmed.
  put_pin(link_id, link_keys, false);
  listed = members();
  ASSERT_EQ(listed.size(), 4u);
  link = find(listed, link_id);
  EXPECT_FALSE(link.pseudo);
  EXPECT_EQ(link.fingerprint, client::fingerprint_of(link_keys));
  EXPECT_FALSE(link.verified);
  EXPECT_FALSE(link.listed_email.has_value());
  put_pin(link_id, link_keys, true);
  link = find(members(), link_id);
  EXPECT_FALSE(link.pseudo);
  EXPECT_TRUE(link.verified);
  EXPECT_TRUE(find(members(), bo_.user).deleted);

  // A confirmed pin of other keys than the chain records for the link's account: the load takes it for tampering
  // and lists nobody, so no list shows such a member at all, verified or not.
  put_pin(link_id, core::AccountSecret::generate(core::system_random()).public_keys(link_id), true);
  auto refused = ana_core_->members(text(unit_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::blocked("tamper")) << refused.error().code_text();
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
