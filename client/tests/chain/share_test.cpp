/*
 * Tests sharing a unit between accounts: listing its members, repairing its writers, planning
 * which device certificates to admit, confirming a contact's key, and listing and revoking
 * devices. Each test sets up parties in a WriteWorld and acts as one of them through an Acting,
 * whose steps and api reach that party's side of the server. The tweak_info and tweak_devices
 * hooks change what the server answers, so a test can present a listing that disagrees with the
 * chain. Results are then checked both in the returned report and in the chain state read back
 * through the view.
 */
#include "kestrove/client/chain/share/share.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/devices/devices.h"
#include "kestrove/client/chain/link/links.h"
#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/link.h"

#include "chain/actions_fixture.h"

namespace kestrove::client::chain::share {
namespace {

using kestrove::test::Acting;
using kestrove::test::Party;
using kestrove::test::WriteWorld;

// Lets free functions such as members and repair_unit run with the account, api, views, random
// source and clock of the same Acting whose steps a test calls directly.
ActionParts parts_of(Acting& act) {
  return ActionParts{act.api, *act.party.me, act.views, act.party.random, act.context.clock};
}

// An owner with one new unit, and a guest who has an account but is no member until add_guest is
// called.
struct Shared {
  Shared() : owner(world.account("eigenaar@example.test")), guest(world.account("gast@example.test")) {
    unit = kestrove::test::new_unit(owner);
  }
  // Pins the guest's keys with the owner first and then adds the guest to the chain. With
  // confirmed false the guest still becomes a member, but on a pin that nobody confirmed, which
  // decides whether repair may certify the guest's devices. The Acting is local, so a test starts
  // its own action afterwards.
  void add_guest(core::Role role, bool confirmed = true) {
    client::Pins(owner.me->secrets.pins).pin(guest.account.user, guest.account.keys, guest.account.email, confirmed);
    Acting act(owner);
    auto added = act.steps.add_member(unit, guest.account.keys, role);
    if (!added) core::fatal(("add guest: " + added.error().message()).c_str());
  }

  // Has to stay declared before owner and guest: members are initialised in declaration order, and
  // both references are obtained from world. They are kept while further accounts and devices are
  // added, so the tests count on a Party staying where it is.
  WriteWorld world;
  Party& owner;
  Party& guest;
  core::Id16 unit;
};

TEST(Members, OwnerPersonAndFolderLinkInUserIdOrder) {
  Shared s;
  s.add_guest(core::Role::Editor);
  Acting act(s.owner);
  const auto link_id = kestrove::test::add_folder_link(act, s.unit);
  act.next_action();

  auto listed = members(parts_of(act), s.unit);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(*listed, {}, &Member::user_id));
  // User ids decide the order, so rows are recognised by id and not by position.
  for (const auto& m : *listed) {
    if (m.user_id == s.owner.account.user) {
      EXPECT_TRUE(m.me && m.owner && m.verified && !m.pseudo);
      EXPECT_EQ(m.fingerprint, fingerprint_of(s.owner.account.keys));
      EXPECT_EQ(m.role, MemberRole::Edit);
      EXPECT_FALSE(m.listed_email.has_value());
    } else if (m.user_id == s.guest.account.user) {
      EXPECT_FALSE(m.me || m.owner || m.pseudo);
      EXPECT_TRUE(m.verified);
      EXPECT_EQ(m.role, MemberRole::Edit);
      EXPECT_EQ(m.email, s.guest.account.email);
      EXPECT_EQ(m.listed_email, s.guest.account.email);
    } else {
      EXPECT_EQ(m.user_id, link_id);
      EXPECT_TRUE(m.pseudo);
      // A link's account is neither verified nor given a fingerprint: there is no person whose key
      // could be compared.
      EXPECT_FALSE(m.me || m.owner || m.verified || m.deleted);
      EXPECT_EQ(m.role, MemberRole::View);
      EXPECT_FALSE(m.listed_email.has_value());
      EXPECT_TRUE(m.fingerprint.empty());
    }
  }
}

TEST(Members, VerifiedOnlyForConfirmedKeysTheChainRecordsAndServerTextsSanitised) {
  Shared s;
  s.add_guest(core::Role::Viewer);
  Acting act(s.owner);
  act.api.tweak_info = [&](api::FolderInfo& info) {
    for (auto& m : info.members) {
      if (m.user_id == s.guest.account.user) {
        // U+202E reverses the direction of the text shown after it, so a server could use it to
        // disguise an address. It has to come out as a question mark.
        m.email = "gast\u202E@example.test";
        m.deleted = true;
      }
    }
  };
  ASSERT_TRUE(act.steps.view(s.unit).has_value());
  // A confirmed pin with other keys than the chain recorded (pinned after the load, which would refuse them).
  auto other = s.world.account("ander@example.test").account.keys;
  // Gives the other account's keys the guest's user id, so that the pin is found for the guest and
  // the difference lies in the keys themselves.
  other.user = s.guest.account.user;
  client::Pins(s.owner.me->secrets.pins).pin(s.guest.account.user, other, s.guest.account.email, true);

  auto listed = members(parts_of(act), s.unit);
  ASSERT_TRUE(listed.has_value());
  const auto guest = std::ranges::find(*listed, s.guest.account.user, &Member::user_id);
  ASSERT_NE(guest, listed->end());
  // A confirmed pin is not enough: the pinned keys must also be the ones the chain recorded. The
  // row is still returned, with a fingerprint, so the member does not vanish from the list.
  EXPECT_FALSE(guest->verified);
  EXPECT_FALSE(guest->fingerprint.empty());
  EXPECT_TRUE(guest->deleted);
  EXPECT_EQ(guest->listed_email, "gast?@example.test");
}

TEST(Repair, AViewerGetsAnEmptyReportAndNothingIsSent) {
  Shared s;
  s.add_guest(core::Role::Viewer);
  s.guest.pin(s.owner.account);
  Acting act(s.guest);
  auto report = repair_unit(parts_of(act), s.unit);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->added_writers + report->revoked_writers, 0u);
  EXPECT_FALSE(report->rotated || report->needs_confirmation);
  // The unit and the membership were set up through the owner's api, so the guest's count starts
  // at zero and must still be zero after the repair.
  EXPECT_EQ(s.guest.api.posts, 0);
}

TEST(Repair, AnOwnerCertifiesAnEditorsDeviceOnlyWithAConfirmedPin) {
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "unconfirmed");
    Shared s;
    s.add_guest(core::Role::Editor, confirmed);
    Acting act(s.owner);
    auto report = repair_unit(parts_of(act), s.unit);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // An unconfirmed pin does not make the repair fail. It adds 0 writers and sets
    // needs_confirmation, where a confirmed pin adds 1 and leaves the flag off.
    EXPECT_EQ(report->added_writers, confirmed ? 1u : 0u);
    EXPECT_EQ(report->revoked_writers, 0u);
    EXPECT_FALSE(report->rotated);
    EXPECT_EQ(report->needs_confirmation, !confirmed);
    // Reads the chain state as well, so that the report cannot claim a writer that was not
    // admitted, or the reverse.
    const auto& state = act.steps.view(s.unit)->get().state;
    EXPECT_EQ(state.writers.contains(core::WriterId{s.guest.account.user, s.guest.device.writer}), confirmed);
  }
}

TEST(WriterPlan, TakesOnlyCertificatesThatNameTheirDeviceAndVerifyUnderTheMembersKeys) {
  Shared s;
  s.add_guest(core::Role::Editor);
  Party& laptop = s.world.device_of(s.guest.account);  // a second device, listed revoked below
  Party& third = s.world.account("derde@example.test");
  // Names the guest as its user but is issued with the third account's secret, so only checking
  // the signature against the guest's keys can tell it apart.
  const auto forged = core::WriterCert::issue(third.account.secret, s.guest.account.user,
                                              core::Id16::random(s.owner.random), core::WriterKind::Device,
                                              core::WriterScope::Full, std::nullopt,
                                              core::WriterSecret::generate(s.owner.random).public_key(), 1);
  ASSERT_TRUE(forged.has_value());
  Acting act(s.owner);
  act.api.tweak_info = [&](api::FolderInfo& info) {
    for (auto& m : info.members) {
      if (m.user_id != s.guest.account.user) continue;
      // Sets the flag on every device of the guest: true for the laptop, false for the others.
      for (auto& d : m.devices) d.revoked = d.writer_id == laptop.device.writer;
      // Another account's certificate, the guest's own under another writer id, one signed by another account.
      m.devices.push_back(api::DeviceInfo{third.device.writer, third.device.cert.encode(), false, false});
      m.devices.push_back(api::DeviceInfo{core::Id16::random(s.owner.random), s.guest.device.cert.encode(), false,
                                          false});
      m.devices.push_back(api::DeviceInfo{forged->writer, forged->encode(), false, false});
      // Three bytes that are no certificate. The entry has to be skipped without failing the whole
      // plan.
      m.devices.push_back(api::DeviceInfo{core::Id16::random(s.owner.random), {1, 2, 3}, false, false});
    }
  };
  auto plan = act.steps.writer_plan(s.unit, {});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_TRUE(plan->has_value());
  // The revoked laptop and the four entries added above all drop out, which leaves the guest's own
  // first device.
  ASSERT_EQ((*plan)->add.size(), 1u);
  EXPECT_EQ((*plan)->add.front(), s.guest.device.cert);
  EXPECT_TRUE((*plan)->remove.empty());  // the revoked laptop never wrote
  EXPECT_TRUE((*plan)->owner);

  // The editor's own plan takes no certificates of others.
  s.guest.pin(s.owner.account);
  // Gives the owner a device that is not yet a writer in the unit, so there is something the
  // guest's plan could wrongly take up.
  Party& owner_laptop = s.world.device_of(s.owner.account);
  (void)owner_laptop;
  Acting editor(s.guest);
  auto own = editor.steps.writer_plan(s.unit, {});
  ASSERT_TRUE(own.has_value()) << own.error().message();
  ASSERT_TRUE(own->has_value());
  EXPECT_TRUE((*own)->add.empty());
  EXPECT_FALSE((*own)->owner);
}

TEST(Repair, ARevokedDeviceIsRemovedAndTheKeyRotated) {
  Shared s;
  Party& desk = s.world.device_of(s.owner.account);
  {
    Acting second(desk);
    // Makes the second device a writer in the chain. Without this there would be nothing for the
    // repair to remove.
    ASSERT_TRUE(second.steps.ensure_writer(s.unit).has_value());
  }
  // Revokes the device on the server only; the chain still lists it as a writer until the repair
  // below.
  ASSERT_TRUE(s.owner.api.revoke_device(desk.device.writer).has_value());
  Acting act(s.owner);
  const auto generation = act.steps.view(s.unit)->get().state.generation;
  act.next_action();
  auto report = repair_unit(parts_of(act), s.unit);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->revoked_writers, 1u);
  EXPECT_TRUE(report->rotated);
  const auto& state = act.steps.view(s.unit)->get().state;
  EXPECT_FALSE(state.writers.contains(core::WriterId{s.owner.account.user, desk.device.writer}));
  // Removing a writer goes together with exactly one rotation, so the generation rises by one.
  EXPECT_EQ(state.generation, generation + 1);
}

TEST(Repair, AnOwnDeviceTheServerLeavesOutIsCountedNotRevoked) {
  Shared s;
  Party& desk = s.world.device_of(s.owner.account);
  {
    Acting second(desk);
    ASSERT_TRUE(second.steps.ensure_writer(s.unit).has_value());
  }
  Acting act(s.owner);
  act.api.tweak_devices = [&](std::vector<api::OwnDevice>& own) {
    std::erase_if(own, [&](const api::OwnDevice& d) { return d.writer_id == desk.device.writer; });
  };
  // Counted after the setup, which itself posts through this api, so any later difference comes
  // from the repair.
  const int posts = s.owner.api.posts;
  auto report = repair_unit(parts_of(act), s.unit);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->revoked_writers, 0u);
  // Absence from the server's list is not taken as a revocation: the device is reported as
  // unlisted, stays a writer, and no rotation follows.
  EXPECT_EQ(report->unlisted_writers, 1u);
  EXPECT_FALSE(report->rotated);
  EXPECT_EQ(s.owner.api.posts, posts);

  // This device itself left out: nothing is changed.
  act.next_action();
  act.api.tweak_devices = [&](std::vector<api::OwnDevice>& own) { own.clear(); };
  auto refused = repair_unit(parts_of(act), s.unit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ClientError::integrity(std::string(kDeviceNotListed)));
  EXPECT_EQ(s.owner.api.posts, posts);
}

// Three things must hold together: a server error, the code chain_rejected, and a text that names
// revoked-device-writer. Each refusal below breaks at least one of them.
TEST(NeedsRepair, OnlyAChainRefusalNamingARevokedWriter) {
  EXPECT_TRUE(needs_repair(ClientError::server("chain_rejected", "geweigerd: revoked-device-writer (x)")));
  EXPECT_FALSE(needs_repair(ClientError::server("chain_rejected", "geweigerd: unknown-block")));
  EXPECT_FALSE(needs_repair(ClientError::server("conflict", "revoked-device-writer")));
  EXPECT_FALSE(needs_repair(ClientError::user("revoked-device-writer")));
  EXPECT_FALSE(needs_repair(ClientError::integrity("revoked-device-writer")));
}

TEST(Devices, ListedSanitisedAndRefusedWholeWithoutADate) {
  Shared s;
  Acting act(s.owner);
  act.api.tweak_devices = [](std::vector<api::OwnDevice>& own) { own.front().name = "laptop\u202E"; };
  auto listed = devices::devices(act.api);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "laptop?");
  EXPECT_TRUE(listed->front().current);
  // A missing last_seen is accepted, unlike a missing created_at further down.
  EXPECT_FALSE(listed->front().last_seen.has_value());

  s.world.device_of(s.owner.account);
  // One entry of the two loses its date, and the whole list is refused instead of being returned
  // without it.
  act.api.tweak_devices = [](std::vector<api::OwnDevice>& own) { own.back().created_at.reset(); };
  auto refused = devices::devices(act.api);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ClientError::integrity(std::string(devices::kDeviceWithoutDate)));
}

TEST(ConfirmKey, PinsOnAMatchingFingerprintAndOtherwiseAsksWithTheRealOne) {
  Shared s;
  Acting act(s.owner);
  const std::string real = fingerprint_of(s.guest.account.keys);
  std::string wrong = real;
  // Changes the first decimal digit, for instance 7 to 0 or 0 to 1, so the wrong fingerprint has
  // the right length and differs in a single character.
  const auto digit = wrong.find_first_of("0123456789");
  wrong[digit] = wrong[digit] == '0' ? '1' : '0';

  auto asked = act.steps.confirm_key(s.guest.account.email, wrong);
  ASSERT_FALSE(asked.has_value());
  const auto* needs = asked.error().get_if<ClientError::NeedsConfirmation>();
  ASSERT_NE(needs, nullptr);
  EXPECT_EQ(needs->fingerprint, real);
  // No pin existed for the guest, so this is a first confirmation and not a changed key.
  EXPECT_FALSE(needs->changed);
  EXPECT_FALSE(s.owner.me->secrets.pins.contains(s.guest.account.user));

  auto accepted = act.steps.confirm_key(s.guest.account.email, real);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_TRUE(s.owner.me->secrets.pins.at(s.guest.account.user).confirmed);
  // Accepting one key must not leave trust_new_key switched on for the account.
  EXPECT_FALSE(s.owner.me->trust_new_key);
}

}  // namespace
}  // namespace kestrove::client::chain::share

namespace kestrove::client::chain::devices {
namespace {

using kestrove::test::Acting;
using kestrove::test::Party;
using kestrove::test::WriteWorld;

// Revoking takes two stages: begin_revoke withdraws the device on the server and returns the units
// still to be handled, then retire_device_in_unit removes it from the chain of one unit and
// reports whether the key was rotated.
TEST(RevokeDevice, RevokedOnTheServerThenRetiredInTheUnitsItsAccountOwns) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  Party& other = world.account("ander@example.test");
  const auto mine = kestrove::test::new_unit(owner);
  const auto theirs = kestrove::test::new_unit(other);
  Party& desk = world.device_of(owner.account);
  {
    Acting second(desk);
    ASSERT_TRUE(second.steps.ensure_writer(mine).has_value());
  }
  Acting act(owner);
  auto units = begin_revoke(act.api, desk.device.writer);
  ASSERT_TRUE(units.has_value()) << units.error().message();
  // The other account's unit is left out, although it exists in the same world.
  EXPECT_EQ(*units, std::vector<core::Id16>{mine});
  auto own = devices(act.api);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->size(), 1u);

  const auto generation = act.steps.view(mine)->get().state.generation;
  const core::WriterId device{owner.account.user, desk.device.writer};
  auto rotated = retire_device_in_unit(act.steps, mine, device);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_TRUE(*rotated);
  EXPECT_FALSE(act.steps.view(mine)->get().state.writers.contains(device));
  EXPECT_EQ(act.steps.view(mine)->get().state.generation, generation + 1);

  // In a unit another account owns nothing is done.
  Acting theirs_act(other);
  auto untouched = retire_device_in_unit(theirs_act.steps, theirs, device);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_FALSE(*untouched);
}

}  // namespace
}  // namespace kestrove::client::chain::devices
