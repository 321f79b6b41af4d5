// The settings window's services: device texts, the search for other copies, the update controller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/test/temp_dir.h"
#include "settings/device_text.h"
#include "settings/other_copies.h"
#include "settings/update_controller.h"

namespace kestrove::app::settings {
namespace {

// Runs the body with TZ set, and puts the old zone back.
template <class Body>
void in_zone(const char* zone, Body body) {
  // A body that depends on the zone needs both TZ and tzset, because the C library keeps using the
  // zone it read last until tzset makes it look again.
  const char* old = std::getenv("TZ");
  // The text is copied before setenv runs, since the pointer from getenv need not keep its value
  // once the variable is changed.
  const std::string kept = old != nullptr ? old : "";
  ::setenv("TZ", zone, 1);
  ::tzset();
  body();
  // A TZ that was unset is removed again rather than set to an empty text, which the C library
  // would treat as a zone choice of its own.
  if (old != nullptr) {
    ::setenv("TZ", kept.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The dates come from milliseconds since the epoch, read in the local zone, so each case fixes the
// zone first. Without that the outcome would depend on the machine that runs the test.
TEST(DeviceText, DutchDatesInTheSystemsZone) {
  in_zone("UTC", [] {
    EXPECT_EQ(device_text::added(0), "Toegevoegd op 1 januari 1970");
    EXPECT_EQ(device_text::added(1709640000000), "Toegevoegd op 5 maart 2024");  // 12:00 UTC
    // One millisecond before the epoch belongs to the last second of 1969. Dividing by 1000 with
    // rounding towards zero would give second 0 and so 1 January 1970.
    EXPECT_EQ(device_text::added(-1), "Toegevoegd op 31 december 1969");
  });
  // 23:30 UTC on 31 May is 1 June in Amsterdam.
  in_zone("Europe/Amsterdam", [] { EXPECT_EQ(device_text::added(1717198200000), "Toegevoegd op 1 juni 2024"); });
}

// The first number counts folders whose closing is unfinished, the second those that wait for the
// owner to be confirmed. Each adds its own sentence, and the closing advice follows whenever one
// of them is above zero.
TEST(DeviceText, UnfinishedAndRevoked) {
  // With nothing left to do there is no text at all, not an empty one.
  EXPECT_EQ(device_text::unfinished(0, 0), std::nullopt);
  EXPECT_EQ(device_text::unfinished(1, 0),
            "Het apparaat is afgemeld, maar bij 1 map is het afsluiten nog niet af. Kies daarna Opnieuw, dan maakt "
            "Kestrove het af.");
  EXPECT_EQ(device_text::unfinished(3, 2),
            "Het apparaat is afgemeld, maar bij 3 mappen is het afsluiten nog niet af. Bij 2 mappen wacht Kestrove "
            "eerst tot je de eigenaar bevestigt; dat staat in het overzicht van het hoofdvenster. Kies daarna "
            "Opnieuw, dan maakt Kestrove het af.");
  // With the first number at zero the sentence about the signed-out device drops out, and 1
  // selects the singular "map".
  EXPECT_EQ(device_text::unfinished(0, 1),
            "Bij 1 map wacht Kestrove eerst tot je de eigenaar bevestigt; dat staat in het overzicht van het "
            "hoofdvenster. Kies daarna Opnieuw, dan maakt Kestrove het af.");
  // A device without a name gets a general subject, so the sentence does not begin with a gap.
  EXPECT_TRUE(device_text::revoked("").starts_with("Dat apparaat is afgemeld."));
  EXPECT_TRUE(device_text::revoked("Laptop").starts_with("Laptop is afgemeld. Het kan niet meer"));
}

// A system in memory: links map a path to what it resolves to.
struct FakeSystem : other_copies::CopySource {
  std::vector<std::filesystem::path> installed_programs;
  std::vector<std::filesystem::path> running_programs;
  std::map<std::string, std::string> links;
  std::set<std::string> files;
  std::map<std::string, std::optional<bool>> read_only_disks;  // by path prefix
  std::string home_dir = "/home/ada";

  std::vector<std::filesystem::path> installed() const override { return installed_programs; }
  std::vector<std::filesystem::path> running() const override { return running_programs; }
  // A path without an entry in links resolves to itself, so a test lists just the links it needs.
  std::filesystem::path resolved(const std::filesystem::path& path) const override {
    const auto found = links.find(path.string());
    return found == links.end() ? path : std::filesystem::path(found->second);
  }
  bool exists(const std::filesystem::path& path) const override { return files.contains(path.string()); }
  // The first prefix that fits, in the map's sorted order, decides. No match gives nullopt, which
  // stands for a disk whose flag cannot be read and differs from false.
  std::optional<bool> read_only(const std::filesystem::path& path) const override {
    for (const auto& [prefix, flag] : read_only_disks) {
      if (path.string().starts_with(prefix)) return flag;
    }
    return std::nullopt;
  }
  std::string home() const override { return home_dir; }
};

TEST(OtherCopies, WhatCountsAndWhereItIs) {
  FakeSystem system;
  // True marks a disk that cannot be written, so a copy on it does not count. The stick is set to
  // false, and /media/ada/unknown has no entry, which leaves its flag unknown.
  system.read_only_disks["/media/ada/image"] = true;
  system.read_only_disks["/media/ada/stick"] = false;
  struct Case {
    std::string path;
    bool counts;
    std::string place;
  };
  // The last case guards the comparison with the home folder: "/home/adam" begins with the
  // characters of "/home/ada", so a plain text prefix would wrongly say "in Downloads".
  const std::vector<Case> cases = {
      {"/home/ada/Downloads/kestrove", true, "in Downloads"},
      {"/home/ada/Desktop/k/kestrove", true, "op het bureaublad"},
      {"/home/ada/Documents/kestrove", true, "in Documenten"},
      {"/home/ada/Applications/kestrove", true, "in de map Programma's van je thuismap"},
      {"/usr/bin/kestrove", true, "tussen de programma's van het systeem"},
      {"/media/ada/stick/kestrove", true, "op een schijfkopie of andere schijf"},
      {"/media/ada/unknown/kestrove", true, "op een schijfkopie of andere schijf"},  // flag unreadable: counts
      {"/media/ada/image/kestrove", false, ""},
      {"/home/ada/.local/share/Trash/files/kestrove", false, ""},
      {"/media/ada/stick/.Trash-1000/files/kestrove", false, ""},
      {"/home/ada/.cache/k/kestrove", false, ""},
      {"/srv/tools/kestrove", true, "in de map /srv/tools"},
      {"/home/adam/Downloads/kestrove", true, "in de map /home/adam/Downloads"},  // another home
  };
  for (const auto& c : cases) {
    EXPECT_EQ(other_copies::counts(c.path, system), c.counts) << c.path;
    // Paths that don't count carry an empty place as filler, so the place is compared just for the
    // ones that do.
    if (c.counts) {
      EXPECT_EQ(other_copies::place(c.path, system.home_dir), c.place) << c.path;
    }
  }
}

// Six candidates shrink to two. The link and the running program both lead to the own copy, the
// path under gone does not exist, and the Desktop copy is reported by both lists but kept once.
TEST(OtherCopies, FindSortsDropsTheRunningCopyAndWordsTheWarning) {
  FakeSystem system;
  const std::filesystem::path own = "/home/ada/bin/kestrove";
  system.links["/usr/local/bin/kestrove"] = own.string();  // a link to the running copy
  system.installed_programs = {"/home/ada/Desktop/kestrove", "/usr/local/bin/kestrove", "/opt/kestrove/kestrove",
                               "/home/ada/gone/kestrove"};
  system.running_programs = {own, "/home/ada/Desktop/kestrove"};
  system.files = {own.string(), "/home/ada/Desktop/kestrove", "/opt/kestrove/kestrove"};
  // The running copy is passed by its link, so it must be resolved before it can be recognised as
  // /home/ada/bin/kestrove among the candidates.
  const auto copies = other_copies::find("/usr/local/bin/kestrove", system);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].path, "/home/ada/Desktop/kestrove");
  EXPECT_EQ(copies[1].path, "/opt/kestrove/kestrove");
  // The plural text names the place of one copy, here the Desktop one at the front of the list,
  // which makes the order matter for the wording.
  EXPECT_EQ(other_copies::text(copies),
            "Er staan nog 2 andere kopieën van Kestrove op dit systeem, onder andere op het bureaublad. Gooi ze weg, "
            "dan weet je zeker welke Kestrove er start.");
  EXPECT_EQ(other_copies::text({copies[1]}),
            "Er staat nog een Kestrove tussen de programma's van het systeem. Gooi die weg, dan weet je zeker welke "
            "Kestrove er start.");
  EXPECT_EQ(other_copies::text({}), std::nullopt);

  EXPECT_EQ(other_copies::own_place_warning(own, system), std::nullopt);
  // The warning about the own place is a separate rule from counting: the stick is writable, and
  // running from it still gives a warning.
  EXPECT_TRUE(other_copies::own_place_warning("/tmp/.mount_kestrAbc/usr/bin/kestrove", system).has_value());
  EXPECT_TRUE(other_copies::own_place_warning("/media/ada/stick/kestrove", system).has_value());
}

struct FakeUpdater : Updater {
  std::function<void(bool)> changed;
  int checks = 0;
  std::optional<std::string> start() override { return std::nullopt; }
  // The observer hears true before this call returns, so a controller can check right after start.
  // Keeping the callback lets a test change the answer later.
  void observe_can_check(std::function<void(bool)> c) override {
    changed = std::move(c);
    changed(true);
  }
  void check() override { ++checks; }
};

// The clock, loop and file come before the controller because it is built on them, and members are
// destroyed in reverse order.
struct UpdateFixture : ::testing::Test {
  test::TempDir dir{"updates"};
  platform::settings::SettingsFile file{dir / "instellingen.json"};
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  UpdateController controller{loop, file};
  bool may_restart = true;
  UpdateFixture() {
    // The lambda reads the field at each call, so a test can switch may_restart while an update is
    // already waiting.
    controller.set_may_restart_now([this] { return may_restart; });
  }
};

TEST_F(UpdateFixture, WithoutAnUpdaterNothingCanBeChecked) {
  controller.start(nullptr);
  EXPECT_FALSE(controller.can_check());
  FakeUpdater updater;
  // A second controller on the same loop and file shows the difference is the updater that start
  // receives.
  UpdateController other(loop, file);
  other.start(&updater);
  EXPECT_TRUE(other.can_check());
  updater.changed(false);
  EXPECT_FALSE(other.can_check());
}

TEST_F(UpdateFixture, AnUpdateWaitsWhileAFlowRunsAndTheLaterOneWins) {
  std::vector<std::string> installed;
  may_restart = false;
  controller.ready_to_install({"2.0", "<p>Sneller</p>"}, [&installed] { installed.push_back("2.0"); });
  controller.ready_to_install({"2.1", std::nullopt}, [&installed] { installed.push_back("2.1"); });
  // The second update replaces the waiting one and shares its timer, instead of adding a timer
  // that would install 2.0 as well.
  EXPECT_EQ(loop.pending_timers(), 1u);
  // The notes of 2.1 give no line: the version is kept and the line of 2.0 removed.
  EXPECT_EQ(file.text(kUpdateVersionKey), "2.1");
  EXPECT_FALSE(file.text(kUpdateLineKey).has_value());

  // At 60 seconds the timer asks again, is still refused and sets itself anew. Permission given
  // after that is noticed at the next turn, so 59 seconds bring nothing and the 60th installs 2.1.
  clock.advance(std::chrono::seconds(60));
  loop.run_ready();
  EXPECT_TRUE(installed.empty());
  EXPECT_EQ(loop.pending_timers(), 1u);
  may_restart = true;
  clock.advance(std::chrono::seconds(59));
  loop.run_ready();
  EXPECT_TRUE(installed.empty());
  clock.advance(std::chrono::seconds(1));
  loop.run_ready();
  EXPECT_EQ(installed, (std::vector<std::string>{"2.1"}));
  EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST_F(UpdateFixture, CheckNowDuringASignOutSaysWhyAndALaterCheckClearsIt) {
  FakeUpdater updater;
  controller.start(&updater);
  may_restart = false;
  controller.check_now();
  // The refused check leaves a notice and does not reach the updater, whose count stays 0. The
  // next permitted check clears the notice and raises the count to 1.
  EXPECT_EQ(controller.notice(), std::string(kUpdateWaitsNotice));
  EXPECT_EQ(updater.checks, 0);
  may_restart = true;
  controller.check_now();
  EXPECT_EQ(controller.notice(), std::nullopt);
  EXPECT_EQ(updater.checks, 1);
  // The line for the file is the text of the list item with its tags removed.
  controller.will_install({"3.0", "<ul><li>Nieuw: delen met links</li></ul>"});
  EXPECT_EQ(file.text(kUpdateLineKey), "Nieuw: delen met links");
}

}  // namespace
}  // namespace kestrove::app::settings
