// The push of one unit and the checks of its round before anything is built: who may write to the unit.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/pins.h"

#include "engine/harness.h"
#include "engine/intake/intake.h"
#include "engine/owner/owner.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine::test {
namespace {

using model::FolderStatus;
using model::ItemId;
using model::OpResult;
using model::PauseReason;

// A unit with a root folder on the loopback server; the device under test is chosen by each case.
struct PushWorld {
  PushWorld() { chain_.add_folder_node(chain_.owner_device(), root_, "gedeeld"); }

  // Serves the chain, opens the device's engine and pulls every unit.
  void open(const Device& device) {
    harness_.serve(chain_);
    if (after_serve) after_serve();
    auto opened = harness_.open(device, {.events = log_.sink()});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    for (const auto& pulled : pull_all(*engine_)) ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    if (after_open) after_open();
  }
  const core::Id16& unit() const { return chain_.folder(); }
  // A device of a new member of the unit with `role`; once its engine is open, it confirms the unit's owner as
  // its user would (the owner is another account).
  const Device& member_device(core::Role role) {
    const auto& member = member_.emplace(chain_.make_account("lid@example.test"));
    chain_.add_member(member, role);
    after_open = [this] {
      auto confirmed = confirm_owner(*engine_, unit(), client::fingerprint_of(chain_.owner().keys));
      ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
    };
    return harness_.add_device(harness_.adopt(member));
  }
  // The requests the server saw from `from` on that change something: offered links and uploaded blocks.
  std::size_t writes_since(std::size_t from) {
    const auto requests = harness_.server().http().requests();
    return static_cast<std::size_t>(std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(from), requests.end(),
                                                  [](const auto& r) {
                                                    return (r.method == "POST" && r.path.ends_with("/changes")) ||
                                                           (r.method == "PUT" && r.path.find("/blocks/") != std::string::npos);
                                                  }));
  }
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
  std::function<void()> after_open;
  std::optional<kestrove::test::ChainAccount> member_;
};

TEST(PushTest, AUnitWithNothingOpenReportsItsStatusWithoutTouchingTheServer) {
  PushWorld world;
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
    std::function<const Device&(PushWorld&)> setup;
    FolderStatus status;
    OpResult outcome;
  };
  const Case cases[] = {
      {"the owner must rotate first",
       [](PushWorld& t) -> const Device& {
         t.after_serve = [&t] { t.harness_.server().set_folder_faults(t.unit(), {.rotation_required = true}); };
         return t.harness_.add_chain_device(t.harness_.adopt(t.chain_.owner()), t.chain_.owner_device());
       },
       FolderStatus::paused(PauseReason::RotationRequired),
       OpResult{OpResult::Deferred{PauseReason::RotationRequired}}},
      {"a revoked device",
       [](PushWorld& t) -> const Device& {
         auto device = t.chain_.make_device(t.chain_.owner());
         t.chain_.add_writer(device);
         t.chain_.revoke_writer(device);
         return t.harness_.add_chain_device(t.harness_.adopt(t.chain_.owner()), device);
       },
       FolderStatus::ok(), OpResult{OpResult::Failed{std::string(kDeviceRevoked)}}},
      {"a viewer of the unit",
       [](PushWorld& t) -> const Device& { return t.member_device(core::Role::Viewer); },
       FolderStatus::paused(PauseReason::ReadOnly), OpResult{OpResult::Deferred{PauseReason::ReadOnly}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushWorld fresh;  // a world of its own per case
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
    EXPECT_EQ(fresh.writes_since(head), 0u) << "a link was offered or a block sent";
  }
}

// A viewer's operations are not offered: each push defers them read-only, they stay queued with their content,
// and the unit shows why; an editor of the same unit gets its file through.
TEST(PushTest, AViewersOperationsWaitReadOnlyWhileAnEditorsGoThrough) {
  PushWorld viewer;
  const Device& device = viewer.member_device(core::Role::Viewer);
  viewer.open(device);
  if (::testing::Test::HasFatalFailure()) return;
  const auto head = viewer.harness_.server().http().requests().size();
  const std::int64_t op = viewer.create(device, "alleen-lezen.txt");
  for (int push = 0; push < 2; ++push) {
    SCOPED_TRACE(push);
    auto report = push_with(*viewer.engine_, viewer.unit(), false);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->status, FolderStatus::paused(PauseReason::ReadOnly));
    ASSERT_EQ(report->outcomes.size(), 1u);
    EXPECT_EQ(report->outcomes[0].result, OpResult{OpResult::Deferred{PauseReason::ReadOnly}});
    auto row = viewer.engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op); });
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->state, outbox::OpState::Queued);
    EXPECT_TRUE((*row)->spool_name.has_value());
    EXPECT_EQ(viewer.engine_->folder_status(viewer.unit()).value(), FolderStatus::paused(PauseReason::ReadOnly));
  }
  EXPECT_EQ(viewer.writes_since(head), 0u);
  for (const auto& event : viewer.log_.events()) {
    EXPECT_NE(event.message, "dit apparaat is nu schrijver in de eenheid");
    EXPECT_NE(event.message, "zelfregistratie geweigerd");
  }

  PushWorld editor;
  const Device& writer = editor.member_device(core::Role::Editor);
  editor.open(writer);
  if (::testing::Test::HasFatalFailure()) return;
  editor.create(writer, "mag-wel.txt");
  auto report = push_with(*editor.engine_, editor.unit(), false);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->status, FolderStatus::ok());
  ASSERT_EQ(report->outcomes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<OpResult::Done>(report->outcomes[0].result.value));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
