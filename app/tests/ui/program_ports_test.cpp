// The translations between the coordinator's ports and the parts behind them: where the names or types differ,
// a wrong mapping would show the user another state than the part holds.
#include <gtest/gtest.h>

#include "ui/program_ports.h"

namespace kestrove::app::ui {
namespace {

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
