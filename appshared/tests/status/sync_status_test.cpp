/*
 * Pins down how snapshots of units, pending operations and the last error become what the user
 * sees: one status, the wording of a block, upload progress, the failed items and whether a sync
 * report holds news. Small builders make the inputs with fixed filler values, so a case spells out
 * just what it is about. Tables of cases then go through the functions and whole values are
 * compared, with no engine or database behind them. Where several conditions hold at once, they
 * share one input, so the expected value also settles which takes precedence.
 */
#include "kestrove/appshared/status/sync_status.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"

namespace kestrove::appshared::status {
namespace {

using kern::error::CoreError;
using kern::records::CoreFolderStatus;
using kern::records::CoreOpKind;
using kern::records::CoreOpResult;
using kern::records::CoreOpState;
using kern::records::CorePauseReason;
using kern::records::CorePendingOp;
using kern::records::CoreSyncReport;
using Reason = BlockInfo::Reason;

CoreFolderStatus ok() { return {CoreFolderStatus::Ok{}}; }
CoreFolderStatus paused(CorePauseReason reason) { return {CoreFolderStatus::Paused{reason}}; }
// The reason is the engine's text code, which has to match exactly to be recognised. The
// fingerprint matters as well: with "needs_owner_confirmation" its presence turns a block into an
// invitation that blocks nothing.
CoreFolderStatus blocked(std::string reason, std::optional<std::string> fingerprint = std::nullopt) {
  return {CoreFolderStatus::Blocked{std::move(reason), std::move(fingerprint)}};
}
CoreFolderStatus revoked() { return {CoreFolderStatus::DeviceRevoked{}}; }

// The name is derived from the id the same way as in block() below; if one changes without the
// other, the expected BlockInfo no longer equals the real one.
UnitSnapshot unit(std::string id, CoreFolderStatus status) {
  return {id, "Map " + id, std::move(status), std::nullopt};
}

// The operation id is derived from the item, so two operations on one item also share their id.
// The counts start at zero, and chunks() overwrites two of them.
CorePendingOp op(CoreOpKind::Value kind, CoreOpState state, std::string item = "u/i",
                 std::optional<std::string> error = std::nullopt) {
  return CorePendingOp{"op-" + item, {std::move(kind)}, item, state, 0, 0, 0, std::move(error)};
}
// Uploaded comes before total. Both are plain integers, so a swapped pair still compiles and gives
// another fraction.
CorePendingOp chunks(CoreOpState state, std::string item, std::uint32_t uploaded, std::uint32_t total) {
  auto pending = op(CoreOpKind::CreateFile{}, state, std::move(item));
  pending.uploaded_chunks = uploaded;
  pending.total_chunks = total;
  return pending;
}

SyncStatus problem(std::string text) { return {SyncStatus::Problem{std::move(text)}}; }
// The id is copied into the first field and used again for the name, so it must not be moved here.
SyncStatus block(std::string id, Reason reason, std::optional<std::string> fingerprint = std::nullopt) {
  return {SyncStatus::Blocked{BlockInfo{id, "Map " + id, reason, std::move(fingerprint)}}};
}

// These sentences are spelled out here, so a change of wording in the code under test shows up as
// a failure. The lost-copy text is compared with the shared constant kLostCopy instead.
const std::string kRevoked = "Dit systeem is afgemeld bij Kestrove. Meld je opnieuw aan om verder te gaan.";
const std::string kCannotUpdate = "Kestrove kan nu even niet bijwerken. Het wordt vanzelf opnieuw geprobeerd.";

// The precedence the cases establish: a block, a revoked device, a full quota, failed changes,
// then the last error. A unit paused offline comes after that error. Syncing and up to date remain
// when none of these applies. Moving one check in the code under test makes a case with two
// competing conditions fail.
TEST(SyncStatus, FirstMatchWins) {
  struct Case {
    std::string_view name;
    std::vector<UnitSnapshot> units;
    std::vector<CorePendingOp> ops;
    std::optional<CoreError> last_error;
    SyncStatus expected;
  };
  const auto modify = [](CoreOpState state, std::string item, std::optional<std::string> error = std::nullopt) {
    return op(CoreOpKind::Modify{}, state, std::move(item), std::move(error));
  };
  // Among blocks the kind counts before the position: with tamper in a, key_changed in b and
  // own_key_changed in c and d, the answer is c, the first of the strongest kind. Failed deletes
  // and mount creations are not counted as unsent changes, even when the error reads like a lost
  // copy. Syncing counts queued, uploading and committing operations, so in the last case one of
  // four remains: done, conflict and cancelled drop out.
  const Case cases[] = {
      {"nothing at all", {}, {}, std::nullopt, {SyncStatus::UpToDate{}}},
      {"a block wins over a revoked device",
       {unit("a", revoked()), unit("b", blocked("tamper"))},
       {modify(CoreOpState::Failed, "u/x")},
       CoreError::of(CoreError::Kind::DeviceRevoked),
       block("b", Reason::Tamper)},
      {"an own-key change wins among blocks",
       {unit("a", blocked("tamper")), unit("b", blocked("key_changed")), unit("c", blocked("own_key_changed")),
        unit("d", blocked("own_key_changed"))},
       {},
       std::nullopt,
       block("c", Reason::OwnKeyChanged)},
      {"rotation required is some other block",
       {unit("a", blocked("rotation_required"))},
       {},
       std::nullopt,
       block("a", Reason::Other)},
      {"an owner to confirm without a fingerprint is a block",
       {unit("a", blocked("needs_owner_confirmation"))},
       {},
       std::nullopt,
       block("a", Reason::NeedsOwnerConfirmation)},
      {"an owner to confirm with a fingerprint is an invitation",
       {unit("a", blocked("needs_owner_confirmation", "AB12"))},
       {op(CoreOpKind::CreateFile{}, CoreOpState::Queued)},
       std::nullopt,
       {SyncStatus::Syncing{1}}},
      {"a revoked unit", {unit("a", revoked())}, {}, std::nullopt, problem(kRevoked)},
      {"a revoked device as the last error, before a full quota",
       {unit("a", paused(CorePauseReason::QuotaFull))},
       {},
       CoreError::of(CoreError::Kind::DeviceRevoked),
       problem(kRevoked)},
      {"a unit paused for quota, before failed changes",
       {unit("a", paused(CorePauseReason::QuotaFull))},
       {modify(CoreOpState::Failed, "u/x")},
       std::nullopt,
       {SyncStatus::QuotaFull{}}},
      {"quota as the last error", {}, {}, CoreError::of(CoreError::Kind::QuotaFull), {SyncStatus::QuotaFull{}}},
      {"three failed changes, before the last error",
       {},
       {modify(CoreOpState::Failed, "u/1", "netwerk"), modify(CoreOpState::Failed, "u/2"),
        op(CoreOpKind::Rename{}, CoreOpState::Failed, "u/3")},
       CoreError::of(CoreError::Kind::Offline),
       problem("3 wijzigingen konden niet worden verstuurd. De bestanden staan nog veilig op dit systeem.")},
      {"one failed creation",
       {},
       {op(CoreOpKind::CreateFile{}, CoreOpState::Failed)},
       std::nullopt,
       problem("Een wijziging kon niet worden verstuurd. Het bestand staat nog veilig op dit systeem.")},
      {"a failed change whose copy is gone",
       {},
       {modify(CoreOpState::Failed, "u/1", "netwerk"), modify(CoreOpState::Failed, "u/2", "de kopie is verdwenen")},
       std::nullopt,
       problem(std::string(kLostCopy))},
      {"a failed delete alone is no problem",
       {},
       {op(CoreOpKind::Delete{}, CoreOpState::Failed, "u/d", "is verdwenen"),
        op(CoreOpKind::CreateMount{"u2"}, CoreOpState::Failed)},
       std::nullopt,
       {SyncStatus::UpToDate{}}},
      {"busy is passed over",
       {},
       {modify(CoreOpState::Queued, "u/1"), modify(CoreOpState::Uploading, "u/2")},
       CoreError::busy(4),
       {SyncStatus::Syncing{2}}},
      {"cancelled is passed over, a unit paused offline is not",
       {unit("a", paused(CorePauseReason::Offline))},
       {},
       CoreError::of(CoreError::Kind::Cancelled),
       {SyncStatus::Offline{}}},
      {"unavailable reads as offline", {}, {}, CoreError::of(CoreError::Kind::Unavailable), {SyncStatus::Offline{}}},
      {"a wrong key",
       {},
       {},
       CoreError::of(CoreError::Kind::WrongKek),
       problem("De gegevens op dit systeem horen niet bij elkaar. Meld je opnieuw aan om verder te gaan.")},
      {"any other error, before a paused unit",
       {unit("a", paused(CorePauseReason::Offline))},
       {},
       CoreError::of(CoreError::Kind::NotFound),
       problem(kCannotUpdate)},
      {"a refusal with a payload", {}, {}, CoreError::rate_limited(30), problem(kCannotUpdate)},
      {"other pauses do not count",
       {unit("a", paused(CorePauseReason::ReadOnly)), unit("b", paused(CorePauseReason::Unavailable)),
        unit("c", paused(CorePauseReason::RotationRequired)), unit("d", paused(CorePauseReason::Busy)),
        unit("e", ok())},
       {modify(CoreOpState::Committing, "u/1"), modify(CoreOpState::Done, "u/2"), modify(CoreOpState::Conflict, "u/3"),
        modify(CoreOpState::Cancelled, "u/4")},
       std::nullopt,
       {SyncStatus::Syncing{1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong case does not hide the ones after it; the trace
    // above names the case that failed.
    EXPECT_EQ(status_uit_toestand(c.units, c.ops, c.last_error), c.expected);
  }
}

TEST(BlockInfo, MapsTheReasonAndWordsTheCard) {
  EXPECT_EQ(BlockInfo::reason_of("needs_owner_confirmation"), Reason::NeedsOwnerConfirmation);
  EXPECT_EQ(BlockInfo::reason_of("tamper"), Reason::Tamper);
  EXPECT_EQ(BlockInfo::reason_of("key_changed"), Reason::KeyChanged);
  EXPECT_EQ(BlockInfo::reason_of("own_key_changed"), Reason::OwnKeyChanged);
  EXPECT_EQ(BlockInfo::reason_of("Tamper"), Reason::Other) << "exact, case-sensitive";
  EXPECT_EQ(BlockInfo::reason_of(""), Reason::Other);

  struct Case {
    Reason reason;
    std::string title;
    std::string_view detail_start;
  };
  // The own-key title leaves out the folder name, since that block concerns the user's account and
  // not one folder. Only the start of each detail text is compared, so the rest can be reworded
  // freely.
  const Case cases[] = {
      {Reason::NeedsOwnerConfirmation, "Foto's wacht op je bevestiging", "Iemand wil deze map met je delen."},
      {Reason::Tamper, "Foto's is stilgezet", "De server liet iets zien wat niet klopt."},
      {Reason::KeyChanged, "Foto's wacht op je controle", "De controlecode van iemand in deze map is veranderd"},
      {Reason::OwnKeyChanged, "Meld je opnieuw aan", "De server toont voor jouw account iets anders"},
      {Reason::Other, "Foto's is stilgezet", "Kestrove werkt deze map even niet bij."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The name carries a leading space and a trailing newline, while the expected titles have
    // neither: title() has to trim it.
    const BlockInfo info{"f", " Foto's\n", c.reason, std::nullopt};
    EXPECT_EQ(info.title(), c.title);
    EXPECT_TRUE(info.detail().starts_with(c.detail_start)) << info.detail();
  }
  // A no-break space counts as blank too, and in UTF-8 it takes two bytes, so trimming byte by
  // byte on ASCII spaces would miss it. With no name left, the title falls back to a general one.
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((BlockInfo{"f", "\u00a0 ", Reason::Tamper, std::nullopt}.title()), "Een gedeelde map is stilgezet");
  EXPECT_EQ(BlockInfo::from_code("f", "n", "key_changed", "AB"), (BlockInfo{"f", "n", Reason::KeyChanged, "AB"}));
}

TEST(UploadProgress, CountsContentBlocksOfActiveOperations) {
  struct Case {
    std::string_view name;
    std::vector<CorePendingOp> ops;
    UploadProgress expected;
  };
  // Expected values are the number of active operations, the fraction done and the current item.
  // The fraction is taken over the sums: 0 of 2 and 3 of 2 give 3 / 4 = 0.75, so an excess in one
  // operation is not cut off separately, while 9 of 4 is capped at 1.0. A total of zero gives 0.0
  // instead of a division by zero. An uploading or committing operation is current before a queued
  // one; otherwise the first active one is.
  const Case cases[] = {
      {"nothing", {}, {0, 0.0, std::nullopt}},
      {"only finished or failed ones",
       {chunks(CoreOpState::Done, "u/1", 3, 4), chunks(CoreOpState::Failed, "u/2", 1, 4)},
       {0, 0.0, std::nullopt}},
      {"totals 0",
       {chunks(CoreOpState::Queued, "u/1", 0, 0), chunks(CoreOpState::Queued, "u/2", 0, 0)},
       {2, 0.0, "u/1"}},
      {"blocks over all active ones; the uploading one is current",
       {chunks(CoreOpState::Queued, "u/1", 0, 2), chunks(CoreOpState::Done, "u/9", 0, 100),
        chunks(CoreOpState::Uploading, "u/2", 3, 2)},
       {2, 0.75, "u/2"}},
      {"committing counts as current",
       {chunks(CoreOpState::Queued, "u/1", 0, 1), chunks(CoreOpState::Committing, "u/2", 1, 1)},
       {2, 0.5, "u/2"}},
      {"uploaded above the total", {chunks(CoreOpState::Uploading, "u/1", 9, 4)}, {1, 1.0, "u/1"}},
      {"the largest counts do not overflow",
       {chunks(CoreOpState::Uploading, "u/1", UINT32_MAX, UINT32_MAX),
        chunks(CoreOpState::Uploading, "u/2", UINT32_MAX, UINT32_MAX)},
       {2, 1.0, "u/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload_progress(c.ops), c.expected);
  }
}

TEST(FailedItemIds, OnlyContentOperations) {
  // The second failed "u/m" collapses in the set. A failed folder creation counts, but a failed
  // delete or mount creation does not, nor does a change that is still queued.
  const std::vector<CorePendingOp> ops = {
      op(CoreOpKind::Modify{}, CoreOpState::Failed, "u/m"),
      op(CoreOpKind::Restore{}, CoreOpState::Failed, "u/r"),
      op(CoreOpKind::CreateFolder{}, CoreOpState::Failed, "u/c"),
      op(CoreOpKind::Delete{}, CoreOpState::Failed, "u/d"),
      op(CoreOpKind::CreateMount{"x"}, CoreOpState::Failed, "u/x"),
      op(CoreOpKind::Modify{}, CoreOpState::Queued, "u/q"),
      op(CoreOpKind::Modify{}, CoreOpState::Failed, "u/m"),
  };
  EXPECT_EQ(failed_item_ids(ops), (std::set<std::string>{"u/c", "u/m", "u/r"}));
}

kern::records::CoreOpOutcome outcome(CoreOpResult::Value result) {
  return {"op", {CoreOpKind::Modify{}}, {std::move(result)}};
}
kern::records::CoreChange change(std::string id, kern::records::CoreChangeKind kind) {
  return {std::move(id), kind, 1, 1};
}

TEST(SyncReport, NewsAndChangedItems) {
  // Builds a report with one pull and lets the case edit it in place. The edit must take its
  // argument by reference, or it would change a copy and leave the report without news.
  const auto pull = [](auto edit) {
    CoreSyncReport report;
    report.pulls.emplace_back();
    edit(report.pulls.back());
    return report;
  };
  const auto push = [](auto edit) {
    CoreSyncReport report;
    report.pushes.emplace_back();
    edit(report.pushes.back());
    return report;
  };
  struct Case {
    std::string_view name;
    CoreSyncReport report;
    bool news;
  };
  // News is something the user could notice. Deferred outcomes, rekeyed items and refused or
  // held-back mounts do not count. The mount lists are filled by position: mounts third,
  // duplicates fourth, refused fifth and held back sixth, so reordering those members changes what
  // the cases test.
  const Case cases[] = {
      {"empty", {}, false},
      {"a deferred outcome only",
       push([](auto& p) { p.outcomes.push_back(outcome(CoreOpResult::Deferred{CorePauseReason::Offline})); }), false},
      {"rekeyed only", push([](auto& p) { p.rekeyed.push_back("u/1"); }), false},
      {"refused and held-back mounts", CoreSyncReport{{}, {}, {}, {}, {"u1"}, {"u2"}}, false},
      {"a duplicate mount", CoreSyncReport{{}, {}, {}, {"u1"}, {}, {}}, true},
      {"a mount", CoreSyncReport{{}, {}, {"u1"}, {}, {}, {}}, true},
      {"new links", pull([](auto& p) { p.new_links = 1; }), true},
      {"a touched item",
       pull([](auto& p) { p.touched.push_back(change("u/1", kern::records::CoreChangeKind::Deleted)); }), true},
      {"a corrupt item", pull([](auto& p) { p.corrupt.push_back("u/1"); }), true},
      {"a failed outcome", push([](auto& p) { p.outcomes.push_back(outcome(CoreOpResult::Failed{"x"})); }), true},
      {"a move notice", push([](auto& p) { p.move_notices.emplace_back(); }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_has_news(c.report), c.news);
  }

  // One report mixes repeats and outcomes that must be left out, spread over two pulls and a push,
  // to check that they are merged into one list.
  CoreSyncReport report;
  report.pulls.resize(2);
  report.pulls[0].touched = {change("u/a", kern::records::CoreChangeKind::Updated),
                             change("u/gone", kern::records::CoreChangeKind::Deleted)};
  report.pulls[1].touched = {change("u/b", kern::records::CoreChangeKind::Updated),
                             change("u/a", kern::records::CoreChangeKind::Updated)};
  report.pushes.resize(1);
  report.pushes[0].outcomes = {
      outcome(CoreOpResult::Done{"u/a", 2}),
      outcome(CoreOpResult::ConflictCopy{"u/c", "u/copy", "c (kopie)", 3}),
      outcome(CoreOpResult::RemoteWins{"u/r", "x", "o", "n"}),
      outcome(CoreOpResult::MergedInto{"u/m"}),
      outcome(CoreOpResult::Done{"u/d", 4}),
  };
  // "u/a" occurs in both pulls and in the push but is listed once, and the deleted "u/gone" is
  // dropped. A conflict copy contributes the new "u/copy" and not "u/c"; the remote-wins and
  // merged outcomes contribute nothing.
  EXPECT_EQ(changed_item_ids(report), (std::vector<std::string>{"u/a", "u/b", "u/copy", "u/d"}));
}

}  // namespace
}  // namespace kestrove::appshared::status
