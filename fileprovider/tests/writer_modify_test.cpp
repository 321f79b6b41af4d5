/*
 * Drives writer->modify, the handler for a host's request to change an item's content, name or
 * parent, against a fake core that notes each change as one line of text. A test shapes the core's
 * items, states or next failure, sends one request built by content() or place(), and then
 * compares core->changes() with the answer or error. Requests name what they change through a
 * field mask, so a name or parent outside the mask is mere context. The core keeps its items and
 * change log between requests, so tests that loop over cases either reset it or depend on the
 * order of the cases. The last test covers writer->unchanged instead.
 */
#include <thread>

#include "writer_fixture.h"

namespace kestrove::fileprovider::writer::testing {
namespace {

using fakes::file_item;
using fakes::folder_item;

// Starts each test with one file, home/f, inside home/docs in the unit home. Both request builders
// below describe that file, and their name and parent must match this setup wherever a test
// expects no rename or move.
struct ModifyTest : WriterTest {
  void SetUp() override {
    WriterTest::SetUp();
    core->put(folder_item("home/docs", FakeWriterCore::kRoot, "Documenten"));
    core->put(file_item("home/f", "home/docs", "brief.txt", "oud"));
  }
  // Builds a request that carries only new content: name and parent repeat the stored values and
  // are not in the mask. Passing std::nullopt as base means the host doesn't know which version it
  // edited.
  ModifyRequest content(std::string text, std::optional<std::uint64_t> base = 3) {
    return ModifyRequest{.id = "home/f", .name = "brief.txt", .parent = ItemRef::item("home/docs"),
                         .fields = kContentsField, .url = source("nieuw", std::move(text)), .base = base};
  }
  // Builds a request without content; fields decides which of name and parent counts. With
  // kParentField alone, a differing name is not passed on and shows up as name=- in the change
  // log.
  ModifyRequest place(std::string name, ItemRef parent, std::uint32_t fields, std::optional<std::uint64_t> base = 3) {
    return ModifyRequest{.id = "home/f", .name = std::move(name), .parent = std::move(parent), .fields = fields,
                         .base = base};
  }
};

// The plain path: the item is known, its unit is writable and the base is usable, so one modify
// call is enough. The host already holds these bytes, hence is_downloaded without fetch_content,
// and no field is left to ask for again.
TEST_F(ModifyTest, NewContentBecomesAVersionOfTheItem) {
  auto answer = writer->modify(content("nieuw"), tmp, never);
  ASSERT_TRUE(answer) << kind(answer.error());
  EXPECT_EQ(core->changes(), (std::vector<std::string>{"modify home/f base=3 [nieuw]"}));
  EXPECT_TRUE(answer->item->is_downloaded);
  EXPECT_FALSE(answer->fetch_content);
  EXPECT_EQ(answer->pending_fields, 0U);
  EXPECT_EQ(werk(), 1);
  EXPECT_EQ(clones_left(), 0);
}

// When the edit can't become a new version, the text must still survive. Depending on what the
// core says about the item, it is saved as a copy beside the original, saved as a new file that
// takes the item's place, or held back until the host asks again.
TEST_F(ModifyTest, ContentWithoutAUsableBaseFallsBack) {
  struct Case {
    std::string label;
    std::optional<std::uint64_t> base;
    std::optional<CoreError> modify_fails;
    std::optional<records::CoreItemState> state;  // of the edited item after a NotFound
    bool drop_item;                               // the core no longer has the edited item
    std::string expected_call;                    // the last change, "" for none
    bool fetch;                                   // the edited item is answered and fetched anew
    bool retry_later;
  };
  const auto not_found = CoreError::of(CoreError::Kind::NotFound);
  // In the two copy cases home/f still exists, so the copy is a separate file and the answer is
  // home/f itself with a fetch. In the unknown case nothing is left to answer with, so the new
  // file is the answer and needs no fetch.
  const std::vector<Case> cases = {
      {"no base: a copy beside it", std::nullopt, std::nullopt, std::nullopt, false,
       "create_file home/docs brief.txt [edit]", true, false},
      {"gone but known: a copy", 3, not_found, records::CoreItemState::Known, false,
       "create_file home/docs brief.txt [edit]", true, false},
      {"still arriving", 3, not_found, records::CoreItemState::Landing, false, "modify home/f base=3 [edit]", false,
       true},
      {"unknown: a new file", 3, not_found, records::CoreItemState::Unknown, true,
       "create_file home/docs brief.txt [edit]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The test framework has already run SetUp once, and runs TearDown once more after the loop,
    // so both must stand being called repeatedly. Failures and states have to be set after this
    // call, on the core it has just filled.
    SetUp();
    if (c.modify_fails) core->fail("modify_file_item", *c.modify_fails);
    // Either branch takes the item out and sets its state; Known leaves the item in place, because
    // the answer must still be able to show it. Each lock ends with its block, before the writer
    // runs.
    if (c.drop_item) {
      std::scoped_lock lock(core->mutex);
      core->items.erase("home/f");
      core->states["home/f"] = *c.state;
    } else if (c.state && *c.state != records::CoreItemState::Known) {
      std::scoped_lock lock(core->mutex);
      core->items.erase("home/f");
      core->states["home/f"] = *c.state;
    }
    auto answer = writer->modify(content("edit", c.base), tmp, never);
    if (c.retry_later) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(is_retry_later(answer.error()));
    } else {
      ASSERT_TRUE(answer) << kind(answer.error());
      EXPECT_EQ(core->changes().back(), c.expected_call);
      EXPECT_EQ(answer->fetch_content, c.fetch);
      // After a copy, the host's local file holds the edit while the item must show the server's
      // content again, which is why it is fetched anew. The edited text lives on in the copy.
      if (c.fetch) {
        EXPECT_EQ(answer->item->identifier, ItemRef::item("home/f"));  // the edited item as the server has it
      } else {
        EXPECT_TRUE(answer->item->is_downloaded);
      }
    }
    EXPECT_EQ(clones_left(), 0);
    TearDown();
    // A fresh core keeps the states, failures and change log of this case out of the next one; the
    // next SetUp fills it.
    core = std::make_shared<FakeWriterCore>();
  }
}

// The edited item oud/f is not in the core at all, so its base of 4 doesn't lead to a new version.
// The requested parent can't take the file either, and the content ends up in the root instead of
// being lost.
TEST_F(ModifyTest, ContentForAUnitTheCoreNoLongerKnowsBecomesANewFileInAWritablePlace) {
  core->put(folder_item("oud/map", std::nullopt, "Oud"));
  ModifyRequest request{.id = "oud/f", .name = "los.txt", .parent = ItemRef::item("oud/map"),
                        .fields = kContentsField, .url = source("los", "los"), .base = 4};
  auto answer = writer->modify(request, tmp, never);
  ASSERT_TRUE(answer) << kind(answer.error());
  // "oud" is unknown to the core, so the parent's unit is not writable either: the root takes it.
  EXPECT_EQ(core->changes(), (std::vector<std::string>{"create_file home/root los.txt [los]"}));
  EXPECT_TRUE(answer->item->is_downloaded);
}

TEST_F(ModifyTest, ContentInAReadOnlyUnitIsRefusedBeforeAnythingIsCopied) {
  {
    std::scoped_lock lock(core->mutex);
    core->read_only["home"] = true;
  }
  auto answer = writer->modify(content("nee"), tmp, never);
  ASSERT_FALSE(answer);
  EXPECT_EQ(std::get<ReadOnlyRefusal>(answer.error()).unit, "home");
  // Passes when the directory is missing and also when it exists but is empty. The exists test has
  // to come first, since is_empty throws on a missing path.
  EXPECT_FALSE(std::filesystem::exists(tmp) && !std::filesystem::is_empty(tmp));
  EXPECT_TRUE(core->changes().empty());
}

// A base of 0 is not handed to the core as it stands; the writer looks up a real version first. In
// this list, newest first, 7 came with a move and is passed over, so 5 is used, and the older 2 is
// not reached.
TEST_F(ModifyTest, ABaseOfZeroIsTheFirstVersionThatDidNotComeWithAMove) {
  {
    std::scoped_lock lock(core->mutex);
    core->versions_of["home/f"] = {{.seq = 7, .moved_from = true}, {.seq = 5}, {.seq = 2}};
  }
  ASSERT_TRUE(writer->modify(place("nieuw.txt", ItemRef::item("home/docs"), kFilenameField, 0), tmp, never));
  EXPECT_EQ(core->changes().back(), "rename home/f base=5 parent=- name=nieuw.txt");
}

// A rename or move calls the core only when the masked field differs from the stored value and a
// base is given. Without a base it is answered with the item as it is, unlike content without a
// base, which is saved as a copy.
TEST_F(ModifyTest, RenamesAndDragsThatChangeNothingCallNothing) {
  struct Case {
    std::string label;
    ModifyRequest request;
    std::string expected;  // "" when nothing is called
  };
  auto mod = [&](std::string name, ItemRef parent, std::uint32_t fields, std::optional<std::uint64_t> base = 3) {
    return place(std::move(name), std::move(parent), fields, base);
  };
  // The order matters, as the cases share one core. "No base" must run while the file is still
  // called brief.txt, or its name would already match. "To the root" relies on the rename just
  // before it: its own name is outside the mask, yet the answer is expected to be called
  // ander.txt.
  const std::vector<Case> cases = {
      {"same name", mod("brief.txt", ItemRef::item("home/docs"), kFilenameField), ""},
      {"same parent", mod("brief.txt", ItemRef::item("home/docs"), kParentField), ""},
      {"no base", mod("ander.txt", ItemRef::item("home/docs"), kFilenameField, std::nullopt), ""},
      {"new name", mod("ander.txt", ItemRef::item("home/docs"), kFilenameField),
       "rename home/f base=3 parent=- name=ander.txt"},
      {"to the root", mod("ander.txt", ItemRef::root_container(), kParentField),
       "rename home/f base=3 parent=home/root name=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The change log grows over the cases, so "nothing called" is measured against its length
    // before this request.
    auto before = core->changes().size();
    auto answer = writer->modify(c.request, tmp, never);
    ASSERT_TRUE(answer) << kind(answer.error());
    ASSERT_TRUE(answer->item);
    if (c.expected.empty()) {
      EXPECT_EQ(core->changes().size(), before);
    } else {
      EXPECT_EQ(core->changes().back(), c.expected);
      EXPECT_EQ(answer->item->filename, c.request.name);
    }
  }
}

// Both ids are missing from the core and both requests are to be repeated, but only home/nooit is
// reported as deleted. Reporting home/komt too would have the host drop an item that is still
// landing.
TEST_F(ModifyTest, AnItemTheCoreDoesNotHaveIsAskedAgainLater) {
  {
    std::scoped_lock lock(core->mutex);
    core->states["home/komt"] = records::CoreItemState::Landing;
  }
  for (const auto& [id, reported_deleted] : std::vector<std::pair<std::string, bool>>{{"home/nooit", true},
                                                                                      {"home/komt", false}}) {
    SCOPED_TRACE(id);
    pending_deletes.clear();
    ModifyRequest request{.id = id, .name = "x", .parent = ItemRef::root_container(), .fields = kFilenameField,
                          .base = 1};
    auto answer = writer->modify(request, tmp, never);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(is_retry_later(answer.error()));
    EXPECT_EQ(pending_deletes.size(), reported_deleted ? 1U : 0U);
  }
  // The manager is not cleared between the two requests, so this counts over the whole loop: one
  // signal, for the working set.
  std::scoped_lock lock(manager->mutex);
  ASSERT_EQ(manager->signalled.size(), 1U);
  EXPECT_EQ(manager->signalled[0].first, ItemRef::working_set().raw_identifier());
}

// Here home/f stays among the core's items, so the writer gets as far as the rename call, which
// then finds nothing. The state decides what follows: Landing means ask again, Known means give up
// the rename and answer the item under its old name.
TEST_F(ModifyTest, ARenameOfAnItemThatVanishedMeanwhile) {
  for (const auto& [state, retry] : std::vector<std::pair<records::CoreItemState, bool>>{
           {records::CoreItemState::Landing, true}, {records::CoreItemState::Known, false}}) {
    SCOPED_TRACE(static_cast<int>(state));
    core->fail("rename", CoreError::of(CoreError::Kind::NotFound));
    {
      std::scoped_lock lock(core->mutex);
      core->states["home/f"] = state;  // what the core says after the rename found nothing
    }
    auto answer = writer->modify(place("ander.txt", ItemRef::item("home/docs"), kFilenameField), tmp, never);
    if (retry) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(is_retry_later(answer.error()));
    } else {
      ASSERT_TRUE(answer) << kind(answer.error());
      EXPECT_EQ(answer->item->filename, "brief.txt");  // the rename is dropped
    }
  }
}

// The move is only queued when the answer is given, so the answer still shows home/docs as parent.
// The name is not in the mask and reaches the core as "-".
TEST_F(ModifyTest, AMoveIntoAnotherUnitIsQueuedAndAnswersTheOldPlace) {
  mount_shared(false, false);
  auto answer = writer->modify(place("brief.txt", ItemRef::item("home/mount"), kParentField), tmp, never);
  ASSERT_TRUE(answer) << kind(answer.error());
  EXPECT_EQ(core->changes().back(), "move_across home/f -> home/mount name=-");
  EXPECT_EQ(answer->item->parent_identifier, ItemRef::item("home/docs"));
  EXPECT_EQ(werk(), 1);
}

// An item that is not trashed has an open delete only as the leaving half of a move into another unit under way;
// a move into another unit (the same request asked again after a restart) leaves it, or the first move would
// become a copy and this one a second; any other change of place withdraws it.
TEST_F(ModifyTest, OnlyAMoveIntoAnotherUnitLeavesAnOpenDeleteOfTheItem) {
  mount_shared(false, false);
  struct Case {
    const char* label;
    ModifyRequest request;
    std::vector<std::string> withdrawn;
  };
  // The move can go first without disturbing the rename: being queued, it leaves home/f in
  // home/docs. The withdrawn list is cleared per case, so each expectation covers one request.
  const std::vector<Case> cases = {
      {"into another unit", place("brief.txt", ItemRef::item("home/mount"), kParentField), {}},
      {"a new name", place("ander.txt", ItemRef::item("home/docs"), kFilenameField), {"home/f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::scoped_lock lock(core->mutex);
      core->withdrawn.clear();
    }
    auto answer = writer->modify(c.request, tmp, never);
    ASSERT_TRUE(answer) << kind(answer.error());
    std::scoped_lock lock(core->mutex);
    EXPECT_EQ(core->withdrawn, c.withdrawn);
  }
}

// A move into another unit asked again after the first one landed (a restart between the move and its answer):
// the answer is the item the move made, under the requested parent, so the host keeps one row instead of meeting
// a deletion of the item it still holds a change for. Only that request: anything else about an item the core no
// longer has is still asked again later, the item reported deleted.
TEST_F(ModifyTest, AMoveAskedAgainAfterItLandedAnswersTheMovedItem) {
  mount_shared(false, false);
  struct Case {
    const char* label;
    ModifyRequest request;
    bool moved_trashed;
    bool answers_moved;
  };
  // To be recognised as the same move, a request must have the parent in its mask, name the folder
  // the moved item is shown under, and find that item outside the trash. "Only a new name" does
  // name home/mount, but without kParentField it asks for no move.
  const std::vector<Case> cases = {
      {"the same move again", place("brief.txt", ItemRef::item("home/mount"), kParentField), false, true},
      {"the same move with its new name", place("nieuw.txt", ItemRef::item("home/mount"), kParentField | kFilenameField),
       false, true},
      {"a move to another folder", place("brief.txt", ItemRef::item("home/docs"), kParentField), false, false},
      {"only a new name", place("ander.txt", ItemRef::item("home/mount"), kFilenameField), false, false},
      {"the moved item is in the trash", place("brief.txt", ItemRef::item("home/mount"), kParentField), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pending_deletes.clear();
    {
      std::scoped_lock lock(core->mutex);
      core->calls.clear();
      core->items.erase("home/f");
      core->states["home/f"] = records::CoreItemState::Unknown;
      // The first entry leads from the old id to the item the move made. The second says where the
      // host sees that item: its own parent is gedeeld/root, but it is shown under home/mount, and
      // that is the parent the answer must give.
      core->moved["home/f"] = "gedeeld/f";
      core->shown_under["gedeeld/f"] = "home/mount";
    }
    // The landed item takes the name from the request, so even in the refused cases a matching
    // name is not enough to have it answered.
    auto landed = file_item("gedeeld/f", "gedeeld/root", c.request.name, "oud");
    landed.trashed = c.moved_trashed;
    core->put(landed);
    auto answer = writer->modify(c.request, tmp, never);
    if (c.answers_moved) {
      ASSERT_TRUE(answer) << kind(answer.error());
      EXPECT_EQ(answer->item->identifier, ItemRef::item("gedeeld/f"));
      EXPECT_EQ(answer->item->parent_identifier, ItemRef::item("home/mount"));
      EXPECT_EQ(answer->item->filename, c.request.name);
      EXPECT_TRUE(pending_deletes.empty());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(is_retry_later(answer.error()));
      EXPECT_EQ(pending_deletes, std::vector<std::string>{"home/f"});
    }
    EXPECT_TRUE(core->changes().empty()) << "nothing is asked of the core twice";
  }
}

TEST_F(ModifyTest, ACancelledMoveIntoAnotherUnitLeavesTheItemWhereItWas) {
  mount_shared(false, false);
  std::atomic<bool> started{false};
  // Holds the move open until the cancel arrives. Without one it returns success after ten
  // seconds, so a cancel that isn't passed on fails the test at ASSERT_FALSE rather than blocking
  // it for good.
  core->on_move_across = [&](const core::CancelFlag& cancel) -> CoreResult<std::string> {
    started = true;
    if (!cancel.wait_for(std::chrono::seconds(10))) return std::string("op");
    return std::unexpected(CoreError::of(CoreError::Kind::Cancelled));
  };
  core::CancelFlag cancel;
  // Waits until the core is inside the move before cancelling; an earlier cancel could stop the
  // writer before it gets there, and the test would then show nothing about a move under way.
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel.cancel();
  });
  auto answer = writer->modify(place("brief.txt", ItemRef::item("home/mount"), kParentField), tmp, cancel);
  // The join must come before the first ASSERT: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(std::get<CoreError>(answer.error()).kind(), CoreError::Kind::Cancelled);
  EXPECT_EQ(core->get("home/f")->parent, "home/docs");
  EXPECT_EQ(writer->failure(answer.error()).code, errors::file_code::kUserCancelled);
}

// A refusal that repeating can't cure is answered as a success together with a notice to the user,
// so the host stops asking. A busy unit is passed on as the error it is, with its value of 4
// intact and no notice.
TEST_F(ModifyTest, AMoveIntoAnotherUnitThatTheCoreRefuses) {
  struct Case {
    std::string label;
    bool holds_mount;
    CoreError error;
    std::optional<ExtensionNotice> notice;
    bool retry_later;
  };
  // The first two cases get the same InvalidName from the core; the notice differs only because
  // the writer finds a mounted folder inside the one being moved. A case without retry_later must
  // name a notice, as it is dereferenced below.
  const std::vector<Case> cases = {
      {"a folder with a shared folder inside", true, CoreError::of(CoreError::Kind::InvalidName),
       ExtensionNotice::MoveRefused, false},
      {"a plain folder", false, CoreError::of(CoreError::Kind::InvalidName), ExtensionNotice::MoveNotPossible, false},
      {"a busy unit", false, CoreError::busy(4), std::nullopt, true},
  };
  mount_shared(false, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto folder = folder_item("home/verhuis", FakeWriterCore::kRoot, "Verhuis");
    core->put(folder);
    if (c.holds_mount) {
      auto inner = folder_item("home/binnen", "home/verhuis", "Binnen");
      inner.mount = "ander";
      core->put(inner);
    } else {
      // The cases share one core, so the inner folder put there by the first case has to go from
      // both the items and their order, or the plain folder would still hold a mount.
      std::scoped_lock lock(core->mutex);
      core->items.erase("home/binnen");
      std::erase(core->order, "home/binnen");
    }
    core->fail("move_across", c.error);
    ModifyRequest request{.id = "home/verhuis", .name = "Verhuis", .parent = ItemRef::item("home/mount"),
                          .fields = kParentField, .base = 2};
    auto answer = writer->modify(request, tmp, never);
    if (c.retry_later) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(std::get<CoreError>(answer.error()), CoreError::busy(4));
      EXPECT_TRUE(notices().empty());
    } else {
      ASSERT_TRUE(answer) << kind(answer.error());
      // Exactly one notice is expected here although earlier cases raised their own, so notices()
      // has to give just those that came since it was last called.
      EXPECT_EQ(notices(), std::vector{*c.notice});
    }
  }
}

// The file's own unit stays writable; it is the receiving unit that refuses, and the refusal names
// that one. It comes before any call that would change something.
TEST_F(ModifyTest, AMoveIsRefusedWhenEitherUnitIsReadOnly) {
  mount_shared(/*read_only=*/true, false);
  auto answer = writer->modify(place("brief.txt", ItemRef::item("home/mount"), kParentField), tmp, never);
  ASSERT_FALSE(answer);
  EXPECT_EQ(std::get<ReadOnlyRefusal>(answer.error()).unit, "gedeeld");
  EXPECT_EQ(core->changes().size(), 0U);
}

TEST_F(ModifyTest, AMoveIntoTheTrash) {
  auto trash = [&] { return writer->modify(place("brief.txt", ItemRef::trash_container(), kParentField), tmp, never); };
  // Created here and never sent: the push goes first.
  auto unsent = file_item("home/f", "home/docs", "brief.txt", "oud");
  // Version 0 with pending set marks a file the server doesn't have yet. The request is put off
  // and work is signalled, and no delete reaches the core.
  unsent.version = 0;
  unsent.pending = true;
  core->put(unsent);
  auto waiting = trash();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(is_retry_later(waiting.error()));
  EXPECT_EQ(werk(), 1);
  EXPECT_TRUE(core->changes().empty());

  // Putting the same id again replaces the unsent file with one that has a version, as after a
  // finished push. The same request now goes through as a delete with the request's base of 3.
  core->put(file_item("home/f", "home/docs", "brief.txt", "oud"));
  auto answer = trash();
  ASSERT_TRUE(answer) << kind(answer.error());
  EXPECT_EQ(core->changes(), (std::vector<std::string>{"delete_tree home/f base=3"}));
  EXPECT_EQ(answer->item->parent_identifier, ItemRef::trash_container());

  // Moving into a trashed folder is the same trash; an item already there stays as it is.
  auto again = trash();
  ASSERT_TRUE(again);
  EXPECT_EQ(core->changes().size(), 1U);
}

TEST_F(ModifyTest, ARestoreByMove) {
  auto trashed = file_item("home/f", "home/docs", "brief.txt", "oud");
  trashed.trashed = true;
  core->put(trashed);
  {
    std::scoped_lock lock(core->mutex);
    // Only the unfinished restores of home/f itself may be cancelled: r1 failed and r2 is in
    // conflict, so both go, while r3 belongs to home/ander and must be left alone.
    core->ops = {{.op_id = "r1", .kind = {records::CoreOpKind::Restore{}}, .item = "home/f",
                  .state = records::CoreOpState::Failed},
                 {.op_id = "r2", .kind = {records::CoreOpKind::Restore{}}, .item = "home/f",
                  .state = records::CoreOpState::Conflict},
                 {.op_id = "r3", .kind = {records::CoreOpKind::Restore{}}, .item = "home/ander",
                  .state = records::CoreOpState::Failed}};
  }
  auto back = [&] { return writer->modify(place("brief.txt", ItemRef::item("home/docs"), kParentField), tmp, never); };
  // An earlier restore failed: its operations go and the item stays in the trash.
  auto stays = back();
  ASSERT_TRUE(stays) << kind(stays.error());
  EXPECT_EQ(core->changes(), (std::vector<std::string>{"cancel_op r1", "cancel_op r2"}));
  EXPECT_EQ(stays->item->parent_identifier, ItemRef::trash_container());

  {
    std::scoped_lock lock(core->mutex);
    // With no failed restore left on record, the same request now leads to a real restore_tree.
    core->ops.clear();
  }
  // Lists home/f as hidden from the trash beforehand, so the check after the restore can show that
  // the writer takes it off that list again.
  ASSERT_TRUE(appshared::extension::RememberedIds::update(dir.path() / appshared::extension::kHiddenTrashFile,
                                                          [&](auto& ids) {
                                                            ids.insert("home/f", clock.wall_now());
                                                            return true;
                                                          }));
  auto restored = back();
  ASSERT_TRUE(restored) << kind(restored.error());
  EXPECT_EQ(core->changes().back(), "restore_tree home/f");
  EXPECT_EQ(restored->item->parent_identifier, ItemRef::item("home/docs"));
  EXPECT_FALSE(remembered(appshared::extension::kHiddenTrashFile).contains("home/f"));

  // Out of the trash into another place: the restore stays queued and the host asks again.
  core->put(trashed);
  auto elsewhere = writer->modify(place("brief.txt", ItemRef::root_container(), kParentField), tmp, never);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(is_retry_later(elsewhere.error()));
}

// The content is stored first, and a rename that fails afterwards must not undo it or turn the
// answer into an error. After a temporary failure the fields not carried out stay pending, so the
// host asks for them again; after a permanent one nothing stays pending, as asking again would
// fail the same way.
TEST_F(ModifyTest, NewContentWithARenameThatFails) {
  struct Case {
    std::string label;
    CoreError error;
    std::uint32_t pending;
  };
  for (const auto& c : std::vector<Case>{{"temporary", CoreError::of(CoreError::Kind::Offline), 6},
                                         {"permanent", CoreError::of(CoreError::Kind::InvalidName), 0}}) {
    SCOPED_TRACE(c.label);
    core->fail("rename", c.error);
    auto request = content("beide");
    request.name = "hernoemd.txt";
    request.fields = kContentsField | kFilenameField | kParentField;
    auto answer = writer->modify(request, tmp, never);
    ASSERT_TRUE(answer) << kind(answer.error());
    EXPECT_TRUE(answer->item->is_downloaded);
    EXPECT_EQ(answer->pending_fields, c.pending);
    EXPECT_FALSE(answer->fetch_content);
  }
}

// The host knows the root of the shared unit as home/mount, the core as gedeeld/root. The writer
// has to translate before comparing units, or this would look like a move into another unit; here
// it becomes an ordinary rename call, and the answer translates the parent back to home/mount.
TEST_F(ModifyTest, AMoveToTheRootOfItsOwnUnit) {
  mount_shared(false, false);
  core->put(folder_item("gedeeld/sub", "gedeeld/root", "Sub"));
  core->put(file_item("gedeeld/g", "gedeeld/sub", "g.txt", "g"));
  ModifyRequest request{.id = "gedeeld/g", .name = "g.txt", .parent = ItemRef::item("home/mount"),
                        .fields = kParentField, .base = 6};
  auto answer = writer->modify(request, tmp, never);
  ASSERT_TRUE(answer) << kind(answer.error());
  EXPECT_EQ(core->changes().back(), "rename gedeeld/g base=6 parent=gedeeld/root name=-");
  EXPECT_EQ(answer->item->parent_identifier, ItemRef::item("home/mount"));
}

// A container is answered from the given template and version alone. The count of core questions
// is checked before the two item lookups that follow. An item the core doesn't have is no error
// either: the answer succeeds with known left empty.
TEST_F(ModifyTest, TheUnchangedAnswerOfAContainerNeedsNoCore) {
  platform::provider::Item tmpl{.id = "root", .name = "Kestrove"};
  auto answer = writer->unchanged(ItemRef::root_container(), tmpl, {"c", "1:1"});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->known);
  EXPECT_EQ(answer->version.metadata, "1:1");
  EXPECT_EQ(core_asked, 0);

  auto known = writer->unchanged(ItemRef::item("home/f"), tmpl, {"c", "3:1"});
  ASSERT_TRUE(known);
  ASSERT_TRUE(known->known);
  EXPECT_EQ(known->known->filename, "brief.txt");
  auto gone = writer->unchanged(ItemRef::item("home/weg"), tmpl, {"c", "3:1"});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->known);
}

}  // namespace
}  // namespace kestrove::fileprovider::writer::testing
