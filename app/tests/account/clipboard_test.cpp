// The recovery code on the clipboard: the text and the secret mark, the clearing a minute later only while the
// clipboard still holds our copy, the cleared action either way, a second copy that replaces the first, and the
// controller's clipboard hint.
#include "fixture.h"

namespace kestrove::app::account::test {
namespace {

// Runs the recovery code's output over a fake clipboard, first directly and then through the
// controller. A test copies, moves the fake clock and runs the loop before it looks, since the
// clearing is a job of that loop. The clipboard, the clock and the loop are shared by the steps of
// a test, so elapsed times add up and each step starts from what the previous one left. The print
// layout is checked on its own, without the fixture.
std::vector<core::SecretBuffer> code(std::initializer_list<std::string_view> groups) {
  std::vector<core::SecretBuffer> out;
  for (auto group : groups) out.push_back(secret(group));
  return out;
}

TEST_F(ControllerTest, ACopyIsClearedAfterAMinuteOnlyWhileTheClipboardStillHoldsIt) {
  struct Case {
    const char* name;
    bool copied_elsewhere;
    std::optional<std::string> after;
  };
  for (const auto& c : {Case{"still ours", false, std::nullopt}, Case{"copied over", true, std::string("ander")}}) {
    SCOPED_TRACE(c.name);
    int cleared = 0;
    const auto groups = code({"AB12", "CD34", "EF56"});
    ASSERT_TRUE(output->copy(groups, [&] { ++cleared; }));
    EXPECT_EQ(clipboard.text, std::optional<std::string>("AB12-CD34-EF56"));
    EXPECT_TRUE(clipboard.secret) << "marked for clipboard managers";
    // 59 seconds and then 1 more put the two checks just before the minute and exactly on it.
    clock.advance(std::chrono::seconds(59));
    loop.run_ready();
    EXPECT_EQ(cleared, 0);
    // This raises the clipboard's change count, so the copy is no longer the latest change and
    // "ander" must survive the clearing.
    if (c.copied_elsewhere) clipboard.copied_elsewhere("ander");
    clock.advance(std::chrono::seconds(1));
    loop.run_until_idle();
    EXPECT_EQ(clipboard.text, c.after);
    EXPECT_EQ(cleared, 1) << "called either way";
    EXPECT_FALSE(output->clearing());
  }
}

TEST_F(ControllerTest, ASecondCopyCancelsTheFirstsClearingAndAnEmptyCodeCopiesNothing) {
  int first = 0;
  int second = 0;
  ASSERT_TRUE(output->copy(code({"AAAA"}), [&] { ++first; }));
  clock.advance(std::chrono::seconds(30));
  loop.run_ready();
  ASSERT_TRUE(output->copy(code({"BBBB"}), [&] { ++second; }));
  // Noted after the second copy, so a refused copy that wrote or cleared anything would show as a
  // higher count. Both kinds of empty are tried: no groups, and one group without text.
  const auto changes = clipboard.changes;
  EXPECT_FALSE(output->copy({}, [&] { ++second; }));
  EXPECT_FALSE(output->copy(code({""}), [&] { ++second; }));
  EXPECT_EQ(clipboard.changes, changes) << "an empty code leaves the clipboard alone";
  // Now 60 seconds after the first copy but only 30 after the second; a clearing left over from
  // the first would empty the clipboard here.
  clock.advance(std::chrono::seconds(30));
  loop.run_ready();
  EXPECT_EQ(clipboard.text, std::optional<std::string>("BBBB")) << "the first minute is no longer counted";
  EXPECT_EQ(first, 0);
  clock.advance(std::chrono::seconds(30));
  loop.run_until_idle();
  EXPECT_EQ(clipboard.text, std::nullopt);
  EXPECT_EQ(first, 0) << "the replaced copy's action never runs";
  EXPECT_EQ(second, 1);
}

TEST_F(ControllerTest, TheClipboardHintGoesAfterTheMinuteOnlyWhileItIsStillTheHint) {
  const auto hint = std::optional<std::string>(account_text::kOnClipboard);
  controller.code_pages().copy_recovery_code();
  EXPECT_EQ(state().hint, std::nullopt) << "no code, no copy";
  EXPECT_FALSE(clipboard.text.has_value());

  // The code copied below is the one FakeSignUp holds by default; finishing the second factor
  // makes it available to the page.
  to_second_factor();
  run(controller.sign_up().finish_totp(secret("123456")));
  controller.code_pages().copy_recovery_code();
  EXPECT_EQ(clipboard.text, std::optional<std::string>("AB12-CD34-EF56-GH78-JK9M-NP0Q-RS2T-UV3W"));
  EXPECT_EQ(state().hint, hint);
  clock.advance(std::chrono::seconds(60));
  loop.run_until_idle();
  EXPECT_EQ(state().hint, std::nullopt);

  // Another hint took its place meanwhile: it stays.
  controller.code_pages().copy_recovery_code();
  // A link that arrives during a sign-up sets the busy hint over the clipboard hint. The clearing
  // must then leave the hint alone and still empty the clipboard.
  controller.receive_link("https://kestrove.nl/uitnodiging#ander");
  ASSERT_EQ(state().hint, std::optional<std::string>(account_text::kBusySigningUp));
  clock.advance(std::chrono::seconds(60));
  loop.run_until_idle();
  EXPECT_EQ(state().hint, std::optional<std::string>(account_text::kBusySigningUp));
  EXPECT_FALSE(clipboard.text.has_value());
}

TEST(PrintSheetRows, EightGroupsMakeFourRowsOfTwoNumberedRowByRow) {
  std::vector<core::SecretBuffer> groups;
  for (int i = 0; i < 8; ++i) groups.push_back(secret("G" + std::to_string(i + 1)));
  const auto rows = PrintSheet::rows(groups);
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    ASSERT_EQ(rows[row].size(), 2u);
    for (std::size_t cell = 0; cell < 2; ++cell) {
      // Numbers run from left to right and then down: row 3, cell 1 gives 3 * 2 + 1 + 1 = 8.
      const auto n = std::to_string(row * 2 + cell + 1);
      EXPECT_EQ(rows[row][cell].number, n);
      EXPECT_EQ(rows[row][cell].group, "G" + n);
    }
  }
  // Seven groups fill three rows and leave one cell in the fourth, without padding.
  groups.pop_back();
  EXPECT_EQ(PrintSheet::rows(groups).back().size(), 1u);
}

}  // namespace
}  // namespace kestrove::app::account::test
