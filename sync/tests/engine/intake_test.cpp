// New files and folders entering the outbox: the rows they write, where they go, what they refuse, and that a
// row never exists without its spool copy nor a copy without its row, whichever step fails.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/core/ring.h"
#include "engine/intake/intake.h"
#include "engine/intake_fixture.h"
#include "engine/items/intake_read.h"
#include "spool.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

// The file clock may count from another starting point than the system clock, so the time is
// converted before it is counted. The cast drops what is below a millisecond: 1999.6 ms becomes
// 1999, and a row must agree with that exactly.
std::int64_t mtime_ms(const fs::path& path) {
  const auto time = fs::last_write_time(path);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::file_clock::to_sys(time).time_since_epoch())
      .count();
}

TEST_F(IntakeTest, ANewFileIsQueuedWithItsSpoolCopyUnderTheResolvedParent) {
  const auto queued_folder = id(0xD1);
  // The row is written directly, so this folder exists as a queued create and has no node. That it
  // adds no spool copy matters for the count of copies at the end.
  auto folder_row = OutboxRow::make(unit_, queued_folder, OpKind::CreateFolder, 5);
  folder_row.parent_id = root_;
  insert(folder_row);

  struct Case {
    std::string_view label;
    model::ItemId parent;
    core::Id16 unit;
    core::Id16 parent_id;
  };
  const Case cases[] = {
      {"the unit's root", {unit_, root_}, unit_, root_},
      {"a folder", {unit_, folder_}, unit_, folder_},
      {"a mount point goes into the mounted unit's root", {unit_, mount_}, other_, other_root_},
      {"a folder that is only a queued create", {unit_, queued_folder}, unit_, queued_folder},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own text, "inhoud 0", "inhoud 1" and so on, with the counter raised only
    // after both uses. A hash or copy that belonged to another case would be noticed.
    const std::string text = "inhoud " + std::to_string(n);
    const auto path = content("f" + std::to_string(n++) + ".txt", text);
    harness_.clock()->advance(1000);
    const auto op_id = create_file(*engine_, c.parent, "verslag.txt", path);
    ASSERT_TRUE(op_id.has_value()) << op_id.error().message();
    const auto row = row_of(*op_id);
    EXPECT_EQ(row.kind, OpKind::CreateFile);
    EXPECT_EQ(row.state, OpState::Queued);
    EXPECT_EQ(row.folder_id, c.unit);
    EXPECT_EQ(row.parent_id, c.parent_id);
    EXPECT_EQ(row.name, bytes_of("verslag.txt"));
    EXPECT_EQ(row.content_hash, hash_of(text));
    EXPECT_EQ(row.size, text.size());
    EXPECT_EQ(row.modified_ms, mtime_ms(path));
    EXPECT_EQ(row.created_ms, harness_.clock()->now_ms());
    // The key is wrapped for the unit where the file ends up. In the mount case that is other_, so
    // the generation must be other_'s and not that of the unit the caller named.
    EXPECT_EQ(row.wrap_generation, generations_.at(c.unit));
    EXPECT_TRUE(row.wrapped_node_key.has_value());
    // A new file has no earlier version, no source and no result yet. Any of these being set would
    // make the row look like another kind of op or a finished one.
    EXPECT_FALSE(row.base_version || row.effective_node_id || row.source || row.outcome_json);
    // The version of a UUID is in the high half of byte 6, so a byte such as 0x4A gives 4 after
    // the shift.
    EXPECT_EQ(row.node_id.bytes[6] >> 4, 4);  // a version 4 UUID
    ASSERT_TRUE(row.spool_name.has_value());
    EXPECT_TRUE(row.spool_name->starts_with("tmp-"));
    std::ifstream copy(engine_->spool_dir() / *row.spool_name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), text);
    EXPECT_EQ(log_.field_of("nieuw bestand in de outbox", "op_id"), std::to_string(*op_id));
  }
  for (const auto& name : spool_files()) EXPECT_TRUE(name.starts_with("tmp-")) << name;
  // One copy for each case: nothing temporary is left beside them, and no two rows share a file.
  EXPECT_EQ(spool_files().size(), std::size(cases));
}

TEST_F(IntakeTest, ANewFolderHasNoContentAndItsOwnKey) {
  const auto first = create_folder(*engine_, {unit_, folder_}, "Nieuwe map");
  const auto second = create_folder(*engine_, {unit_, folder_}, "Nieuwe map 2");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  const auto row = row_of(*first);
  EXPECT_EQ(row.kind, OpKind::CreateFolder);
  EXPECT_EQ(row.parent_id, folder_);
  EXPECT_EQ(row.size, 0u);
  // A folder stores size 0 and the hash of empty input, not empty columns. Code that reads the row
  // should tell a folder by its kind and not by a missing hash.
  EXPECT_EQ(row.content_hash, core::crypto::blake3({}));
  EXPECT_FALSE(row.spool_name.has_value());
  ASSERT_TRUE(row.modified_ms.has_value());
  EXPECT_GE(*row.modified_ms, row.created_ms);
  EXPECT_EQ(row.wrap_generation, generations_.at(unit_));
  // Same parent, same unit, same generation, and still a different wrapped key and id: nothing is
  // reused between two creates.
  EXPECT_NE(row.wrapped_node_key, row_of(*second).wrapped_node_key);
  EXPECT_NE(row.node_id, row_of(*second).node_id);
  EXPECT_EQ(log_.field_of("nieuwe map in de outbox", "op_id"), std::to_string(*second));
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(IntakeTest, RefusedCreatesWriteNothing) {
  const auto good = content("goed.txt", "goed");
  const auto missing = phone_.home->path() / "bron" / "bestaat-niet.txt";
  // This open create of a file is there to be named as a parent in one of the cases. It also means
  // the outbox starts with a row, so the final check compares with the count before and not with
  // 0.
  auto file_row = OutboxRow::make(unit_, id(0xD2), OpKind::CreateFile, 5);
  file_row.parent_id = root_;
  insert(file_row);
  const auto before = outbox_count();

  struct Case {
    std::string_view label;
    model::ItemId parent;
    std::string name;
    fs::path path;
    SyncError::Kind kind;
    std::string text;  // empty: not checked
  };
  const Case cases[] = {
      {"a slash in the name", {unit_, root_}, "a/b", good, SyncError::Kind::InvalidName, ""},
      {"an empty name", {unit_, root_}, "", good, SyncError::Kind::InvalidName, ""},
      {"an unknown unit", {id(0xEE), root_}, "a", good, SyncError::Kind::NotFound, "Dit onderdeel bestaat niet."},
      {"a file as parent", {unit_, file_}, "a", good, SyncError::Kind::NotFound, ""},
      {"a trashed folder", {unit_, trashed_}, "a", good, SyncError::Kind::NotFound, ""},
      {"a parent nothing knows", {unit_, id(0xEF)}, "a", good, SyncError::Kind::NotFound, ""},
      {"a created file as parent", {unit_, id(0xD2)}, "a", good, SyncError::Kind::NotFound, ""},
      {"a mount point of a unit that is gone", {unit_, lost_mount_}, "a", good, SyncError::Kind::Unavailable,
       "Deze map is niet meer beschikbaar op de server; de lokale bestanden blijven staan."},
      {"a unit whose ring does not open", {bare_, bare_root_}, "a", good, SyncError::Kind::Crypto,
       std::string(kRingShut)},
      {"a missing content file", {unit_, root_}, "a", missing, SyncError::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto made = create_file(*engine_, c.parent, c.name, c.path);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), c.kind) << made.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(made.error().message(), c.text);
    }
    // A folder has no content file, so the case with the missing path can't fail for it and is
    // left out. All other refusals must be the same for files and folders.
    if (c.path == good) {
      const auto folder = create_folder(*engine_, c.parent, c.name);
      ASSERT_FALSE(folder.has_value());
      EXPECT_EQ(folder.error().kind(), c.kind);
    }
  }
  EXPECT_EQ(outbox_count(), before);
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(IntakeTest, AFileOver16GiBIsRefusedBeforeAnythingIsCopied) {
  const auto path = content("groot.bin", "");
  // One byte over the limit is the smallest size that counts as too large, so a comparison that is
  // off by one shows up here.
  fs::resize_file(path, spool::kMaxSpoolBytes + 1);  // sparse: nothing is written to disk
  const auto made = create_file(*engine_, {unit_, root_}, "groot.bin", path);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), SyncError::Kind::TooLarge);
  EXPECT_EQ(made.error().message(), "Dit bestand is groter dan 16 GiB en wordt niet gesynchroniseerd.");
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(IntakeTest, AFailureAtAnyStepLeavesNeitherRowNorCopyAlsoAfterTheNextOpening) {
  const auto path = content("a.txt", "inhoud");
  struct Case {
    std::string_view label;
    FaultFs::Step step;
    // Marks the step that fails in the database and not in the file system. It is provoked with a
    // trigger, as FaultFs has no hold on an insert.
    bool database;
  };
  const Case cases[] = {
      {"the copy", FaultFs::Step::Copy, false},
      {"the flush of the spool folder", FaultFs::Step::Flush, false},
      {"the flush of the promoted copy", FaultFs::Step::FlushCopy, false},
      {"the rename to the final name", FaultFs::Step::Rename, false},
      {"the insert", FaultFs::Step::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs_->fail = c.step;
    // The trigger aborts the insert after the copy already has its final name. Undoing the
    // transaction does not remove a file, so intake has to wipe the copy itself.
    if (c.database) sql("CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'nee'); END;");
    const auto made = create_file(*engine_, {unit_, root_}, "a.txt", path);
    EXPECT_FALSE(made.has_value());
    if (c.database) sql("DROP TRIGGER refuse;");
    // The fault and the trigger are lifted before the checks, so that the next case, the reopening
    // and the last create start from a working state.
    fs_->fail = FaultFs::Step::None;
    EXPECT_EQ(outbox_count(), 0);
    EXPECT_TRUE(spool_files().empty());
  }
  // The spool was already empty before this, so the reopening is not what cleans up; it must
  // merely not bring anything back.
  open_engine();
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_TRUE(spool_files().empty());
  // And the engine still takes the same file.
  const auto made = create_file(*engine_, {unit_, root_}, "a.txt", path);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // Exactly one file is left and the row names it: row and copy appear together or not at all.
  EXPECT_EQ(spool_files(), std::vector<std::string>{*row_of(*made).spool_name});
}

TEST_F(IntakeTest, ACopyThatCannotBeRemovedAfterAFailureIsGoneAfterTheNextOpening) {
  const auto path = content("a.txt", "inhoud");
  sql("CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'nee'); END;");
  // The fault starts once the copy is made, so the copy itself succeeds and the removal after the
  // refused insert is what fails.
  fs_->after_copy = [this] { fs_->fail = FaultFs::Step::Remove; };
  const auto made = create_file(*engine_, {unit_, root_}, "a.txt", path);
  ASSERT_FALSE(made.has_value());
  // The caller hears about the refused insert, which came first. The failed removal ends up as a
  // warning in the log and does not take the place of that error.
  EXPECT_EQ(made.error().kind(), SyncError::Kind::Storage);
  fs_->after_copy = nullptr;
  fs_->fail = FaultFs::Step::None;
  sql("DROP TRIGGER refuse;");
  EXPECT_EQ(outbox_count(), 0);
  ASSERT_EQ(spool_files().size(), 1u);  // the promoted copy, which its removal left behind
  EXPECT_TRUE(spool_files().front().starts_with("tmp-"));
  const auto events = log_.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& event) {
    return event.level == Level::Warning && event.message == "spoolkopie na een fout niet te wissen";
  }));
  open_engine();
  // Opening the engine removes spool files that no row names, which is the second chance for a
  // copy whose removal failed.
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(IntakeTest, ASourceThatChangesWhileItIsCopiedIsNeverQueued) {
  const auto path = content("a.txt", "eerste inhoud");
  struct Case {
    std::string_view label;
    std::function<void()> change;
  };
  // The new time with the same size is the hardest to see, as a check on size alone would miss it.
  // Five seconds is enough to show on file systems that store times coarsely.
  const Case cases[] = {
      {"more bytes", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "erbij"; }},
      {"a new time, same size",
       [&] { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5)); }},
      {"removed", [&] { fs::remove(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case spoils or removes the source, so it is written afresh to the same path before the
    // next one.
    content("a.txt", "eerste inhoud");
    // The change runs in the hook right after the copy, at the moment when the copy is complete
    // but intake has not yet compared the source again.
    fs_->after_copy = c.change;
    const auto made = create_file(*engine_, {unit_, root_}, "a.txt", path);
    fs_->after_copy = nullptr;
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), SyncError::Kind::Io);
    // A source removed during the copy gives the same message as one that was altered.
    EXPECT_EQ(made.error().message(), kSourceChanged);
    EXPECT_EQ(outbox_count(), 0);
    EXPECT_TRUE(spool_files().empty());
  }
}

TEST_F(IntakeTest, TheWriteChecksTheParentAgainAfterTheCopy) {
  const auto path = content("a.txt", "inhoud");
  struct Case {
    std::string_view label;
    std::function<void()> meanwhile;
    SyncError::Kind kind;
  };
  // In each case the parent was a good folder when create_file first looked. The second look does
  // not follow a folder that has become a mount point but refuses it, unlike a parent that was one
  // from the start.
  const Case cases[] = {
      {"the parent was trashed", [&] { put_node(unit_, folder_, root_, "map", 2, std::nullopt, true); },
       SyncError::Kind::NotFound},
      {"the parent became a mount point", [&] { put_node(unit_, folder_, root_, "map", 2, other_); },
       SyncError::Kind::NotFound},
      {"the parent's move to another unit is uploading",
       [&] {
         // The delete belongs to a move through op_deps and is already uploading. A file queued
         // under the folder now would stay behind in a folder that is leaving, hence Busy.
         auto row = OutboxRow::make(unit_, folder_, OpKind::Delete, 5);
         const auto op_id = insert(row);
         sql("UPDATE outbox SET state = 2 WHERE op_id = " + std::to_string(op_id) + ";" +
             "INSERT INTO op_deps (move_id, op_id, role) VALUES (1, " + std::to_string(op_id) + ", 'delete');");
       },
       SyncError::Kind::Busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The first two cases overwrite the node of folder_ and the third adds rows, so both are put
    // back before each case.
    put_node(unit_, folder_, root_, "map", 2);
    sql("DELETE FROM op_deps; DELETE FROM outbox;");
    fs_->after_copy = c.meanwhile;
    const auto made = create_file(*engine_, {unit_, folder_}, "a.txt", path);
    fs_->after_copy = nullptr;
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), c.kind) << made.error().message();
    EXPECT_TRUE(spool_files().empty());
  }
  EXPECT_EQ(outbox_count(), 1);  // only the move's delete
}

TEST_F(IntakeTest, ARepeatedCreateIsFoundWhileTheFirstIsOpenOrJustCommitted) {
  const auto path = content("a.txt", "inhoud");
  const auto first = create_file(*engine_, {unit_, folder_}, "a.txt", path);
  ASSERT_TRUE(first.has_value());
  const auto find = [&](std::string_view name, const fs::path& file) {
    auto found = find_open_create_file(*engine_, {unit_, folder_}, name, file);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    return found.value_or(std::nullopt);
  };
  // The outcome is pasted in as an SQL expression. Callers therefore pass NULL bare and JSON
  // inside its own single quotes.
  const auto set_state = [&](OpState state, const std::string& outcome) {
    sql("UPDATE outbox SET state = " + std::to_string(outbox::code_of(state)) + ", outcome_json = " + outcome +
        " WHERE op_id = " + std::to_string(*first));
  };
  EXPECT_EQ(find("a.txt", path), first);
  EXPECT_EQ(log_.field_of("herhaalde aanmaak ontdubbeld", "op_id"), std::to_string(*first));
  EXPECT_EQ(find("A.txt", path), std::nullopt);
  // "INHOUD" has the same six bytes of length as "inhoud", so only comparing the content can tell
  // them apart. The longer file differs in size already.
  EXPECT_EQ(find("a.txt", content("same-size.txt", "INHOUD")), std::nullopt);
  EXPECT_EQ(find("a.txt", content("longer.txt", "inhoud!")), std::nullopt);
  // A path without a file is answered with "nothing found" and not with an error; the create that
  // follows is what reports the missing file.
  EXPECT_EQ(find("a.txt", phone_.home->path() / "nergens.txt"), std::nullopt);
  set_state(OpState::Uploading, "NULL");
  EXPECT_EQ(find("a.txt", path), first);

  // Committed on its own node, and the unit has not pulled that version yet.
  const auto node = row_of(*first).node_id;
  const auto done = R"('{"folder_id":")" + unit_.to_uuid_text() + R"(","kind":"done","node_id":")" +
                    node.to_uuid_text() + R"(","version":7}')";
  set_state(OpState::Done, done);
  // The literal is a1 followed by 30 zeros, a 16-byte id in hex. It has to match unit_, or neither
  // update would hit its row.
  sql("UPDATE folders SET known_seq = 6 WHERE folder_id = X'" + std::string(32, '0').replace(0, 2, "a1") + "'");
  // Version 7 with known_seq 6: the file is committed but the pull has not brought it in, so a
  // repeat must still find the first create. At known_seq 7 it no longer does.
  EXPECT_EQ(find("a.txt", path), first);
  EXPECT_EQ(log_.field_of("herhaalde aanmaak ontdubbeld (vastgelegd)", "op_id"), std::to_string(*first));
  sql("UPDATE folders SET known_seq = 7 WHERE folder_id = X'" + std::string(32, '0').replace(0, 2, "a1") + "'");
  EXPECT_EQ(find("a.txt", path), std::nullopt);

  set_state(OpState::Failed, "NULL");
  // A failed create is not handed back as the answer to a repeat, so trying the same file again
  // can queue a new one.
  EXPECT_EQ(find("a.txt", path), std::nullopt);
}

TEST_F(IntakeTest, TheAppAndTheExtensionQueueAtOnceOverOneDatabase) {
  // A second engine with another holder on the same phone storage, as the app and its extension
  // would have it.
  auto extension = harness_.open(phone_, {.holder = "ext-1"});
  ASSERT_TRUE(extension.has_value()) << extension.error().message();
  const auto path = content("a.txt", "inhoud");
  constexpr int kEach = 20;
  const auto run = [&](Engine& engine, std::string prefix, std::vector<std::int64_t>& ids) {
    for (int i = 0; i < kEach; ++i) {
      // Failures are not asserted inside the thread but simply leave an id out, and the sizes show
      // it after the join. Each vector is written by one thread and read only once that thread is
      // done.
      auto made = create_file(engine, {unit_, root_}, prefix + std::to_string(i), path);
      if (made) ids.push_back(*made);
    }
  };
  std::vector<std::int64_t> from_app, from_extension;
  std::thread other([&] { run(**extension, "ext-", from_extension); });
  run(*engine_, "app-", from_app);
  other.join();
  EXPECT_EQ(from_app.size(), std::size_t{kEach});
  EXPECT_EQ(from_extension.size(), std::size_t{kEach});
  // Forty rows and forty copies: neither side may lose a create because the other is writing, and
  // no two creates may end up with the same spool name.
  EXPECT_EQ(outbox_count(), 2 * kEach);
  EXPECT_EQ(spool_files().size(), std::size_t{2 * kEach});
}

}  // namespace
}  // namespace kestrove::sync::engine::test
