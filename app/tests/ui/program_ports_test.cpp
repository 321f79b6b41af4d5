// The translations between the coordinator's ports and the parts behind them: where the names or types differ,
// a wrong mapping would show the user another state than the part holds.
#include <gtest/gtest.h>

#include "ui/program_ports.h"
#include "unscripted_core.h"

namespace kestrove::app::ui {
namespace {

using sharing::split_phase_of;
using sharing::watch_of_unit;
using sync::forget_changed_key;

using Phase = appshared::sharing::ShareSplitPhase;

TEST(ProgramPortsTest, EverySplitPhaseOfTheQueueKeepsItsMeaningInTheModel) {
  const struct {
    Phase phase;
    model::ShareSplitPhase shown;
  } cases[] = {
      {Phase{Phase::Needed{}}, model::ShareSplitPhase::Needed},
      {Phase{Phase::Running{}}, model::ShareSplitPhase::Running},
      {Phase{Phase::Failed{"kapot"}}, model::ShareSplitPhase::Failed},
      {Phase{Phase::Impossible{appshared::sharing::ShareJobFailure{appshared::sharing::ShareJobFailure::Gone{}}}},
       model::ShareSplitPhase::Impossible},
      {Phase{Phase::Ready{}}, model::ShareSplitPhase::Ready},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_phase_of(c.phase), c.shown) << "phase index " << c.phase.value.index();
  }
}

TEST(ProgramPortsTest, AWatchIsFoundByItsUnitOnly) {
  const std::vector<appshared::sharing::SplitWatch> watches{
      {"unit-a", "item-1", "Foto's"}, {"unit-b", "item-2", "Werk"}, {"unit-b", "item-3", "Werk oud"}};
  const auto second = watch_of_unit(watches, "unit-b");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->item_id, "item-2");
  EXPECT_FALSE(watch_of_unit(watches, "item-1").has_value());  // an item id is not a unit id
  EXPECT_FALSE(watch_of_unit({}, "unit-a").has_value());
}

TEST(ProgramPortsTest, ForgettingAChangedKeyClosesOnlyThatFolder) {
  model::AppModel model;
  model.set_changed_keys({{"map-1", {std::string("an@voorbeeld.nl"), "AB12"}}, {"map-2", {std::nullopt, "CD34"}}});
  int changes = 0;
  model.observe([&changes] { ++changes; });

  forget_changed_key(model, "map-1");
  EXPECT_EQ(model.changed_keys().size(), 1u);
  EXPECT_TRUE(model.changed_keys().contains("map-2"));
  EXPECT_EQ(changes, 1);

  forget_changed_key(model, "map-1");  // nothing shown for it any more: no change to tell
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace kestrove::app::ui

namespace kestrove::app::ui {
namespace {

// The devices pane keeps finished tasks (and with them its core adapter) until its next action: the adapter must
// not keep the core open, or a sign-out's logout finds it open and refuses.
TEST(ProgramPortsTest, TheDevicesPaneHoldsTheCoreOnlyWhileACallRuns) {
  auto core = std::make_shared<testing::UnscriptedCore>();
  const auto adapter = weak_devices_core(core);
  EXPECT_EQ(core.use_count(), 1);

  const auto asked = adapter->devices();  // reaches the core: its own refusal
  ASSERT_FALSE(asked.has_value());
  ASSERT_NE(asked.error().core(), nullptr);
  EXPECT_EQ(asked.error().core()->kind(), kern::error::CoreError::Kind::NotFound);

  core.reset();
  const auto gone = adapter->devices();
  ASSERT_FALSE(gone.has_value());
  ASSERT_NE(gone.error().core(), nullptr);
  EXPECT_EQ(gone.error().core()->kind(), kern::error::CoreError::Kind::NotLoggedIn);
}

}  // namespace
}  // namespace kestrove::app::ui
