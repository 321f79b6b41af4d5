// The unit repair end to end on the loopback server: who may repair what, the report, and what the server's
// lists decide (a revoked device goes, a device merely left out stays).
#include "actions/devices_fixture.h"
#include "actions/reports.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;
using actions::CoreRepairReport;
using actions::Role;

// The fields are, in order: writers taken out, writers added, whether the key was renewed, and
// whether a device still waits for a confirmed pin.
constexpr CoreRepairReport kNothing{0, 0, false, false};

// Tests here check a repair from two sides: the report the core returns, and the unit's state and
// count of posted changes read afterwards. Both are needed, as a repair can post a change that its
// report does not count.
class RepairTest : public DevicesTest {
 protected:
  CoreRepairReport repair(SyncCore& core) {
    auto report = core.repair_unit(text(unit_));
    EXPECT_TRUE(report.has_value()) << report.error().code_text();
    // A failed repair yields a report that no test expects, so the caller's comparison fails as
    // well instead of passing for an empty one.
    return report.value_or(CoreRepairReport{99, 99, true, true});
  }
  // The writer certificate the server lists for a device of an account.
  std::vector<std::uint8_t> cert_of(const Device& device) {
    auto contact = engine_of(*ana_core_).api().contact(device.account->email);
    EXPECT_TRUE(contact.has_value());
    // After a failed lookup the fallback has no devices, so the loop is skipped and the failure
    // below is recorded.
    for (const auto& listed : contact.value_or(client::api::ContactInfo{}).devices) {
      if (listed.writer_id == device.writer) return listed.writer_cert;
    }
    ADD_FAILURE() << "no certificate";
    return {};
  }
};

TEST(RepairReport, CountsSaturateAtTheTopOfTheUInt32Range) {
  // 4294967295 is the largest 32-bit value. Plain narrowing would turn 4294967296 into 0 and
  // report a large repair as none, so larger counts stay at the top.
  const struct {
    std::size_t count;
    std::uint32_t reported;
  } cases[] = {{0, 0}, {1, 1}, {4294967295u, 4294967295u}, {4294967296u, 4294967295u}, {SIZE_MAX, 4294967295u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // The fifth value, 7, has no counterpart in the report and must not leak into the other
    // fields.
    const auto report = actions::repair_report_of({c.count, c.count, true, false, 7});
    EXPECT_EQ(report, (CoreRepairReport{c.reported, c.reported, true, false}));
  }
}

TEST_F(RepairTest, AViewerGetsAnEmptyReportAndAnIdNotTheCoresOrANonMemberChangeNothing) {
  ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, Role::View, fingerprint_of(cas_)).has_value());
  // Taken after the share, so any later difference would come from the repairs.
  const auto before = state_of(*ana_core_, unit_);
  const auto posted = posted_changes();
  confirm_ana(*cas_core());
  EXPECT_EQ(repair(*cas_core()), kNothing);

  const auto asked = requests();
  // The id lacks its first character and is refused before any request is made.
  EXPECT_EQ(ana_core_->repair_unit(ids::unit_id_text(unit_).substr(1)).error(), CoreError::of(K::NotFound));
  EXPECT_EQ(requests(), asked);
  // The server serves a unit's chain to its members alone: Bo's repair ends in its refusal.
  const auto refused = bo_core()->repair_unit(text(unit_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().kind(), K::Busy);
  EXPECT_EQ(posted_changes(), posted);
  EXPECT_EQ(state_of(*ana_core_, unit_), before);
}

TEST_F(RepairTest, TheOwnerTakesOutTheWriterOfARevokedDeviceNotOfOneTheServerLeavesOut) {
  // The laptop's own repair makes it a writer, and nothing else.
  const auto posted = posted_changes();
  EXPECT_EQ(repair(*laptop_core()), kNothing);
  // The one change is the laptop's own writer, which the report leaves out: it was kNothing
  // although something was posted.
  EXPECT_EQ(posted_changes(), posted + 1);
  ASSERT_TRUE(writes(state_of(*ana_core_, unit_), ana_laptop_));

  // Left out of the account's device list, not revoked: it stays.
  ASSERT_TRUE(harness_.server().set_device_listing(ana_.user, ana_laptop_.writer, {.omitted = true}));
  EXPECT_EQ(repair(*ana_core_), kNothing);
  EXPECT_EQ(posted_changes(), posted + 1);
  EXPECT_TRUE(writes(state_of(*ana_core_, unit_), ana_laptop_));

  // Revoked: its writer goes and the key turns.
  ASSERT_TRUE(harness_.server().set_device_listing(ana_.user, ana_laptop_.writer, {}));
  revoke_at_server(*ana_core_, ana_laptop_);
  const auto generation = state_of(*ana_core_, unit_).generation;
  EXPECT_EQ(repair(*ana_core_), (CoreRepairReport{1, 0, true, false}));
  const auto after = state_of(*ana_core_, unit_);
  EXPECT_FALSE(writes(after, ana_laptop_));
  // The writer is not merely dropped: the state keeps it among the revoked ones, by account and
  // writer id.
  EXPECT_TRUE(after.revoked_writers.contains({ana_.user, ana_laptop_.writer}));
  EXPECT_EQ(after.generation, generation + 1);
  EXPECT_EQ(repair(*ana_core_), kNothing);
}

TEST_F(RepairTest, TheServersRotationRequiredAloneRenewsTheKeyOnce) {
  harness_.server().set_folder_faults(unit_, {.rotation_required = true});
  const auto generation = state_of(*ana_core_, unit_).generation;
  EXPECT_EQ(repair(*ana_core_), (CoreRepairReport{0, 0, true, false}));
  EXPECT_EQ(state_of(*ana_core_, unit_).generation, generation + 1);
  // The test does not clear the flag itself; the renewal settles it, so a second repair does not
  // turn the key again.
  EXPECT_EQ(repair(*ana_core_), kNothing);
}

TEST_F(RepairTest, AnEditorTakesOutItsOwnRevokedDeviceAndLeavesTheOwnersAndTheKey) {
  ASSERT_TRUE(ana_core_->share(text(unit_), bo_.email, Role::Edit, fingerprint_of(bo_)).has_value());
  EXPECT_EQ(repair(*laptop_core()), kNothing);
  auto state = state_of(*ana_core_, unit_);
  // Both laptops must be writers beforehand, or their absence later would prove nothing.
  ASSERT_TRUE(writes(state, bo_laptop_) && writes(state, ana_laptop_));
  revoke_at_server(*bo_core(), bo_laptop_);
  revoke_at_server(*ana_core_, ana_laptop_);

  confirm_ana(*bo_core());
  // Two devices are revoked but one is counted: an editor takes out its own and leaves the key
  // renewal to the owner.
  EXPECT_EQ(repair(*bo_core()), (CoreRepairReport{1, 0, false, false}));
  const auto after = state_of(*ana_core_, unit_);
  EXPECT_FALSE(writes(after, bo_laptop_));
  EXPECT_TRUE(writes(after, bo_phone_));
  EXPECT_TRUE(writes(after, ana_laptop_));
  EXPECT_EQ(after.generation, state.generation);

  // Bo's laptop is already gone, so the owner's count is 1 for Ana's laptop, and this time the key
  // is renewed.
  EXPECT_EQ(repair(*ana_core_), (CoreRepairReport{1, 0, true, false}));
  EXPECT_FALSE(writes(state_of(*ana_core_, unit_), ana_laptop_));
}

TEST_F(RepairTest, AMembersNewDeviceWaitsForAConfirmedPinAndIsAddedByTheNextRepair) {
  ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, Role::Edit, fingerprint_of(cas_)).has_value());
  // Added after the share, so the share could not make it a writer; only a repair can.
  Device& cas_tablet = harness_.add_device(cas_);
  // Ana's laptop has never confirmed Cas: loading the unit pins Cas's keys unconfirmed.
  EXPECT_EQ(repair(*laptop_core()), (CoreRepairReport{0, 0, false, true}));
  EXPECT_FALSE(writes(state_of(*ana_core_, unit_), cas_tablet));

  ASSERT_TRUE(laptop_core()->confirm_contact(cas_.email, fingerprint_of(cas_)).has_value());
  // Confirming added nothing by itself. The next repair adds the tablet and the waiting flag
  // falls.
  EXPECT_EQ(repair(*laptop_core()), (CoreRepairReport{0, 1, false, false}));
  EXPECT_TRUE(writes(state_of(*ana_core_, unit_), cas_tablet));
  EXPECT_EQ(repair(*ana_core_), kNothing);
}

TEST_F(RepairTest, ACertificateNamingAnotherMemberOrAnotherWriterIsNeverAdded) {
  ASSERT_TRUE(ana_core_->share(text(unit_), cas_.email, Role::Edit, fingerprint_of(cas_)).has_value());
  const auto stranger = core::Id16::random(core::system_random());
  testserver::ServeFaults faults;
  // Both certificates are real but listed under Cas wrongly: Bo's phone with its own id and
  // certificate, which names another member, and a random id with the certificate of Cas's phone,
  // which names another writer. The names inside must therefore be compared with the listing.
  faults.extra_devices[cas_.user] = {{bo_phone_.writer, cert_of(bo_phone_)}, {stranger, cert_of(cas_phone_)}};
  harness_.server().set_serve_faults(unit_, faults);
  const auto posted = posted_changes();
  // Rejected entries leave no trace in the report either: they do not count as waiting for a pin.
  EXPECT_EQ(repair(*ana_core_), kNothing);
  EXPECT_EQ(posted_changes(), posted);
  const auto state = state_of(*ana_core_, unit_);
  EXPECT_FALSE(state.writers.contains({cas_.user, bo_phone_.writer}));
  EXPECT_FALSE(state.writers.contains({cas_.user, stranger}));
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
