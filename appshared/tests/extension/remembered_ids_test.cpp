/*
 * Tests a set of ids, each remembered with a time, and the JSON file that holds it. The value test
 * works in memory on insert, remove and prune; the file tests go through save, load and update in
 * a temporary directory and check the outcome mostly by loading it again. Loading reports no
 * error: a missing or damaged file gives an empty set, whereas save and update return their
 * failure. The last test runs update from two forked processes against one file.
 */
#include "kestrove/appshared/extension/remembered_ids.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/platform/files/files.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::extension {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed whole second, so stored times can be compared with literals and no result depends on the
// real clock.
const Clock::time_point kT = Clock::time_point{} + 1700000000s;

void put(const std::filesystem::path& path, const std::string& text) {
  // A failed ASSERT returns from put only: the test is marked as failed, but its caller runs on.
  ASSERT_TRUE(platform::files::write_atomic(path, text).has_value());
}

TEST(RememberedIdsFile, SavesAtomicallyOwnerOnlyAndReadsBack) {
  test::TempDir dir("remembered");
  const auto file = dir.path() / std::string(kHiddenTrashFile);
  RememberedIds ids;
  ids.insert("u/a", kT + 250ms);
  ids.insert("u/b", kT);
  ASSERT_TRUE(ids.save(file).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // any extra bit fails the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(RememberedIds::load(file), ids);
  // Doubles near 1.7e9 lie about 2.4e-7 apart, so 1e-6 allows a few steps of rounding while still
  // proving that the 250 ms survived.
  EXPECT_NEAR(RememberedIds::load(file).entries().at("u/a"), 1700000000.25, 1e-6);
  // Nothing but the file and its lock is left beside it.
  const auto entries = platform::files::list_directory(dir.path());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 2u);

  // A wider file is narrowed by the next save.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(ids.save(file).has_value());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(RememberedIdsFile, ReadsIntegerSecondsAndIgnoresOtherMembers) {
  test::TempDir dir("remembered");
  const auto file = dir.path() / "ids.json";
  put(file, R"({"entries":{"u/a":1700000000,"u/b":1.5e9},"other":[1,2]})");
  const auto ids = RememberedIds::load(file);
  EXPECT_EQ(ids.entries().at("u/a"), 1700000000.0);
  EXPECT_EQ(ids.entries().at("u/b"), 1500000000.0);
  EXPECT_EQ(ids.ids(), (std::vector<std::string>{"u/a", "u/b"}));
}

TEST(RememberedIdsFile, EveryDamagedFileReadsAsEmpty) {
  test::TempDir dir("remembered");
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text breaks a different step of reading: the syntax, the outer type, the member, its
  // type, the type of a value, the size. In the text-value case u/a alone is sound, so one bad
  // entry discards the good ones too.
  const Case cases[] = {
      {"not JSON", "{\"entries\":"},
      {"an array", "[]"},
      {"no entries", R"({"ids":{"u/a":1}})"},
      {"entries not an object", R"({"entries":["u/a"]})"},
      {"a text value", R"({"entries":{"u/a":1,"u/b":"1"}})"},
      {"a null value", R"({"entries":{"u/a":null}})"},
      {"too large", R"({"entries":{"u/a":1},"pad":")" + std::string(RememberedIds::kMaxFileBytes, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / "ids.json";
    put(file, c.text);
    EXPECT_TRUE(RememberedIds::load(file).empty());
  }
  EXPECT_TRUE(RememberedIds::load(dir.path() / "missing.json").empty());
}

TEST(RememberedIdsValue, InsertRemoveAndPruneAtTheBoundary) {
  RememberedIds ids;
  ids.insert("old", kT - 1s);
  ids.insert("edge", kT);
  ids.insert("new", kT + 1ms);
  ids.insert("again", kT - 1h);
  ids.insert("again", kT + 1h);  // a second insert renews the time
  ids.prune(kT);
  // "old" lies one second before the cutoff and goes; "edge" lies exactly on it and stays, so
  // prune drops only times before kT. The ids come back sorted by name, not by insertion or time.
  EXPECT_EQ(ids.ids(), (std::vector<std::string>{"again", "edge", "new"}));
  ids.remove("edge");
  ids.remove("absent");
  EXPECT_FALSE(ids.contains("edge"));
  EXPECT_TRUE(ids.contains("new"));
}

TEST(RememberedIdsFile, UpdateWritesOnlyWhenAskedAndFailsWhenTheFileCannotBeWritten) {
  test::TempDir dir("remembered");
  const auto file = dir.path() / "ids.json";
  // Returning false tells update that nothing changed, so it succeeds without creating the file.
  auto unchanged = RememberedIds::update(file, [](RememberedIds&) { return false; });
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_FALSE(platform::files::exists(file));

  auto added = RememberedIds::update(file, [](RememberedIds& ids) {
    ids.insert("u/a", kT);
    return true;
  });
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(RememberedIds::load(file).contains("u/a"));

  const auto in_missing_dir = dir.path() / "nothing-here" / "ids.json";
  const auto failed = RememberedIds::update(in_missing_dir, [](RememberedIds& ids) {
    ids.insert("u/a", kT);
    return true;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), SharedError::io());
  RememberedIds bad;
  // The byte FF cannot occur in UTF-8, so this id cannot be written as JSON text.
  bad.insert("u/\xFF", kT);
  EXPECT_EQ(bad.save(file).error(), SharedError::storage("encoding"));
  EXPECT_TRUE(RememberedIds::load(file).contains("u/a")) << "a failed save leaves the file as it was";
}

// Two programs each add their ids one update at a time: none may be lost to the other's save.
TEST(RememberedIdsFile, TwoProcessesUpdatingAtOnceLoseNothing) {
  test::TempDir dir("remembered");
  const auto file = dir.path() / std::string(kDeferredEvictionsFile);
  constexpr int kPerProcess = 1000;
  pid_t children[2] = {};
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      // A failed expectation in the child would be recorded only in the child's copy of the test,
      // so failures travel by exit status. Leaving through _exit also keeps the child from running
      // the TempDir destructor and the remaining tests.
      int failures = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        const auto id = "p" + std::to_string(p) + "/" + std::to_string(i);
        const auto done = RememberedIds::update(file, [&id](RememberedIds& ids) {
          ids.insert(id, kT);
          return true;
        });
        if (!done) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  for (const auto child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // All ids differ (p0/7 against p1/7), so the count is exact: if two updates read the same file
  // and both saved, one id would be missing.
  EXPECT_EQ(RememberedIds::load(file).entries().size(), 2u * kPerProcess);
}

}  // namespace
}  // namespace kestrove::appshared::extension
