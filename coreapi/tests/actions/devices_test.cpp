// The account's devices and the revocation of one, end to end on the loopback server.
#include "actions/devices_fixture.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;
using actions::CoreRevokeReport;
using actions::Role;

class DeviceListTest : public DevicesTest {};

TEST_F(DeviceListTest, TheServersOrderWithTheCurrentEntryFlaggedAndNamesMadeSafe) {
  ASSERT_TRUE(harness_.server().set_device_listing(ana_.user, ana_laptop_.writer, {.name = "laptop\u202Ethuis"}));
  auto raw = engine_of(*ana_core_).api().own_devices();
  ASSERT_TRUE(raw.has_value());
  auto listed = ana_core_->devices();
  ASSERT_TRUE(listed.has_value()) << listed.error().code_text();
  ASSERT_EQ(listed->size(), raw->size());
  ASSERT_EQ(listed->size(), 2u);
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const auto& device = (*listed)[i];
    SCOPED_TRACE(device.writer_id);
    EXPECT_EQ(device.writer_id, text((*raw)[i].writer_id));
    EXPECT_EQ(device.this_device, (*raw)[i].writer_id == ana_phone_.writer);
    EXPECT_EQ(device.name, (*raw)[i].writer_id == ana_phone_.writer ? "apparaat" : "laptop?thuis");
    EXPECT_EQ(device.created_at_ms,
              std::chrono::duration_cast<std::chrono::milliseconds>((*raw)[i].created_at->time_since_epoch()).count());
    EXPECT_GT(device.created_at_ms, 0);
    EXPECT_FALSE(device.last_seen_ms.has_value());
  }
}

TEST_F(DeviceListTest, AnEntryWithoutADateFailsTheWholeList) {
  ASSERT_TRUE(harness_.server().set_device_listing(ana_.user, ana_laptop_.writer, {.undated = true}));
  const auto listed = ana_core_->devices();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), CoreError::blocked("tamper"));
  EXPECT_FALSE(ana_core_->revoked());
}

class RevokeTest : public DevicesTest {
 protected:
  CoreRevokeReport revoke(SyncCore& core, const Device& device) {
    auto report = core.revoke_device(text(device.writer));
    EXPECT_TRUE(report.has_value()) << report.error().code_text();
    return report.value_or(CoreRevokeReport{{"?"}, {"?"}});
  }
  bool listed_at_server(SyncCore& core, const Device& device) {
    auto own = engine_of(core).api().own_devices();
    EXPECT_TRUE(own.has_value());
    return std::ranges::any_of(own.value_or(std::vector<client::api::OwnDevice>{}),
                               [&](const auto& d) { return d.writer_id == device.writer; });
  }
};

TEST_F(RevokeTest, AnAccountWithoutUnitsRevokesAtTheServerOnly) {
  Device& cas_tablet = harness_.add_device(cas_);
  ASSERT_TRUE(listed_at_server(*cas_core(), cas_tablet));
  EXPECT_EQ(revoke(*cas_core(), cas_tablet), CoreRevokeReport{});
  EXPECT_FALSE(listed_at_server(*cas_core(), cas_tablet));
}

TEST_F(RevokeTest, AnOwnedUnitLosesTheWriterAndTurnsItsKeyOthersUnitsAreLeftAlone) {
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, Role::Edit, fingerprint_of(bo_)).has_value());
  ASSERT_TRUE(laptop_core()->repair_unit(text(unit_)).has_value());
  const auto before = state_of(*ana_core_, unit_);
  const auto root_before = state_of(*ana_core_, root_);
  ASSERT_TRUE(writes(before, ana_laptop_) && writes(before, bo_laptop_));

  // Ana's unit holding the laptop: one removal and one rotation; her root, which it never wrote, stays as it was.
  auto posted = posted_changes();
  EXPECT_EQ(revoke(*ana_core_, ana_laptop_), CoreRevokeReport{});
  EXPECT_EQ(posted_changes(), posted + 2);
  const auto after = state_of(*ana_core_, unit_);
  EXPECT_FALSE(writes(after, ana_laptop_));
  EXPECT_EQ(after.generation, before.generation + 1);
  EXPECT_EQ(state_of(*ana_core_, root_), root_before);

  // Bo's only unit is Ana's, whom his phone has not confirmed: that unit waits for him. Once he has, it is
  // loaded and left alone, and the server's "not_found" for the device revoked before is no failure.
  posted = posted_changes();
  EXPECT_EQ(revoke(*bo_core(), bo_laptop_), (CoreRevokeReport{{}, {text(unit_)}}));
  EXPECT_FALSE(listed_at_server(*bo_core(), bo_laptop_));
  confirm_ana(*bo_core());
  EXPECT_EQ(revoke(*bo_core(), bo_laptop_), CoreRevokeReport{});
  EXPECT_EQ(posted_changes(), posted);
  EXPECT_TRUE(writes(state_of(*ana_core_, unit_), bo_laptop_));

  // Again: the server no longer knows the device ("not_found"), the units are worked on again, nothing changes.
  const auto pulled = pulls_of(unit_);
  posted = posted_changes();
  EXPECT_EQ(revoke(*ana_core_, ana_laptop_), CoreRevokeReport{});
  EXPECT_EQ(posted_changes(), posted);
  EXPECT_GT(pulls_of(unit_), pulled);
}

TEST_F(RevokeTest, TheOtherProgramsLeaseOnOneUnitFailsThatUnitAloneAndTheRestIsDone) {
  ASSERT_TRUE(laptop_core()->repair_unit(text(unit_)).has_value());
  LeaseChild child(ana_phone_, root_, harness_.clock()->now_ms());
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.take());
  EXPECT_EQ(revoke(*ana_core_, ana_laptop_), (CoreRevokeReport{{text(root_)}, {}}));
  EXPECT_FALSE(writes(state_of(*ana_core_, unit_), ana_laptop_));
  EXPECT_FALSE(listed_at_server(*ana_core_, ana_laptop_));
  child.release();
}

TEST_F(RevokeTest, AnIdNotInItsCanonicalFormOrThisDevicesOwnSendsNothing) {
  std::string upper = text(ana_laptop_.writer);
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const struct {
    std::string id;
    CoreError error;
  } cases[] = {{upper, CoreError::of(K::NotFound)},
               {"", CoreError::of(K::NotFound)},
               {text(ana_phone_.writer), CoreError::of(K::ThisDevice)}};
  const auto asked = requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ana_core_->revoke_device(c.id).error(), c.error);
  }
  EXPECT_EQ(requests(), asked);
  EXPECT_TRUE(listed_at_server(*ana_core_, ana_laptop_));
}

TEST_F(RevokeTest, ARefusedSessionStopsAtOnceAsThisDevicesRevocation) {
  // The phone revokes the laptop; the laptop, not knowing, tries to revoke Ana's phone.
  revoke_at_server(*ana_core_, ana_laptop_);
  const auto refused = laptop_core()->revoke_device(text(ana_phone_.writer));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::of(K::DeviceRevoked));
  EXPECT_TRUE(laptop_core()->revoked());
  EXPECT_TRUE(listed_at_server(*ana_core_, ana_phone_));
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test

namespace kestrove::coreapi::engine::test {
namespace {

// This device's session refused while the units are worked on: the call stops there with DeviceRevoked, the
// units after it untouched, the revocation at the server standing.
TEST_F(RevokeTest, ARefusedSessionInTheUnitsStopsAtOnce) {
  Device& ana_desk = harness_.add_device(ana_);
  // Whichever unit comes first is refused, and so is the session's recovery: the phone's session is gone.
  for (const auto& unit : {root_, unit_}) {
    harness_.server().fail_next("GET", "/api/v1/folders/" + text(unit), 401, "unauthorized");
  }
  harness_.server().fail_next("POST", "/api/v1/auth/refresh", 401, "unauthorized");
  harness_.server().http().clear_requests();
  const auto refused = ana_core_->revoke_device(text(ana_desk.writer));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::of(K::DeviceRevoked));
  EXPECT_TRUE(ana_core_->revoked());
  // The first unit was asked (and pulled once more after its failed step); the second never.
  std::size_t units_asked = 0;
  for (const auto& unit : {root_, unit_}) units_asked += requests_to("GET", "/api/v1/folders/" + text(unit)) > 0 ? 1 : 0;
  EXPECT_EQ(units_asked, 1u);
  EXPECT_EQ(requests_to("DELETE", "/api/v1/devices/" + text(ana_desk.writer)), 1u);
  EXPECT_FALSE(listed_at_server(*laptop_core(), ana_desk));
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
