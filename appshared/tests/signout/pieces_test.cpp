/*
 * Checks the separate steps of signing out: measuring what is still unsent, wording the question
 * and the outcome, saving copies of unsent content, and tidying the preserved folder afterwards.
 * The first groups compare plain values and complete Dutch sentences. The copy tests work on real
 * temporary directories with a scripted backend, where an operation without a script counts as
 * lost content. The tidy tests pass in two lookups, one for the hash the service has and one for
 * the hash of the local file, so no real hashing is involved.
 */
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "kestrove/appshared/signout/copies.h"
#include "kestrove/appshared/signout/open_work.h"
#include "kestrove/appshared/signout/outcome.h"
#include "kestrove/test/temp_dir.h"
#include "signout/fake_backend.h"

namespace kestrove::appshared::signout {
namespace {

namespace fs = std::filesystem;
using fakes::FakeStopBackend;
using fakes::pending;

const CoreOpKind kModify{CoreOpKind::Modify{}};

TEST(OpenWorkMeasure, CountsUncoveredSystemItemsAndKnowsWhenItIsCertain) {
  using Ops = std::optional<std::vector<CorePendingOp>>;
  using Items = std::optional<std::vector<std::string>>;
  // Only the first operation covers its item. The second is Done, so u/b counts as uncovered
  // again.
  const Ops ops = std::vector{pending("1", kModify, "u/a", CoreOpState::Failed),
                              pending("2", kModify, "u/b", CoreOpState::Done)};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> unsent;
    Ops ops;
    Items system;
    bool stabilized;
    OpenWork expected;
  };
  // In the first row u/a is covered by the failed operation while u/b and u/c are not, which gives
  // 2. The last field is true only when the unsent count, the operations and the system list are
  // all known and the system has settled; a missing piece counts as 0 but makes the result
  // uncertain.
  const Case cases[] = {
      {"everything known", 3, ops, Items{{"u/a", "u/b", "u/c"}}, true, {3, 2, true}},
      {"no core operations: nothing covered", 3, std::nullopt, Items{{"u/a", "u/b"}}, true, {3, 2, false}},
      {"a repeated item counts twice", 0, ops, Items{{"u/c", "u/c", "u/a"}}, true, {0, 2, true}},
      {"no system list", 1, ops, std::nullopt, true, {1, 0, false}},
      {"not settled", 0, ops, Items{std::vector<std::string>{}}, false, {0, 0, false}},
      {"no unsent count", std::nullopt, ops, Items{std::vector<std::string>{}}, true, {0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenWork::measure(c.unsent, c.ops, c.system, c.stabilized), c.expected);
  }
}

TEST(OpenWorkCount, SaturatesAndIgnoresANegativeSystemCount) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The sum stops at the maximum. Wrapping around would turn kMax + 1 into 0, which reads as
  // nothing left to send.
  EXPECT_EQ((OpenWork{kMax, 1, true}.count()), kMax);
  EXPECT_EQ((OpenWork{kMax - 1, std::numeric_limits<std::int64_t>::max(), true}.count()), kMax);
  // A negative system count adds nothing rather than lowering the total: 7 and -3 give 7, not 4.
  EXPECT_EQ((OpenWork{7, -3, true}.count()), 7u);
  EXPECT_EQ((OpenWork{7, 2, true}.count()), 9u);
  EXPECT_TRUE((OpenWork{0, -3, true}.is_empty()));
  // Zero counts that are not certain are not empty, because there may still be work nobody has
  // reported.
  EXPECT_FALSE((OpenWork{0, 0, false}.is_empty()));
  EXPECT_FALSE((OpenWork{0, 1, true}.is_empty()));
}

TEST(SignOutText, AsksWithTheCountAndItsCertainty) {
  EXPECT_EQ(sign_out_text::question({1, 0, true}), "Nog 1 bestand is niet verstuurd. Eerst versturen, of toch uitloggen?");
  // The two counts are added, 1 + 1 = 2, and the missing certainty adds "minstens".
  EXPECT_EQ(sign_out_text::question({1, 1, false}),
            "Nog minstens 2 bestanden zijn niet verstuurd. Eerst versturen, of toch uitloggen?");
  // With a count of 0 and no certainty there is no number to name, so the sentence speaks of the
  // system still being busy.
  EXPECT_EQ(sign_out_text::question({0, -2, false}),
            "Het systeem is nog bezig wijzigingen door te geven, dus misschien is nog niet alles verstuurd. Eerst "
            "versturen, of toch uitloggen?");
}

TEST(SignOutText, WordsEveryOutcomeBeforeAndAfterTheRemoval) {
  const CoreError offline = CoreError::of(CoreError::Kind::Offline);
  // Follows every interrupted outcome, whatever the inner text. It points to the folder opened in
  // the file manager and does not spell out its path.
  const std::string after_detail =
      " Wat het systeem nog niet aan Kestrove had doorgegeven, staat in de bewaarde map die nu in je "
      "bestandsbeheerder openstaat. Zet het terug in je Kestrove-map, dan gaat het alsnog mee.";
  struct Case {
    const char* name;
    SignOutOutcome outcome;
    std::string before;
    // An empty string means the same text as before. For the copy failed, failed and cannot read
    // rows the inner text leaves out the promise that nothing was lost or changed, which is no
    // longer certain once the removal has happened.
    std::string after;  // the inner text of Interrupted
  };
  // The SignedOut rows show how its four fields build the text: the preserved folder, the separate
  // copies, whether the keychain was emptied, and the number of files without a copy. The sentence
  // "Stond het nog op dit systeem" needs both a file without a copy and a preserved folder, so the
  // last row, with 1 file and no folder, lacks it.
  const Case cases[] = {
      {"copy failed", SignOutOutcome::CopyFailed{offline},
       "Kestrove kon niet alles wat nog niet verstuurd was apart bewaren, dus je bent nog ingelogd. Er is niets "
       "weggegooid.",
       "Kestrove kon niet alles wat nog niet verstuurd was apart bewaren, dus je bent nog ingelogd."},
      {"failed", SignOutOutcome::Failed{offline},
       "Uitloggen lukte nu niet. Je bent nog ingelogd en er ging niets verloren. Probeer het zo nog eens.",
       "Uitloggen lukte nu niet. Je bent nog ingelogd. Probeer het zo nog eens."},
      {"cannot read", SignOutOutcome::CannotRead{},
       "Kestrove kon niet nagaan wat er nog verstuurd moet worden, dus je bent nog ingelogd. Er is niets veranderd. "
       "Probeer het zo nog eens.",
       "Kestrove kon niet nagaan wat er nog verstuurd moet worden, dus je bent nog ingelogd. Probeer het zo nog "
       "eens."},
      {"kept sending", SignOutOutcome::KeptSending{},
       "Je bent nog ingelogd. Kestrove verstuurt eerst wat nog klaarstaat; log daarna uit.",
       "Je bent nog ingelogd. Kestrove verstuurt eerst wat nog klaarstaat; log daarna uit."},
      {"offline", SignOutOutcome::Offline{},
       "Er is geen verbinding met Kestrove. Uitloggen kan pas als er weer verbinding is; er is niets veranderd.",
       "Er is geen verbinding met Kestrove. Uitloggen kan pas als er weer verbinding is; er is niets veranderd."},
      {"one new change", SignOutOutcome::NewWork{1},
       "Net voor het uitloggen kwam er 1 wijziging bij. Je bent nog ingelogd en Kestrove verstuurt het eerst.",
       "Net voor het uitloggen kwam er 1 wijziging bij. Je bent nog ingelogd en Kestrove verstuurt het eerst."},
      {"five new changes", SignOutOutcome::NewWork{5},
       "Net voor het uitloggen kwamen er 5 wijzigingen bij. Je bent nog ingelogd en Kestrove verstuurt het eerst.",
       "Net voor het uitloggen kwamen er 5 wijzigingen bij. Je bent nog ingelogd en Kestrove verstuurt het eerst."},
      {"signed out plainly", SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 0},
       "Je bent uitgelogd. Log weer in met hetzelfde adres, dan komt je Kestrove-map terug.",
       "Je bent uitgelogd. Log weer in met hetzelfde adres, dan komt je Kestrove-map terug."},
      {"signed out with everything", SignOutOutcome::SignedOut{fs::path("/p"), fs::path("/c"), false, 2},
       "Je bent uitgelogd. Wat op dit systeem anders was dan op Kestrove staat in de bewaarde map die nu in je "
       "bestandsbeheerder openstaat. Een kopie van wat nog verstuurd moest worden staat apart bewaard. Van 2 "
       "bestanden had Kestrove al geen kopie meer, dus dat kon niet apart bewaard worden. Stond het nog op dit "
       "systeem, dan staat het in de bewaarde map. De sleutelhanger kon niet helemaal leeg; Kestrove maakt dat af "
       "bij de volgende start. Log weer in met hetzelfde adres, dan komt je Kestrove-map terug.",
       ""},
      {"signed out, one without copy, nothing preserved", SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 1},
       "Je bent uitgelogd. Van 1 bestand had Kestrove al geen kopie meer, dus dat kon niet apart bewaard worden. "
       "Log weer in met hetzelfde adres, dan komt je Kestrove-map terug.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_out_text::result(c.outcome), c.before);
    const auto after = c.after.empty() ? c.before : c.after;
    EXPECT_EQ(sign_out_text::result(SignOutOutcome::interrupted(c.outcome, "/p")), after + after_detail);
  }
}

TEST(SignOutOutcome, ComparesWrappedOutcomesByContentAndGivesThePreservedFolder) {
  // Both sides are built separately, so equality has to look at the wrapped outcome's content and
  // the path, not at the identity of the wrapped object.
  const auto a = SignOutOutcome::interrupted(SignOutOutcome::NewWork{2}, "/p");
  EXPECT_EQ(a, SignOutOutcome::interrupted(SignOutOutcome::NewWork{2}, "/p"));
  EXPECT_NE(a, SignOutOutcome::interrupted(SignOutOutcome::NewWork{3}, "/p"));
  EXPECT_NE(a, SignOutOutcome::interrupted(SignOutOutcome::NewWork{2}, "/q"));
  // The folder comes from the wrapper here and from the first path of SignedOut below; an outcome
  // without either gives nullopt.
  EXPECT_EQ(a.preserved_folder(), fs::path("/p"));
  EXPECT_EQ(SignOutOutcome(SignOutOutcome::SignedOut{fs::path("/s"), std::nullopt, true, 0}).preserved_folder(),
            fs::path("/s"));
  EXPECT_EQ(SignOutOutcome(SignOutOutcome::Offline{}).preserved_folder(), std::nullopt);
}

TEST(SignOutCopiesFolderName, SaysTheMomentInDutch) {
  struct Case {
    // The month is zero-based, as in std::tm, so 2 is maart and 11 is december.
    int day, month, year, hour, minute;
    const char* expected;
  };
  const Case cases[] = {
      {3, 2, 2026, 9, 5, "Niet verstuurd bij uitloggen 3 maart 2026 09.05"},
      {31, 11, 2025, 23, 59, "Niet verstuurd bij uitloggen 31 december 2025 23.59"},
      {1, 0, 2027, 0, 0, "Niet verstuurd bij uitloggen 1 januari 2027 00.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::tm local{};
    local.tm_mday = c.day;
    local.tm_mon = c.month;
    // tm_year counts from 1900, so 2026 is stored as 126. In the name, hour and minute are padded
    // to two digits but the day is not.
    local.tm_year = c.year - 1900;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    EXPECT_EQ(copies_folder_name(local), c.expected);
  }
}

class SignOutCopiesSave : public testing::Test {
 protected:
  test::TempDir dir{"copies"};
  // Neither directory is created here, so save_copies has to cope with both being absent.
  CopyDirs dirs{dir / "tmp", dir / "Bewaard"};
  FakeStopBackend backend;
  SignOutCopiesSave() {
    // The name is in the device's time zone; this test's device is in UTC.
    if (const char* zone = std::getenv("TZ")) earlier_zone_ = zone;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The time zone belongs to the whole process, so it is put back for the tests that follow. tzset
  // is needed after each change to make the C library pick it up.
  ~SignOutCopiesSave() override {
    if (earlier_zone_) {
      ::setenv("TZ", earlier_zone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Holds a copy, because the pointer from getenv may no longer be valid after setenv. Empty means
  // TZ was not set at all, in which case the destructor removes it rather than setting it to
  // something.
  std::optional<std::string> earlier_zone_;
  // 16 August 2026, 37200 seconds after midnight UTC, which is 10:20. named_folder spells out the
  // same moment, so the two must change together.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1786875600);
  fs::path named_folder() const { return dirs.saved / "Niet verstuurd bij uitloggen 16 augustus 2026 10.20"; }

  StepResult<SavedCopies> save(const std::vector<CorePendingOp>& ops,
                               const std::map<std::string, std::string>& names = {}) {
    return save_copies(ops, names, backend, dirs, now, core::system_random());
  }
};

TEST_F(SignOutCopiesSave, CountsLostContentAndKeepsTheFolderOnlyWithACopy) {
  // The item is derived from the id: op "1" is about "u/1", the key used in the names table below.
  const auto op = [](const char* id) { return pending(id, kModify, std::string("u/") + id, CoreOpState::Failed); };
  // Only lost content: nothing copied, so no folder.
  auto lost = save({op("1"), op("2")});
  // Neither id is scripted, so the backend answers spool_missing for both. That counts as lost
  // content, not as a failure of the save.
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(*lost, (SavedCopies{std::nullopt, 2}));
  EXPECT_FALSE(fs::exists(named_folder()));
  // An empty list leaves no folder either.
  auto none = save({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (SavedCopies{std::nullopt, 0}));
  EXPECT_FALSE(fs::exists(named_folder()));
  // One copied, one still in its source, one lost; names from the table, else "Bestand".
  backend.copies["1"] = {4};
  backend.copies["2"] = {0, std::nullopt, CoreError::storage("in_source")};
  backend.copies["4"] = {2};
  auto mixed = save({op("1"), op("2"), op("3"), op("4")}, {{"u/1", "Plan.odt"}});
  ASSERT_TRUE(mixed.has_value());
  // Op 2, still in its source, is neither copied nor counted as lost, so the 1 here is op 3 alone.
  EXPECT_EQ(*mixed, (SavedCopies{named_folder(), 1}));
  EXPECT_EQ(fs::file_size(named_folder() / "Plan.odt"), 4u);
  EXPECT_EQ(fs::file_size(named_folder() / "Bestand"), 2u);
  // The mask compares the permission bits alone: the owner has full access, and group and others
  // have none.
  EXPECT_EQ(fs::status(named_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Within the same minute the dated name is taken: the numbered one is used (the minutes read as an
  // extension, as in every other name).
  auto again = save({op("1")});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->folder, dirs.saved / "Niet verstuurd bij uitloggen 16 augustus 2026 10 2.20");
}

// Codes other than spool_missing and in_source end the save, here disk_full. The copy already made
// stays in the dated folder although the call returns an error.
TEST_F(SignOutCopiesSave, StopsAtAnotherFailureAndKeepsWhatWasCopied) {
  backend.copies["1"] = {4};
  backend.copies["2"] = {0, std::nullopt, CoreError::storage("disk_full")};
  const auto saved = save({pending("1", kModify, "u/1", CoreOpState::Failed), pending("2", kModify, "u/2", CoreOpState::Failed),
                           pending("3", kModify, "u/3", CoreOpState::Failed)});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), StepFailure(CoreError::storage("disk_full")));
  // Op 3 was never tried: the loop ends at the first real failure.
  EXPECT_EQ(backend.copied, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(fs::exists(named_folder() / "Bestand"));
}

class PreservedTidyTest : public testing::Test {
 protected:
  test::TempDir dir{"tidy"};
  fs::path folder = dir / "Bewaard";
  // Stands for what the service holds: the hash it has for each path. A path that is not listed is
  // unknown to it.
  std::map<std::string, std::string> sent;  // by relative path joined with "/"
  std::map<std::string, std::string> content_hash;  // file content → its hash

  // Creates the parent directories as well, so the preserved folder itself does not exist until
  // the first file is written.
  void file(const std::string& relative, const std::string& content) {
    fs::create_directories((folder / relative).parent_path());
    std::ofstream(folder / relative) << content;
  }
  std::optional<fs::path> tidy() {
    return tidy_preserved(
        folder,
        [&](const std::vector<std::string>& parts) -> std::optional<std::string> {
          std::string key;
          // Joins the parts without a leading slash, so "a", "b", "sent.txt" becomes the key
          // "a/b/sent.txt".
          for (const auto& part : parts) key += (key.empty() ? "" : "/") + part;
          const auto found = sent.find(key);
          if (found == sent.end()) return std::nullopt;
          return found->second;
        },
        [&](const fs::path& path) -> std::optional<std::string> {
          // The hash is looked up by the file's complete content instead of computed, so a test
          // can pick it freely. Content that is not in the table acts as a file that cannot be
          // hashed.
          std::ifstream in(path);
          const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          const auto found = content_hash.find(content);
          if (found == content_hash.end()) return std::nullopt;
          return found->second;
        });
  }
};

TEST_F(PreservedTidyTest, RemovesWhatTheServiceHasAndEverythingEmptied) {
  file("a/b/sent.txt", "same");
  file("top.txt", "same");
  // Not listed as sent, yet it must not keep the folder alive: this system file is removed along
  // with the rest.
  file(".DS_Store", "x");
  // The three hashes differ only in case, so the comparison has to ignore it.
  sent = {{"a/b/sent.txt", "ABCDEF"}, {"top.txt", "abcdef"}};
  content_hash = {{"same", "abcDEF"}};
  EXPECT_EQ(tidy(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PreservedTidyTest, KeepsChangedUnknownAndUnhashableFilesAndLinks) {
  file("changed.txt", "mine");
  file("unknown.txt", "same");
  file("unhashable.txt", "odd");
  file("gone/sent.txt", "same");
  file("links/sent.txt", "same");
  // The link's target does not exist, so the link must be kept for itself, without being followed.
  fs::create_symlink(dir / "elsewhere", folder / "links" / "link");
  // Each kept file has its own reason: changed.txt has hash a1 against aa, unknown.txt is not
  // listed here although its content can be hashed, and unhashable.txt is listed but has no local
  // hash.
  sent = {{"changed.txt", "aa"}, {"unhashable.txt", "cc"}, {"gone/sent.txt", "bb"}, {"links/sent.txt", "bb"}};
  content_hash = {{"mine", "a1"}, {"same", "bb"}};
  EXPECT_EQ(tidy(), folder);
  EXPECT_TRUE(fs::exists(folder / "changed.txt"));
  EXPECT_TRUE(fs::exists(folder / "unknown.txt"));
  EXPECT_TRUE(fs::exists(folder / "unhashable.txt"));
  // Its only file was sent, so the emptied directory goes too. The links directory loses its sent
  // file but stays because of the link.
  EXPECT_FALSE(fs::exists(folder / "gone"));
  EXPECT_FALSE(fs::exists(folder / "links" / "sent.txt"));
  // is_symlink looks at the link itself; exists would follow it to the missing target and return
  // false.
  EXPECT_TRUE(fs::is_symlink(folder / "links" / "link"));
}

TEST_F(PreservedTidyTest, AnswersForAMissingFolderAndAFile) {
  // Nothing has created the folder yet, so there is nothing left to show and the answer is
  // nullopt.
  EXPECT_EQ(tidy(), std::nullopt);
  std::ofstream(folder) << "a file";
  // A plain file at the folder's path is left alone, and its path is returned as something still
  // there.
  EXPECT_EQ(tidy(), folder);
  EXPECT_TRUE(fs::exists(folder));
}

}  // namespace
}  // namespace kestrove::appshared::signout
