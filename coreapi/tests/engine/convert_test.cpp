// The engine's values as records: every field from its source, the cases in order, lists in order and never
// dropped, and nothing of the engine's detail where the record has no room for it.
#include "engine/convert.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"

#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

using kestrove::test::id;
namespace model = sync::model;
namespace eng = sync::engine;

// Builds engine values by hand, passes each through one conversion function and compares the
// record with expected values written out in the test, so a swapped or forgotten field shows as a
// mismatch. No engine, store or server is opened, and the tests share nothing but the small
// builders at the top. Expected id texts come from the same id helpers the rest of the code uses,
// so the tests prove which id went to which field, not how an id is spelled.
std::string item_text(const core::Id16& unit, const core::Id16& node) { return ids::item_id_text({unit, node}); }

// Spells out an expected hash: 32 bytes of 0x0a must read as "0a" 32 times, 64 digits, with the
// leading zero of each byte kept. A count of zero or less gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The values differ from field to field so that two swapped fields cannot pass. is_folder, corrupt
// and materialized are not set here and are expected to be false. The folder test starts from the
// same item and changes only what it is about.
eng::Item file_item() {
  eng::Item item;
  item.id = {id(1), id(2)};
  item.parent = model::ItemId{id(3), id(4)};  // a parent in another unit (a mount's top level)
  item.name = "verslag.txt";
  // 0xff never occurs in valid UTF-8 and these bytes do not spell the name above, so the record
  // can match only if it copies the raw bytes from their own field.
  item.name_bytes = {'v', 0xff};
  item.size = 77;
  // A negative time lies before 1970. It fails the test if the value passes through an unsigned or
  // clamped type on its way.
  item.modified_ms = -5;
  item.version = 12;
  item.meta_version = 0;
  item.content_hash.fill(0x0a);
  item.mount = id(9);
  item.trashed = true;
  item.orphaned = true;
  item.policy = eng::ContentPolicy::OnlineOnly;
  item.appended = true;
  item.pending = true;
  return item;
}

TEST(ItemRecord, CarriesEveryFieldInItsTextForm) {
  const CoreItem item = item_of(file_item());
  EXPECT_EQ(item.id, item_text(id(1), id(2)));
  EXPECT_EQ(item.parent, item_text(id(3), id(4)));  // the parent's own unit, not the item's
  EXPECT_EQ(item.name, "verslag.txt");
  EXPECT_EQ(item.name_bytes, (std::vector<std::uint8_t>{'v', 0xff}));
  EXPECT_FALSE(item.is_folder);
  EXPECT_EQ(item.size, 77u);
  EXPECT_EQ(item.modified_ms, -5);
  EXPECT_EQ(item.version, 12u);
  EXPECT_EQ(item.meta_version, 0u);
  // Joined from version and meta_version: 12 and 0 give "12:0". The zero is written out, not left
  // off.
  EXPECT_EQ(item.metadata_version, "12:0");
  EXPECT_EQ(item.content_hash, repeated("0a", 32));
  // For a file the content version is the hash text itself, so it changes exactly when the hash
  // does. The next test holds the folder case.
  EXPECT_EQ(item.content_version, item.content_hash);
  // A mount is the text of one id, while id and parent are each built from a unit and a node.
  EXPECT_EQ(item.mount, id(9).to_uuid_text());
  EXPECT_TRUE(item.trashed);
  EXPECT_FALSE(item.corrupt);
  EXPECT_TRUE(item.orphaned);
  EXPECT_EQ(item.policy, Policy::OnlineOnly);
  EXPECT_FALSE(item.materialized);
  EXPECT_TRUE(item.appended);
  EXPECT_TRUE(item.pending);
}

TEST(ItemRecord, AFolderHasNoContentVersionButKeepsItsHashAndAnInheritedPolicyIsAbsent) {
  eng::Item folder = file_item();
  // The hash stays filled, so the empty content version expected below can come only from the item
  // being a folder, not from a missing hash.
  folder.is_folder = true;
  folder.parent.reset();
  folder.mount.reset();
  folder.policy.reset();
  const CoreItem item = item_of(std::move(folder));
  EXPECT_EQ(item.content_version, "");
  EXPECT_EQ(item.content_hash, repeated("0a", 32));
  EXPECT_FALSE(item.parent.has_value());
  EXPECT_FALSE(item.mount.has_value());
  EXPECT_FALSE(item.policy.has_value());  // inherited, not online-only
}

TEST(StatusRecord, EachEngineStatusHasItsCase) {
  struct Case {
    std::string_view name;
    model::FolderStatus from;
    CoreFolderStatus expected;
  };
  // A block is expected as a code and one optional text. Only the owner question fills that text,
  // with its first value "12345 67890"; the name, the ids and the tamper detail given to the
  // engine values must not turn up in the record.
  const Case cases[] = {
      {"ok", model::FolderStatus::ok(), {CoreFolderStatus::Ok{}}},
      {"paused busy", model::FolderStatus::paused(model::PauseReason::Busy),
       {CoreFolderStatus::Paused{CorePauseReason::Busy}}},
      {"paused read-only", model::FolderStatus::paused(model::PauseReason::ReadOnly),
       {CoreFolderStatus::Paused{CorePauseReason::ReadOnly}}},
      {"tamper", model::FolderStatus::blocked({model::Tamper::other("detail")}),
       {CoreFolderStatus::Blocked{"tamper", std::nullopt}}},
      {"key changed", model::FolderStatus::blocked({model::BlockReason::KeyChanged{id(5)}}),
       {CoreFolderStatus::Blocked{"key_changed", std::nullopt}}},
      {"own key changed", model::FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}}),
       {CoreFolderStatus::Blocked{"own_key_changed", std::nullopt}}},
      {"owner to confirm",
       model::FolderStatus::blocked({model::BlockReason::NeedsOwnerConfirmation{"12345 67890", "Foto's", id(6)}}),
       {CoreFolderStatus::Blocked{"needs_owner_confirmation", "12345 67890"}}},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folder_status_of(c.from), c.expected);
  }
}

TEST(Enumerations, KeepTheEngineOrderCaseForCase) {
  // The position in each list is the number the converted case must have: ReadOnly stands second
  // and must convert to 1. The lists and the loop bounds are written by hand, so a new engine case
  // needs a new entry and a higher bound, or it goes unchecked.
  const model::PauseReason reasons[] = {model::PauseReason::Offline,          model::PauseReason::ReadOnly,
                                        model::PauseReason::QuotaFull,        model::PauseReason::RotationRequired,
                                        model::PauseReason::Unavailable,      model::PauseReason::Busy};
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(static_cast<std::uint8_t>(pause_reason_of(reasons[i])), i);
  using sync::outbox::OpState;
  const OpState states[] = {OpState::Queued, OpState::Uploading, OpState::Committing, OpState::Done,
                            OpState::Conflict, OpState::Failed, OpState::Cancelled};
  for (std::uint8_t i = 0; i < 7; ++i) EXPECT_EQ(static_cast<std::uint8_t>(op_state_of(states[i])), i);
  const model::MoveOutcome outcomes[] = {model::MoveOutcome::Pending, model::MoveOutcome::Done,
                                         model::MoveOutcome::Duplicate, model::MoveOutcome::Cancelled};
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(static_cast<std::uint8_t>(move_outcome_of(outcomes[i])), i);
  EXPECT_EQ(item_state_of(eng::ItemState::Landing), CoreItemState::Landing);
  EXPECT_EQ(policy_of(eng::ContentPolicy::AlwaysLocal), Policy::AlwaysLocal);
  EXPECT_EQ(content_policy_of(Policy::OnlineOnly), eng::ContentPolicy::OnlineOnly);
  // No policy stays no policy on the way back too, so an inherited policy does not turn into an
  // explicit one.
  EXPECT_EQ(content_policy_of(std::nullopt), std::nullopt);
  // The id beside the kind becomes part of the CreateMount case, as UUID text. A kind that needs
  // no id is converted with none.
  EXPECT_EQ(op_kind_of(sync::outbox::OpKind::CreateMount, id(7)), (CoreOpKind{CoreOpKind::CreateMount{id(7).to_uuid_text()}}));
  EXPECT_EQ(op_kind_of(sync::outbox::OpKind::Restore, std::nullopt), (CoreOpKind{CoreOpKind::Restore{}}));
}

TEST(ReportRecords, KeepEveryListInOrderAndDropTheTamperDetail) {
  eng::PullReport pull;
  pull.folder_id = id(1);
  pull.new_links = 3;
  // Node 3 stands before node 2, and in the corrupt list 9 before 8, so a conversion that sorted
  // its lists would fail.
  pull.touched = {{{id(1), id(3)}, eng::ItemChange::Kind::Deleted, 4, 40},
                  {{id(1), id(2)}, eng::ItemChange::Kind::Updated, 5, 41}};
  pull.corrupt = {{id(1), id(9)}, {id(1), id(8)}};
  // The same detail text goes in twice, through the status and through the tamper field. The
  // tamper comes out as a bare enumeration case, which cannot hold any text.
  pull.status = model::FolderStatus::blocked({model::Tamper::other("geheime details")});
  pull.tamper = model::Tamper::other("geheime details");
  const CorePullReport out = pull_report_of(pull);
  EXPECT_EQ(out.folder_id, id(1).to_uuid_text());
  EXPECT_EQ(out.new_links, 3u);
  ASSERT_EQ(out.touched.size(), 2u);
  EXPECT_EQ(out.touched[0], (CoreChange{item_text(id(1), id(3)), CoreChangeKind::Deleted, 4, 40}));
  EXPECT_EQ(out.touched[1], (CoreChange{item_text(id(1), id(2)), CoreChangeKind::Updated, 5, 41}));
  EXPECT_EQ(out.corrupt, (std::vector<std::string>{item_text(id(1), id(9)), item_text(id(1), id(8))}));
  EXPECT_EQ(out.tamper, CoreTamper::Other);

  eng::PushReport push;
  push.folder_id = id(2);
  // Three different result cases in one list, so each outcome has to keep its own result. The op
  // numbers become text with their sign: 7 gives "7" and -2 gives "-2".
  push.outcomes = {
      {7, sync::outbox::OpKind::Modify, std::nullopt,
       {model::OpResult::ConflictCopy{{id(2), id(3)}, {id(2), id(4)}, "kopie", 9}}},
      {-2, sync::outbox::OpKind::CreateFile, std::nullopt, {model::OpResult::Deferred{model::PauseReason::QuotaFull}}},
      {8, sync::outbox::OpKind::Rename, std::nullopt, {model::OpResult::RemoteWins{{id(2), id(5)}, "r", "a", "b"}}},
  };
  push.move_notices = {{11, {id(2), id(6)}, model::MoveOutcome::Duplicate, "al daar"}};
  const CorePushReport pushed = push_report_of(push);
  ASSERT_EQ(pushed.outcomes.size(), 3u);
  EXPECT_EQ(pushed.outcomes[0].op_id, "7");
  EXPECT_EQ(pushed.outcomes[0].result,
            (CoreOpResult{CoreOpResult::ConflictCopy{item_text(id(2), id(3)), item_text(id(2), id(4)), "kopie", 9}}));
  EXPECT_EQ(pushed.outcomes[1].op_id, "-2");
  EXPECT_EQ(pushed.outcomes[1].result, (CoreOpResult{CoreOpResult::Deferred{CorePauseReason::QuotaFull}}));
  EXPECT_EQ(pushed.outcomes[2].result,
            (CoreOpResult{CoreOpResult::RemoteWins{item_text(id(2), id(5)), "r", "a", "b"}}));
  // What the engine report leaves unset must come out empty or absent, not as a first or default
  // case.
  EXPECT_TRUE(pushed.rekeyed.empty());
  EXPECT_FALSE(pushed.tamper.has_value());
  ASSERT_EQ(pushed.move_notices.size(), 1u);
  // The leading 11 stays a number here, unlike the op ids above, which become text.
  EXPECT_EQ(pushed.move_notices[0], (CoreMoveNotice{11, item_text(id(2), id(6)), CoreMoveOutcome::Duplicate, "al daar"}));

  eng::SyncReport pass;
  // The same pull report stands in the list twice and both must come out, since the conversion
  // does not merge equal entries.
  pass.pulls = {pull, pull};
  pass.mounted = {id(5), id(4)};
  pass.duplicate_mounts = {{id(1), id(7)}};
  const CoreSyncReport report = sync_report_of(pass);
  EXPECT_EQ(report.pulls.size(), 2u);
  EXPECT_TRUE(report.pushes.empty());
  EXPECT_EQ(report.mounted, (std::vector<std::string>{id(5).to_uuid_text(), id(4).to_uuid_text()}));
  EXPECT_EQ(report.duplicate_mounts, (std::vector<std::string>{item_text(id(1), id(7))}));
  EXPECT_TRUE(report.mounts_refused.empty());
}

TEST(ChangeBatchRecord, KeepsTheEngineAnchorAndOrder) {
  eng::FeedBatch batch;
  // The flag after the id decides the kind: false becomes Updated and true becomes Deleted. The
  // two numbers behind it are carried over unchanged.
  batch.items = {{{id(1), id(2)}, false, 3, 42}, {{id(1), id(4)}, true, 1, 43}};
  batch.anchor = "gen:43";
  batch.more = true;
  const CoreChangeBatch out = change_batch_of(batch);
  ASSERT_EQ(out.items.size(), 2u);
  EXPECT_EQ(out.items[0], (CoreChange{item_text(id(1), id(2)), CoreChangeKind::Updated, 3, 42}));
  EXPECT_EQ(out.items[1], (CoreChange{item_text(id(1), id(4)), CoreChangeKind::Deleted, 1, 43}));
  EXPECT_EQ(out.anchor, "gen:43");
  EXPECT_TRUE(out.more);
}

TEST(VersionAndPendingRecords, CarryTheirTexts) {
  eng::VersionInfo version;
  // Every number differs from the others, and of the flags only moved_from is set, so the expected
  // record, with true in the last place alone, shows a flag that landed in the wrong field.
  version.seq = 4;
  version.size = 10;
  version.modified_ms = 99;
  version.content_hash.fill(0xff);
  version.author = id(0xAA);
  version.timestamp_ms = 100;
  version.moved_from = true;
  EXPECT_EQ(version_of(version), (CoreVersion{4, 10, 99, repeated("ff", 32), id(0xAA).to_uuid_text(), 100, false,
                                              false, true}));
  // The id after the kind is folded into the CreateMount case, while the unit and node pair
  // becomes the item text. The counts 3, 1 and 4 differ so that a swap among them shows.
  eng::PendingOp op{15, sync::outbox::OpKind::CreateMount, id(6), {id(1), id(2)}, sync::outbox::OpState::Failed,
                    3, 1, 4, "mislukt"};
  EXPECT_EQ(pending_op_of(op), (CorePendingOp{"15", {CoreOpKind::CreateMount{id(6).to_uuid_text()}},
                                              item_text(id(1), id(2)), CoreOpState::Failed, 3, 1, 4, "mislukt"}));
}

}  // namespace
}  // namespace kestrove::coreapi::engine
