// The engine's holds on a unit lease: works of one engine on one unit share the lease row, and the row goes only
// when the last of them ends. The other program's engine over the same database must find the unit taken for as
// long as any of them runs.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/sync/keys.h"

#include "engine/core/engine.h"
#include "engine/harness.h"
#include "engine/intake/intake.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "engine/two_devices.h"
#include "store/outbox/tables.h"
#include "store/tables/leases.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::FolderStatus;
using model::ItemId;

class UnitHoldsTest : public ::testing::Test, protected TwoDevices {
 protected:
  UnitHoldsTest() : TwoDevices(47) {}

  void SetUp() override {
    chain_.add_folder_node(chain_.owner_device(), root_, "gedeeld");
    harness_.serve(chain_);
    // A's events go to its log, and each message to `on_a_event` as well while a case sets it.
    EventSink logged = a_log_.sink();
    auto app = harness_.open(a_device_, {.holder = "app-1", .events = [this, logged](Level level, std::string_view message,
                                                                                    std::span<const Field> fields) {
                                           logged(level, message, fields);
                                           if (on_a_event) on_a_event(message);
                                         }});
    ASSERT_TRUE(app.has_value()) << app.error().message();
    a_ = *app;
    auto extension = harness_.open(a_device_, {.holder = "extensie-2", .events = b_log_.sink()});
    ASSERT_TRUE(extension.has_value()) << extension.error().message();
    extension_ = *extension;
    for (const auto& pulled : pull_all(*a_)) ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  }
  void TearDown() override {
    harness_.server().on_request({});
    on_a_event = {};
  }

  const core::Id16& unit() const { return chain_.folder(); }

  std::int64_t queue_create(const std::string& name, const std::string& bytes) {
    const auto dir = a_device_.home->path() / "bron";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
    auto op = create_file(*a_, ItemId{unit(), root_}, name, dir / name);
    EXPECT_TRUE(op.has_value()) << op.error().message();
    return op.value_or(0);
  }
  std::optional<std::string> lease_holder() {
    auto held = a_->with_read([&](store::Connection& c) -> Result<std::optional<std::string>> {
      for (const auto* holder : {"app-1", "extensie-2"}) {
        auto is = tables::holds_lease(c, unit(), holder, a_->now_ms());
        if (!is) return std::unexpected(is.error());
        if (*is) return std::optional<std::string>(holder);
      }
      return std::optional<std::string>{};
    });
    EXPECT_TRUE(held.has_value());
    return held.value_or(std::nullopt);
  }

  // Opens device B (another device of the account) and pulls the unit there.
  void open_b() {
    auto b = harness_.open(b_device_, {.events = b_log_.sink()});
    ASSERT_TRUE(b.has_value()) << b.error().message();
    b_ = *b;
    for (const auto& pulled : pull_all(*b_)) ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  }
  // B adds a file to the root and pushes it: a new head of the unit that A has not pulled.
  void b_adds(const std::string& name) {
    const auto dir = b_device_.home->path() / "bron";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << "van b";
    auto op = create_file(*b_, ItemId{unit(), root_}, name, dir / name);
    ASSERT_TRUE(op.has_value()) << op.error().message();
    auto pushed = push_with(*b_, unit(), true);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    ASSERT_EQ(pushed->status, FolderStatus::ok());
  }
  // Whether A's store holds a live item of this name.
  bool a_holds(const std::string& name) {
    auto rows = a_->with_read([&](store::Connection& c) { return tables::live_nodes_in_folder(c, unit()); });
    EXPECT_TRUE(rows.has_value());
    for (const auto& row : rows.value_or(std::vector<tables::NodeRow>{})) {
      if (std::string(row.name.begin(), row.name.end()) == name) return true;
    }
    return false;
  }
  // At A's first block upload (its push's round holds the view): B adds "van-b.txt", a head A has not pulled, and
  // A's watch pulls (into `watched`); then `then`.
  void race_at_first_upload(std::atomic<bool>& seen, std::optional<PullReport>& watched, std::function<void()> then) {
    harness_.server().on_request([&, then](const testserver::RecordedRequest& request) {
      if (request.method != "PUT" || request.path.find("/blocks/") == std::string::npos) return;
      if (seen.exchange(true)) return;
      b_adds("van-b.txt");
      auto pulled = watch_pull();
      if (pulled) watched = *pulled;
      then();
    });
  }
  // A's push of a new file, with the same race, after which the extension takes the unit over from the app
  // (`taken`: it holds it); with `let_go` it lets go as soon as A's push has given up. The push's report.
  Result<PushReport> push_while_the_extension_takes_over(bool let_go, std::optional<PullReport>& watched,
                                                         std::atomic<bool>& taken) {
    open_b();
    (void)queue_create("groot.bin", std::string(5000, 'x'));
    std::atomic<bool> seen{false};
    race_at_first_upload(seen, watched, [&] {
      auto moved = a_->with_tx([&](store::WriteTx& tx) -> Result<bool> {
        if (auto released = tables::release_lease(tx, unit(), "app-1"); !released) {
          return std::unexpected(released.error());
        }
        return tables::take_lease(tx, unit(), "extensie-2", a_->now_ms(), tables::kUnitLeaseMs);
      });
      taken = moved.value_or(false);
    });
    on_a_event = [&](std::string_view message) {
      if (let_go && message == "push afgerond" && taken.exchange(false)) extension_lets_go();
    };
    auto pushed = push_with(*a_, unit(), true);
    harness_.server().on_request({});
    on_a_event = {};
    EXPECT_TRUE(seen.load());
    return pushed;
  }
  void extension_lets_go() {
    auto released = a_->with_tx([&](store::WriteTx& tx) { return tables::release_lease(tx, unit(), "extensie-2"); });
    EXPECT_TRUE(released.has_value());
  }
  // The watch's pull of A, as the core's watch makes it.
  Result<PullReport> watch_pull() {
    return pull_with(*a_, unit(), {.ignore_retry_wait = true, .not_during_push = true});
  }

  std::shared_ptr<Engine> extension_;
  std::function<void(std::string_view message)> on_a_event;
};

// The app's push is held at its first block upload. Meanwhile a pull, a unit action and a failure record of the
// same engine begin and end on the unit; the extension must still find the unit taken (its push stays away and
// leaves the queued create alone), and the row goes when the push ends.
TEST_F(UnitHoldsTest, AnotherWorkOfTheSameEngineDoesNotGiveAwayAPushsLease) {
  const auto op = queue_create("groot.bin", std::string(5000, 'x'));
  std::atomic<bool> seen{false};
  std::optional<bool> pulled_ok;
  std::optional<bool> acted_ok;
  std::optional<std::string> after_pull;
  std::optional<std::string> after_action;
  std::optional<PushReport> extension_push;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method != "PUT" || request.path.find("/blocks/") == std::string::npos) return;
    if (seen.exchange(true)) return;
    auto pulled = pull_with(*a_, unit(), {.ignore_retry_wait = true});
    pulled_ok = pulled.has_value();
    after_pull = lease_holder();
    auto acted = with_unlocked(*a_, unit(), [](client::api::FolderApi&, client::Unlocked&) -> client::ClientResult<int> {
      return 1;
    });
    acted_ok = acted.has_value();
    after_action = lease_holder();
    auto pushed = push_with(*extension_, unit(), true);
    if (pushed) extension_push = *pushed;
  });
  auto pushed = push_with(*a_, unit(), true);
  harness_.server().on_request({});
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  ASSERT_TRUE(seen.load());
  EXPECT_EQ(pulled_ok, true);
  EXPECT_EQ(acted_ok, true);
  EXPECT_EQ(after_pull, "app-1");
  EXPECT_EQ(after_action, "app-1");
  ASSERT_TRUE(extension_push.has_value());
  EXPECT_EQ(extension_push->status, FolderStatus::paused(model::PauseReason::Busy));
  for (const auto& outcome : extension_push->outcomes) {
    EXPECT_FALSE(std::holds_alternative<model::OpResult::Done>(outcome.result.value)) << outcome.op_id;
  }
  ASSERT_EQ(pushed->outcomes.size(), 1u);
  EXPECT_EQ(pushed->outcomes[0].op_id, op);
  EXPECT_TRUE(std::holds_alternative<model::OpResult::Done>(pushed->outcomes[0].result.value));
  EXPECT_EQ(lease_holder(), std::nullopt);
  EXPECT_EQ(a_->unit_holds().count(unit()), 0u);
}

// Holds count per unit and give the row back with the last one; a hold that ends without its transaction leaves
// the row to lapse rather than free the unit for a work of this engine still running.
TEST_F(UnitHoldsTest, TheRowGoesWithTheLastHold) {
  const auto take = [&](Engine& engine) {
    auto taken = engine.with_tx([&](store::WriteTx& tx) {
      return tables::take_lease(tx, unit(), engine.settings().holder, engine.now_ms(), tables::kUnitLeaseMs);
    });
    return taken.value_or(false);
  };
  {
    UnitHold first(*a_, unit());
    ASSERT_TRUE(take(*a_));
    {
      UnitHold second(*a_, unit());
      ASSERT_TRUE(take(*a_));
      EXPECT_EQ(a_->unit_holds().count(unit()), 2u);
      ASSERT_TRUE(second.release().has_value());
      EXPECT_EQ(lease_holder(), "app-1");
      ASSERT_TRUE(second.release().has_value());  // a second release is no second leave
      EXPECT_EQ(a_->unit_holds().count(unit()), 1u);
    }
    EXPECT_FALSE(take(*extension_));
    ASSERT_TRUE(first.release().has_value());
    EXPECT_EQ(lease_holder(), std::nullopt);
  }
  EXPECT_TRUE(take(*extension_));
  EXPECT_FALSE(take(*a_));
}

// B's new head lands while A's push uploads, and A's watch hears of it then: its pull leaves the unit to the push
// (the push holds the view) and brings nothing. The push's next pull fetches B's file; that the watch still has
// something to announce rests on the push naming the unit for it.
TEST_F(UnitHoldsTest, AChangeThatAPushPulledForASkippedWatchIsNamedForTheWatch) {
  open_b();
  (void)queue_create("groot.bin", std::string(5000, 'x'));
  std::atomic<bool> seen{false};
  std::optional<PullReport> watched;
  race_at_first_upload(seen, watched, [] {});
  auto pushed = push_with(*a_, unit(), true);
  harness_.server().on_request({});
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  ASSERT_TRUE(seen.load());
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(watched->new_links, 0u);  // left to the push
  EXPECT_TRUE(watched->touched.empty());
  EXPECT_EQ(pushed->status, FolderStatus::ok());
  EXPECT_TRUE(a_holds("van-b.txt"));
  EXPECT_EQ(take_unannounced(*a_), std::vector<core::Id16>{unit()});
  EXPECT_TRUE(take_unannounced(*a_).empty());  // once
  // With no push on the unit, the watch's pull is an ordinary one.
  b_adds("later.txt");
  auto later = watch_pull();
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_GT(later->new_links, 0u);
  EXPECT_TRUE(a_holds("later.txt"));
  EXPECT_TRUE(take_unannounced(*a_).empty());
}

// The same skip, but the push then stops Busy: the other program took the unit while A uploaded, so none of the
// push's rounds pulls again. The push still owes the watch its pull, and runs it on the way out once the unit is
// free again.
TEST_F(UnitHoldsTest, APushThatStopsBusyAfterASkippedWatchStillPullsTheNewHead) {
  std::optional<PullReport> watched;
  std::atomic<bool> taken{false};
  auto pushed = push_while_the_extension_takes_over(true, watched, taken);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(watched->new_links, 0u);
  EXPECT_EQ(pushed->status, FolderStatus::paused(model::PauseReason::Busy));
  EXPECT_FALSE(taken.load());  // the push got as far as its end
  EXPECT_TRUE(a_holds("van-b.txt"));
  EXPECT_EQ(take_unannounced(*a_), std::vector<core::Id16>{unit()});
  EXPECT_TRUE(take_owed_pulls(*a_).empty());
}

// The same, but the extension still holds the unit when A's push ends: the pull on the way out finds it busy as
// well. The unit is left to the watch, which pulls it again once the extension let go.
TEST_F(UnitHoldsTest, APushWhoseLastPullFindsTheUnitBusyLeavesItToTheWatch) {
  std::optional<PullReport> watched;
  std::atomic<bool> taken{false};
  auto pushed = push_while_the_extension_takes_over(false, watched, taken);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  ASSERT_TRUE(taken.load());
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(watched->new_links, 0u);
  EXPECT_EQ(pushed->status, FolderStatus::paused(model::PauseReason::Busy));
  EXPECT_FALSE(a_holds("van-b.txt"));
  EXPECT_TRUE(take_unannounced(*a_).empty());
  EXPECT_EQ(take_owed_pulls(*a_), std::vector<core::Id16>{unit()});
  EXPECT_TRUE(take_owed_pulls(*a_).empty());  // once
  auto busy = watch_pull();
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_EQ(busy->status, FolderStatus::paused(model::PauseReason::Busy));
  extension_lets_go();
  auto again = watch_pull();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->status, FolderStatus::ok());
  EXPECT_GT(again->new_links, 0u);
  EXPECT_TRUE(a_holds("van-b.txt"));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
