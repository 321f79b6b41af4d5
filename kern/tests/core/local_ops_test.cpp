// The engine object's local operations through the bindings alone, on a real profile: a file created, changed,
// renamed and deleted, each queued and read back through the same wrapper, and a refusal of an id the core does
// not know.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/kern/functions/functions.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove_ffi_core_fixture.h"
#include "open_core_fixture.h"

namespace kestrove::kern {
namespace {

using error::CoreError;
using error::Error;
using synccore::SyncCore;

class LocalOps : public test::OpenCoreTest {};

TEST_F(LocalOps, CreateModifyRenameDeleteAreQueuedAndReadBack) {
  const std::string root = kestrove_test_core_root_id(fixture_);
  const std::string folder = kestrove_test_core_folder_id(fixture_);
  const auto before = core_->unsent_count();
  ASSERT_TRUE(before.has_value()) << before.error().describe();

  const auto created = core_->create_file_item(root, "nieuw.txt", kestrove_test_core_content(fixture_, "a", "inhoud"), false);
  ASSERT_TRUE(created.has_value()) << created.error().describe();
  EXPECT_EQ(created->item.name, "nieuw.txt");
  EXPECT_EQ(core_->item(created->item.id).value(), std::optional<records::CoreItem>(created->item));
  EXPECT_EQ(core_->item_by_op(created->op_id).value(), std::optional<records::CoreItem>(created->item));
  EXPECT_EQ(core_->unsent_count().value(), *before + 1);

  const auto changed =
      core_->modify_file(created->item.id, created->item.version, kestrove_test_core_content(fixture_, "b", "anders"));
  ASSERT_TRUE(changed.has_value()) << changed.error().describe();
  const auto renamed = core_->rename(created->item.id, created->item.version, folder, std::string("hernoemd.txt"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().describe();
  const auto moved = core_->item(created->item.id).value();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->name, "hernoemd.txt");
  EXPECT_EQ(moved->parent, std::optional<std::string>(folder));

  const auto pending = core_->pending_ops(std::nullopt);
  ASSERT_TRUE(pending.has_value()) << pending.error().describe();
  EXPECT_GE(pending->size(), 1u);

  const auto deleted = core_->delete_item(created->item.id, moved->version);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().describe();
  const auto names = core_->children(folder).value();
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const auto& item) { return item.name == "hernoemd.txt"; }));
}

TEST_F(LocalOps, AnIdTheCoreDoesNotKnowIsRefused) {
  const auto item = core_->item("geen-id");
  ASSERT_FALSE(item.has_value());
  EXPECT_TRUE(item.error().is_core()) << item.error().describe();
  // An operation id that is no number is NotFound, not an absent item.
  EXPECT_EQ(core_->item_by_op("geen-op").error(), Error(CoreError::of(CoreError::Kind::NotFound)));
  // Names the file system allows but that are not UTF-8 are the core's InvalidName.
  const auto bad = core_->create_folder(kestrove_test_core_root_id(fixture_), std::string("\xFF\xFE"));
  EXPECT_EQ(bad.error(), Error(CoreError::of(CoreError::Kind::InvalidName)));
}

// Signing out refuses while a change waits to be sent, unless told to discard it; once signed out and forgotten,
// the device is no longer logged in.
TEST_F(LocalOps, SigningOutIsBusyWhileWorkIsQueuedAndNotLoggedInOnceDone) {
  const auto created = core_->create_file(kestrove_test_core_root_id(fixture_), "wacht.txt",
                                          kestrove_test_core_content(fixture_, "c", "nog niet verstuurd"));
  ASSERT_TRUE(created.has_value()) << created.error().describe();
  const auto unsent = core_->unsent_count();
  ASSERT_TRUE(unsent.has_value() && *unsent >= 1);
  core_.reset();  // the core closed, as the sign-out does first

  const std::string home = kestrove_test_core_home(fixture_);
  const std::string db = kestrove_test_core_db_path(fixture_);
  const auto kek = records::Secret::from_bytes(std::span<const std::uint8_t>(kestrove_test_core_kek(fixture_), 32));
  const auto busy = functions::logout(home, db, kek, /*forget_device=*/false, /*discard_pending=*/false);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), Error(CoreError::busy(*unsent))) << busy.error().describe();
  const auto done = functions::logout(home, db, kek, /*forget_device=*/true, /*discard_pending=*/true);
  ASSERT_TRUE(done.has_value()) << done.error().describe();
  const auto again = functions::logout(home, db, kek, true, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Error(CoreError::of(CoreError::Kind::NotLoggedIn))) << again.error().describe();
}

}  // namespace
}  // namespace kestrove::kern
