/*
 * Pins down how sync state is written to and read from the store: folder statuses as a number with
 * optional JSON detail, tamper reports and operation outcomes as JSON, and small states as words.
 * Writing is checked against literal text, reading against damaged, unknown and oversized input.
 * Status and tamper readers answer such input with a fallback value, while the outcome and code
 * readers mostly answer with nullopt. The tests share no state and need no store.
 */
#include <gtest/gtest.h>

#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/test/ids.h"

namespace kestrove::sync::model {
namespace {

using kestrove::test::filled_id;

TEST(StoredStatus, EveryStatusSurvivesEncodeThenDecode) {
  // Stands for the unit whose row is being read. The decoder uses it when a tamper report names no
  // folder of its own, which is why one case below carries a different id.
  const auto row = filled_id(0x11);
  const FolderStatus cases[] = {
      FolderStatus::ok(),
      FolderStatus::paused(PauseReason::Offline),
      FolderStatus::paused(PauseReason::Busy),
      FolderStatus::blocked({Tamper{Tamper::Rollback{row, 7}}}),
      FolderStatus::blocked({Tamper{Tamper::Fork{row, filled_id(2)}}}),
      FolderStatus::blocked({Tamper{Tamper::ChainWithheld{row, filled_id(2), 12}}}),
      FolderStatus::blocked({Tamper{Tamper::BlockMismatch{row, filled_id(3)}}}),
      FolderStatus::blocked({Tamper::other("iets \"anders\" é")}),
      // A report naming another unit keeps its own id.
      FolderStatus::blocked({Tamper{Tamper::Rollback{filled_id(0x22), 1}}}),
      FolderStatus::blocked({BlockReason::KeyChanged{filled_id(4)}}),
      FolderStatus::blocked({BlockReason::OwnKeyChanged{}}),
      FolderStatus::blocked({BlockReason::NeedsOwnerConfirmation{"AB CD", std::nullopt, filled_id(5)}}),
      FolderStatus::blocked({BlockReason::NeedsOwnerConfirmation{"AB CD", "Foto's", filled_id(5)}}),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto stored = encode_status(cases[i]);
    EXPECT_EQ(decode_status(stored.code, stored.detail, row), cases[i]);
  }
}

// Compares with literal codes and text, because a change made alike in encoder and decoder would
// still pass the round trip above. Keys come out in alphabetical order, and an absent value leaves
// its key out instead of writing null, as the missing unit name in the last case shows.
TEST(StoredStatus, WritesTheCodesAndDetailsExactly) {
  const auto u = filled_id(0xab).to_uuid_text();
  EXPECT_EQ(encode_status(FolderStatus::paused(PauseReason::QuotaFull)), (StoredStatus{3, std::nullopt}));
  EXPECT_EQ(encode_status(FolderStatus::blocked({Tamper{Tamper::Rollback{filled_id(0xab), 7}}})),
            (StoredStatus{10, R"({"folder_id":")" + u + R"(","kind":"rollback","known_seq":7})"}));
  EXPECT_EQ(encode_status(FolderStatus::blocked({BlockReason::KeyChanged{filled_id(0xab)}})),
            (StoredStatus{11, R"({"user_id":")" + u + R"("})"}));
  EXPECT_EQ(encode_status(FolderStatus::blocked({BlockReason::OwnKeyChanged{}})), (StoredStatus{12, std::nullopt}));
  EXPECT_EQ(
      encode_status(FolderStatus::blocked({BlockReason::NeedsOwnerConfirmation{"F", std::nullopt, filled_id(0xab)}})),
      (StoredStatus{13, R"({"fingerprint":"F","user_id":")" + u + R"("})"}));
}

// An unknown code turns into a block, never into an ok status. A known code keeps its meaning when
// its detail is missing or unreadable, and only the fields that can't be read fall back to their
// defaults.
TEST(StoredStatus, DecodesDamagedAndUnknownFormsToSafeValues) {
  const auto row = filled_id(1);
  // Shared by the codes that name no status: 7 and 9 between the known ones, and -1 and 14 outside
  // them.
  const auto unknown_block =
      FolderStatus::blocked({Tamper::other("De lokale toestand noemt een onbekende blokkade; de map is geblokkeerd.")});
  const struct {
    std::string name;
    std::int64_t code;
    std::optional<std::string> detail;
    FolderStatus expected;
  } cases[] = {
      {"offline with a wait hint", 1, R"({"wait_ms":5000})", FolderStatus::paused(PauseReason::Offline)},
      {"code 7", 7, std::nullopt, unknown_block},
      {"code 9", 9, std::nullopt, unknown_block},
      {"negative code", -1, std::nullopt, unknown_block},
      {"code 14", 14, std::nullopt, unknown_block},
      {"key changed, unreadable detail", 11, "{nope", FolderStatus::blocked({BlockReason::KeyChanged{}})},
      {"confirmation without keys", 13, "{}", FolderStatus::blocked({BlockReason::NeedsOwnerConfirmation{}})},
      {"confirmation with a number as name", 13, R"({"fingerprint":5,"unit_name":1})",
       FolderStatus::blocked({BlockReason::NeedsOwnerConfirmation{}})},
      {"tamper without detail", 10, std::nullopt,
       FolderStatus::blocked({Tamper::other("De server toont iets dat niet klopt; de map is geblokkeerd.")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_status(c.code, c.detail, row), c.expected);
  }
}

// Each field is judged by itself, so one bad value doesn't discard the report. A sequence number
// that is negative or fractional reads as 0, a missing folder id as the row's id, and a missing or
// malformed user or node id as the default id. The kind must match exactly, including case. Any
// other kind becomes a general report that keeps its message if there is one, even an empty one.
TEST(TamperJson, ReadsTolerantly) {
  const auto row = filled_id(1);
  // The same id appears below as plain hex, in braces and with a urn:uuid: prefix, and each form
  // has to read as this value.
  const auto other_id = filled_id(0x22);
  // Used only when a report has no message. An empty message that is present is kept as it is.
  const std::string default_text = "De server toont iets dat niet klopt; de map is geblokkeerd.";
  const struct {
    std::string name;
    std::string text;
    Tamper expected;
  } cases[] = {
      {"negative known_seq", R"({"kind":"rollback","known_seq":-1})", Tamper{Tamper::Rollback{row, 0}}},
      {"fractional known_seq", R"({"kind":"rollback","known_seq":5.5})", Tamper{Tamper::Rollback{row, 0}}},
      {"capitalised kind", R"({"kind":"Rollback","known_seq":5})", Tamper::other(default_text)},
      {"empty message kept", R"({"kind":"other","message":""})", Tamper::other("")},
      {"empty text", "", Tamper::other(default_text)},
      {"kind not a string", R"({"kind":3,"message":"m"})", Tamper::other("m")},
      {"id in plain hex", R"({"folder_id":"22222222222222222222222222222222","kind":"fork"})",
       Tamper{Tamper::Fork{other_id, core::Id16{}}}},
      {"id in braces, upper case",
       R"({"folder_id":"{22222222-2222-2222-2222-222222222222}","kind":"block_mismatch","node_id":"urn:uuid:22222222-2222-2222-2222-222222222222"})",
       Tamper{Tamper::BlockMismatch{other_id, other_id}}},
      {"withheld", R"({"kind":"chain_withheld","seq":4,"user_id":"bad"})",
       Tamper{Tamper::ChainWithheld{row, core::Id16{}, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_tamper(c.text, row), c.expected);
  }
}

// The stored JSON is read back from a database the other program writes too, so what a read may build is
// bounded: a text past a small record's budget (here 5,000 values beside the fields) reads as damaged, however
// well formed, and never as the record it also holds.
TEST(StoredJson, ATextPastTheReadBudgetReadsAsDamaged) {
  const auto row = filled_id(1);
  // Starts with a comma so that it can follow the last field of an object. The first zero is
  // already in place and the loop adds 4,999 more, which makes 5,000.
  std::string padding = R"(,"pad":[0)";
  for (int i = 1; i < 5000; ++i) padding += ",0";
  padding += "]";
  // Left without its closing brace, so that the short and the padded text can be built from the
  // same start.
  const std::string rollback = R"({"kind":"rollback","known_seq":5)";
  // The short form has to read correctly first. It shows that the fallback in the next check comes
  // from the padding and not from a mistake in the JSON.
  EXPECT_EQ(decode_tamper(rollback + "}", row), (Tamper{Tamper::Rollback{row, 5}}));
  EXPECT_EQ(decode_tamper(rollback + padding + "}", row),
            Tamper::other("De server toont iets dat niet klopt; de map is geblokkeerd."));

  const auto done = encode_outcome_at({OpResult::Done{{filled_id(1), filled_id(2)}, 3}}, 1, 1);
  EXPECT_EQ(outcome_kind(done), "done");
  // Drops the closing brace, inserts the padding and closes the object again, so the text stays
  // well formed and only its size is at fault.
  const std::string padded = done.substr(0, done.size() - 1) + padding + "}";
  // The outcome readers have no fallback record to give, so a text over the budget yields nothing,
  // though the kind and both stamps are in it.
  EXPECT_EQ(outcome_kind(padded), std::nullopt);
  EXPECT_EQ(outcome_stamps(padded), std::nullopt);
}

// Stamps of 0 are written out like any others, since a reader treats a missing stamp as unknown.
// For a conflict copy only the copy's node is stored: its own folder, 0xcc here, appears nowhere
// in the text, and folder_id is that of the original.
TEST(Outcome, EncodesEveryKindWithStampsInKeyOrder) {
  const auto a = filled_id(0xaa).to_uuid_text();
  const auto b = filled_id(0xbb).to_uuid_text();
  const struct {
    OpResult result;
    std::string json;
  } cases[] = {
      {{OpResult::Failed{"m"}}, R"({"kind":"failed","message":"m","settled_pull":0,"settled_seq":0})"},
      {{OpResult::Deferred{PauseReason::QuotaFull}},
       R"({"kind":"deferred","reason":"quota_full","settled_pull":0,"settled_seq":0})"},
      {{OpResult::Done{{filled_id(0xaa), filled_id(0xbb)}, 4}},
       R"({"folder_id":")" + a + R"(","kind":"done","node_id":")" + b +
           R"(","settled_pull":0,"settled_seq":0,"version":4})"},
      {{OpResult::ConflictCopy{
           {filled_id(0xaa), filled_id(0xbb)}, {filled_id(0xcc), filled_id(0xaa)}, "x-conflict", 2}},
       R"({"copy":")" + a + R"(","copy_name":"x-conflict","folder_id":")" + a +
           R"(","kind":"conflict_copy","original":")" + b + R"(","settled_pull":0,"settled_seq":0,"version":2})"},
      {{OpResult::RemoteWins{{filled_id(0xaa), filled_id(0xbb)}, "r", "o", "n"}},
       R"({"folder_id":")" + a + R"(","kind":"remote_wins","new_name":"n","node_id":")" + b +
           R"(","old_name":"o","reason":"r","settled_pull":0,"settled_seq":0})"},
      {{OpResult::MergedInto{{filled_id(0xaa), filled_id(0xbb)}}},
       R"({"folder_id":")" + a + R"(","kind":"merged_into","node_id":")" + b +
           R"(","settled_pull":0,"settled_seq":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode_outcome_at(c.result, 0, 0), c.json);
  }
  // Uses two different stamps to fix the argument order: 12 is settled_seq and 3 is settled_pull,
  // although the sorted keys put the pull first in the text.
  EXPECT_EQ(encode_outcome_at({OpResult::Deferred{PauseReason::QuotaFull}}, 12, 3),
            R"({"kind":"deferred","reason":"quota_full","settled_pull":3,"settled_seq":12})");
}

TEST(Outcome, ReadersLookIntoStoredOutcomes) {
  // The four ids all differ, so the item read back shows which half came from the original and
  // which from the copy.
  const auto conflict = encode_outcome_at(
      {OpResult::ConflictCopy{{filled_id(1), filled_id(2)}, {filled_id(3), filled_id(4)}, "c", 9}}, 5, 6);
  EXPECT_EQ(outcome_kind(conflict), "conflict_copy");
  EXPECT_EQ(outcome_item(conflict), (ItemId{filled_id(1), filled_id(4)}));  // the original's unit with the copy's node
  EXPECT_EQ(outcome_version(conflict), 9u);
  // The sequence stamp comes first here too, the reverse of the order in the text.
  EXPECT_EQ(outcome_stamps(conflict), (SettledStamps{5, 6}));

  const auto done = encode_outcome_at({OpResult::Done{{filled_id(1), filled_id(2)}, 3}}, 1, 1);
  EXPECT_EQ(outcome_item(done), (ItemId{filled_id(1), filled_id(2)}));
  EXPECT_EQ(outcome_version(done), 3u);

  // Failed and deferred operations store no ids, so there is no item to return.
  EXPECT_EQ(outcome_item(encode_outcome_at({OpResult::Failed{"x"}}, 0, 0)), std::nullopt);
  EXPECT_EQ(outcome_item(encode_outcome_at({OpResult::Deferred{PauseReason::Busy}}, 0, 0)), std::nullopt);
  // An item needs both ids. With the node missing the reader returns nothing rather than half an
  // item.
  EXPECT_EQ(outcome_item(R"({"folder_id":")" + filled_id(1).to_uuid_text() + R"(","kind":"done"})"), std::nullopt);
  // The kind decides whether a version counts: a version key inside a remote_wins outcome is
  // ignored.
  EXPECT_EQ(outcome_version(R"({"kind":"remote_wins","version":3})"), std::nullopt);
  // Missing stamps read as nullopt and not as 0, because 0 is a value the encoder writes.
  EXPECT_EQ(outcome_stamps(R"({"kind":"done"})"), std::nullopt);
  // One bad stamp spoils the pair: the pull of 1 is valid, but the negative sequence leaves no
  // result at all.
  EXPECT_EQ(outcome_stamps(R"({"settled_pull":1,"settled_seq":-1})"), std::nullopt);
  EXPECT_EQ(outcome_kind("niet json"), std::nullopt);
}

// Codes are matched with their exact case, and an unknown word gives nullopt instead of a default
// state. A known split code with no detail is still accepted, with zero progress for moving and an
// empty reason for failed.
TEST(SmallCodes, ReadMoveAndSplitCodes) {
  EXPECT_EQ(move_outcome_from_code("duplicate"), MoveOutcome::Duplicate);
  EXPECT_EQ(move_outcome_from_code("Done"), std::nullopt);
  // Runs these outcomes through both directions, so a code changed on one side only fails here.
  for (auto outcome : {MoveOutcome::Pending, MoveOutcome::Done, MoveOutcome::Duplicate, MoveOutcome::Cancelled}) {
    EXPECT_EQ(move_outcome_from_code(move_outcome_code(outcome)), outcome);
  }
  EXPECT_EQ(SplitState::from_code("moving", std::nullopt), (SplitState{SplitState::Moving{0, 0}}));
  EXPECT_EQ(SplitState::from_code("Moving", std::nullopt), std::nullopt);
  EXPECT_EQ(SplitState::from_code("failed", std::nullopt), (SplitState{SplitState::Failed{""}}));
  EXPECT_EQ(SplitState::from_code("failed", "reden"), (SplitState{SplitState::Failed{"reden"}}));
  EXPECT_EQ(SplitState::from_code("klaar", std::nullopt), std::nullopt);
}

// Merging treats the lists differently. Mounts add up over successive reports, whereas refused and
// held-back mounts describe only the latest one, so an empty list in the new report clears the old
// entries.
TEST(MountReport, MergeAppendsMountsAndReplacesRefusals) {
  MountReport report{{filled_id(1)}, {{filled_id(1), filled_id(2)}}, {filled_id(3)}, {filled_id(4)}};
  report.merge(MountReport{{filled_id(5)}, {}, {}, {}});
  EXPECT_EQ(report.mounted, (std::vector<core::Id16>{filled_id(1), filled_id(5)}));
  // The incoming report has no duplicates, and the earlier entry is still there: this list is not
  // replaced by an empty one.
  EXPECT_EQ(report.duplicate_mounts.size(), 1u);
  EXPECT_TRUE(report.mounts_refused.empty());
  EXPECT_TRUE(report.mounts_held_back.empty());
}

}  // namespace
}  // namespace kestrove::sync::model
