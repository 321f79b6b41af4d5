/*
 * Runs the writer's deletion and restore paths against the fake core and checks what they leave
 * behind: the changes the core recorded, the notices for the app, the ids in kHiddenTrashFile and
 * the number of "werk" signals. The first test sends a table of arrangements through delete_item
 * and renews the test bed between rows. The next three cover the choice of base version and
 * restore_from_trash. The last two turn from actions to errors and check how failure() and
 * is_temporary() present them to the host. Fake state has to be arranged before the writer is
 * called, since the writer decides from it.
 */
#include <set>

#include "writer_fixture.h"

namespace kestrove::fileprovider::writer::testing {
namespace {

using appshared::extension::kHiddenTrashFile;
using fakes::file_item;
using fakes::folder_item;

struct DeleteTest : WriterTest {};

// Across the rows a "werk" signal goes with a delete_tree that succeeded or with a RetryLater,
// where a push has to clear the obstacle first. Rejections, NotEmpty and deletions with nothing
// left to do expect none. Ids are hidden only in rows that end in Done.
TEST_F(DeleteTest, EachPlanOfADeletion) {
  enum class Outcome { Done, RetryLater, Rejected, NotEmpty };
  struct Case {
    std::string label;
    std::function<void(FakeWriterCore&)> arrange;
    std::string id;
    // No value and zero are different inputs: std::nullopt gets the deletion rejected, while 0 is
    // accepted and resolved as in ABaseOfZeroIsTheFirstOwnVersionOrStaysZero.
    std::optional<std::uint64_t> base;
    bool recursive;
    Outcome outcome;
    std::vector<std::string> calls;  // the core's changes
    std::vector<ExtensionNotice> told;
    std::vector<std::string> hidden;  // ids now hidden from the trash
    int werk;
  };
  auto live_file = [](FakeWriterCore& c) { c.put(file_item("home/f", FakeWriterCore::kRoot, "f.txt", "x")); };
  auto folder_with_child = [](FakeWriterCore& c) {
    c.put(folder_item("home/d", FakeWriterCore::kRoot, "Map"));
    c.put(file_item("home/d1", "home/d", "in.txt", "y"));
  };
  auto shared_mount = [](bool owned) {
    // Captures owned by value, because the returned arranger runs after shared_mount has returned
    // and its parameter is gone.
    return [owned](FakeWriterCore& c) {
      auto mount = folder_item("home/m", FakeWriterCore::kRoot, "Gedeeld");
      mount.mount = "unit-m";
      c.put(mount);
      std::scoped_lock lock(c.mutex);
      c.owned["unit-m"] = owned;
      c.read_only["home"] = true;  // the unit holding the mount point may be read-only: it still goes
    };
  };
  const std::vector<Case> cases = {
      {"unknown to the core", [](FakeWriterCore&) {}, "home/nooit", 3, false, Outcome::Done, {}, {}, {}, 0},
      {"already in the trash: hidden only",
       [](FakeWriterCore& c) {
         auto t = file_item("home/t", FakeWriterCore::kRoot, "t.txt", "x");
         t.trashed = true;
         c.put(t);
       },
       "home/t", 3, false, Outcome::Done, {}, {}, {"home/t"}, 0},
      {"a live file goes to the server trash", live_file, "home/f", 3, false, Outcome::Done,
       {"delete_tree home/f base=3"}, {}, {"home/f"}, 1},
      {"an empty folder without the recursive option",
       [](FakeWriterCore& c) { c.put(folder_item("home/leeg", FakeWriterCore::kRoot, "Leeg")); }, "home/leeg", 2,
       false, Outcome::Done, {"delete_tree home/leeg base=2"}, {}, {"home/leeg"}, 1},
      {"a folder with children without the option", folder_with_child, "home/d", 2, false, Outcome::NotEmpty, {}, {},
       {}, 0},
      {"a folder with children with the option", folder_with_child, "home/d", 2, true, Outcome::Done,
       {"delete_tree home/d base=2"}, {}, {"home/d", "home/d1"}, 1},
      {"an owned shared folder: stop sharing, then trash", shared_mount(true), "home/m", 2, true, Outcome::Done,
       {"stop_sharing unit-m", "delete_tree home/m base=2"}, {ExtensionNotice::OwnerStoppedSharing}, {"home/m"}, 1},
      {"someone else's shared folder: leave it", shared_mount(false), "home/m", 2, true, Outcome::Done,
       {"delete_tree home/m base=2"}, {ExtensionNotice::MemberLeftShare}, {"home/m"}, 1},
      {"an owned shared folder whose share cannot be stopped",
       [&](FakeWriterCore& c) {
         // Starts from the owned mount and queues one failure for stop_sharing. The attempt still
         // shows up among the core's changes, but no delete_tree may follow it: trashing the
         // folder while the share still stands would skip the step that had to come first.
         shared_mount(true)(c);
         c.failures["stop_sharing"].push_back(CoreError::of(CoreError::Kind::Offline));
       },
       "home/m", 2, true, Outcome::Rejected, {"stop_sharing unit-m"}, {ExtensionNotice::StopSharingFailed}, {}, 0},
      {"a folder holding a shared folder the user owns",
       [](FakeWriterCore& c) {
         // Here the owned mount lies below the deleted folder instead of being the deleted item
         // itself. The writer then does not stop the sharing on its own: it makes no core change
         // at all and refers the user to the sharing screen through OwnerMustUseSharing.
         c.put(folder_item("home/d", FakeWriterCore::kRoot, "Map"));
         auto inner = folder_item("home/m", "home/d", "Eigen");
         inner.mount = "unit-o";
         c.put(inner);
         std::scoped_lock lock(c.mutex);
         c.owned["unit-o"] = true;
       },
       "home/d", 2, true, Outcome::Rejected, {}, {ExtensionNotice::OwnerMustUseSharing}, {}, 0},
      {"a folder holding shared folders of others only",
       [](FakeWriterCore& c) {
         // With only foreign mounts below, one delete_tree on the outer folder is enough and one
         // MemberLeftShare notice is left. The mount inside is hidden along with its parent, so
         // both ids are expected.
         c.put(folder_item("home/d", FakeWriterCore::kRoot, "Map"));
         auto inner = folder_item("home/m", "home/d", "Ander");
         inner.mount = "unit-x";
         c.put(inner);
         std::scoped_lock lock(c.mutex);
         c.owned["unit-x"] = false;
       },
       "home/d", 2, true, Outcome::Done, {"delete_tree home/d base=2"}, {ExtensionNotice::MemberLeftShare},
       {"home/d", "home/m"}, 1},
      {"in a read-only unit: rejected with a notice",
       [&](FakeWriterCore& c) {
         live_file(c);
         std::scoped_lock lock(c.mutex);
         c.read_only["home"] = true;
       },
       "home/f", 3, false, Outcome::Rejected, {}, {ExtensionNotice::ReadOnlyRefused}, {}, 0},
      {"without a base: rejected without a notice", live_file, "home/f", std::nullopt, false, Outcome::Rejected, {},
       {}, {}, 0},
      {"still arriving: retry later after a push",
       [](FakeWriterCore& c) {
         // No item is put for this id; only its state says that it is on its way. That separates
         // it from the first row, where the core knows nothing of the id and the deletion counts
         // as done.
         std::scoped_lock lock(c.mutex);
         c.states["home/komt"] = records::CoreItemState::Landing;
       },
       "home/komt", 3, false, Outcome::RetryLater, {}, {}, {}, 1},
      {"an unsent creation below: retry later after a push",
       [](FakeWriterCore& c) {
         c.put(folder_item("home/d", FakeWriterCore::kRoot, "Map"));
         // Version 0 together with pending marks a creation the server has not received yet.
         // Deleting the folder now would overtake that creation, so no delete_tree is expected,
         // even though the recursive option is set.
         auto fresh = file_item("home/nieuw", "home/d", "nieuw.txt", "z");
         fresh.version = 0;
         fresh.pending = true;
         c.put(fresh);
       },
       "home/d", 2, true, Outcome::RetryLater, {}, {}, {}, 1},
      {"the unit is busy: retry later after a push",
       [&](FakeWriterCore& c) {
         live_file(c);
         // The injected error is busy(2), yet the row expects an error that is_retry_later
         // accepts, and that helper takes a Busy only with pending 0. The core's own error may
         // therefore not be handed on as it is.
         c.failures["delete_tree"].push_back(CoreError::busy(2));
       },
       "home/f", 3, false, Outcome::RetryLater, {"delete_tree home/f base=3"}, {}, {}, 1},
      {"vanished while it went to the trash",
       [&](FakeWriterCore& c) {
         live_file(c);
         // The item is gone by the time delete_tree runs, so the goal is already reached and
         // NotFound turns into Done. The call is still recorded, but nothing is hidden and no push
         // is requested.
         c.failures["delete_tree"].push_back(CoreError::of(CoreError::Kind::NotFound));
         c.states["home/f"] = records::CoreItemState::Unknown;
       },
       "home/f", 3, false, Outcome::Done, {"delete_tree home/f base=3"}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The framework has already run SetUp once before the body, so the first row runs it twice.
    // That works because rebuild() drops the old writer and bridge before use. An ASSERT that
    // fails in a row leaves the whole test and skips the rows after it.
    SetUp();
    c.arrange(*core);
    auto deleted = writer->delete_item(c.id, c.base, c.recursive);
    switch (c.outcome) {
      case Outcome::Done:
        // The streamed part is evaluated only when the expectation fails, so error() is not read
        // on a successful result.
        EXPECT_TRUE(deleted) << kind(deleted.error());
        break;
      case Outcome::RetryLater:
        ASSERT_FALSE(deleted);
        EXPECT_TRUE(is_retry_later(deleted.error()));
        break;
      case Outcome::Rejected:
        ASSERT_FALSE(deleted);
        EXPECT_EQ(host_code(deleted.error()), kDeletionRejected);
        break;
      case Outcome::NotEmpty:
        ASSERT_FALSE(deleted);
        EXPECT_EQ(host_code(deleted.error()), kDirectoryNotEmpty);
        break;
    }
    EXPECT_EQ(core->changes(), c.calls);
    // Reading the notices also empties the request channel, which keeps one row's notices out of
    // the next row's comparison.
    EXPECT_EQ(notices(), c.told);
    EXPECT_EQ(remembered(kHiddenTrashFile).ids(), c.hidden);
    EXPECT_EQ(werk(), c.werk);
    TearDown();
    // The temporary directory outlives the row, so ids hidden by this row would otherwise appear
    // in the next one.
    std::filesystem::remove(dir.path() / kHiddenTrashFile);
    // The writer's core callback reads this member when it is called, so the writer built by the
    // next SetUp gets the fresh core without further wiring.
    core = std::make_shared<FakeWriterCore>();
    signals.posted.clear();
  }
}

TEST_F(DeleteTest, ABaseOfZeroIsTheFirstOwnVersionOrStaysZero) {
  core->put(file_item("home/a", FakeWriterCore::kRoot, "a.txt", "x"));
  core->put(file_item("home/b", FakeWriterCore::kRoot, "b.txt", "x"));
  {
    std::scoped_lock lock(core->mutex);
    // For home/a the entry with seq 9 is skipped because it is marked moved_from, and base 0
    // becomes 4. For home/b no other entry remains, so the base stays 0 and the deletion still
    // goes ahead.
    core->versions_of["home/a"] = {{.seq = 9, .moved_from = true}, {.seq = 4}};
    core->versions_of["home/b"] = {{.seq = 9, .moved_from = true}};
  }
  ASSERT_TRUE(writer->delete_item("home/a", 0, false));
  ASSERT_TRUE(writer->delete_item("home/b", 0, false));
  EXPECT_EQ(core->changes(), (std::vector<std::string>{"delete_tree home/a base=4", "delete_tree home/b base=0"}));
}

TEST_F(DeleteTest, ARestoreBringsBackWhatWentToTheTrashWithTheFolder) {
  auto trashed = [](records::CoreItem item) {
    item.trashed = true;
    return item;
  };
  core->put(trashed(folder_item("home/d", FakeWriterCore::kRoot, "Map")));
  core->put(trashed(file_item("home/same", "home/d", "zelfde.txt")));    // with the folder
  core->put(trashed(file_item("home/later", "home/d", "later.txt")));    // a later removal
  core->put(trashed(file_item("home/before", "home/d", "eerder.txt")));  // before the folder: stays
  core->put(trashed(file_item("home/loose", "home/d", "los.txt")));      // on its own: stays
  core->put(trashed(file_item("home/hidden", "home/d", "weg.txt")));     // hidden: stays
  core->put(trashed(file_item("home/moved", "home/d", "verhuisd.txt")));  // moved away: stays
  {
    std::scoped_lock lock(core->mutex);
    // The folder's own removal number, 10, is the threshold: home/same with 10 and home/later with
    // 12 come back, home/before with 8 does not. The other three also have 10, so only their
    // loose, hidden or moved mark can keep them out.
    core->removals = {{"home/d", 10},     {"home/same", 10},  {"home/later", 12},
                      {"home/before", 8}, {"home/loose", 10}, {"home/hidden", 10},
                      {"home/moved", 10}};
    core->loose = {"home/loose"};
    core->moved = {{"home/moved", "ander/plek"}};
  }
  ASSERT_TRUE(appshared::extension::RememberedIds::update(dir.path() / kHiddenTrashFile, [&](auto& ids) {
    ids.insert("home/hidden", clock.wall_now());
    // The folder is hidden as well, and that must not block its own restore: being hidden excludes
    // items below it, not the item asked for. Its id has to be gone from the file afterwards.
    ids.insert("home/d", clock.wall_now());
    return true;
  }));
  ASSERT_TRUE(writer->restore_from_trash("home/d"));
  ASSERT_EQ(core->changes().size(), 1U);
  // One call carries the folder first and then the children to bring back, so the tree is restored
  // as a single change.
  EXPECT_EQ(core->changes()[0], "restore_tree home/d home/same home/later");
  EXPECT_FALSE(remembered(kHiddenTrashFile).contains("home/d"));
  EXPECT_EQ(werk(), 1);
  std::scoped_lock lock(manager->mutex);
  // The host has to be signalled too, or it would not learn that the items are back.
  ASSERT_FALSE(manager->signalled.empty());

  // Not trashed, or not known: nothing to do.
}

TEST_F(DeleteTest, ARestoreOfWhatIsNotInTheTrashOrInAReadOnlyUnit) {
  core->put(file_item("home/live", FakeWriterCore::kRoot, "live.txt"));
  // Both restores succeed without a core change: an item that is live or unknown has nothing to
  // undo, which makes a repeated restore harmless.
  EXPECT_TRUE(writer->restore_from_trash("home/live"));
  EXPECT_TRUE(writer->restore_from_trash("home/nooit"));
  EXPECT_TRUE(core->changes().empty());

  auto gone = file_item("home/t", FakeWriterCore::kRoot, "t.txt");
  gone.trashed = true;
  core->put(gone);
  {
    std::scoped_lock lock(core->mutex);
    core->read_only["home"] = true;
  }
  auto refused = writer->restore_from_trash("home/t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(writer->failure(refused.error()).code, errors::provider_code::kCannotSynchronize);
  // Read after failure(), because translating a refusal can itself leave a notice. Exactly one is
  // expected, so the user is not told twice.
  EXPECT_EQ(notices(), std::vector{ExtensionNotice::ReadOnlyRefused});
  EXPECT_TRUE(core->changes().empty());
}

// Code and permanence are checked separately because they do not follow from each other:
// kCannotSynchronize comes with permanent errors here, yet a rejected deletion is temporary while
// its code passes through unchanged. The two refusals leave a notice during translation; a plain
// CoreError ReadOnly gets the same code as ReadOnlyRefusal but leaves none.
TEST_F(DeleteTest, WhatTheHostIsToldOfEachFailure) {
  struct Case {
    std::string label;
    WriterError error;
    std::string domain;
    std::int64_t code;
    bool temporary;
    std::vector<ExtensionNotice> told;
  };
  const std::string provider(errors::kProviderDomain);
  const std::string file(errors::kFileDomain);
  const std::vector<Case> cases = {
      {"read-only refusal", ReadOnlyRefusal{"u"}, provider, errors::provider_code::kCannotSynchronize, false,
       {ExtensionNotice::ReadOnlyRefused}},
      {"owner refusal", OwnerRefusal{}, provider, errors::provider_code::kCannotSynchronize, false,
       {ExtensionNotice::OwnerMustUseSharing}},
      {"stop sharing failed", StopSharingFailed{}, file, errors::file_code::kRetryLater, true, {}},
      {"busy", CoreError::busy(0), file, errors::file_code::kRetryLater, true, {}},
      {"not found", CoreError::of(CoreError::Kind::NotFound), file, errors::file_code::kRetryLater, true, {}},
      {"read only", CoreError::of(CoreError::Kind::ReadOnly), provider, errors::provider_code::kCannotSynchronize,
       false, {}},
      {"offline", CoreError::of(CoreError::Kind::Offline), provider, errors::provider_code::kServerUnreachable, true,
       {}},
      {"deletion rejected", errors::HostError{provider, kDeletionRejected, std::nullopt, nullptr}, provider,
       kDeletionRejected, true, {}},
      {"excluded", errors::HostError{provider, errors::provider_code::kExcludedFromSync, std::nullopt, nullptr},
       provider, errors::provider_code::kExcludedFromSync, true, {}},
      {"file system", FileFailure{"copy", std::make_error_code(std::errc::no_space_on_device)}, file,
       errors::file_code::kRetryLater, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto mapped = writer->failure(c.error);
    EXPECT_EQ(mapped.domain, c.domain);
    EXPECT_EQ(mapped.code, c.code);
    EXPECT_EQ(Writer::is_temporary(c.error), c.temporary);
    EXPECT_EQ(notices(), c.told);
  }
}

TEST_F(DeleteTest, WhichCoreErrorsArePermanent) {
  using K = CoreError::Kind;
  const std::set<K> permanent = {K::NotLoggedIn,   K::DeviceRevoked,  K::PasswordTooShort, K::ReadOnly,
                                 K::QuotaFull,     K::InvalidName,    K::TooLarge,         K::Corrupt,
                                 K::AnchorExpired, K::WrongKek,       K::NotShareable,     K::NotOwner,
                                 K::NotMember,     K::AlreadyMember,  K::UnknownContact,   K::ShareWithSelf,
                                 K::OwnerCannotLeave, K::NotEditor,   K::AppKeysActive,    K::MemberDeleted,
                                 K::InvalidExpiry, K::ThisDevice};
  // Walks the whole tag range, both ends included, so a kind added within it is expected to be
  // temporary until it is listed in the set above.
  for (auto tag = CoreError::kFirstTag; tag <= CoreError::kLastTag; ++tag) {
    const auto kind = static_cast<K>(tag);
    // Kinds with a payload get busy(0) as a placeholder, which the switch replaces with a real
    // error of that kind. Busy itself keeps it. A new payload kind needs its own case, or the row
    // would test Busy under another name.
    CoreError error = CoreError::has_payload(kind) ? CoreError::busy(0) : CoreError::of(kind);
    switch (kind) {
      case K::RateLimited: error = CoreError::rate_limited(5); break;
      case K::NeedsConfirmation: error = CoreError::needs_confirmation("f", false); break;
      case K::Blocked: error = CoreError::blocked("r"); break;
      case K::Storage: error = CoreError::storage("io"); break;
      case K::Internal: error = CoreError::internal("x"); break;
      default: break;
    }
    SCOPED_TRACE(std::string(CoreError::kind_name(kind)));
    EXPECT_EQ(Writer::is_temporary(error), !permanent.contains(kind));
  }
}

}  // namespace
}  // namespace kestrove::fileprovider::writer::testing
