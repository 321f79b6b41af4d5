// What a round reads of the core and what publishing makes of it: the lists the panel shows, the failed reads
// that keep the previous values, and the postponed invitations.
#include <gtest/gtest.h>

#include "sync_fakes.h"

namespace kestrove::app::sync {
namespace {

using namespace fakes;
using namespace std::chrono_literals;
using records::CoreOpKind;
using records::CoreOpState;

struct ReadFixture : ::testing::Test {
  LogLines log;
  Journal journal;
  FakeCore core{journal};
  Snapshot read(const ReadInputs& inputs = {}, const Snapshot& previous = {}) {
    return read_round(core, inputs, previous);
  }
};

TEST_F(ReadFixture, FailedAndLostSendsAndTheTrashAsThePanelShowsThem) {
  core.ops = std::vector{
      op("d", {CoreOpKind::Delete{}}, CoreOpState::Failed),
      op("m", {CoreOpKind::CreateMount{"u9"}}, CoreOpState::Failed),
      op("lost", {CoreOpKind::CreateFile{}}, CoreOpState::Failed, "de kopie is verdwenen"),
      op("gone", {CoreOpKind::Modify{}}, CoreOpState::Failed, "weigering"),
      op("named", {CoreOpKind::Rename{}}, CoreOpState::Failed),
      op("waits", {CoreOpKind::CreateFile{}}, CoreOpState::Queued),
  };
  core.items["i-named"] = item("i-named", "a.txt");
  core.items["i-lost"] = item("i-lost", "weg.txt");
  auto trashed_folder = item("F", "Map", true);
  trashed_folder.trashed = true;
  trashed_folder.modified_ms = 5;
  auto child = item("F/c", "in-map.txt");
  child.parent = "F";
  child.trashed = true;
  child.modified_ms = 9;
  auto mount = item("M", "Gedeeld", true);
  mount.mount = "u9";
  mount.trashed = true;
  // A shared folder of this account's own in the trash: its sharing stopped, so it is no member's card.
  auto own_mount = item("O", "Van mij", true);
  own_mount.mount = "u8";
  own_mount.trashed = true;
  auto moved = item("moved", "verhuisd.txt");
  moved.trashed = true;
  auto gone = item("gone", "echt-weg.txt");
  gone.trashed = true;
  core.trash = std::vector{child, trashed_folder, mount, own_mount, moved, gone};
  core.moved = {{"moved", "u9/moved"}};  // moved into another unit: not removed
  core.out_of_tree = {"u9", "u8"};
  core.owned = {{"u9", false}, {"u8", true}};

  // "echt-weg.txt" was removed from the trash for good.
  const auto snapshot = read({.hidden_trash = {"gone"}});
  ASSERT_EQ(snapshot.failed_sends.size(), 2u);
  EXPECT_EQ(snapshot.failed_sends[0].name, "Een bestand");  // the core no longer knows the item
  EXPECT_EQ(snapshot.failed_sends[0].op_id, "gone");
  EXPECT_EQ(snapshot.failed_sends[1].name, "a.txt");
  ASSERT_EQ(snapshot.lost_sends.size(), 1u);
  EXPECT_EQ(snapshot.lost_sends[0].op_id, "lost");
  EXPECT_TRUE(snapshot.lost_sends[0].content_lost);
  EXPECT_EQ(snapshot.trashed, (std::vector<model::TrashedEntry>{{"F", "Map", true}}));
  // Only the member's folder: the owner's has the extension's notice that its sharing stopped.
  EXPECT_EQ(snapshot.unmounted, (std::vector<appshared::attention::UnmountedShare>{{"M", "Gedeeld"}}));
  EXPECT_EQ(snapshot.current_name, std::nullopt);  // "i-waits" unknown
}

TEST_F(ReadFixture, OfTwentyFiveTrashedItemsTheTwentyNewestFirst) {
  std::vector<records::CoreItem> trash;
  for (int i = 1; i <= 25; ++i) {
    auto each = item("t" + std::to_string(i), "b" + std::to_string(i));
    each.trashed = true;
    each.modified_ms = i * 1000;
    trash.push_back(each);
  }
  core.trash = trash;
  const auto snapshot = read();
  ASSERT_EQ(snapshot.trashed.size(), 20u);
  EXPECT_EQ(snapshot.trashed.front().item_id, "t25");
  EXPECT_EQ(snapshot.trashed.back().item_id, "t6");
}

TEST_F(ReadFixture, UnitsArrivalsInvitationsSplitsAndRecentNames) {
  core.statuses = {{"a", ok()}, {"inv", invited("AB CD")}};  // "b" cannot be read
  core.owned = {{"a", false}, {"b", true}};                   // "c" cannot be judged
  core.mount_points = {{"inv", "/Gedeeld"}};
  core.splits = {{"u1", {records::CoreSplitState::Finishing{}}}};
  auto folder_item = item("dir", "Map", true);
  auto trashed = item("old", "oud.txt");
  trashed.trashed = true;
  core.items = {{"file", item("file", "nieuw.txt")}, {"dir", folder_item}, {"old", trashed}};

  ReadInputs inputs;
  inputs.names = {{"inv", "Gedeeld"}, {"b", "B"}, {"a", "A"}};
  inputs.sharers = {{"inv", "Bea"}};
  inputs.mounted = {"a", "b", "c"};
  inputs.changed = {"file", "dir", "old", "unknown"};
  inputs.watches = {{"u1", "item", "Split"}, {"u2", "item2", "Geen"}};
  inputs.job_units = {"u1", "u2"};
  const auto snapshot = read(inputs);
  ASSERT_EQ(snapshot.units.size(), 2u);  // in id order, "b" left out
  EXPECT_EQ(snapshot.units[0].folder_id, "a");
  EXPECT_EQ(snapshot.units[1].sharer, "Bea");
  EXPECT_EQ(snapshot.arrived, (std::vector<std::string>{"a"}));
  EXPECT_EQ(snapshot.invites_in_tree, (appshared::notices::FolderIds{"inv"}));
  ASSERT_EQ(snapshot.splits.size(), 2u);
  EXPECT_TRUE(snapshot.splits[0].state.has_value());
  EXPECT_FALSE(snapshot.splits[1].state.has_value());
  EXPECT_EQ(snapshot.job_splits.size(), 1u);
  EXPECT_EQ(snapshot.recent_names, (std::vector<std::string>{"nieuw.txt"}));
}

// The panel keeps the first five names of a round: a round whose pass and feed name thousands of items (the
// other program's first load) looks up only as many as it takes to find five files.
TEST_F(ReadFixture, TheRecentNamesAreTheFirstFiveFilesAndNothingAfterThemIsLookedUp) {
  ReadInputs inputs;
  core.items["dir"] = item("dir", "Map", true);
  inputs.changed = {"dir"};
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "f" + std::to_string(i);
    core.items[id] = item(id, i == 1 ? "b0.txt" : "b" + std::to_string(i) + ".txt");  // f1 has f0's name
    inputs.changed.push_back(id);
  }
  const auto snapshot = read(inputs);
  EXPECT_EQ(snapshot.recent_names, (std::vector<std::string>{"b0.txt", "b2.txt", "b3.txt", "b4.txt", "b5.txt"}));
  std::size_t looked_up = 0;
  for (const auto& entry : journal.all()) looked_up += entry.starts_with("item ") ? 1 : 0;
  EXPECT_EQ(looked_up, 7u);  // the folder, f0 to f5

  // What the model makes of them is what it made of the whole list.
  model::AppModel model;
  model.note_recent(snapshot.recent_names, {});
  ASSERT_EQ(model.recent_entries().size(), model::AppModel::kRecentKept);
  EXPECT_EQ(model.recent_entries().front().name, "b0.txt");
}

// A shared folder the extension's engine mounted never shows in the app's pass: it arrives when it first shows up
// in the tree after the first round, once.
TEST_F(ReadFixture, ASharedFolderNewInTheTreeArrivesWhicheverEngineMountedIt) {
  ReadInputs inputs;
  inputs.names = {{"own", "Eigen"}, {"old", "Er al"}, {"new", "Nieuw"}};
  core.owned = {{"own", true}, {"old", false}, {"new", false}};
  core.out_of_tree = {"new"};
  const auto first = read(inputs);
  EXPECT_TRUE(first.arrived.empty());  // the first round only learns what is there
  EXPECT_EQ(first.shares_in_tree, (std::set<std::string>{"old"}));

  core.out_of_tree = {};
  const auto second = read(inputs, first);
  EXPECT_EQ(second.arrived, (std::vector<std::string>{"new"}));
  inputs.mounted = {"new"};  // reported by the app's own pass as well: still one arrival
  EXPECT_EQ(read(inputs, first).arrived, (std::vector<std::string>{"new"}));
  inputs.mounted = {};
  EXPECT_TRUE(read(inputs, second).arrived.empty());
}

TEST_F(ReadFixture, AFailedReadOfTheQueueOrTheCountKeepsThePreviousValuesAndIsLogged) {
  Snapshot previous;
  previous.ops = {op("q", {CoreOpKind::CreateFile{}}, CoreOpState::Queued)};
  previous.unsent = 3;
  core.ops = std::unexpected(refusal(Kind::Storage));
  core.unsent = std::unexpected(refusal(Kind::Storage));
  const auto snapshot = read({}, previous);
  EXPECT_EQ(snapshot.ops, previous.ops);
  EXPECT_EQ(snapshot.unsent, 3u);
  EXPECT_TRUE(snapshot.ops_unread);
  EXPECT_TRUE(snapshot.unsent_unread);
  EXPECT_TRUE(log.has("stand: wachtende opdrachten niet gelezen"));
  EXPECT_TRUE(log.has("stand: aantal niet verstuurd niet gelezen"));

  core.ops = std::vector<records::CorePendingOp>{};
  core.unsent = std::uint64_t{0};
  const auto recovered = read({}, snapshot);
  EXPECT_TRUE(recovered.ops.empty());
  EXPECT_FALSE(recovered.ops_unread || recovered.unsent_unread);
}

TEST_F(ReadFixture, TheChangeFeedNamesWhatTheWatchPulledBetweenRounds) {
  const auto change = [](std::string id, records::CoreChangeKind kind) {
    records::CoreChange made;
    made.id = std::move(id);
    made.kind = kind;
    return made;
  };
  core.feed = {change("old", records::CoreChangeKind::Updated)};
  std::vector<std::string> changed{"pushed"};
  // The first round only takes the feed's end: what changed before is not recent.
  auto anchor = follow_feed(core, std::nullopt, changed);
  EXPECT_EQ(anchor, "g:1");
  EXPECT_EQ(changed, (std::vector<std::string>{"pushed"}));

  for (int i = 0; i < 600; ++i) core.feed.push_back(change("a" + std::to_string(i % 3), records::CoreChangeKind::Updated));
  core.feed.push_back(change("gone", records::CoreChangeKind::Deleted));
  core.feed.push_back(change("pushed", records::CoreChangeKind::Updated));
  anchor = follow_feed(core, anchor, changed);
  EXPECT_EQ(anchor, "g:603");  // across two batches
  EXPECT_EQ(changed, (std::vector<std::string>{"pushed", "a0", "a1", "a2"}));

  // More than a round reads: the first batches' ids, and the next round starts from the end.
  changed.clear();
  for (std::size_t i = 0; i < kFeedBatch * kFeedBatches + 100; ++i) {
    core.feed.push_back(change("b" + std::to_string(i), records::CoreChangeKind::Updated));
  }
  anchor = follow_feed(core, anchor, changed);
  EXPECT_EQ(anchor, "g:" + std::to_string(core.feed.size()));
  ASSERT_EQ(changed.size(), kFeedBatch * kFeedBatches);
  EXPECT_EQ(changed.front(), "b0");

  changed.clear();
  // An anchor of another generation: from the end again, without asking the core with it (that would raise the
  // extension's scan flag).
  EXPECT_EQ(follow_feed(core, std::string("f:12"), changed), anchor);
  EXPECT_TRUE(changed.empty());
  EXPECT_FALSE(core.scan_flag_raised);
}

TEST_F(SyncFixture, AChangeTheWatchPulledShowsAsRecent) {
  start_and_finish_first_round();
  {
    std::scoped_lock lock(core->mutex);
    records::CoreChange pulled;
    pulled.id = "u1/n1";
    core->feed.push_back(pulled);
    core->items["u1/n1"] = item("u1/n1", "van-elders.txt");
  }
  next_round();
  ASSERT_FALSE(model.recent_entries().empty());
  EXPECT_EQ(model.recent_entries().front().name, "van-elders.txt");
}

TEST_F(SyncFixture, AQueueThatCannotBeReadIsNeverShownAsUpToDate) {
  {
    std::scoped_lock lock(core->mutex);
    core->ops = std::unexpected(refusal(Kind::Storage));
    core->unsent = std::unexpected(refusal(Kind::Storage));
  }
  start_and_finish_first_round();
  EXPECT_NE(model.status(), model::SyncStatus(model::sync_status::UpToDate{}));
  EXPECT_TRUE(std::holds_alternative<model::sync_status::Problem>(model.status().value));
  {
    std::scoped_lock lock(core->mutex);
    core->ops = std::vector<records::CorePendingOp>{};
    core->unsent = std::uint64_t{0};
  }
  next_round();
  EXPECT_EQ(model.status(), model::SyncStatus(model::sync_status::UpToDate{}));
}

TEST_F(SyncFixture, PublishingShowsProgressAndTheAttentionItems) {
  {
    std::scoped_lock lock(core->mutex);
    auto sending = op("s", {CoreOpKind::CreateFile{}}, CoreOpState::Uploading);
    sending.uploaded_chunks = 1;
    sending.total_chunks = 4;
    core->ops = std::vector{sending, op("f", {CoreOpKind::Modify{}}, CoreOpState::Failed)};
    core->items["i-s"] = item("i-s", "film.mov");
    core->unsent = std::uint64_t{2};
    core->folder_list = std::vector{folder("inv", "Foto's")};
    core->statuses["inv"] = invited("AB CD");
  }
  start_and_finish_first_round();
  ASSERT_TRUE(model.progress().has_value());
  EXPECT_EQ(model.progress()->remaining, 1u);
  EXPECT_EQ(model.current_name(), "film.mov");
  EXPECT_EQ(model.unsent(), 2u);
  EXPECT_EQ(model.failed_sends().size(), 1u);
  EXPECT_TRUE(std::ranges::any_of(model.attention(), [](const auto& each) {
    const auto* invite = std::get_if<model::attention::Invite>(&each);
    return invite != nullptr && invite->invite.folder_id == "inv" && invite->invite.name == "Foto's";
  }));
  EXPECT_EQ(notifier.posted.size(), 1u);  // the invitation's notification
}

TEST_F(SyncFixture, PostponedInvitationsArePrunedOnlyOnceUnitsAreKnown) {
  ASSERT_TRUE(settings.set(SyncController::kPostponedKey, platform::settings::Texts{"inv", "weg"}));
  start_and_finish_first_round();  // no units read yet
  EXPECT_EQ(controller->postponed(), (appshared::notices::FolderIds{"inv", "weg"}));
  {
    std::scoped_lock lock(core->mutex);
    core->folder_list = std::vector{folder("inv", "Foto's")};
    core->statuses["inv"] = invited("AB CD");
  }
  clock.advance(601s);
  next_round();
  EXPECT_EQ(controller->postponed(), (appshared::notices::FolderIds{"inv"}));
  EXPECT_EQ(settings.texts(SyncController::kPostponedKey), (platform::settings::Texts{"inv"}));
  const auto* invite = std::get_if<model::attention::Invite>(&model.attention().front());
  ASSERT_NE(invite, nullptr);
  EXPECT_TRUE(invite->postponed);

  cards->postpone_invite("ander");
  EXPECT_EQ(settings.texts(SyncController::kPostponedKey), (platform::settings::Texts{"inv"}))
      << "not pending: pruned at once by the publish that follows";
}

}  // namespace
}  // namespace kestrove::app::sync
