// The engine object's local operations over the engine tests' small tree: the order of the checks, dedupe,
// the item a modify shows, the renames that cannot be and the all-or-nothing restore of a list.
#include <sys/stat.h>

#include <functional>

#include "kestrove/core/crypto/blake3.h"

#include "engine/core_fixture.h"

namespace kestrove::coreapi::engine::test {
namespace {

using Kind = CoreError::Kind;

// Queues creates, modifies, renames, deletes and restores through a SyncCore and judges each by
// its answer, by the operations left open in the queue and, for refusals, by whether the engine
// was used at all. Items go in as id texts built from the fixture's tree, and the op ids that come
// back are parsed to read the queued row or handed on to cancel_op. The fixture's own SetUp has to
// run before the core opens, because the core works on the database prepared there.
class LocalOpsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core_ = open_phone();
    ASSERT_TRUE(core_);
  }
  // Read before and after a call: an unchanged count means the call was turned away before it used
  // the engine.
  std::uint64_t engine_uses() { return core_->state().engine_use_count(); }
  // A failed read records a test failure and answers 0, so a test expecting an empty queue cannot
  // pass on an error.
  std::size_t open_ops() {
    auto ops = core_->pending_ops(std::nullopt);
    EXPECT_TRUE(ops.has_value());
    return ops ? ops->size() : 0;
  }
  std::shared_ptr<SyncCore> core_;
};

TEST_F(LocalOpsTest, IdsAreReadBeforePathsAndNeitherFailureReachesTheEngine) {
  const std::string parent = item_text(unit_, root_);
  // A valid item id with one character too many, so the refusal shows that the whole text is
  // checked and not just its beginning.
  const std::string bad = parent + "/";
  // A real file with an absolute path, so that in the modify row the id is the only thing wrong.
  const std::string good_path = content("a.txt", "abc").string();
  struct Case {
    std::string_view name;
    std::function<CoreError(SyncCore&)> call;
    CoreError expected;
  };
  // Turns an unexpected success into Busy, which no row expects, so it fails the comparison
  // instead of asking a successful result for its error.
  auto error_of = [](const auto& result) { return result.has_value() ? CoreError::of(Kind::Busy) : result.error(); };
  const CoreError not_found = CoreError::of(Kind::NotFound);
  const CoreError path = CoreError::storage("path");
  // Rows with both a bad id and a relative path expect NotFound, which is what proves the order of
  // the two checks. The op id "1e3" must not be read as a number, neither as 1 nor as 1000, and
  // release_unit is given an item id where a unit id belongs.
  const Case cases[] = {
      {"create_file, bad id and relative path", [&](SyncCore& c) { return error_of(c.create_file(bad, "x", "rel")); },
       not_found},
      {"create_file, relative path", [&](SyncCore& c) { return error_of(c.create_file(parent, "x", "rel")); }, path},
      {"create_file_item, bad id", [&](SyncCore& c) { return error_of(c.create_file_item(bad, "x", "rel", true)); },
       not_found},
      {"create_file_item, relative path",
       [&](SyncCore& c) { return error_of(c.create_file_item(parent, "x", "rel", true)); }, path},
      {"create_folder_item, bad id", [&](SyncCore& c) { return error_of(c.create_folder_item(bad, "x")); },
       not_found},
      {"modify_file_item, bad id", [&](SyncCore& c) { return error_of(c.modify_file_item(bad, 1, good_path)); },
       not_found},
      {"modify_file, relative path",
       [&](SyncCore& c) { return error_of(c.modify_file(item_text(unit_, file_), 1, "rel")); }, path},
      {"rename, bad new parent",
       [&](SyncCore& c) { return error_of(c.rename(item_text(unit_, file_), 1, "nee", "b")); }, not_found},
      {"delete_tree, bad id", [&](SyncCore& c) { return error_of(c.delete_tree(bad, 1)); }, not_found},
      {"cancel_op, bad id", [&](SyncCore& c) { return error_of(c.cancel_op("1e3")); }, not_found},
      {"copy_op_content, bad id and relative path",
       [&](SyncCore& c) { return error_of(c.copy_op_content("x", "rel")); }, not_found},
      {"copy_op_content, relative path", [&](SyncCore& c) { return error_of(c.copy_op_content("1", "rel")); }, path},
      {"content_hash_of_file, relative path",
       [&](SyncCore& c) { return error_of(c.content_hash_of_file("a.txt")); }, path},
      {"set_policy, bad id", [&](SyncCore& c) { return error_of(c.set_policy(bad, Policy::AlwaysLocal)); },
       not_found},
      {"release_unit, bad id", [&](SyncCore& c) { return error_of(c.release_unit(parent)); }, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, so one call that does reach the engine does not fail the rows after
    // it.
    const auto before = engine_uses();
    EXPECT_EQ(c.call(*core_), c.expected);
    EXPECT_EQ(engine_uses(), before);
  }
  EXPECT_EQ(open_ops(), 0u);
}

TEST_F(LocalOpsTest, DedupeAnswersTheOpenCreateInsteadOfQueuingAnother) {
  const std::string parent = item_text(unit_, root_);
  const std::string path = content("notities.txt", "zelfde inhoud").string();
  // The second call has the same parent, name and content, and asks for dedupe. It must answer the
  // first op and the same item, leaving one operation in the queue.
  auto first = core_->create_file_item(parent, "notities.txt", path, true);
  auto second = core_->create_file_item(parent, "notities.txt", path, true);
  ASSERT_TRUE(first.has_value()) << first.error().code_text();
  ASSERT_TRUE(second.has_value()) << second.error().code_text();
  EXPECT_EQ(first->op_id, second->op_id);
  EXPECT_EQ(first->item, second->item);
  EXPECT_EQ(first->item.name, "notities.txt");
  EXPECT_EQ(first->item.parent, parent);
  EXPECT_EQ(open_ops(), 1u);

  // With dedupe off the same request twice is two operations: the one from before plus these two
  // makes three.
  auto third = core_->create_file_item(parent, "anders.txt", path, false);
  auto fourth = core_->create_file_item(parent, "anders.txt", path, false);
  ASSERT_TRUE(third && fourth);
  EXPECT_NE(third->op_id, fourth->op_id);
  EXPECT_EQ(open_ops(), 3u);
}

TEST_F(LocalOpsTest, AModifiedItemShowsTheQueuedContentAndIsPending) {
  const std::string text = "nieuwe inhoud van het bestand";
  const auto path = content("los.txt", text);
  // Nothing is sent here, yet the item returned already shows the hash, size and time of the
  // queued file, with pending set.
  auto created = core_->modify_file_item(item_text(unit_, file_), 1, path.string());
  ASSERT_TRUE(created.has_value()) << created.error().code_text();
  // Hashed here from the text itself, so the expected value does not depend on what the core read
  // from the file.
  const auto hash = core::crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(created->item.content_hash, ids::hex(hash));
  EXPECT_EQ(created->item.content_version, ids::hex(hash));
  EXPECT_EQ(created->item.size, text.size());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The file's time in whole milliseconds, with the rest cut off: 5 s and 123456789 ns give 5123.
  EXPECT_EQ(created->item.modified_ms,
            std::int64_t{info.st_mtim.tv_sec} * 1000 + std::int64_t{info.st_mtim.tv_nsec} / 1'000'000);
  EXPECT_TRUE(created->item.pending);
  EXPECT_EQ(created->item.id, item_text(unit_, file_));
  auto listed = core_->pending_ops(std::nullopt);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].op_id, created->op_id);
  EXPECT_EQ((*listed)[0].kind, CoreOpKind{CoreOpKind::Modify{}});
}

TEST_F(LocalOpsTest, RenamesThatCannotBe) {
  // A create already on its way to the server, which no pull has brought back.
  const core::Id16 landing = kestrove::test::id(0xD0);
  // This node is in no tree, only in the queue. The rename below can therefore know the item by
  // its create alone and has to tell it from an item that does not exist.
  auto row = sync::outbox::OutboxRow::make(unit_, landing, sync::outbox::OpKind::CreateFile, 1000);
  row.parent_id = root_;
  row.name = std::vector<std::uint8_t>{'x'};
  row.state = sync::outbox::OpState::Uploading;
  insert(row);
  struct Case {
    std::string_view name;
    std::string id;
    std::optional<std::string> new_parent;
    std::optional<std::string> new_name;
    CoreError expected;
  };
  // The last two rows belong together: a landing item is Busy, since it may be renamed later,
  // while an id with neither a node nor a create is NotFound.
  const Case cases[] = {
      {"neither a parent nor a name", item_text(unit_, file_), std::nullopt, std::nullopt,
       CoreError::of(Kind::InvalidName)},
      {"the root with a name only", item_text(unit_, root_), std::nullopt, "nieuw", CoreError::of(Kind::InvalidName)},
      {"a landing item", item_text(unit_, landing), std::nullopt, "y", CoreError::busy(0)},
      {"an unknown item", item_text(unit_, kestrove::test::id(0xEE)), std::nullopt, "y", CoreError::of(Kind::NotFound)},
  };
  for (const auto& c : cases) {
    // Names the row in a failure. ASSERT_FALSE ends the whole test, so rows after an unexpected
    // success do not run.
    SCOPED_TRACE(c.name);
    auto renamed = core_->rename(c.id, 1, c.new_parent, c.new_name);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), c.expected);
  }
  EXPECT_EQ(open_ops(), 1u);  // only the landing create
}

TEST_F(LocalOpsTest, ARenameKeepsWhatItIsNotGiven) {
  auto named = core_->rename(item_text(unit_, file_), 1, std::nullopt, "hernoemd.txt");
  ASSERT_TRUE(named.has_value()) << named.error().code_text();
  // The answer is the op id as text, parsed back to find the queued row. No parent was given, yet
  // the row holds root_, so the current parent was filled in.
  auto row = row_of(ids::parse_op_id(*named).value());
  EXPECT_EQ(row.parent_id, root_);
  EXPECT_EQ(row.name, (std::vector<std::uint8_t>{'h', 'e', 'r', 'n', 'o', 'e', 'm', 'd', '.', 't', 'x', 't'}));

  auto moved = core_->rename(item_text(unit_, folder_), 1, item_text(unit_, folder_), std::nullopt);
  ASSERT_FALSE(moved.has_value());  // a folder into itself: the engine's own refusal, converted
  EXPECT_EQ(moved.error().kind(), Kind::InvalidName);
  const core::Id16 other_file = kestrove::test::id(0x43);
  // A second file to move with a parent only. Its row must carry the new parent and the old name
  // "ander", as bytes.
  put_node(unit_, other_file, root_, "ander", 1);
  auto into = core_->rename(item_text(unit_, other_file), 1, item_text(unit_, folder_), std::nullopt);
  ASSERT_TRUE(into.has_value()) << into.error().code_text();
  row = row_of(ids::parse_op_id(*into).value());
  EXPECT_EQ(row.parent_id, folder_);
  EXPECT_EQ(row.name, (std::vector<std::uint8_t>{'a', 'n', 'd', 'e', 'r'}));
}

TEST_F(LocalOpsTest, ARestoreOfAListWithABadIdQueuesNothing) {
  const auto before = engine_uses();
  // The bad id stands between two good ones. Had the list been handled one by one, the first
  // restore would already be queued and the engine used.
  auto refused = core_->restore_tree({item_text(unit_, trashed_), "nee", item_text(unit_, trashed_)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::of(Kind::NotFound));
  EXPECT_EQ(engine_uses(), before);
  EXPECT_EQ(open_ops(), 0u);

  auto restored = core_->restore_tree({item_text(unit_, trashed_)});
  ASSERT_TRUE(restored.has_value()) << restored.error().code_text();
  EXPECT_EQ(*restored, 1u);
  // An empty list is not an error: it succeeds and counts 0.
  auto none = core_->restore_tree({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST_F(LocalOpsTest, DeletedTreesAnswerOpIdsThatCancelAccepts) {
  // Two children under the folder, so deleting the tree gives three operations, one for each of
  // them and one for the folder itself.
  put_node(unit_, kestrove::test::id(0x41), folder_, "a", 1);
  put_node(unit_, kestrove::test::id(0x42), folder_, "b", 1);
  auto ops = core_->delete_tree(item_text(unit_, folder_), 1);
  ASSERT_TRUE(ops.has_value()) << ops.error().code_text();
  ASSERT_EQ(ops->size(), 3u);
  for (const auto& op : *ops) {
    SCOPED_TRACE(op);
    // Each id goes back exactly as delete_tree returned it, and cancelling all three must leave
    // the queue empty.
    auto cancelled = core_->cancel_op(op);
    EXPECT_TRUE(cancelled.has_value()) << cancelled.error().code_text();
  }
  EXPECT_EQ(open_ops(), 0u);
  // A well-formed op id and an absolute path pass both early checks, so this NotFound comes from
  // looking up an operation that does not exist.
  auto unknown = core_->copy_op_content("987654", (phone_.home->path() / "uit").string());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), CoreError::of(Kind::NotFound));
}

TEST_F(LocalOpsTest, TheHashOfAFileIsItsContentHashText) {
  // A file without content still has a hash and is no error. The expected text is spelled out, not
  // computed with the library as in the modify test, so it also fixes the form: 64 lowercase hex
  // digits without a prefix.
  auto empty = core_->content_hash_of_file(content("leeg", "").string());
  ASSERT_TRUE(empty.has_value()) << empty.error().code_text();
  EXPECT_EQ(*empty, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
