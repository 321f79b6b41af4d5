// Creating many files at once: every file queued in list order with its own content, each group of rows behind
// one flush of the spool folder, and a failure on the way never leaving a row without its copy or a copy
// without its row; a given file kept as it is where it lies, never changed by what later happens to its source.
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kestrove/sync/intake.h"

#include "engine/intake_fixture.h"
#include "store/outbox/queries.h"

namespace kestrove::sync::engine::test {
namespace {

using outbox::OpKind;

class IntakeBatchTest : public IntakeTest {
 protected:
  std::vector<NewFile> files(std::size_t count, const std::string& prefix) {
    std::vector<NewFile> out;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = prefix + std::to_string(i) + ".txt";
      out.push_back({name, content(name, "inhoud van " + name)});
    }
    return out;
  }
  // Every spool copy is named by a row and every row's copy is there.
  void expect_rows_and_copies_agree() {
    std::set<std::string> named;
    auto rows = engine_->with_read([&](store::Connection& c) { return outbox::outbox_spool_names(c); });
    ASSERT_TRUE(rows.has_value());
    named.insert(rows->begin(), rows->end());
    const auto present = spool_files();
    EXPECT_EQ(named, std::set<std::string>(present.begin(), present.end()));
  }
};

TEST_F(IntakeBatchTest, EveryFileIsQueuedInOrderWithItsContentAndEachGroupFlushesTheFolderOnce) {
  // More than one group of rows, and a parent below the root.
  const auto batch = files(300, "f");
  const int flushes_before = fs_->dir_flushes;
  const int copies_before = fs_->copies;
  fs_->flushes_seen.clear();
  auto answers = create_files(*engine_, {unit_, folder_}, batch);
  ASSERT_TRUE(answers.has_value()) << answers.error().message();
  ASSERT_EQ(answers->size(), batch.size());
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_TRUE((*answers)[i].has_value()) << (*answers)[i].error().message();
    EXPECT_GT(*(*answers)[i], previous);  // the outbox keeps the list's order
    previous = *(*answers)[i];
    const auto row = row_of(previous);
    const std::string text = "inhoud van " + batch[i].name;
    EXPECT_EQ(row.kind, OpKind::CreateFile);
    EXPECT_EQ(row.parent_id, folder_);
    EXPECT_EQ(row.name, bytes_of(batch[i].name));
    EXPECT_EQ(row.content_hash, hash_of(text));
    EXPECT_EQ(row.size, text.size());
    ASSERT_TRUE(row.spool_name.has_value());
    std::ifstream copy(engine_->spool_dir() / *row.spool_name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), text);
  }
  EXPECT_EQ(fs_->dir_flushes - flushes_before, 2);  // 256 + 44 rows
  expect_rows_and_copies_agree();

  // Each copy is flushed once, after every copy of its group was made (so that the flushes find the group's
  // bytes on their way to the disk together) and before its group's folder flush and rows.
  ASSERT_EQ(fs_->flushes_seen.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool first_group = i < 256;
    const auto& seen = fs_->flushes_seen[i];
    EXPECT_GE(seen.copies - copies_before, first_group ? 256 : 300) << i;
    EXPECT_EQ(seen.dir_flushes - flushes_before, first_group ? 0 : 1) << i;
  }
}

TEST_F(IntakeBatchTest, AFileTheChecksRefuseFailsAloneAndAFailedGroupLeavesNothingBehind) {
  auto refused = files(4, "r");
  refused[2].name = "a/b";  // not a name
  auto answers = create_files(*engine_, {unit_, root_}, refused);
  ASSERT_TRUE(answers.has_value());
  EXPECT_TRUE((*answers)[0] && (*answers)[1] && (*answers)[3]);
  ASSERT_FALSE((*answers)[2].has_value());
  EXPECT_EQ((*answers)[2].error().kind(), SyncError::Kind::InvalidName);
  expect_rows_and_copies_agree();

  struct Case {
    const char* label;
    FaultFs::Step step;
  };
  const Case cases[] = {
      {"a copy that cannot be flushed", FaultFs::Step::FlushCopy},
      {"a rename that fails", FaultFs::Step::Rename},
      {"a folder flush that fails", FaultFs::Step::Flush},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = outbox_count();
    fs_->fail = c.step;
    auto failed = create_files(*engine_, {unit_, root_}, files(5, std::string("x") + std::to_string(int(c.step))));
    fs_->fail = FaultFs::Step::None;
    ASSERT_TRUE(failed.has_value());
    for (const auto& answer : *failed) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind(), SyncError::Kind::Io);
    }
    EXPECT_EQ(outbox_count(), before);
    expect_rows_and_copies_agree();
  }
  // An unknown parent fails the batch as a whole.
  auto lost = create_files(*engine_, {unit_, kestrove::test::id(0xEE)}, files(2, "z"));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), SyncError::Kind::NotFound);
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

std::string text_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(IntakeBatchTest, AGivenFileIsKeptAsItIsWhereItCanBeAndItsSourcesLaterFateNeverChangesIt) {
  // Small files and one larger than what the promotion flushes, given on the spool's own volume.
  auto batch = files(3, "g");
  const std::string large(3 << 20, 'L');
  batch.push_back({"groot.bin", content("groot.bin", large)});
  const int copies_before = fs_->copies;
  auto answers = create_files(*engine_, {unit_, folder_}, batch, ContentFile::Given);
  ASSERT_TRUE(answers.has_value()) << answers.error().message();
  EXPECT_EQ(fs_->copies, copies_before);  // nothing copied
  std::vector<fs::path> kept;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_TRUE((*answers)[i].has_value()) << (*answers)[i].error().message();
    const auto row = row_of(*(*answers)[i]);
    const std::string text = i < 3 ? "inhoud van " + batch[i].name : large;
    EXPECT_EQ(row.content_hash, hash_of(text));
    EXPECT_EQ(row.size, text.size());
    const auto spooled = engine_->spool_dir() / *row.spool_name;
    EXPECT_EQ(status_of(spooled).st_ino, status_of(batch[i].content).st_ino) << i;  // the same file
    kept.push_back(spooled);
  }
  expect_rows_and_copies_agree();
  for (const auto& name : spool_files()) EXPECT_FALSE(name.starts_with("prep-")) << name;

  // The owner of a given file writes new content as a new file and drops its name; what the spool holds stays
  // the content that was given.
  for (const auto& file : batch) {
    fs::remove(file.content);
    std::ofstream(file.content, std::ios::binary | std::ios::trunc) << "later";
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(text_of_file(kept[i]), i < 3 ? "inhoud van " + batch[i].name : large) << i;
  }

  // Shared files, and given ones that cannot be linked (another volume), are copied as before.
  struct Case {
    const char* label;
    ContentFile contents;
    bool no_link;
  };
  const Case cases[] = {{"shared", ContentFile::Shared, false}, {"given, no link", ContentFile::Given, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs_->no_link = c.no_link;
    const auto more = files(2, c.no_link ? "n" : "s");
    const int before = fs_->copies;
    auto copied = create_files(*engine_, {unit_, folder_}, more, c.contents);
    fs_->no_link = false;
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(fs_->copies - before, 2);
    for (std::size_t i = 0; i < more.size(); ++i) {
      ASSERT_TRUE((*copied)[i].has_value());
      const auto spooled = engine_->spool_dir() / *row_of(*(*copied)[i]).spool_name;
      EXPECT_NE(status_of(spooled).st_ino, status_of(more[i].content).st_ino);
      EXPECT_EQ(text_of_file(spooled), "inhoud van " + more[i].name);
    }
  }
  expect_rows_and_copies_agree();
}

TEST_F(IntakeBatchTest, AGivenFileChangedOrReplacedBeforeItsRowOrAFailedGroupLeavesNoNameAndTheSourceWhole) {
  // Changed after it was measured: written in place, or replaced by another file under its name.
  struct Change {
    const char* label;
    bool replace;
  };
  for (const auto& change : {Change{"written in place", false}, Change{"replaced", true}}) {
    SCOPED_TRACE(change.label);
    auto one = files(1, change.replace ? "vervangen" : "geschreven");
    const auto source = one[0].content;
    fs_->after_measure = [&] {
      if (change.replace) fs::remove(source);
      std::ofstream(source, std::ios::binary | (change.replace ? std::ios::trunc : std::ios::app)) << " en meer";
    };
    const auto before = outbox_count();
    auto answers = create_files(*engine_, {unit_, root_}, one, ContentFile::Given);
    fs_->after_measure = nullptr;
    ASSERT_TRUE(answers.has_value());
    ASSERT_FALSE((*answers)[0].has_value());
    EXPECT_EQ((*answers)[0].error().kind(), SyncError::Kind::Io);
    EXPECT_EQ(outbox_count(), before);
    EXPECT_TRUE(fs::exists(source));
    expect_rows_and_copies_agree();
  }

  // A step of the group's write that fails: no row, no spool name, and the given file is left as it was.
  for (const auto step : {FaultFs::Step::FlushCopy, FaultFs::Step::Link, FaultFs::Step::Flush}) {
    SCOPED_TRACE(static_cast<int>(step));
    const auto given = files(3, "f" + std::to_string(static_cast<int>(step)));
    const auto before = outbox_count();
    fs_->fail = step;
    auto failed = create_files(*engine_, {unit_, root_}, given, ContentFile::Given);
    fs_->fail = FaultFs::Step::None;
    ASSERT_TRUE(failed.has_value());
    for (const auto& answer : *failed) EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(outbox_count(), before);
    expect_rows_and_copies_agree();
    for (const auto& file : given) {
      EXPECT_EQ(text_of_file(file.content), "inhoud van " + file.name);
      EXPECT_EQ(status_of(file.content).st_nlink, 1u);
    }
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
