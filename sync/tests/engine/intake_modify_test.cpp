// New content for files in the tree and for creates that were never sent, and the content questions about
// operations.
#include <fstream>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"

#include "engine/intake/intake.h"
#include "engine/intake/intake_modify.h"
#include "engine/intake/intake_ops.h"
#include "engine/intake_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using outbox::OpKind;
using outbox::OpState;


// Replaces the bare file_ row from SetUp by one that has content and a key, so that tests can see
// what a modify takes over from the node and what it makes anew.
class IntakeModifyTest : public IntakeTest {
 protected:
  // file_ at version 5 with a stored content hash and key, wrapped at `key_generation`.
  void put_file(std::uint32_t key_generation, bool appended = false) {
    store::tables::NodeRow row;
    row.folder_id = unit_;
    row.node_id = file_;
    row.version = 5;
    row.parent_id = root_;
    row.name = {'l', 'o', 's'};
    row.kind = 1;
    row.content_hash = hash_of("oud");
    // Not a real wrapped key but a marker: a modify that keeps the key must hand on exactly these
    // three bytes, and any other value means a new key.
    row.wrapped_node_key = {1, 2, 3};
    row.wrap_generation = 1;
    // The value the cases vary, while wrap_generation above stays 1. The unit's ring is at
    // generation 1, so 0 stands for a key from before it.
    row.key_generation = key_generation;
    row.appended = appended;
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_node(tx, row); }));
  }
};

TEST_F(IntakeModifyTest, AModifyRecordsItsBaseAndKeepsOrRenewsTheKey) {
  const auto path = content("los", "nieuwe inhoud");
  struct Case {
    std::string_view label;
    std::uint32_t key_generation;
    bool appended;
    bool fresh_key;
  };
  // One condition differs at a time from the first case: generation 0 instead of 1, then
  // `appended` set at generation 1. Each of the two is enough by itself to force a new key.
  const Case cases[] = {
      {"current generation keeps the key", 1, false, false},
      {"a key from before the rotation is renewed", 0, false, true},
      {"an appended node gets a new key", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Resets the node for each case, since file_ is shared by all of them.
    put_file(c.key_generation, c.appended);
    const auto op_id = modify_file(*engine_, {unit_, file_}, 5, path);
    ASSERT_TRUE(op_id.has_value()) << op_id.error().message();
    const auto row = row_of(*op_id);
    EXPECT_EQ(row.kind, OpKind::Modify);
    EXPECT_EQ(row.base_version, 5u);
    EXPECT_EQ(row.base_content_hash, hash_of("oud"));
    EXPECT_EQ(row.content_hash, hash_of("nieuwe inhoud"));
    EXPECT_EQ(row.parent_id, root_);
    EXPECT_EQ(row.name, (std::vector<std::uint8_t>{'l', 'o', 's'}));
    EXPECT_EQ(row.wrap_generation, 1u);
    // Compares two booleans: in the first case the bytes are still {1, 2, 3}, so "differs" is
    // false and equals fresh_key; in the other two both sides are true.
    EXPECT_EQ(row.wrapped_node_key != std::vector<std::uint8_t>({1, 2, 3}), c.fresh_key);
    EXPECT_EQ(log_.field_of("wijziging in de outbox", "op_id"), std::to_string(*op_id));
  }
}

TEST_F(IntakeModifyTest, RefusalsOfAModify) {
  put_file(1);
  const auto path = content("los", "nieuw");
  struct Case {
    std::string_view label;
    model::ItemId item;
    std::uint64_t base;
    SyncError::Kind kind;
    std::string_view text;
  };
  // file_ is at version 5 and no older version is stored, so base 4 can't be resolved. The folder
  // and the mount point are at version 1 and get base 1, so it is their kind that refuses them and
  // not a wrong base. An empty text means that only the error kind is checked.
  const Case cases[] = {
      {"an older base that is not stored", {unit_, file_}, 4, SyncError::Kind::NotFound, ""},
      {"a folder", {unit_, folder_}, 1, SyncError::Kind::InvalidName, kFolderHasNoContent},
      {"a mount point", {unit_, mount_}, 1, SyncError::Kind::InvalidName, kFolderHasNoContent},
      {"an unknown unit", {kestrove::test::id(0xEE), file_}, 1, SyncError::Kind::NotFound, ""},
      {"an unknown item", {unit_, kestrove::test::id(0xEF)}, 1, SyncError::Kind::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto op_id = modify_file(*engine_, c.item, c.base, path);
    ASSERT_FALSE(op_id.has_value());
    EXPECT_EQ(op_id.error().kind(), c.kind) << op_id.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(op_id.error().message(), c.text);
    }
  }
  // Checked once after all cases: none of the five refusals may leave a row or a spool copy.
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(IntakeModifyTest, AQueuedCreateGetsItsContentReplacedInPlace) {
  const auto create = create_file(*engine_, {unit_, root_}, "a.txt", content("a.txt", "eerste"));
  ASSERT_TRUE(create.has_value());
  // The new node exists only in its outbox row, so its id has to be read from there.
  const auto node = row_of(*create).node_id;
  const auto old_copy = *row_of(*create).spool_name;

  // Base 0, as the node has no version yet. The answer is the id of the create itself, because no
  // second operation is queued.
  const auto modified = modify_file(*engine_, {unit_, node}, 0, content("b.txt", "tweede inhoud"));
  ASSERT_TRUE(modified.has_value()) << modified.error().message();
  EXPECT_EQ(*modified, *create);
  const auto row = row_of(*create);
  EXPECT_EQ(row.content_hash, hash_of("tweede inhoud"));
  // "tweede inhoud" is 6 + 1 + 6 = 13 bytes.
  EXPECT_EQ(row.size, 13u);
  EXPECT_NE(row.spool_name, old_copy);
  // Exactly one name, the new one: the replaced copy must be gone along with the change of the
  // row.
  EXPECT_EQ(spool_files(), std::vector<std::string>{*row.spool_name});
  EXPECT_EQ(outbox_count(), 1);

  // Once the push holds the create, its content can no longer change, and no copy is left behind.
  sql("UPDATE outbox SET state = 2");
  // The row must keep its second content: the list below still holds just that copy, so the one
  // for "derde" was not kept.
  const auto busy = modify_file(*engine_, {unit_, node}, 0, content("c.txt", "derde"));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), SyncError::Kind::Busy);
  EXPECT_EQ(spool_files(), std::vector<std::string>{*row.spool_name});

  // A folder create has no content.
  const auto folder = create_folder(*engine_, {unit_, root_}, "map2");
  ASSERT_TRUE(folder.has_value());
  // This create was queued after the UPDATE above and did not get its state, so the refusal comes
  // from its being a folder and not from Busy.
  const auto refused = modify_file(*engine_, {unit_, row_of(*folder).node_id}, 0, content("c.txt", "derde"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kFolderHasNoContent);
}

TEST_F(IntakeModifyTest, TheContentOfAnOperation) {
  const auto create = create_file(*engine_, {unit_, root_}, "a.txt", content("a.txt", "inhoud"));
  const auto folder = create_folder(*engine_, {unit_, root_}, "map2");
  const auto renamed = rename(*engine_, {unit_, file_}, 1, {unit_, root_}, "ander");
  ASSERT_TRUE(create && folder && renamed);

  // An operation without content and an id that does not exist both give a successful empty
  // answer, not an error.
  EXPECT_EQ(op_content(*engine_, *renamed), Result<std::optional<OpContent>>(std::nullopt));
  EXPECT_EQ(op_content(*engine_, 9999), Result<std::optional<OpContent>>(std::nullopt));
  const auto of_folder = op_content(*engine_, *folder);
  ASSERT_TRUE(of_folder.has_value() && of_folder->has_value());
  // A folder create does have an answer: the hash of empty input and size 0.
  EXPECT_EQ((*of_folder)->content_hash, core::crypto::blake3({}));
  EXPECT_EQ((*of_folder)->size, 0u);
  EXPECT_EQ((*of_folder)->modified_ms, *row_of(*folder).modified_ms);

  const auto target = phone_.home->path() / "kopie.txt";
  // The result is the number of bytes copied, 6 for "inhoud".
  EXPECT_EQ(copy_op_content(*engine_, *create, target), Result<std::uint64_t>(6));
  std::ifstream copied(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "inhoud");
  // On failure the default Measured takes the result's place, so an error shows up as a hash that
  // doesn't match.
  EXPECT_EQ(content_hash_of_file(*engine_, target).value_or(sync::fs::Measured{}).content_hash, hash_of("inhoud"));

  const auto without_copy = copy_op_content(*engine_, *renamed, phone_.home->path() / "x");
  ASSERT_FALSE(without_copy.has_value());
  EXPECT_EQ(without_copy.error().kind(), SyncError::Kind::NotFound);
  // Takes the copy's name off the row. With state 6 the missing copy is reported by its own
  // message; the later UPDATE changes only the state to 4, spool_name stays NULL, and the same
  // call then answers NotFound.
  sql("UPDATE outbox SET state = 6, spool_name = NULL WHERE op_id = " + std::to_string(*create));
  const auto lost = copy_op_content(*engine_, *create, phone_.home->path() / "y");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), kSpoolCopyMissing);
  sql("UPDATE outbox SET state = 4 WHERE op_id = " + std::to_string(*create));
  EXPECT_EQ(copy_op_content(*engine_, *create, phone_.home->path() / "z").error().kind(), SyncError::Kind::NotFound);
}

TEST_F(IntakeModifyTest, InTheRootUnitANodeIdSharedWithAnotherUnitGetsAFreshKey) {
  put_file(1);
  const auto path = content("los", "nieuw");
  // Queues a modify of the same file at the same base each time and returns the key it recorded,
  // so the answers differ only through what is changed in the store between calls.
  const auto key_of = [&] {
    const auto op_id = modify_file(*engine_, {unit_, file_}, 5, path);
    EXPECT_TRUE(op_id.has_value());
    return op_id ? row_of(*op_id).wrapped_node_key : std::nullopt;
  };
  const std::vector<std::uint8_t> kept{1, 2, 3};
  // The same node id under a second unit; the row of file_ in unit_ is left in place.
  put_node(other_, file_, other_root_, "ook", 1);
  EXPECT_EQ(key_of(), kept);  // a shared unit keeps the key
  // The literals in this and the next statement must match unit_ (0xA1), other_ (0xA2) and file_
  // (0xB3), each followed by 15 zero bytes. With the unit now a root and the id still shared, the
  // key must be new.
  sql("UPDATE folders SET is_root = 1 WHERE folder_id = X'a1000000000000000000000000000000'");
  EXPECT_NE(key_of(), kept);
  // Removing the other unit's node ends the sharing; the unit is still a root, yet the key is kept
  // again. So it takes both conditions to renew it.
  sql("DELETE FROM nodes WHERE folder_id = X'a2000000000000000000000000000000' AND node_id = X'b3000000000000000000000000000000'");
  EXPECT_EQ(key_of(), kept);
}

TEST_F(IntakeModifyTest, AnOlderBaseTakesItsContentHashFromTheStoredVersion) {
  put_file(1);
  auto& random = core::system_random();
  // A real key is needed here, unlike the marker in put_file: the old content hash lies inside the
  // sealed meta, which has to be opened to read it.
  const auto key = core::NodeKey::generate(random);
  core::NodeMeta meta;
  meta.name = "los";
  meta.parent_id = root_;
  meta.content_hash = hash_of("versie drie");
  // Sealed for unit_, file_ and 3, the same three values the version row below carries; keep them
  // equal when changing one.
  auto blob = core::node::seal_node_meta(meta, key, unit_, file_, 3, random);
  ASSERT_TRUE(blob.has_value());
  store::tables::VersionRow version;
  version.folder_id = unit_;
  version.node_id = file_;
  version.seq = 3;
  version.meta_blob = *blob;
  // Wrapped under the unit's current ring key, with generation 1 noted next to it, so that the
  // engine can unwrap it with the ring it holds.
  version.wrapped_node_key = core::node::wrap_node_key(key.key.view(), rings_.at(unit_).current(), unit_, file_, random);
  version.wrap_generation = 1;
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::put_version(tx, version); }));

  // The node itself is at version 5 with the hash of "oud". Base 3 must give the hash of "versie
  // drie" from the stored version, and the row must record 3, not 5.
  const auto op_id = modify_file(*engine_, {unit_, file_}, 3, content("los", "nieuw"));
  ASSERT_TRUE(op_id.has_value()) << op_id.error().message();
  EXPECT_EQ(row_of(*op_id).base_content_hash, hash_of("versie drie"));
  EXPECT_EQ(row_of(*op_id).base_version, 3u);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
