/*
 * Drives the writer's create and create_group against a fake core that records the changes it is
 * asked for as text lines, so the call, target folder, name and bytes can be compared exactly. A
 * test seeds items or arms a failure in the fake, hands over content as a file made by source(),
 * and then checks the answer, the recorded lines, the pushes counted by werk() and that no clone
 * stays behind. Three tests also call Clone directly. The fake's own fields are touched under
 * core->mutex, and where the writer runs afterwards, that lock is released first.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "kestrove/fileprovider/writer/clone.h"
#include "writer_fixture.h"

namespace kestrove::fileprovider::writer::testing {
namespace {

using fakes::file_item;
using fakes::folder_item;

// Passing no url gives a file request without content. The remaining flags keep their defaults, so
// a test sets the ones it needs on the returned value.
CreateRequest file_request(std::string name, std::optional<std::filesystem::path> url,
                           ItemRef parent = ItemRef::root_container()) {
  return CreateRequest{.name = std::move(name), .parent = std::move(parent), .url = std::move(url)};
}

TEST_F(WriterTest, NamesNeverSyncedAndLinksAreExcludedBeforeTheCoreIsAsked) {
  struct Case {
    std::string name;
    bool symlink;
  };
  // The last case has an ordinary name, so only the link flag can cause its refusal; the other six
  // are refused for the name alone.
  const std::vector<Case> cases = {{".DS_Store", false},           {"Icon\r", false},
                                   {"~$rapport.docx", false},      {".goutputstream-3XK2Q1", false},
                                   {".~lock.begroting.ods#", false}, {".notities.txt.swp", false},
                                   {"gewoon.txt", true}};
  for (const auto& [name, symlink] : cases) {
    SCOPED_TRACE(name);
    // Each request carries readable content, so a refusal cannot come from a missing source. The
    // source is a regular file even in the link case: the flag in the request decides, not the
    // file on disk.
    auto request = file_request(name, source("x", "inhoud"));
    request.is_symlink = symlink;
    auto answer = writer->create(request, tmp);
    ASSERT_FALSE(answer);
    EXPECT_EQ(host_code(answer.error()), errors::provider_code::kExcludedFromSync);
  }
  // Checked after the loop, so the zeros cover all seven cases together.
  EXPECT_EQ(core_asked, 0);
  EXPECT_TRUE(core->changes().empty());
  EXPECT_EQ(werk(), 0);
}

TEST_F(WriterTest, ANewFileIsQueuedFromAPrivateCloneAndAPushIsAskedFor) {
  auto url = source("brief.txt", "hallo wereld");
  auto answer = writer->create(file_request("brief.txt", url), tmp);
  ASSERT_TRUE(answer) << kind(answer.error());
  // A recorded line holds the call, the parent's id in the core, the name and the bytes in
  // brackets. The host's root container has become home/root here.
  EXPECT_EQ(core->changes(), (std::vector<std::string>{"create_file home/root brief.txt [hallo wereld]"}));
  // The core got a clone in the temporary directory, not the host's file, and the clone is gone again.
  ASSERT_EQ(core->paths.size(), 1U);
  // The bytes were recorded during the call. By now only the path can be examined, because the
  // clone itself has been removed.
  EXPECT_TRUE(core->paths[0].starts_with((tmp / "kloon-").string()));
  EXPECT_EQ(clones_left(), 0);
  ASSERT_TRUE(answer->item);
  EXPECT_TRUE(answer->item->is_downloaded);
  EXPECT_EQ(answer->item->filename, "brief.txt");
  // The parent goes back to the host in its own terms, as the root container and not as the core's
  // home/root.
  EXPECT_EQ(answer->item->parent_identifier, ItemRef::root_container());
  EXPECT_EQ(werk(), 1);
}

TEST_F(WriterTest, AGroupsNewFilesGoToTheCoreTogetherAndEveryOtherRequestAsItWouldAlone) {
  // Only a.txt, b.txt and d.txt (positions 0, 1 and 5) can share a batch: map is a folder,
  // .DS_Store is excluded and c.txt may already exist.
  std::vector<CreateRequest> group = {file_request("a.txt", source("a", "eerste")),
                                      file_request("b.txt", source("b", "tweede")),
                                      CreateRequest{.name = "map", .is_folder = true},
                                      file_request(".DS_Store", source("d", "x")),
                                      file_request("c.txt", source("c", "derde")),
                                      file_request("d.txt", source("dd", "vierde"))};
  group[4].may_already_exist = true;
  // The batch leaves b.txt out; asked alone, the core says why (a name it refuses).
  {
    std::scoped_lock lock(core->mutex);
    core->batch_leaves_out = {"b.txt"};
  }
  // The armed failure hits the single-file call once. The first such call is the one for b.txt,
  // after the batch left it out, so the later single call for c.txt succeeds.
  core->fail("create_file_item", CoreError::of(CoreError::Kind::InvalidName));
  auto answers = writer->create_group(group, tmp);
  ASSERT_EQ(answers.size(), group.size());
  // The batch goes first, then the others in request order: b.txt, map, c.txt. The failed call for
  // b.txt is recorded as well, since the list holds what was asked and not what succeeded. The
  // excluded file leaves no line.
  EXPECT_EQ(core->changes(), (std::vector<std::string>{
                                 "create_files home/root a.txt [eerste] b.txt [tweede] d.txt [vierde]",
                                 "create_file home/root b.txt [tweede]",
                                 "create_folder home/root map",
                                 "create_file home/root c.txt dedupe [derde]",
                             }));
  // Answers stand at the position of their request, whatever order the core was called in: d.txt
  // went out with the first call and is still answer 5.
  for (std::size_t i : {0U, 2U, 4U, 5U}) {
    ASSERT_TRUE(answers[i]) << i << ": " << kind(answers[i].error());
    ASSERT_TRUE(answers[i]->item);
    EXPECT_EQ(answers[i]->item->filename, group[i].name);
  }
  EXPECT_TRUE(answers[0]->item->is_downloaded);
  ASSERT_FALSE(answers[1]);
  EXPECT_TRUE(std::holds_alternative<CoreError>(answers[1].error()));
  ASSERT_FALSE(answers[3]);
  EXPECT_EQ(host_code(answers[3].error()), errors::provider_code::kExcludedFromSync);
  EXPECT_EQ(clones_left(), 0);

  // A batch the core fails as a whole: each file goes alone.
  core->fail("create_file_items", CoreError::of(CoreError::Kind::Offline));
  // The armed error is spent on the batch call, so the two single calls that follow succeed and
  // neither request sees the Offline error.
  auto again = writer->create_group({file_request("e.txt", source("e", "vijf")), file_request("f.txt", source("f", "zes"))}, tmp);
  ASSERT_EQ(again.size(), 2U);
  EXPECT_TRUE(again[0] && again[1]);
  auto calls = core->changes();
  ASSERT_GE(calls.size(), 2U);
  // The list still holds the calls of the first group, so only the last two are compared. The size
  // check above keeps end() - 2 inside the list.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"create_file home/root e.txt [vijf]", "create_file home/root f.txt [zes]"}));
  EXPECT_EQ(clones_left(), 0);

  // The copies of a group share one clone directory, and the items' answers read the display parent and the
  // open operations once for the group, not once per file.
  std::vector<CreateRequest> five;
  for (int i = 0; i < 5; ++i) five.push_back(file_request("g" + std::to_string(i), source("g" + std::to_string(i), "g")));
  std::size_t paths_before = 0;
  {
    std::scoped_lock lock(core->mutex);
    // The number of paths so far marks where this group's begin, and clearing the reads drops the
    // counts of the earlier groups. Without both, the checks below would include old calls.
    paths_before = core->paths.size();
    core->reads.clear();
  }
  auto grouped = writer->create_group(five, tmp);
  for (const auto& answer : grouped) EXPECT_TRUE(answer && answer->item && answer->item->is_downloaded);
  std::scoped_lock lock(core->mutex);
  ASSERT_EQ(core->paths.size(), paths_before + 5);
  std::set<std::filesystem::path> directories;
  // Starts past the earlier paths and collects parent directories in a set: five files in one
  // shared directory leave one entry, five separate clones would leave five.
  for (auto p = core->paths.begin() + static_cast<std::ptrdiff_t>(paths_before); p != core->paths.end(); ++p) {
    directories.insert(std::filesystem::path(*p).parent_path());
  }
  EXPECT_EQ(directories.size(), 1U);
  EXPECT_EQ(core->reads["display_parent"], 1);
  EXPECT_EQ(core->reads["pending_ops"], 1);
  EXPECT_EQ(clones_left(), 0);
}

// Places a folder under each kind of parent the host can name. The two refusals differ: the trash
// is answered as excluded from sync, the working set as retry later. A conflicted deletion turns
// the trash into the root.
TEST_F(WriterTest, WhereANewItemGoes) {
  struct Case {
    std::string label;
    ItemRef parent;
    bool deletion_conflicted;
    std::optional<std::string> created_under;  // none: refused
    std::int64_t refusal = 0;
  };
  core->put(folder_item("home/docs", FakeWriterCore::kRoot, "Documenten"));
  const std::vector<Case> cases = {
      {"root container", ItemRef::root_container(), false, "home/root"},
      {"folder", ItemRef::item("home/docs"), false, "home/docs"},
      {"trash", ItemRef::trash_container(), false, std::nullopt, errors::provider_code::kExcludedFromSync},
      {"trash after a conflicted deletion", ItemRef::trash_container(), true, "home/root"},
      {"working set", ItemRef::working_set(), false, std::nullopt, errors::file_code::kRetryLater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Folders need no source file, so the parent and the conflict flag are all that varies. The
    // label in the name keeps the created folders apart.
    CreateRequest request{.name = "Map " + c.label, .parent = c.parent, .is_folder = true,
                          .deletion_conflicted = c.deletion_conflicted};
    // The fake collects changes over all cases, so a refusal is shown by an unchanged count and
    // not by an empty list.
    auto before = core->changes().size();
    auto answer = writer->create(request, tmp);
    if (!c.created_under) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(host_code(answer.error()), c.refusal);
      EXPECT_EQ(core->changes().size(), before);
      continue;
    }
    ASSERT_TRUE(answer) << kind(answer.error());
    EXPECT_EQ(core->changes().back(), "create_folder " + *c.created_under + " " + request.name);
    EXPECT_FALSE(answer->item->is_downloaded);  // a folder's answer does not claim content
  }
}

// The refusal comes in two steps: create returns a ReadOnlyRefusal naming the unit, and failure()
// turns it into the host's error, remembers the unit and posts a notice.
TEST_F(WriterTest, AReadOnlyUnitRefusesACreateAndIsRememberedOnce) {
  mount_shared(/*read_only=*/true, /*owned=*/false);
  {
    std::scoped_lock lock(core->mutex);
    core->read_only["home"] = false;  // the mount point's own unit is writable: the mounted unit counts
  }
  auto answer = writer->create(file_request("a.txt", source("a", "x"), ItemRef::item("home/mount")), tmp);
  ASSERT_FALSE(answer);
  ASSERT_TRUE(std::holds_alternative<ReadOnlyRefusal>(answer.error()));
  EXPECT_EQ(std::get<ReadOnlyRefusal>(answer.error()).unit, "gedeeld");
  EXPECT_EQ(clones_left(), 0);

  auto first = writer->failure(answer.error());
  // The clock moves between the two reports so that their times differ. The remembered time must
  // equal the clock's value now, which shows that the second report replaced the first entry's
  // time.
  clock.advance(std::chrono::seconds(30));
  auto second = writer->failure(answer.error());
  for (const auto& mapped : {first, second}) {
    EXPECT_EQ(mapped.domain, errors::kProviderDomain);
    EXPECT_EQ(mapped.code, errors::provider_code::kCannotSynchronize);
  }
  auto refused = remembered(bridge::kRefusedUnitsFile);
  EXPECT_EQ(refused.ids(), std::vector<std::string>{"gedeeld"});
  EXPECT_DOUBLE_EQ(refused.entries().at("gedeeld"),
                   std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count());
  // The unit is remembered once, yet a notice is posted for each report, so two are expected.
  EXPECT_EQ(notices(), (std::vector{ExtensionNotice::ReadOnlyRefused, ExtensionNotice::ReadOnlyRefused}));
  EXPECT_TRUE(core->changes().empty());

  // A re-creation after a conflicted deletion is let through.
  auto request = file_request("a.txt", source("a", "x"), ItemRef::item("home/mount"));
  // The same parent in the same read-only unit is used again; only this flag separates the refused
  // request from the accepted one.
  request.deletion_conflicted = true;
  EXPECT_TRUE(writer->create(request, tmp));
}

// An existing item answers only if it is of the same kind, is not pending and, for a file, has
// equal size and hash. If one of these fails, a new item is made, and a file's call then carries
// the dedupe mark.
TEST_F(WriterTest, ACreateThatMayAlreadyExistIsAnsweredFromAnEqualExistingItem) {
  struct Case {
    std::string label;
    records::CoreItem existing;
    bool folder;
    std::string content;
    bool answered_from_existing;
  };
  auto pending = file_item("home/e3", FakeWriterCore::kRoot, "c.txt", "zelfde");
  pending.pending = true;
  // The contents separate the checks: "anders!" has 7 bytes against the 6 of "zelfde", so the size
  // differs, while "ZELFDE" also has 6 bytes and differs only by its hash.
  const std::vector<Case> cases = {
      {"same size and hash", file_item("home/e1", FakeWriterCore::kRoot, "a.txt", "zelfde"), false, "zelfde", true},
      {"other size", file_item("home/e2", FakeWriterCore::kRoot, "b.txt", "zelfde"), false, "anders!", false},
      {"existing still pending", pending, false, "zelfde", false},
      {"same size, other hash", file_item("home/e4", FakeWriterCore::kRoot, "d.txt", "zelfde"), false, "ZELFDE",
       false},
      {"folder over folder", folder_item("home/e5", FakeWriterCore::kRoot, "Map"), true, "", true},
      {"folder over a file", file_item("home/e6", FakeWriterCore::kRoot, "Ding", "x"), true, "", false},
  };
  // Everything is put in place before the first request. The names differ per case, so no case can
  // match another one's item.
  for (const auto& c : cases) core->put(c.existing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CreateRequest request{.name = c.existing.name, .is_folder = c.folder, .may_already_exist = true};
    if (!c.folder) request.url = source("bron-" + c.existing.name, c.content);
    auto before = core->changes().size();
    int werk_before = werk();
    auto answer = writer->create(request, tmp);
    ASSERT_TRUE(answer) << kind(answer.error());
    if (c.answered_from_existing) {
      EXPECT_EQ(core->changes().size(), before);
      EXPECT_EQ(answer->item->identifier, ItemRef::item(c.existing.id));
      // Nothing was queued in the core, so there is nothing to push and the count must not move.
      EXPECT_EQ(werk(), werk_before);
    } else {
      ASSERT_EQ(core->changes().size(), before + 1);
      if (!c.folder) {
        EXPECT_NE(core->changes().back().find(" dedupe "), std::string::npos);
      }
      EXPECT_NE(answer->item->identifier, ItemRef::item(c.existing.id));
    }
  }
  EXPECT_EQ(clones_left(), 0);
}

// A file re-created because its deletion conflicted, into a folder that already holds a file of its name with
// the same bytes (a move into another unit that landed while the host still held the move): that file answers,
// nothing new is made. Other bytes, or a name only alike, still make a new file beside it.
TEST_F(WriterTest, ARecreationAfterAConflictedDeletionBesideTheSameFileIsThatFile) {
  mount_shared(false, false);
  core->put(file_item("gedeeld/groot", "home/mount", "groot.bin", "inhoud"));
  struct Case {
    std::string label;
    std::string name;
    std::string content;
    bool deletion_conflicted;
    bool may_already_exist;
    bool answered_from_existing;
  };
  // "anders" and "inhoud" both have 6 bytes, so the third case is told apart by content and not by
  // size. The cases answered from the existing file run before those that make a new one.
  const std::vector<Case> cases = {
      {"the same bytes", "groot.bin", "inhoud", true, false, true},
      {"the same bytes, asked again", "groot.bin", "inhoud", true, true, true},
      {"other bytes", "groot.bin", "anders", true, false, false},
      {"another name", "groot (2).bin", "inhoud", true, false, false},
      {"no conflicted deletion", "groot.bin", "inhoud", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = file_request(c.name, source("bron", c.content), ItemRef::item("home/mount"));
    request.deletion_conflicted = c.deletion_conflicted;
    request.may_already_exist = c.may_already_exist;
    auto before = core->changes().size();
    auto answer = writer->create(request, tmp);
    ASSERT_TRUE(answer) << kind(answer.error());
    if (c.answered_from_existing) {
      EXPECT_EQ(core->changes().size(), before);
      EXPECT_EQ(answer->item->identifier, ItemRef::item("gedeeld/groot"));
      EXPECT_TRUE(answer->item->is_downloaded);
    } else {
      ASSERT_EQ(core->changes().size(), before + 1);
      // The dedupe mark belongs to requests that may already exist. Each case that reaches this
      // branch has that flag off.
      EXPECT_EQ(core->changes().back().find(" dedupe "), std::string::npos);
      EXPECT_NE(answer->item->identifier, ItemRef::item("gedeeld/groot"));
    }
  }
  EXPECT_EQ(clones_left(), 0);
}

// Two children share one name. The request's bytes equal those of the first, which therefore
// answers and counts as downloaded.
TEST_F(WriterTest, TheFirstChildOfTheNameIsTheMatch) {
  core->put(file_item("home/first", FakeWriterCore::kRoot, "twee.txt", "een"));
  core->put(file_item("home/second", FakeWriterCore::kRoot, "twee.txt", "twee"));
  CreateRequest request{.name = "twee.txt", .url = source("t", "een"), .may_already_exist = true};
  auto answer = writer->create(request, tmp);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->item->identifier, ItemRef::item("home/first"));
  EXPECT_TRUE(answer->item->is_downloaded);
}

// With no url there is nothing to send, so the request succeeds only if an existing item can
// answer it. Otherwise it must be retried, because a plain success would let the host believe its
// file had been stored.
TEST_F(WriterTest, AFileWithoutContentIsNeverTakenAsDone) {
  core->put(file_item("home/er", FakeWriterCore::kRoot, "er.txt", "x"));
  struct Case {
    std::string name;
    bool may_already_exist;
    bool answered;  // else retry later
  };
  // For er.txt the name is enough, as there are no bytes to compare. nieuw.txt is not said to
  // exist already, and nergens.txt is said to but has no match, so both wait.
  for (const auto& [name, may, answered] : std::vector<Case>{{"nieuw.txt", false, false},
                                                             {"er.txt", true, true},
                                                             {"nergens.txt", true, false}}) {
    SCOPED_TRACE(name);
    CreateRequest request{.name = name, .may_already_exist = may};
    auto answer = writer->create(request, tmp);
    if (answered) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->item->identifier, ItemRef::item("home/er"));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(is_retry_later(answer.error()));
    }
  }
  EXPECT_TRUE(core->changes().empty());
}

TEST_F(WriterTest, AGoneParentSendsTheFileToTheRootUnlessItIsStillArriving) {
  auto trashed = folder_item("home/weg", FakeWriterCore::kRoot, "Weg");
  trashed.trashed = true;
  core->put(trashed);
  {
    std::scoped_lock lock(core->mutex);
    // Only a state is set and no item is put: the core knows that this folder is on its way but
    // cannot list it yet.
    core->states["home/komt"] = records::CoreItemState::Landing;
  }
  struct Case {
    std::string parent;
    bool to_root;
  };
  // The first parent is unknown to the core, the second is in the trash and the third is landing.
  // Falling back to the root for the third would misplace a file whose folder is about to appear.
  for (const auto& [parent, to_root] : std::vector<Case>{{"home/onbekend", true}, {"home/weg", true},
                                                         {"home/komt", false}}) {
    SCOPED_TRACE(parent);
    // Armed anew each round, because a failure is used up by one call. The first attempt, under
    // the given parent, meets NotFound, and the second, under the root, goes through.
    core->fail("create_file_item", CoreError::of(CoreError::Kind::NotFound));
    auto answer = writer->create(file_request("f.txt", source("f", "x"), ItemRef::item(parent)), tmp);
    if (to_root) {
      ASSERT_TRUE(answer) << kind(answer.error());
      EXPECT_EQ(core->changes().back(), "create_file home/root f.txt [x]");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(is_retry_later(answer.error()));
    }
  }
  EXPECT_EQ(clones_left(), 0);
}

// The core's error comes back with its kind intact, the clone made for the call is removed on this
// path too, and no push is asked for since nothing was queued.
TEST_F(WriterTest, ACoreFailureLeavesNoCloneBehind) {
  core->fail("create_file_item", CoreError::of(CoreError::Kind::QuotaFull));
  auto answer = writer->create(file_request("groot.bin", source("g", std::string(4096, 'g'))), tmp);
  ASSERT_FALSE(answer);
  EXPECT_EQ(std::get<CoreError>(answer.error()).kind(), CoreError::Kind::QuotaFull);
  EXPECT_EQ(clones_left(), 0);
  EXPECT_EQ(werk(), 0);
}

TEST_F(WriterTest, AClonedFileIsPrivateAndACopyServesWhereReflinksDoNot) {
  std::string content(300'000, '\0');
  // The cast keeps the low byte of i * 7, so the pattern takes all 256 values, zero bytes
  // included. The length is no multiple of 4096, so the last block is a partial one.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto url = source("data.bin", content);
  // Written long before it is handed over: the copy keeps that time, which the core takes as the item's.
  const timespec written[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 1'400'000'000, .tv_nsec = 7'000'000}};
  // UTIME_OMIT leaves the access time alone and only the modification time is set. Its 7,000,000
  // ns part shows below whether a copy cuts the time to whole seconds.
  ASSERT_EQ(::utimensat(AT_FDCWD, url.c_str(), written, 0), 0);
  for (auto mode : {Clone::Mode::ReflinkOrCopy, Clone::Mode::CopyOnly}) {
    auto clone = Clone::make(url, tmp, mode);
    ASSERT_TRUE(clone) << clone.error().code.message();
    EXPECT_EQ(fakes::read_file(clone->file().string()), content);
    struct stat file_stat {};
    struct stat dir_stat {};
    ASSERT_EQ(::stat(clone->file().c_str(), &file_stat), 0);
    ASSERT_EQ(::stat(clone->directory().c_str(), &dir_stat), 0);
    EXPECT_EQ(file_stat.st_mtim.tv_sec, 1'400'000'000);
    EXPECT_EQ(file_stat.st_mtim.tv_nsec, 7'000'000);
    // The mask drops the file type bits. Owner-only modes on both the file and its directory keep
    // other users from reading the content while it waits for the core.
    EXPECT_EQ(file_stat.st_mode & 0777, 0600U);
    EXPECT_EQ(dir_stat.st_mode & 0777, 0700U);
    // The clone has a fixed name of its own; data.bin is not carried over, so the wanted name has
    // to reach the core separately.
    EXPECT_EQ(clone->file().filename(), "inhoud");
    // Whether a reflink succeeds depends on the file system under the test, so the flag has a
    // certain value only in the mode that never tries one.
    if (mode == Clone::Mode::CopyOnly) {
      EXPECT_FALSE(clone->reflinked());
    }
    // The path is taken before the removal so that its absence can be checked afterwards.
    auto directory = clone->directory();
    clone->remove();
    EXPECT_FALSE(std::filesystem::exists(directory));
  }
}

// The host's content files are never written again once handed over, so a clone of one may be a second name
// of it: no copy of a large file on its way to the core. Across file systems it is a copy as before.
TEST_F(WriterTest, ALinkedCloneIsTheSourcesFileAndACopyWhereNoLinkCanBeMade) {
  const std::string content(200'000, 'k');
  struct Case {
    const char* what;
    std::filesystem::path dir;
    bool linked;
  };
  std::vector<Case> cases = {{"same file system", sources, true}};
  struct stat shm {};
  struct stat here {};
  // The copying case needs a second file system. It is added only where /dev/shm exists and has
  // another device number; elsewhere the test runs with the linked case alone.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(tmp.parent_path().c_str(), &here) == 0 && shm.st_dev != here.st_dev) {
    cases.push_back({"another file system", "/dev/shm", false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // /dev/shm is shared by all processes, so the process id keeps runs at the same moment from
    // writing one another's file.
    const auto url = c.dir / ("bron-" + std::to_string(::getpid()) + ".bin");
    // The unnamed stream closes at the end of this statement. Were it still open, a later flush
    // could overwrite the modification time set below.
    std::ofstream(url, std::ios::binary) << content;
    const timespec written[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 1'300'000'000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, url.c_str(), written, 0), 0);
    auto clone = Clone::make(url, tmp, Clone::Mode::LinkOrCopy);
    ASSERT_TRUE(clone) << clone.error().code.message();
    struct stat source_stat {};
    struct stat clone_stat {};
    ASSERT_EQ(::stat(url.c_str(), &source_stat), 0);
    ASSERT_EQ(::stat(clone->file().c_str(), &clone_stat), 0);
    // An inode number is unique only within its device, so both must match before two names count
    // as one file.
    EXPECT_EQ(clone_stat.st_ino == source_stat.st_ino && clone_stat.st_dev == source_stat.st_dev, c.linked);
    EXPECT_EQ(fakes::read_file(clone->file().string()), content);
    EXPECT_EQ(clone_stat.st_mtim.tv_sec, 1'300'000'000);
    // Removing the clone takes only its own name; the host's file stays as it was.
    clone->remove();
    EXPECT_EQ(fakes::read_file(url.string()), content);
    EXPECT_EQ(clones_left(), 0);
    // This source can lie in /dev/shm, outside the test's own directories, so it is removed by
    // hand.
    std::filesystem::remove(url);
  }
}

TEST_F(WriterTest, ACloneThatCannotBeMadeLeavesNothing) {
  // The link points to an existing regular file. Following it would succeed, so the failure below
  // shows that the link itself is refused.
  std::filesystem::create_symlink(source("doel", "x"), sources / "link");
  std::filesystem::create_directories(sources / "map");
  for (const auto& bad : {sources / "ontbreekt", sources / "link", sources / "map"}) {
    SCOPED_TRACE(bad.string());
    auto clone = Clone::make(bad, tmp);
    EXPECT_FALSE(clone);
  }
  EXPECT_EQ(clones_left(), 0);
  // A group's directory: a copy that cannot be made leaves no file there, a name that is no plain name is
  // refused, and the directory goes with everything in it.
  {
    // The inner scope ends the shared folder's life before clones are counted again; its
    // destruction is what removes the directory.
    auto shared = Clone::folder(tmp);
    ASSERT_TRUE(shared);
    auto first = shared->add(source("een", "1"), "0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parent_path(), shared->directory());
    EXPECT_EQ(fakes::read_file(first->string()), "1");
    for (const auto& bad : {sources / "ontbreekt", sources / "link", sources / "map"}) EXPECT_FALSE(shared->add(bad, "1"));
    // The source is a good file each time, so only the name can be the reason for the refusal. The
    // empty name, the dot names and those with a slash would not denote a file directly inside the
    // directory.
    for (const std::string name : {"", ".", "..", "../uit", "a/b"}) EXPECT_FALSE(shared->add(source("twee", "2"), name)) << name;
    // Only the file named 0 is left, so none of the failed additions left a partial or empty file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared->directory()), {}), 1);
    // The shared directory lies directly in tmp, so "../uit" would have landed here had it been
    // followed.
    EXPECT_FALSE(std::filesystem::exists(tmp / "uit"));
  }
  EXPECT_EQ(clones_left(), 0);
  auto answer = writer->create(file_request("x.txt", sources / "ontbreekt"), tmp);
  ASSERT_FALSE(answer);
  // A source that cannot be cloned is reported as a file failure, not as a core error, and the
  // core has not been asked for a change.
  EXPECT_TRUE(std::holds_alternative<FileFailure>(answer.error()));
  EXPECT_TRUE(core->changes().empty());
}

// Without a root item the host's root container has no id in the core to create under. The answer
// is therefore retry later, and the host keeps the file until a sync has brought the root.
TEST_F(WriterTest, WithoutARootItemTheCreateWaitsForTheFirstSync) {
  {
    std::scoped_lock lock(core->mutex);
    core->has_root = false;
  }
  auto answer = writer->create(file_request("a.txt", source("a", "x")), tmp);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(is_retry_later(answer.error()));
  EXPECT_TRUE(core->changes().empty());
}

}  // namespace
}  // namespace kestrove::fileprovider::writer::testing
