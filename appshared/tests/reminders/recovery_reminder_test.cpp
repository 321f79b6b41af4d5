/*
 * Checks when the reminder about the recovery code is due, how its state is kept in the settings
 * file, and what its text tells the user. The rule is a pure function of state, check value and
 * time, so its boundaries are tested without a file. The store tests then run sign-up, snoozing
 * and completion against a real file in a temporary directory.
 */
#include "kestrove/appshared/reminders/recovery_reminder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::reminders {
namespace {

using namespace std::chrono_literals;

const Date kStart = Date{} + 1'700'000'000s;

// Both limits are inclusive: 604800 s is 7 x 86400 s, and at exactly that age, or exactly when a
// snooze ends, the reminder is due. An expired snooze does not shorten the week.
TEST(ReminderRule, IsDueAWeekAfterSignUpUnlessHeldBack) {
  struct Case {
    const char* name;
    ReminderState state;
    bool has_check;
    Date now;
    bool due;
  };
  const Case cases[] = {
      {"exactly a week", {kStart, false, std::nullopt}, true, kStart + 604800s, true},
      {"a second short of a week", {kStart, false, std::nullopt}, true, kStart + 604799s, false},
      {"no check value", {kStart, false, std::nullopt}, false, kStart + 700000s, false},
      {"done", {kStart, true, std::nullopt}, true, kStart + 700000s, false},
      {"no sign-up date", {std::nullopt, false, std::nullopt}, true, kStart + 700000s, false},
      {"snooze ends now", {kStart, false, kStart + 700000s}, true, kStart + 700000s, true},
      {"snooze ends a second later", {kStart, false, kStart + 700001s}, true, kStart + 700000s, false},
      {"snooze over but a week not yet", {kStart, false, kStart + 10s}, true, kStart + 20s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_due(c.state, c.has_check, c.now), c.due);
  }
}

// Declaration order matters here. The file needs the directory and the store needs the file, and
// destruction runs in reverse, so the directory goes last.
class ReminderStoreTest : public testing::Test {
 protected:
  test::TempDir dir{"reminder"};
  platform::settings::SettingsFile file{dir / "instellingen.json"};
  ReminderStore store{file};
};

TEST_F(ReminderStoreTest, KeepsTheStateUnderItsThreeKeys) {
  EXPECT_EQ(store.load(), ReminderState{});
  store.start_if_unknown(kStart);
  store.start_if_unknown(kStart + 50s);  // the first date stays
  store.snooze(kStart + 100s);
  // A snooze lasts 86400 s, one day, counted from the moment passed in, not from the sign-up date.
  EXPECT_EQ(store.load(), (ReminderState{kStart, false, kStart + 100s + 86400s}));
  store.snooze(kStart + 10s);  // replaces a later snooze too
  EXPECT_EQ(store.load().snoozed_until, kStart + 10s + 86400s);

  store.mark_done();
  EXPECT_EQ(store.load(), (ReminderState{kStart, true, std::nullopt}));
  store.snooze(kStart);
  // A new sign-up starts over: it overwrites the date and clears both the done mark and the snooze
  // set just before.
  store.signed_up(kStart + 1000s);
  EXPECT_EQ(store.load(), (ReminderState{kStart + 1000s, false, std::nullopt}));
  // What is on disk is the settings file's date form under the agreed key.
  EXPECT_EQ(file.date("herstelcodeAangemeldOp"), kStart + 1000s);
  EXPECT_EQ(file.boolean("herstelcodeGecontroleerd"), false);
}

// The date here is text, the done mark a number and the snooze a boolean. Each reads as its
// default, but start_if_unknown goes by the key being present, so the stored value stays.
TEST_F(ReminderStoreTest, AWronglyTypedDateReadsAsNoneButIsNotReplaced) {
  ASSERT_TRUE(file.set("herstelcodeAangemeldOp", std::string("gisteren")).has_value());
  ASSERT_TRUE(file.set("herstelcodeGecontroleerd", 1.0).has_value());
  ASSERT_TRUE(file.set("herstelcodeLaterNa", true).has_value());
  EXPECT_EQ(store.load(), ReminderState{});
  store.start_if_unknown(kStart);
  EXPECT_EQ(file.text("herstelcodeAangemeldOp"), "gisteren");
  // Far more than a week has passed, yet without a readable date nothing is due.
  EXPECT_FALSE(is_due(store.load(), true, kStart + 10'000'000s));
}

TEST(ReminderText, SaysWhereANewCodeIsMade) {
  EXPECT_NE(text::kLost.find("Een nieuwe herstelcode maak je in de instellingen, bij Account."), std::string_view::npos);
  EXPECT_EQ(text::kLost.find("kan nog niet"), std::string_view::npos);
}

}  // namespace
}  // namespace kestrove::appshared::reminders
