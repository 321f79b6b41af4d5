/*
 * Checks how a stuck operation is stopped: run() reads the operations again, compares the one
 * chosen with the choice, puts a copy of its content aside where it has any, and then cancels it.
 * FakeStopBackend answers as scripted and records the copies and cancellations, while the files go
 * through a real temporary directory into a real directory of saved copies. The later tests pin
 * down the parts of that path on their own: the name and permissions of a copy, the sign that
 * content is lost, and which kinds have content.
 */
#include "kestrove/appshared/signout/stop_sending.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestrove/test/temp_dir.h"
#include "signout/fake_backend.h"

namespace kestrove::appshared::signout {
namespace {

namespace fs = std::filesystem;
using fakes::FakeStopBackend;
using fakes::pending;
using fakes::ScriptedCopy;
using kern::error::BindingError;

// New files and modifications have content, so stopping one saves a copy first; renames and
// deletions are cancelled without a copy.
const CoreOpKind kNewFile{CoreOpKind::CreateFile{}};
const CoreOpKind kPendingModify{CoreOpKind::Modify{}};
const CoreOpKind kPendingRename{CoreOpKind::Rename{}};
const CoreOpKind kDelete{CoreOpKind::Delete{}};

// Counts direct entries. A directory that can't be opened, such as one never made, gives 0, since
// the constructor then yields the end iterator instead of throwing.
std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

TEST(StopSendingRun, FollowsEveryRowOfItsTable) {
  const CoreError offline = CoreError::of(CoreError::Kind::Offline);
  const CoreError io = CoreError::storage("io");
  const auto failed = [](CoreOpKind kind) { return pending("7", std::move(kind), "u/n", CoreOpState::Failed); };
  struct Case {
    const char* name;
    std::function<void(FakeStopBackend&)> script;
    CoreOpKind chosen_kind;
    // What the choice already knew. With the content gone, true lets the operation be cancelled
    // without a copy, while false ends in Changed with nothing cancelled, so an unannounced loss
    // is not acted on.
    bool content_lost;
    // The expected outcome; a Saved or SavedButStillSending gets the copy's path filled in.
    StopOutcome outcome;
    // Whether a cancellation is attempted, also when it fails. It stays false wherever a needed
    // copy could not be made or checked.
    bool cancels;
  };
  // The operation must still match the choice in id, kind and item, and the first with the id
  // decides even if a later one fits. A queued deletion can be stopped; a queued or uploading
  // modify can't. A BindingError becomes storage("io"), while a CoreError is passed on.
  const Case cases[] = {
      {"the operations cannot be read", [&](auto& b) { b.ops = std::unexpected(offline); }, kPendingModify, false,
       {StopOutcome::Failed{offline}}, false},
      {"a binding fault reading them", [](auto& b) { b.ops = std::unexpected(BindingError::core_panic("x")); },
       kPendingModify, false, {StopOutcome::Failed{io}}, false},
      {"no longer pending", [](auto& b) { b.ops = std::vector<CorePendingOp>{}; }, kPendingModify, false,
       {StopOutcome::Changed{}}, false},
      {"kind changed", [&](auto& b) { b.ops = std::vector{failed(kNewFile)}; }, kPendingModify, false,
       {StopOutcome::Changed{}}, false},
      {"item changed", [](auto& b) { b.ops = std::vector{pending("7", kPendingModify, "u/other", CoreOpState::Failed)}; },
       kPendingModify, false, {StopOutcome::Changed{}}, false},
      {"a queued upload is not stuck", [](auto& b) { b.ops = std::vector{pending("7", kPendingModify, "u/n", CoreOpState::Queued)}; },
       kPendingModify, false, {StopOutcome::Changed{}}, false},
      {"the first with the id decides",
       [&](auto& b) { b.ops = std::vector{pending("7", kPendingModify, "u/n", CoreOpState::Uploading), failed(kPendingModify)}; },
       kPendingModify, false, {StopOutcome::Changed{}}, false},
      {"a queued deletion", [](auto& b) { b.ops = std::vector{pending("7", kDelete, "u/n", CoreOpState::Queued)}; },
       kDelete, false, {StopOutcome::Stopped{}}, true},
      {"a failed rename", [&](auto& b) { b.ops = std::vector{failed(kPendingRename)}; }, kPendingRename, false,
       {StopOutcome::Stopped{}}, true},
      {"a failed rename that cannot be cancelled",
       [&](auto& b) {
         b.ops = std::vector{failed(kPendingRename)};
         b.cancel_failure = offline;
       },
       kPendingRename, false, {StopOutcome::Failed{offline}}, true},
      {"content saved", [&](auto& b) { b.ops = std::vector{failed(kPendingModify)}; b.copies["7"] = {5}; }, kPendingModify, false,
       {StopOutcome::Saved{}}, true},
      {"content saved, cancel fails",
       [&](auto& b) {
         // The copy is in place before the cancellation fails, so it is kept and the outcome
         // carries both its path and the error.
         b.ops = std::vector{failed(kPendingModify)};
         b.copies["7"] = {5};
         b.cancel_failure = offline;
       },
       kPendingModify, false, {StopOutcome::SavedButStillSending{{}, offline}}, true},
      {"content still in its source",
       [&](auto& b) {
         // Here "in_source" is no real failure: the content is still where it came from, so the
         // operation is cancelled without a copy.
         b.ops = std::vector{failed(kPendingModify)};
         b.copies["7"] = {0, std::nullopt, CoreError::storage("in_source")};
       },
       kPendingModify, false, {StopOutcome::StoppedInSource{}}, true},
      {"in source, cancel fails",
       [&](auto& b) {
         b.ops = std::vector{failed(kPendingModify)};
         b.copies["7"] = {0, std::nullopt, CoreError::storage("in_source")};
         b.cancel_failure = offline;
       },
       kPendingModify, false, {StopOutcome::Failed{offline}}, true},
      {"content gone, as the choice said", [&](auto& b) { b.ops = std::vector{failed(kPendingModify)}; }, kPendingModify, true,
       {StopOutcome::StoppedWithoutCopy{}}, true},
      {"content gone, unexpectedly", [&](auto& b) { b.ops = std::vector{failed(kPendingModify)}; }, kPendingModify, false,
       {StopOutcome::Changed{}}, false},
      {"another storage failure",
       [&](auto& b) {
         // A known loss excuses missing content, not another copy error: the run still stops
         // before the cancellation.
         b.ops = std::vector{failed(kPendingModify)};
         b.copies["7"] = {0, std::nullopt, CoreError::storage("disk_full")};
       },
       kPendingModify, true, {StopOutcome::Failed{CoreError::storage("disk_full")}}, false},
      {"another core refusal",
       [&](auto& b) {
         b.ops = std::vector{failed(kPendingModify)};
         b.copies["7"] = {0, std::nullopt, CoreError::of(CoreError::Kind::NotFound)};
       },
       kPendingModify, false, {StopOutcome::Failed{CoreError::of(CoreError::Kind::NotFound)}}, false},
      {"a binding fault copying",
       [&](auto& b) {
         b.ops = std::vector{failed(kPendingModify)};
         b.copies["7"] = {0, std::nullopt, BindingError::core_panic("x")};
       },
       kPendingModify, false, {StopOutcome::Failed{io}}, false},
      {"a new file copied shorter than the item",
       [&](auto& b) {
         // The copy has 5 bytes and the item 6. A short copy counts as a failure and nothing is
         // cancelled, so the operation stays pending.
         b.ops = std::vector{failed(kNewFile)};
         b.copies["7"] = {5};
         b.sizes["u/n"] = 6;
       },
       kNewFile, false, {StopOutcome::Failed{io}}, false},
      {"a copy shorter than the core reported",
       [&](auto& b) {
         // The fields are the bytes written and the size the core reports: 5 against 6 is refused
         // as well.
         b.ops = std::vector{failed(kPendingModify)};
         b.copies["7"] = {5, 6};
       },
       kPendingModify, false, {StopOutcome::Failed{io}}, false},
      {"a new file of the item's size",
       [&](auto& b) {
         b.ops = std::vector{failed(kNewFile)};
         b.copies["7"] = {5};
         b.sizes["u/n"] = 5;
       },
       kNewFile, false, {StopOutcome::Saved{}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for the row keeps Verslag.txt free; with an earlier copy there the name
    // would become "Verslag 2.txt".
    test::TempDir dir("stop");
    const CopyDirs dirs{dir / "tmp", dir / "Bewaard"};
    FakeStopBackend backend;
    c.script(backend);
    const StopChoice choice{"7", "u/n", c.chosen_kind, "Verslag.txt", c.content_lost};
    const auto outcome = run(choice, backend, dirs, core::system_random());

    auto expected = c.outcome;
    const fs::path copy = dirs.saved / "Verslag.txt";
    if (auto* saved = std::get_if<StopOutcome::Saved>(&expected.value)) saved->copy = copy;
    if (auto* still = std::get_if<StopOutcome::SavedButStillSending>(&expected.value)) still->copy = copy;
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(backend.cancelled, c.cancels ? std::vector<std::string>{"7"} : std::vector<std::string>{});
    const bool kept = std::holds_alternative<StopOutcome::Saved>(expected.value) ||
                      std::holds_alternative<StopOutcome::SavedButStillSending>(expected.value);
    EXPECT_EQ(fs::exists(copy), kept);
    if (kept) {
      EXPECT_EQ(fs::file_size(copy), 5u);
    }
    // No temporary copy is ever left behind, whatever happened.
    EXPECT_EQ(entries_in(dirs.temp), 0u);
  }
}

TEST(StopSendingSaveCopy, KeepsTheCopyPrivateAndTakesAFreeName) {
  test::TempDir dir("stop");
  const CopyDirs dirs{dir / "tmp", dir / "Bewaard"};
  fs::create_directories(dirs.saved);
  std::ofstream(dirs.saved / "Verslag.txt") << "earlier";
  FakeStopBackend backend;
  backend.copies["7"] = {3};
  const auto op = pending("7", kPendingModify, "u/n", CoreOpState::Failed);
  const auto saved = save_copy(op, "Verslag.txt", backend, dirs, core::system_random());
  ASSERT_TRUE(saved.has_value()) << saved.error().describe();
  EXPECT_EQ(*saved, dirs.saved / "Verslag 2.txt");
  EXPECT_EQ(fs::file_size(*saved), 3u);
  struct stat info {};
  ASSERT_EQ(::stat(saved->c_str(), &info), 0);
  // The mask drops the file type bits. The copy is readable and writable by its owner alone, and
  // the temporary directory (0700) is open to its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dirs.temp.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(backend.copied.size(), 1u);
  EXPECT_EQ(entries_in(dirs.temp), 0u);
}

TEST(StopSendingFreeName, TakesTheFirstFreeSafeName) {
  struct Case {
    const char* name;
    // A std::string and not a const char*, so that a name can hold a NUL: the row for it gives the
    // length 3, as the literal alone would end at "a".
    std::string given;
    std::vector<std::string> taken;
    std::string expected;
  };
  // Numbering starts at 2 and goes before the last extension: "a.tar.gz" gives "a.tar 2.gz". A dot
  // at the start begins no extension. Slashes and colons become hyphens, and a name that is empty,
  // a dot, two dots or holds a NUL falls back to "Bestand", which is numbered in turn.
  const Case cases[] = {
      {"free", "a.txt", {}, "a.txt"},
      {"extension taken twice", "a.txt", {"a.txt", "a 2.txt"}, "a 3.txt"},
      {"no extension", "Notities", {"Notities"}, "Notities 2"},
      {"last dot only", "a.tar.gz", {"a.tar.gz"}, "a.tar 2.gz"},
      {"hidden name", ".profiel", {".profiel"}, ".profiel 2"},
      {"empty", "", {}, "Bestand"},
      {"empty, Bestand taken", "", {"Bestand"}, "Bestand 2"},
      {"separators", "a/b:c", {}, "a-b-c"},
      {"climbing out", "../../x", {}, "..-..-x"},
      {"dot", ".", {}, "Bestand"},
      {"dot dot", "..", {"Bestand"}, "Bestand 2"},
      {"NUL", std::string("a\0b", 3), {}, "Bestand"},
      {"a folder takes a name too", "map", {"map/"}, "map 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("name");
    for (const auto& t : c.taken) {
      if (t.ends_with('/')) {
        fs::create_directory(dir / t.substr(0, t.size() - 1));
      } else {
        std::ofstream(dir / t) << "x";
      }
    }
    const auto path = free_name(c.given, dir.path());
    EXPECT_EQ(path, dir / c.expected);
    // Whatever the given name, the result must lie directly in the directory; "../../x" is the row
    // that would climb out.
    EXPECT_EQ(path.parent_path(), dir.path());
  }
}

// The error text counts just for a new file or modification that is still open: queued, committing
// or failed. The same text on a finished, conflicted or cancelled operation, or on a rename or
// deletion, gives false.
TEST(StopSendingLooksContentLost, OnlyForOpenContentChangesSayingSo) {
  const std::string gone = "De kopie van de inhoud van deze opdracht is verdwenen; ze is niet uitgevoerd.";
  struct Case {
    const char* name;
    CorePendingOp op;
    bool lost;
  };
  const Case cases[] = {
      {"failed upload", pending("1", kPendingModify, "u/n", CoreOpState::Failed, gone), true},
      {"queued new file", pending("1", kNewFile, "u/n", CoreOpState::Queued, gone), true},
      {"committing", pending("1", kNewFile, "u/n", CoreOpState::Committing, gone), true},
      {"done", pending("1", kPendingModify, "u/n", CoreOpState::Done, gone), false},
      {"conflict", pending("1", kPendingModify, "u/n", CoreOpState::Conflict, gone), false},
      {"cancelled", pending("1", kPendingModify, "u/n", CoreOpState::Cancelled, gone), false},
      {"rename", pending("1", kPendingRename, "u/n", CoreOpState::Failed, gone), false},
      {"delete", pending("1", kDelete, "u/n", CoreOpState::Failed, gone), false},
      {"no error text", pending("1", kPendingModify, "u/n", CoreOpState::Failed), false},
      {"another error", pending("1", kPendingModify, "u/n", CoreOpState::Failed, "geen verbinding"), false},
      {"other letter case", pending("1", kPendingModify, "u/n", CoreOpState::Failed, "IS VERDWENEN"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looks_content_lost(c.op), c.lost);
  }
}

TEST(StopSendingHasContent, NewFilesAndChangesOnly) {
  EXPECT_TRUE(has_content(kNewFile));
  EXPECT_TRUE(has_content(kPendingModify));
  EXPECT_FALSE(has_content(CoreOpKind{CoreOpKind::CreateMount{"u"}}));
  EXPECT_FALSE(has_content(kPendingRename));
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_TRUE((StopChoice{"1", "u/n", kPendingModify, "a", false}.has_content()));
  // The choice is stricter than its kind: with the content known to be lost there is nothing to
  // copy.
  EXPECT_FALSE((StopChoice{"1", "u/n", kPendingModify, "a", true}.has_content()));
}

}  // namespace
}  // namespace kestrove::appshared::signout
