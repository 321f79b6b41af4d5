// The engine object's queries over the engine tests' small tree: ids read strictly before anything is read, the
// answers in their text forms, and the revoked mark where it decides.
#include <algorithm>
#include <functional>

#include "engine/core_fixture.h"

namespace kestrove::coreapi::engine::test {
namespace {

using Kind = CoreError::Kind;

// Puts queries to one open core and compares its answers with the tree that the base fixture
// builds, so the base SetUp must run before the core is opened. The engine's use counter is read
// before and after some calls, to prove that an answer or a refusal came without the engine being
// asked. Some tests change what the core knows, by queueing folders, marking it revoked or sending
// bad anchors; each test gets a fresh fixture, so none of this reaches the next one.
class QueriesTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core_ = open_phone();
    // A fatal failure in SetUp keeps the test body from running, so the tests use core_ without
    // checking it again.
    ASSERT_TRUE(core_);
  }
  std::uint64_t engine_uses() { return core_->state().engine_use_count(); }
  std::shared_ptr<SyncCore> core_;
};

TEST_F(QueriesTest, ANonCanonicalIdIsNotFoundAndNothingIsRead) {
  // Upper-casing spoils the text only if the ids contain a hexadecimal letter, so the fixture's
  // ids must have one; with digits alone this would be a valid id.
  const std::string upper_item = [&] {
    std::string text = item_text(unit_, file_);
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return text;
  }();
  const std::string braced_unit = "{" + unit_.to_uuid_text() + "}";
  struct Case {
    std::string_view name;
    std::function<CoreError(SyncCore&)> call;
  };
  // The queries return different result types, so each is reduced to its error. A query that
  // answers is turned into Busy, which cannot equal the expected NotFound, so the case fails
  // without reading an error that is not there.
  auto error_of = [](const auto& result) { return result.has_value() ? CoreError::of(Kind::Busy) : result.error(); };
  // Each call gets a text that is wrong for its kind of id: upper case for items, braces for
  // units, "1.0" and " 1" for operations. children gets a bare unit id, which lacks the part that
  // names an item.
  const Case cases[] = {
      {"item", [&](SyncCore& c) { return error_of(c.item(upper_item)); }},
      {"item_by_op", [&](SyncCore& c) { return error_of(c.item_by_op("1.0")); }},
      {"item_state", [&](SyncCore& c) { return error_of(c.item_state(upper_item)); }},
      {"children", [&](SyncCore& c) { return error_of(c.children(unit_.to_uuid_text())); }},
      {"trash", [&](SyncCore& c) { return error_of(c.trash(braced_unit)); }},
      {"trash_removal", [&](SyncCore& c) { return error_of(c.trash_removal(upper_item)); }},
      {"versions", [&](SyncCore& c) { return error_of(c.versions(upper_item)); }},
      {"moved_to", [&](SyncCore& c) { return error_of(c.moved_to(upper_item)); }},
      {"display_parent", [&](SyncCore& c) { return error_of(c.display_parent(upper_item)); }},
      {"mount_point", [&](SyncCore& c) { return error_of(c.mount_point(braced_unit)); }},
      {"effective_policy", [&](SyncCore& c) { return error_of(c.effective_policy(upper_item)); }},
      {"evictable", [&](SyncCore& c) { return error_of(c.evictable(upper_item)); }},
      {"deleted_loose", [&](SyncCore& c) { return error_of(c.deleted_loose(upper_item)); }},
      {"folder_status", [&](SyncCore& c) { return error_of(c.folder_status(braced_unit)); }},
      {"folder_owned", [&](SyncCore& c) { return error_of(c.folder_owned(braced_unit)); }},
      {"folder_read_only", [&](SyncCore& c) { return error_of(c.folder_read_only(braced_unit)); }},
      {"folder_released", [&](SyncCore& c) { return error_of(c.folder_released(braced_unit)); }},
      {"folder_unlisted", [&](SyncCore& c) { return error_of(c.folder_unlisted(braced_unit)); }},
      {"unit_in_tree", [&](SyncCore& c) { return error_of(c.unit_in_tree(braced_unit)); }},
      {"split_state", [&](SyncCore& c) { return error_of(c.split_state(braced_unit)); }},
      {"split_unit_of", [&](SyncCore& c) { return error_of(c.split_unit_of(upper_item)); }},
      {"pending_ops", [&](SyncCore& c) { return error_of(c.pending_ops(braced_unit)); }},
      {"upload_progress", [&](SyncCore& c) { return error_of(c.upload_progress(" 1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = engine_uses();
    EXPECT_EQ(c.call(*core_), CoreError::of(Kind::NotFound));
    // An equal count shows that the text was refused by its form, and not looked up and then
    // missed.
    EXPECT_EQ(engine_uses(), before);
  }
}

TEST_F(QueriesTest, ItemTextsThatTheCoreAnswersAreReadBack) {
  auto root = core_->item(item_text(unit_, root_));
  ASSERT_TRUE(root.has_value() && root->has_value());
  // The id passed on is the one the core answered, not one built by the test, so its own texts
  // must be accepted as input.
  auto children = core_->children((*root)->id);
  ASSERT_TRUE(children.has_value());
  std::vector<std::string> names;
  for (const auto& child : *children) {
    names.push_back(child.name);
    EXPECT_EQ(child.parent, (*root)->id);
    auto again = core_->item(child.id);
    ASSERT_TRUE(again.has_value() && again->has_value()) << child.id;
    EXPECT_EQ((*again)->name, child.name);
  }
  // The names are sorted because this test does not fix the order in which children are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gedeeld", "kwijt", "los.txt", "map"}));  // the trashed one is not shown

  auto shown = core_->item(item_text(unit_, mount_));
  ASSERT_TRUE(shown.has_value() && shown->has_value());
  // The mount carries the bare id of the unit it leads to, while its own id belongs to the unit it
  // stands in.
  EXPECT_EQ((*shown)->mount, other_.to_uuid_text());

  auto trash = core_->trash(unit_.to_uuid_text());
  ASSERT_TRUE(trash.has_value());
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0].id, item_text(unit_, trashed_));

  // A well-formed id without an item is a successful answer with nothing in it, unlike a malformed
  // one, which is a NotFound error.
  auto unknown = core_->item(item_text(unit_, kestrove::test::id(0xEE)));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
  auto state = core_->item_state(item_text(unit_, kestrove::test::id(0xEE)));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, CoreItemState::Unknown);
}

TEST_F(QueriesTest, AfterARefusedSessionStatusesAreRevokedButReadFailuresStillWin) {
  auto before = core_->folder_status(unit_.to_uuid_text());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, CoreFolderStatus{CoreFolderStatus::Ok{}});
  // This error is taken before the mark is set, to compare with the answer afterwards.
  auto unknown_before = core_->folder_status(kestrove::test::id(0xEF).to_uuid_text());

  // The mark is set directly, so no refusing server is needed; from here on it decides the
  // answers.
  core_->state().note_revoked();
  auto after = core_->folder_status(unit_.to_uuid_text());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, CoreFolderStatus{CoreFolderStatus::DeviceRevoked{}});
  // A unit whose status the engine cannot give answers as before, not as revoked.
  auto unknown_after = core_->folder_status(kestrove::test::id(0xEF).to_uuid_text());
  ASSERT_FALSE(unknown_before.has_value());
  ASSERT_FALSE(unknown_after.has_value());
  EXPECT_EQ(unknown_after.error(), unknown_before.error());

  // The count is read after the status queries above, so that only the next call can change it.
  const auto uses = core_->state().engine_use_count();
  auto stalling = core_->units_stalling_scan();
  ASSERT_TRUE(stalling.has_value());
  EXPECT_TRUE(stalling->empty());
  EXPECT_EQ(core_->state().engine_use_count(), uses);  // answered without asking the engine
}

TEST_F(QueriesTest, TheFeedAnswersFromItsAnchorAndRefusesOthers) {
  auto anchor = core_->current_anchor();
  ASSERT_TRUE(anchor.has_value());
  EXPECT_NE(anchor->find(':'), std::string::npos);
  // Nothing has changed since the anchor was taken, so the batch is empty and hands back the same
  // anchor.
  auto batch = core_->enumerate_changes(*anchor, 100);
  ASSERT_TRUE(batch.has_value()) << batch.error().code_text();
  EXPECT_TRUE(batch->items.empty());
  EXPECT_FALSE(batch->more);
  EXPECT_EQ(batch->anchor, *anchor);
  // In turn: an empty text, a foreign first part, no colon, and the valid first part with a number
  // the feed has not reached. An anchor "p:7" would become "p:999999", so a correct first part is
  // not enough.
  const std::string bad_anchors[] = {"", "x:1", "1", anchor->substr(0, anchor->find(':')) + ":999999"};
  for (const auto& bad : bad_anchors) {
    SCOPED_TRACE(bad);
    auto refused = core_->enumerate_changes(bad, 100);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CoreError::of(Kind::AnchorExpired));
  }
  auto flag = core_->scan_may_touch_copies();
  ASSERT_TRUE(flag.has_value());
  EXPECT_TRUE(flag->may_touch_copies);  // a malformed anchor raised it
  // The completion must carry the stamp that was read with the flag; one higher already counts as
  // another scan's.
  auto completed = core_->scan_completed(flag->stamp + 1);
  ASSERT_TRUE(completed.has_value());
  EXPECT_FALSE(*completed);  // another stamp leaves the flag raised
}

TEST_F(QueriesTest, OpenOperationsAreListedPerUnitOrForAll) {
  // The two creations go to different units in a known order, which the checks on the list below
  // rely on.
  auto in_unit = core_->create_folder(item_text(unit_, root_), "nieuw");
  auto in_other = core_->create_folder(item_text(other_, other_root_), "ander");
  ASSERT_TRUE(in_unit && in_other);
  auto all = core_->pending_ops(std::nullopt);
  auto one = core_->pending_ops(other_.to_uuid_text());
  ASSERT_TRUE(all && one);
  ASSERT_EQ(all->size(), 2u);
  // The list over all units begins with the operation queued first.
  EXPECT_EQ((*all)[0].op_id, *in_unit);
  EXPECT_EQ((*all)[0].kind, CoreOpKind{CoreOpKind::CreateFolder{}});
  EXPECT_EQ((*all)[0].state, CoreOpState::Queued);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].op_id, *in_other);
  // A UUID text is 36 characters long, 32 digits and 4 hyphens, so this cuts the unit's part from
  // the item id.
  EXPECT_EQ((*one)[0].item.substr(0, 36), other_.to_uuid_text());
  auto progress = core_->upload_progress(*in_unit);
  ASSERT_TRUE(progress.has_value());
  // Creating a folder sends no file content, so there are 0 of 0 bytes to report.
  EXPECT_EQ(*progress, (CoreProgress{0, 0}));
  auto unsent = core_->unsent_count();
  ASSERT_TRUE(unsent.has_value());
  // The count covers both units, and both operations are still queued because nothing was pushed.
  EXPECT_EQ(*unsent, 2u);
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
