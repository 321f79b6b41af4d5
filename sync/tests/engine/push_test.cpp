// The push of one unit and the checks of its round before anything is built: who may write to the unit.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/sync/engine/intake.h"
#include "kestrove/sync/engine/pull.h"
#include "kestrove/sync/engine/push.h"

#include "engine/harness.h"

namespace kestrove::sync::engine::test {
namespace {

using model::FolderStatus;
using model::ItemId;
using model::OpResult;
using model::PauseReason;

// A unit with a root folder on the loopback server; the device under test is chosen by each case.
struct World {
  World() { chain_.add_folder_node(chain_.owner_device(), root_, "gedeeld"); }

  // Serves the chain, opens the device's engine and pulls every unit.
  void open(const Device& device) {
    harness_.serve(chain_);
    if (after_serve) after_serve();
    auto opened = harness_.open(device, {.events = log_.sink()});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    for (const auto& pulled : pull_all(*engine_)) ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  }
  const core::Id16& unit() const { return chain_.folder(); }
  std::int64_t create(const Device& device, const std::string& name) {
    const auto dir = device.home->path() / "bron";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << "inhoud";
    auto op = create_file(*engine_, ItemId{unit(), root_}, name, dir / name);
    EXPECT_TRUE(op.has_value()) << op.error().message();
    return op.value_or(0);
  }

  Harness harness_;
  kestrove::test::TestChain chain_{41};
  const core::Id16 root_ = chain_.new_node();
  EventLog log_;
  std::shared_ptr<Engine> engine_;
  std::function<void()> after_serve;
};

TEST(PushTest, AUnitWithNothingOpenReportsItsStatusWithoutTouchingTheServer) {
  World world;
  auto& harness_ = world.harness_;
  auto& log_ = world.log_;
  world.open(harness_.add_chain_device(harness_.adopt(world.chain_.owner()), world.chain_.owner_device()));
  auto& engine_ = world.engine_;
  harness_.server().http().clear_requests();
  auto report = push_with(*engine_, world.unit(), false);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->status, FolderStatus::ok());
  EXPECT_TRUE(report->outcomes.empty());
  EXPECT_TRUE(harness_.server().http().requests().empty());
  EXPECT_TRUE(log_.events().empty() || log_.events().back().message != "push afgerond");

  auto missing = push_with(*engine_, core::Id16::random(core::system_random()), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);
}

TEST(PushTest, ADeviceThatMayNotWriteGetsNoLink) {
  struct Case {
    const char* name;
    // Prepares the chain and the server; gives the device to push from.
    std::function<const Device&(World&)> setup;
    FolderStatus status;
    OpResult outcome;
  };
  const Case cases[] = {
      {"the owner must rotate first",
       [](World& t) -> const Device& {
         t.after_serve = [&t] { t.harness_.server().set_folder_faults(t.unit(), {.rotation_required = true}); };
         return t.harness_.add_chain_device(t.harness_.adopt(t.chain_.owner()), t.chain_.owner_device());
       },
       FolderStatus::paused(PauseReason::RotationRequired),
       OpResult{OpResult::Deferred{PauseReason::RotationRequired}}},
      {"a revoked device",
       [](World& t) -> const Device& {
         auto device = t.chain_.make_device(t.chain_.owner());
         t.chain_.add_writer(device);
         t.chain_.revoke_writer(device);
         return t.harness_.add_chain_device(t.harness_.adopt(t.chain_.owner()), device);
       },
       FolderStatus::ok(), OpResult{OpResult::Failed{std::string(kRevokedText)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World fresh;  // a world of its own per case
    const Device& device = c.setup(fresh);
    fresh.open(device);
    if (::testing::Test::HasFatalFailure()) return;
    const auto head = fresh.harness_.server().http().requests().size();
    fresh.create(device, "nee.txt");
    auto report = push_with(*fresh.engine_, fresh.unit(), false);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->status, c.status);
    ASSERT_EQ(report->outcomes.size(), 1u);
    EXPECT_EQ(report->outcomes[0].result, c.outcome);
    for (std::size_t i = head; i < fresh.harness_.server().http().requests().size(); ++i) {
      const auto& request = fresh.harness_.server().http().requests()[i];
      EXPECT_FALSE(request.method == "POST" && request.path.ends_with("/changes")) << "a link was offered";
    }
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
