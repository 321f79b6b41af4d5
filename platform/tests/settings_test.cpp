/*
 * Puts SettingsFile through restarts, damage, killed writers and competing processes, judging it
 * mostly by what a later read of the same path gives. Lookups return a value or a Miss, and the
 * tests hold its three cases apart: no such key, a value of another type, and a file that cannot
 * be read. Each test works in its own temporary directory. The process tests fork, and the parent
 * reads the file only after its children have been waited for.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/core/json.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/settings/settings.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::platform::settings {
namespace {

using namespace std::chrono_literals;

TEST(Settings, ValuesSurviveARestartAndAbsentIsToldFromWrongType) {
  test::TempDir dir("settings");
  const auto path = dir / "config/instellingen.json";
  // 4 March 2025, 05:00:00.250; the quarter second shows that a date keeps its fraction.
  const Date when = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 5h + 250ms;
  {
    SettingsFile settings(path);
    ASSERT_TRUE(settings.set("vlag", true).has_value());
    ASSERT_TRUE(settings.set("getal", 2.5).has_value());
    ASSERT_TRUE(settings.set("datum", when).has_value());
    ASSERT_TRUE(settings.set("tekst", std::string("hallo")).has_value());
    ASSERT_TRUE(settings.set("lijst", Texts{"a", "b"}).has_value());
    // 0 and 255 are the ends of a byte's range, and the 0 would cut the value short if it were
    // handled as a C string.
    ASSERT_TRUE(settings.set("bytes", Bytes{0, 1, 255}).has_value());
    ASSERT_TRUE(settings.set("weg", true).has_value());
    ASSERT_TRUE(settings.remove("weg").has_value());
    // Removing a key that was never set counts as success.
    ASSERT_TRUE(settings.remove("nooit gezet").has_value());
  }
  SettingsFile again(path);  // as a new start of the program reads it
  EXPECT_EQ(again.boolean("vlag"), true);
  EXPECT_EQ(again.number("getal"), 2.5);
  EXPECT_EQ(again.date("datum"), when);
  EXPECT_EQ(again.text("tekst"), "hallo");
  EXPECT_EQ(again.texts("lijst"), (Texts{"a", "b"}));
  EXPECT_EQ(again.bytes("bytes"), (Bytes{0, 1, 255}));

  struct Case {
    const char* name;
    Lookup<bool> found;
    Miss miss;
  };
  const Case cases[] = {
      {"removed key", again.boolean("weg"), Miss::Absent},
      {"never set", again.boolean("nooit"), Miss::Absent},
      {"number read as Boolean", again.boolean("getal"), Miss::WrongType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.found.has_value());
    EXPECT_EQ(c.found.error(), c.miss);
  }
  // Dates and numbers are refused for each other in both directions, so what is stored must tell
  // them apart.
  EXPECT_EQ(again.number("datum").error(), Miss::WrongType) << "a date is not a number";
  EXPECT_EQ(again.date("getal").error(), Miss::WrongType) << "nor a number a date";
  EXPECT_EQ(again.text("bytes").error(), Miss::WrongType);
  EXPECT_EQ(again.bytes("tekst").error(), Miss::WrongType);
  EXPECT_EQ(again.texts("tekst").error(), Miss::WrongType);
}

TEST(Settings, ADamagedFileReadsAsEmptyAndAFileThatCannotBeReadIsNotOverwritten) {
  test::TempDir dir("settings");
  const auto path = dir / "instellingen.json";
  // Cut off inside `true`: the file can be read but not parsed, so its keys are Absent, not
  // Unreadable, and the next set succeeds.
  ASSERT_TRUE(files::write_atomic(path, std::string_view("{\"a\": tru")).has_value());
  SettingsFile settings(path);
  EXPECT_EQ(settings.boolean("a").error(), Miss::Absent);
  ASSERT_TRUE(settings.set("b", true).has_value());
  EXPECT_EQ(settings.boolean("b"), true);

  EXPECT_FALSE(settings.set("c", std::string("\xff")).has_value()) << "text that is not UTF-8 is refused";
  // JSON has no way to write infinity.
  EXPECT_FALSE(settings.set("d", std::numeric_limits<double>::infinity()).has_value());

  // A directory where the file should be: it can be neither read nor replaced.
  SettingsFile blocked(dir / "blocked");
  std::filesystem::create_directory(dir / "blocked");
  // Unlike the damaged file above, this one does not pass for empty: the lookup says Unreadable
  // and set fails.
  EXPECT_EQ(blocked.boolean("x").error(), Miss::Unreadable);
  EXPECT_FALSE(blocked.set("x", true).has_value());
}

TEST(Settings, AFaultIsLoggedOnceUntilTheFileIsReadWellAgain) {
  test::TempDir dir("settings");
  std::vector<std::string> lines;
  log::set_sink([&](log::Level, std::string_view category, std::string_view line) {
    if (category == "instellingen") lines.emplace_back(line);
  });
  const auto path = dir / "instellingen.json";
  std::filesystem::create_directory(path);  // cannot be read
  SettingsFile settings(path);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(settings.boolean("x").error(), Miss::Unreadable);
  EXPECT_EQ(lines.size(), 1u);
  // Readable again, then broken again: the new fault is told once more.
  std::filesystem::remove(path);
  // A good write and read must come between the two faults, or the second would count as the first
  // still going on.
  ASSERT_TRUE(settings.set("x", true).has_value());
  EXPECT_EQ(settings.boolean("x"), true);
  // This fault reads as Absent rather than Unreadable, yet it is logged too: three lookups add one
  // line, which makes two.
  ASSERT_TRUE(files::write_atomic(path, std::string_view("{")).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(settings.boolean("x").error(), Miss::Absent);
  EXPECT_EQ(lines.size(), 2u);
  // The sink holds a reference to `lines`, so it has to be taken away before `lines` goes.
  log::set_sink(nullptr);
}

TEST(Settings, AProcessKilledWhileWritingNeverLeavesAHalfFile) {
  test::TempDir dir("settings");
  const auto path = dir / "instellingen.json";
  const std::string big(200000, 'x');
  // The kill falls after 20 ms in round 0 and 48 ms in round 4, to hit different points of a
  // write. The file stays between rounds, so later ones replace an existing file.
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsFile writer(path);
      // Endless on purpose: the child leaves this loop only by the kill and never runs on into the
      // parent's checks.
      for (int i = 0;; ++i) (void)writer.set("groot", big + std::to_string(i));
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto text = files::read_file(path, 1 << 20);
    if (!text) continue;  // killed before the first rename
    EXPECT_TRUE(core::parse_json(*text).has_value()) << "round " << round;
    EXPECT_TRUE(SettingsFile(path).text("groot").has_value());
  }
}

TEST(Settings, TwoProcessesChangingTheGroupFileLoseNoKey) {
  test::TempDir dir("settings");
  const auto path = SettingsFile::group_path(dir.path());
  constexpr int kKeys = 60;
  pid_t children[2] = {};
  for (int side = 0; side < 2; ++side) {
    children[side] = ::fork();
    ASSERT_GE(children[side], 0);
    if (children[side] == 0) {
      SettingsFile writer(path);
      bool all = true;
      // The call stands before `&& all`, so later keys are still written after one has failed.
      for (int i = 0; i < kKeys; ++i) all = writer.set("k" + std::to_string(side) + "-" + std::to_string(i), true).has_value() && all;
      ::_exit(all ? 0 : 1);
    }
  }
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  SettingsFile reader(path);
  int found = 0;
  for (int side = 0; side < 2; ++side) {
    for (int i = 0; i < kKeys; ++i) found += reader.boolean("k" + std::to_string(side) + "-" + std::to_string(i)).has_value();
  }
  // The keys run from k0-0 to k1-59 without overlap, 120 in all. A writer that saved over the
  // other's change from an older read would leave fewer.
  EXPECT_EQ(found, 2 * kKeys);
}

}  // namespace
}  // namespace kestrove::platform::settings
