// The main window's choice for every combination of phase, account mode, sharing and reminder, and the
// overview's header before and after the core is open.
#include <gtest/gtest.h>

#include "pages/main_window_plan.h"

namespace kestrove::app::pages {
namespace {

using Phase = model::AppModel::Phase;

TEST(MainWindowChoice, EveryCombinationOfPhaseModeShareAndReminder) {
  for (const auto phase : {Phase::SignedOut, Phase::SigningIn, Phase::Ready}) {
    for (const auto mode : {account::Mode::Welcome, account::Mode::SignUp, account::Mode::Login,
                            account::Mode::Recovery}) {
      for (const bool share : {false, true}) {
        for (const bool due : {false, true}) {
          MainContent expected = MainContent::Overview;
          if (phase != Phase::Ready || mode != account::Mode::Welcome) {
            expected = MainContent::AccountFlow;  // signed out, or a flow under way: the account flow, always
          } else if (share) {
            expected = MainContent::Share;  // sharing before the reminder
          } else if (due) {
            expected = MainContent::Reminder;
          }
          EXPECT_EQ(main_content(phase, mode, share, due), expected)
              << static_cast<int>(phase) << " " << static_cast<int>(mode) << " " << share << " " << due;
        }
      }
    }
  }
}

TEST(MainWindowChoice, TheHeaderSaysNotSignedInAndHasNoFolderButtonBeforeTheCoreIsOpen) {
  for (const auto phase : {Phase::SignedOut, Phase::SigningIn}) {
    const auto header = overview_header(phase, "Alles is bijgewerkt");
    EXPECT_EQ(header.subline, "Nog niet aangemeld");
    EXPECT_FALSE(header.folder_button);
  }
  const auto ready = overview_header(Phase::Ready, "Alles is bijgewerkt");
  EXPECT_EQ(ready.subline, "Alles is bijgewerkt");
  EXPECT_TRUE(ready.folder_button);
}

}  // namespace
}  // namespace kestrove::app::pages
