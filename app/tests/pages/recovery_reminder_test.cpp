// The recovery-code reminder over its settings file and a verifier whose answer the test chooses: due at exactly
// a week, snoozed for exactly a day, never without a check value (and no week started then), a right, a wrong
// and an untestable code, "Ik ben hem kwijt" stored at once with the corrected lost text, and one test at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/test/temp_dir.h"
#include "pages/recovery_reminder.h"

namespace kestrove::app::pages {
namespace {

using namespace std::chrono_literals;
using appshared::reminders::ReminderStore;
using Stage = RecoveryReminderController::Stage;

class ChosenVerifier final : public ReminderVerifier {
 public:
  explicit ChosenVerifier(platform::loop::MainLoop& loop) : loop_(loop) {}
  bool has_check() override { return check; }
  Task<std::optional<bool>> verify(std::string code) override {
    codes.push_back(code);
    auto waiting = platform::loop::after(loop_, 100ms);
    co_await waiting;
    co_return answer;
  }
  bool check = true;
  std::optional<bool> answer = true;
  std::vector<std::string> codes;

 private:
  platform::loop::MainLoop& loop_;
};

class Reminder : public ::testing::Test {
 protected:
  ReminderStore store() { return ReminderStore(platform::settings::SettingsFile(dir_.path() / "instellingen.json")); }
  std::unique_ptr<RecoveryReminderController> controller() {
    return std::make_unique<RecoveryReminderController>(store(), verifier_);
  }
  void settle() { loop_.run_until_idle(); }

  test::TempDir dir_{"reminder"};
  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  std::shared_ptr<ChosenVerifier> verifier_ = std::make_shared<ChosenVerifier>(loop_);
  Date signed_up_ = Date(std::chrono::sys_days{std::chrono::year{2026} / 12 / 1});
};

TEST_F(Reminder, DueAtExactlyAWeekAndSnoozedForExactlyADay) {
  auto reminder = controller();
  reminder->signed_up(signed_up_);
  reminder->refresh(signed_up_ + 604800s - 1s);
  EXPECT_FALSE(reminder->due()) << "six days, 23 hours, 59 minutes and 59 seconds";
  reminder->refresh(signed_up_ + 604800s);
  EXPECT_TRUE(reminder->due());
  EXPECT_EQ(reminder->stage(), Stage::Ask);

  const auto asked = signed_up_ + 604800s;
  reminder->set_input("ABCD");
  reminder->later(asked);
  EXPECT_FALSE(reminder->due());
  EXPECT_EQ(reminder->input(), "");
  // A new start within the day does not ask; at the snooze's own moment it does, with an empty field.
  auto next_start = controller();
  next_start->refresh(asked + 86400s - 1s);
  EXPECT_FALSE(next_start->due());
  next_start->refresh(asked + 86400s);
  EXPECT_TRUE(next_start->due());
  EXPECT_EQ(next_start->stage(), Stage::Ask);
  EXPECT_EQ(next_start->input(), "");
}

TEST_F(Reminder, WithoutACheckValueNeverAskedAndNoWeekStarted) {
  verifier_->check = false;
  auto reminder = controller();
  reminder->refresh(signed_up_);
  reminder->refresh(signed_up_ + 30 * 86400s);
  EXPECT_FALSE(reminder->due());
  EXPECT_FALSE(store().load().signed_up_at) << "no date is started for a device without a check value";

  // With a check value but no date, the first evaluation starts the week.
  verifier_->check = true;
  reminder->refresh(signed_up_);
  EXPECT_EQ(store().load().signed_up_at, std::optional<Date>(signed_up_));
  reminder->refresh(signed_up_ + 604800s);
  EXPECT_TRUE(reminder->due());
}

TEST_F(Reminder, ARightCodeIsStoredAsDoneAndAWrongOrUntestableOneKeepsTheField) {
  auto reminder = controller();
  reminder->signed_up(signed_up_);
  reminder->refresh(signed_up_ + 8 * 86400s);
  ASSERT_TRUE(reminder->due());

  struct Case {
    std::optional<bool> answer;
    std::optional<std::string> message;
  };
  for (const auto& c : {Case{false, std::string(appshared::reminders::text::kWrong)},
                        Case{std::nullopt, std::string(RecoveryReminderController::kCannotTest)}}) {
    verifier_->answer = c.answer;
    reminder->set_input("  ABCD-EFGH  ");
    reminder->verify();
    EXPECT_TRUE(reminder->busy());
    EXPECT_FALSE(reminder_check_enabled(*reminder)) << "one test at a time";
    reminder->verify();  // Return while the test runs
    settle();
    EXPECT_FALSE(reminder->busy());
    EXPECT_EQ(reminder->message(), c.message);
    EXPECT_EQ(reminder->input(), "  ABCD-EFGH  ") << "the typed code stays for another try";
    EXPECT_EQ(reminder->stage(), Stage::Ask);
    EXPECT_FALSE(store().load().done);
  }
  EXPECT_EQ(verifier_->codes, (std::vector<std::string>{"ABCD-EFGH", "ABCD-EFGH"}))
      << "trimmed at both ends, and a second press while busy starts no second test";

  // Typing more keeps the message; the next test clears it as it starts.
  reminder->set_input("ABCD-EFGH-JKLM");
  EXPECT_TRUE(reminder->message());
  verifier_->answer = true;
  reminder->verify();
  EXPECT_FALSE(reminder->message());
  settle();
  EXPECT_EQ(reminder->stage(), Stage::Right);
  EXPECT_EQ(reminder->input(), "");
  EXPECT_TRUE(store().load().done);
  reminder->close();
  EXPECT_FALSE(reminder->due());
  EXPECT_EQ(reminder->stage(), Stage::Ask);
  auto later_start = controller();
  later_start->refresh(signed_up_ + 100 * 86400s);
  EXPECT_FALSE(later_start->due()) << "settled for good";
}

TEST_F(Reminder, ABlankFieldTestsNothing) {
  auto reminder = controller();
  reminder->set_input(" \t ");
  EXPECT_TRUE(reminder_check_enabled(*reminder)) << "blanks enable the button";
  reminder->verify();
  EXPECT_FALSE(reminder->busy());
  reminder->set_input("\r\n\u3000\n");  // a pasted line break and wide space are blank too
  reminder->verify();
  EXPECT_FALSE(reminder->busy());
  reminder->set_input("");
  EXPECT_FALSE(reminder_check_enabled(*reminder));
  reminder->verify();
  settle();
  EXPECT_TRUE(verifier_->codes.empty());
}

TEST_F(Reminder, LostIsStoredAtOnceAndShowsTheCorrectedText) {
  auto reminder = controller();
  reminder->signed_up(signed_up_);
  reminder->refresh(signed_up_ + 604800s);
  reminder->set_input("AB");
  reminder->lost();
  EXPECT_EQ(reminder->stage(), Stage::Lost);
  EXPECT_TRUE(reminder->due()) << "the page stays with the lost text";
  EXPECT_EQ(reminder->input(), "");
  EXPECT_TRUE(store().load().done) << "before Begrepen: quitting now does not bring the question back";
  EXPECT_TRUE(verifier_->codes.empty()) << "no test";
  const std::string_view lost = appshared::reminders::text::kLost;
  EXPECT_NE(lost.find("Een nieuwe herstelcode maak je in de instellingen, bij Account."), std::string_view::npos);
  EXPECT_EQ(lost.find("kan nog niet"), std::string_view::npos);

  // A new sign-up starts the count again.
  reminder->signed_up(signed_up_ + 200 * 86400s);
  EXPECT_FALSE(store().load().done);
  reminder->refresh(signed_up_ + 207 * 86400s);
  EXPECT_TRUE(reminder->due());
}

}  // namespace
}  // namespace kestrove::app::pages
