#include "kestrove/platform/provider/host.h"
#include "kestrove/platform/provider/scripted_front.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/fake_clock.h"
#include "provider/fake_extension.h"
#include "provider/waiting.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::platform::provider {
namespace {

using testing::FakeExtension;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() { reopen_with_wait(std::chrono::milliseconds(2000)); }
  void reopen_with_wait(std::chrono::milliseconds wait) {
    host.reset();
    ext->set_manager(nullptr);  // the new host's threads may fetch before it is the manager
    auto opened = Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(),
                              .visible_root = "/home/u/Kestrove", .clock = &clock, .answer_wait = wait},
                             ext);
    ASSERT_TRUE(opened) << opened.error().description;
    host = std::move(*opened);
    ext->set_manager(host.get());
  }
  std::vector<PendingChange> pending() { return host->pending().value(); }

  test::TempDir dir;
  clock::FakeClock clock;
  std::shared_ptr<FakeExtension> ext = std::make_shared<FakeExtension>();
  std::unique_ptr<Host> host;
};

TEST_F(HostTest, LocalEditsReachTheExtensionOnceInOrder) {
  ASSERT_TRUE(host->create_folder("a"));
  ASSERT_TRUE(host->create_file("a/b.txt", "hallo"));
  EXPECT_EQ(host->create_file("a/b.txt", "x").error().code, file_code::kFileExists);
  EXPECT_EQ(host->create_file("nope/c.txt", "x").error().code, file_code::kNoSuchFile);
  EXPECT_EQ(host->create_file("a/..", "x").error().code, file_code::kInvalidName);
  EXPECT_EQ(pending().size(), 2U);
  host->run_until_idle();
  auto folder = ext->find("root", "a");
  ASSERT_TRUE(folder);
  auto file = ext->find(folder->item.id, "b.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, "hallo");
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(ext->calls(FakeExtension::kCreate), 2);

  ASSERT_TRUE(host->write_file("a/b.txt", "nieuw"));
  ASSERT_TRUE(host->rename("a/b.txt", "c.txt"));
  host->run_until_idle();
  EXPECT_EQ(ext->items().at(file->item.id).content, "nieuw");
  EXPECT_EQ(ext->items().at(file->item.id).item.parent, "root");
  EXPECT_EQ(ext->items().at(file->item.id).item.name, "c.txt");
  EXPECT_EQ(ext->calls(FakeExtension::kModify), 1);  // both edits in one request
  EXPECT_EQ(host->visible_path(file->item.id).value(), "/home/u/Kestrove/c.txt");

  ASSERT_TRUE(host->remove("a"));
  host->run_until_idle();
  EXPECT_FALSE(ext->find("root", "a"));
  EXPECT_EQ(host->list("").value(), std::vector<std::string>{"c.txt"});
  EXPECT_TRUE(pending().empty());
  // An item the extension never had just leaves.
  ASSERT_TRUE(host->create_file("kort.txt", "x"));
  ASSERT_TRUE(host->remove("kort.txt"));
  host->run_until_idle();
  EXPECT_EQ(ext->calls(FakeExtension::kCreate), 2);
  EXPECT_EQ(ext->calls(FakeExtension::kDelete), 1);
}

// A fetch whose answer comes after the item's content changed on the server (and the host took that change in)
// brings the content before: it is not taken for the new one, whose fetch follows.
TEST_F(HostTest, AFetchOvertakenByAChangeOnTheServerIsNotTakenForTheNewContent) {
  struct Overtaken : FakeExtension {
    Host* host = nullptr;
    bool overtaken = false;
    ProgressPtr fetch_contents(std::string id, std::optional<ItemVersion> version, FetchDone done) override {
      if (overtaken) return FakeExtension::fetch_contents(std::move(id), std::move(version), std::move(done));
      overtaken = true;
      std::optional<std::expected<Fetched, Error>> before;
      (void)FakeExtension::fetch_contents(id, version, [&](std::expected<Fetched, Error> a) { before = std::move(a); });
      server_change(id, "nieuw");
      (void)host->signal_enumerator(kWorkingSet);
      host->run_until_idle();
      done(std::move(*before));
      return std::make_shared<Progress>();
    }
  };
  auto overtaken = std::make_shared<Overtaken>();
  ext = overtaken;
  reopen();
  overtaken->host = host.get();
  ext->server_add("root", "a.txt", ItemKind::File, "oud");
  host->run_until_idle();
  EXPECT_EQ(host->read_file("a.txt").value_or("(fout)"), "nieuw");
  EXPECT_TRUE(overtaken->overtaken);
}

TEST_F(HostTest, ReplacedContentLeavesNoFilesBehind) {
  auto files_here = [&] { return files::list_directory(dir.path() / "replica" / "inhoud").value().size(); };
  ASSERT_TRUE(host->create_file("a.txt", "1"));
  ASSERT_TRUE(host->create_file("b.txt", "1"));
  for (const char* v : {"2", "3", "4"}) ASSERT_TRUE(host->write_file("a.txt", v));
  host->run_until_idle();
  EXPECT_EQ(files_here(), 2U);
  ASSERT_TRUE(host->remove("b.txt"));
  host->run_until_idle();
  EXPECT_EQ(files_here(), 1U);
  EXPECT_EQ(host->read_file("a.txt").value(), "4");
  // A file left by a crash between writing content and recording it goes at the next open.
  ASSERT_TRUE(files::write_atomic(dir.path() / "replica" / "inhoud" / "c999", std::string_view("wees")));
  reopen();
  EXPECT_EQ(files_here(), 1U);
}

// The replica checkpoints its log itself (its own hook replaces SQLite's automatic checkpoint): the log stays
// about 1,000 pages long however many edits are committed, and every one of them is there after a reopen.
TEST_F(HostTest, TheReplicasLogStaysBoundedAndEveryCommitIsThereAfterAReopen) {
  constexpr int kFiles = 1500;  // about 9,000 log pages without a checkpoint
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(host->create_file("f" + std::to_string(i), std::to_string(i)));
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "replica" / "replica.sqlite-wal").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 6 * 1024 * 1024);
  reopen();
  for (int i : {0, kFiles / 2, kFiles - 1}) {
    EXPECT_EQ(host->read_file("f" + std::to_string(i)).value_or("?"), std::to_string(i));
  }
  EXPECT_EQ(pending().size(), static_cast<std::size_t>(kFiles));
}

// Answers creations from a thread of its own: late by `late` once, or once without an id.
class OddAnswers final : public FakeExtension {
 public:
  std::chrono::milliseconds late{0};
  bool empty_id_once = false;
  std::vector<std::thread> threads;
  ~OddAnswers() override {
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<Progress> last_progress;
  ProgressPtr create_item(Item tmpl, Fields fields, std::optional<std::filesystem::path> contents,
                          std::uint32_t options, ChangeDone done) override {
    last_progress = std::make_shared<Progress>();
    if (std::exchange(empty_id_once, false)) {
      done(ChangeAnswer{Item{}, 0, false});
      return last_progress;
    }
    if (late.count() == 0) return FakeExtension::create_item(tmpl, fields, contents, options, done);
    const auto wait = std::exchange(late, std::chrono::milliseconds(0));
    threads.emplace_back([=, this] {
      std::this_thread::sleep_for(wait);
      create_inner(tmpl, fields, contents, options, done);
    });
    return last_progress;
  }
};

TEST_F(HostTest, AnAnswerThatComesTooLateIsDroppedAndTheCreationIsNotDoubled) {
  auto odd = std::make_shared<OddAnswers>();
  ext = odd;
  reopen_with_wait(std::chrono::milliseconds(50));
  ASSERT_TRUE(host->create_file("a.txt", "x"));
  odd->late = std::chrono::milliseconds(300);
  host->run_until_idle();
  ASSERT_EQ(pending().size(), 1U);  // the host stopped waiting; the extension applies it a little later
  EXPECT_TRUE(odd->last_progress->cancelled());
  for (int i = 0; i < 1000 && !ext->find("root", "a.txt"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ext->find("root", "a.txt"));
  EXPECT_EQ(pending().size(), 1U);  // the late answer was dropped
  clock.advance(kFirstRetry);
  host->run_until_idle();
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(ext->create_options(), (std::vector<std::uint32_t>{0, create_option::kMayAlreadyExist}));
  EXPECT_EQ(ext->items().size(), 1U);
  host.reset();  // before the answering thread is joined
}

TEST_F(HostTest, HostileListingsAndAnswersLeaveTheReplicaSound) {
  const auto a = ext->server_add("root", "a", ItemKind::Folder);
  const auto b = ext->server_add(a, "b", ItemKind::Folder);
  const auto f = ext->server_add("root", "f.txt", ItemKind::File);
  host->run_until_idle();
  {
    // The server now claims a lies inside b (a cycle), a file inside a file, and an orphan.
    std::scoped_lock l(ext->m_);
    ext->items_.at(a).item.parent = b;
    ext->log_.push_back({a, false});
    Item orphan{.id = "s99", .parent = "s98", .name = "wees"};
    ext->items_["s99"] = {orphan, ""};
    ext->log_.push_back({"s99", false});
    Item inner{.id = "s97", .parent = f, .name = "binnen"};
    ext->items_["s97"] = {inner, ""};
    ext->log_.push_back({"s97", false});
  }
  host->signal_enumerator(kWorkingSet);
  host->run_until_idle();
  EXPECT_EQ(host->list("").value(), (std::vector<std::string>{"a", "f.txt"}));
  EXPECT_EQ(host->list("a").value(), std::vector<std::string>{"b"});
  EXPECT_EQ(host->visible_path(b).value(), "/home/u/Kestrove/a/b");
  // An answer to a creation without an id is asked again, not taken.
  auto odd = std::make_shared<OddAnswers>();
  odd->empty_id_once = true;
  ext = odd;
  reopen();
  ASSERT_TRUE(host->create_file("c.txt", "x"));
  host->run_until_idle();
  EXPECT_EQ(pending().size(), 1U);
  clock.advance(kFirstRetry);
  host->run_until_idle();
  EXPECT_TRUE(pending().empty());
  ASSERT_TRUE(odd->find("root", "c.txt"));
}

TEST_F(HostTest, OneHostAtATimeOnAReplica) {
  auto second = Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(), .clock = &clock}, ext);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, file_code::kRetryLater);
  host.reset();
  EXPECT_TRUE(Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(), .clock = &clock}, ext));
}

TEST_F(HostTest, ReplicaIsPrivate) {
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "replica").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat((dir.path() / "replica" / "inhoud").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_EQ(host->temporary_directory().value(), dir.path() / "replica" / "tmp");
}

TEST_F(HostTest, ListsTheWorkingSetInPagesThenFollowsTheAnchor) {
  const auto docs = ext->server_add("root", "docs", ItemKind::Folder);
  for (int i = 0; i < 4; ++i) ext->server_add(docs, "f" + std::to_string(i), ItemKind::File, "inhoud");
  const auto gone = ext->server_add("root", "weg.txt", ItemKind::File);
  host->run_until_idle();
  EXPECT_EQ(host->list("docs").value().size(), 4U);
  EXPECT_EQ(host->anchor(), "1:6");

  ext->server_delete(gone);
  const auto extra = ext->server_add(docs, "nieuw", ItemKind::File, "n");
  for (int i = 0; i < 4; ++i) ext->server_add("root", "g" + std::to_string(i), ItemKind::File);  // > one batch
  EXPECT_FALSE(host->step());  // nothing happens before the extension signals
  EXPECT_FALSE(host->signal_enumerator(kWorkingSet));
  host->run_until_idle();
  EXPECT_EQ(host->list("").value(), (std::vector<std::string>{"docs", "g0", "g1", "g2", "g3"}));
  EXPECT_EQ(host->list("docs").value().size(), 5U);
  EXPECT_EQ(host->anchor(), "1:12");
  EXPECT_EQ(host->visible_path(extra).value(), "/home/u/Kestrove/docs/nieuw");
}

// How long `wait` took while `meanwhile` ran on a thread of its own.
std::chrono::steady_clock::duration took(const std::function<void()>& wait, const std::function<void()>& meanwhile) {
  const auto start = std::chrono::steady_clock::now();
  std::thread other(meanwhile);
  wait();
  other.join();
  return std::chrono::steady_clock::now() - start;
}

// The step loop's two waits. A signal that came after the last step began ends either at once (also one that
// came before the wait started), and so does wake(); with nothing coming each lasts its limit. An edit here ends
// the wait of a loop that found nothing to do, but not the pause after a busy step (what a program does then goes
// into the next step together). A wait that missed its wake would last its whole limit here.
TEST_F(HostTest, TheLoopsWaitsEndWithTheNextSignalAndTheWaitForWorkAlsoWithAnEdit) {
  using namespace std::chrono_literals;
  for (const bool after_busy_step : {false, true}) {
    SCOPED_TRACE(after_busy_step ? "rest" : "wait_for_work");
    host->run_until_idle();
    const auto waited = [&](std::chrono::milliseconds limit, const std::function<void()>& meanwhile) {
      return took([&] { after_busy_step ? host->rest(limit) : host->wait_for_work(limit); }, meanwhile);
    };
    EXPECT_GE(waited(50ms, [] {}), 50ms);
    EXPECT_LT(waited(20s, [&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(host->signal_enumerator(kWorkingSet));
    }), 10s);
    host->run_until_idle();
    EXPECT_FALSE(host->signal_enumerator(kWorkingSet));
    EXPECT_LT(waited(20s, [] {}), 10s);
    host->run_until_idle();
    EXPECT_LT(waited(20s, [&] { host->wake(); }), 10s);
    host->run_until_idle();
    const std::string name = after_busy_step ? "neu-2.txt" : "neu-1.txt";
    const auto edit = [&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(host->create_file(name, "n"));
    };
    if (after_busy_step) {
      EXPECT_GE(waited(200ms, edit), 200ms);
    } else {
      EXPECT_LT(waited(20s, edit), 10s);
    }
    host->run_until_idle();
    EXPECT_TRUE(ext->find("root", name));
  }
}

TEST_F(HostTest, AnExpiredAnchorMakesItListAgain) {
  const auto keep = ext->server_add("root", "blijft", ItemKind::File);
  const auto gone = ext->server_add("root", "gaat", ItemKind::File);
  host->run_until_idle();
  ASSERT_EQ(host->anchor(), "1:2");
  ASSERT_TRUE(host->create_file("lokaal.txt", "nog niet verstuurd"));
  ext->fail_next(FakeExtension::kCreate, Error::provider(code::kServerUnreachable));
  host->run_until_idle();
  ext->expire_anchors();
  ext->server_delete(gone);
  ext->server_change(keep, "anders");
  host->signal_enumerator(kWorkingSet);
  host->run_until_idle();
  EXPECT_EQ(host->anchor(), "2:4");
  // The listing removed what the extension no longer has, and kept the local change that waits.
  EXPECT_EQ(host->list("").value(), (std::vector<std::string>{"blijft", "lokaal.txt"}));
  ASSERT_EQ(pending().size(), 1U);
  EXPECT_EQ(pending()[0].path, "lokaal.txt");
}

// A listing over several pages where a known item comes before its new folder: it waits for the folder and is
// kept, moved, not taken for one the extension no longer has.
TEST_F(HostTest, AListingKeepsAnItemListedBeforeItsNewFolder) {
  const auto file = ext->server_add("root", "a.txt", ItemKind::File, "inhoud");
  const auto other = ext->server_add("root", "b.txt", ItemKind::File);
  host->run_until_idle();
  ASSERT_EQ(host->list("").value(), (std::vector<std::string>{"a.txt", "b.txt"}));
  ext->expire_anchors();
  const auto folder = ext->server_add("root", "map", ItemKind::Folder);
  ext->server_rename(file, folder, "a.txt");
  ext->server_delete(other);
  host->signal_enumerator(kWorkingSet);
  host->run_until_idle();
  EXPECT_EQ(host->list("").value(), (std::vector<std::string>{"map"}));
  EXPECT_EQ(host->list("map").value(), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(host->read_file("map/a.txt").value(), "inhoud");
}

TEST_F(HostTest, OpeningFetchesOnceAndReportsTheMaterializedSet) {
  const auto id = ext->server_add("root", "a.txt", ItemKind::File, "van de server");
  host->run_until_idle();
  EXPECT_TRUE(host->materialized().value().empty());
  const int notices = ext->materialized_notices();
  EXPECT_EQ(host->read_file("a.txt").value(), "van de server");
  EXPECT_EQ(host->read_file("a.txt").value(), "van de server");
  EXPECT_EQ(ext->calls(FakeExtension::kFetch), 1);
  EXPECT_EQ(host->materialized().value(), std::vector<std::string>{"a.txt"});
  host->step();
  EXPECT_GT(ext->materialized_notices(), notices);

  auto collector = std::make_shared<waiting::ListCollector>();
  host->materialized_items()->enumerate_items(collector, std::string(kInitialPage));
  auto page = collector->waiter().wait(std::chrono::milliseconds(100));
  ASSERT_TRUE(page && *page);
  ASSERT_EQ((*page)->items.size(), 1U);
  EXPECT_EQ((*page)->items[0].id, id);
  EXPECT_FALSE((*page)->next_page);

  // Changed on the server: the stale copy goes, the next open fetches again.
  ext->server_change(id, "nieuwer");
  host->signal_enumerator(kWorkingSet);
  host->run_until_idle();
  EXPECT_TRUE(host->materialized().value().empty());
  EXPECT_EQ(host->read_file("a.txt").value(), "nieuwer");
  EXPECT_FALSE(host->evict(id));
  EXPECT_TRUE(host->materialized().value().empty());
}

TEST_F(HostTest, AResolvableErrorParksTheItemUntilAnEqualErrorIsResolved) {
  ASSERT_TRUE(host->create_file("a.txt", "x"));
  ext->fail_next(FakeExtension::kCreate, Error::provider(code::kServerUnreachable));
  host->run_until_idle();
  ASSERT_EQ(pending().size(), 1U);
  ASSERT_TRUE(pending()[0].parked);
  EXPECT_EQ(pending()[0].parked->code, code::kServerUnreachable);
  clock.advance(std::chrono::hours(1));
  host->run_until_idle();
  EXPECT_EQ(ext->calls(FakeExtension::kCreate), 1);
  EXPECT_FALSE(host->next_due());
  EXPECT_FALSE(host->wait_for_stabilization(std::chrono::milliseconds(10)));

  host->signal_error_resolved(Error::provider(code::kInsufficientQuota));
  host->signal_error_resolved(Error{std::string(kFileDomain), code::kServerUnreachable, {}});
  host->run_until_idle();
  EXPECT_EQ(ext->calls(FakeExtension::kCreate), 1);

  host->signal_error_resolved(Error::provider(code::kServerUnreachable));
  host->run_until_idle();
  EXPECT_EQ(ext->calls(FakeExtension::kCreate), 2);
  EXPECT_TRUE(pending().empty());
  // It had been handed over once, so the second request says it may already exist.
  EXPECT_EQ(ext->create_options(), (std::vector<std::uint32_t>{0, create_option::kMayAlreadyExist}));
  EXPECT_TRUE(host->wait_for_stabilization(std::chrono::milliseconds(10)));
}

// Many edits handed over in one pass: a refused deletion, a parked creation and one to be asked again later
// among them are each answered for themselves, every other edit arrives once.
TEST_F(HostTest, ManyEditsInOnePassAreEachAnsweredForThemselves) {
  ASSERT_TRUE(host->create_file("oud.txt", "bewaar mij"));
  host->run_until_idle();
  ASSERT_TRUE(host->remove("oud.txt"));
  constexpr int kFiles = 150;
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(host->create_file("f" + std::to_string(i), std::to_string(i)));
  ext->fail_next(FakeExtension::kDelete, Error{std::string(kFileDomain), 513, "geen toestemming"});
  // The creations of f70 and f99 (the first creation was oud.txt's) fail.
  std::function<void()> hook = [&] {
    const int n = ext->calls(FakeExtension::kCreate);
    if (n == 72) ext->fail_next(FakeExtension::kCreate, Error::provider(code::kServerUnreachable));
    if (n == 101) ext->fail_next(FakeExtension::kCreate, Error::retry_later());
    if (n < 101) ext->before_next(FakeExtension::kCreate, hook);
  };
  ext->before_next(FakeExtension::kCreate, hook);
  ASSERT_TRUE(host->step());
  EXPECT_EQ(ext->calls(FakeExtension::kCreate), 1 + kFiles);
  EXPECT_EQ(ext->calls(FakeExtension::kDelete), 1);
  EXPECT_EQ(host->read_file("oud.txt").value(), "bewaar mij");
  auto waiting = pending();
  ASSERT_EQ(waiting.size(), 2U);
  int parked = 0;
  for (const auto& c : waiting) parked += c.parked ? 1 : 0;
  EXPECT_EQ(parked, 1);
  EXPECT_FALSE(ext->find("root", "f70"));
  EXPECT_FALSE(ext->find("root", "f99"));

  clock.advance(std::chrono::hours(1));
  host->run_until_idle();
  host->signal_error_resolved(Error::provider(code::kServerUnreachable));
  host->run_until_idle();
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(ext->calls(FakeExtension::kCreate), 3 + kFiles);
  EXPECT_EQ(ext->items().size(), std::size_t{1 + kFiles});  // oud.txt and each file once
  for (int i = 0; i < kFiles; ++i) {
    const auto name = "f" + std::to_string(i);
    auto there = ext->find("root", name);
    ASSERT_TRUE(there) << name;
    EXPECT_EQ(there->content, std::to_string(i));
  }
}

// An extension that takes creations in groups: notes each group's size and, when told, makes only the first
// few items of the next group and answers none of it (as one killed in the middle of a group).
class GroupAnswers final : public FakeExtension {
 public:
  std::vector<std::size_t> groups;
  std::optional<std::size_t> made_before_kill;
  std::vector<ProgressPtr> create_items(std::vector<NewItem> items) override {
    groups.push_back(items.size());
    const auto kill = std::exchange(made_before_kill, std::nullopt);
    std::vector<ProgressPtr> out;
    for (std::size_t k = 0; k < items.size(); ++k) {
      auto& n = items[k];
      if (!kill) {
        out.push_back(create_item(std::move(n.tmpl), n.fields, std::move(n.contents), n.options, std::move(n.done)));
        continue;
      }
      out.push_back(std::make_shared<Progress>());
      if (k < *kill) create_inner(std::move(n.tmpl), n.fields, std::move(n.contents), n.options, [](auto) {});
    }
    return out;
  }
};

TEST_F(HostTest, CreationsGoOverInBoundedGroupsAndEachIsAnsweredForItself) {
  auto grouped = std::make_shared<GroupAnswers>();
  ext = grouped;
  reopen_with_wait(std::chrono::milliseconds(100));
  ASSERT_TRUE(host->create_folder("map"));
  host->run_until_idle();
  ASSERT_EQ(ext->calls(FakeExtension::kCreate), 1);
  // 70 small files and two of 9 MiB: groups of 32, 32, then the last six with the first big file (the second
  // would pass the bytes a group may carry, so it goes alone). The 40th creation fails on its own.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(host->create_file("map/f" + std::to_string(i), "inhoud " + std::to_string(i)));
  const std::string big(9U << 20, 'g');
  ASSERT_TRUE(host->create_file("map/groot1", big));
  ASSERT_TRUE(host->create_file("map/groot2", big));
  // A folder and its file made together: the file waits for the folder's answer and lands inside it.
  ASSERT_TRUE(host->create_folder("sub"));
  ASSERT_TRUE(host->create_file("sub/x.txt", "x"));
  std::function<void()> hook = [&] {
    if (ext->calls(FakeExtension::kCreate) == 41) {
      ext->fail_next(FakeExtension::kCreate, Error::provider(code::kServerUnreachable));
    } else {
      ext->before_next(FakeExtension::kCreate, hook);
    }
  };
  ext->before_next(FakeExtension::kCreate, hook);
  host->run_until_idle();
  EXPECT_EQ(grouped->groups, (std::vector<std::size_t>{32, 32, 7, 2}));  // the last: groot2 and sub
  auto waiting = pending();
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(waiting.front().path, "map/f39");
  EXPECT_TRUE(waiting.front().parked);
  const auto map = ext->find("root", "map");
  ASSERT_TRUE(map);
  for (int i = 0; i < 70; ++i) {
    const auto name = "f" + std::to_string(i);
    auto there = ext->find(map->item.id, name);
    ASSERT_EQ(there.has_value(), i != 39) << name;
    if (there) {
      EXPECT_EQ(there->content, "inhoud " + std::to_string(i));
    }
  }
  EXPECT_EQ(ext->find(map->item.id, "groot2")->content.size(), big.size());
  const auto sub = ext->find("root", "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(ext->find(sub->item.id, "x.txt"));
  host->signal_error_resolved(Error::provider(code::kServerUnreachable));
  host->run_until_idle();
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(ext->find(map->item.id, "f39"));

  // Killed in the middle of a group: four of ten made there, none answered. Each is asked again as one that may
  // already exist, and each is there once.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(host->create_file("map/g" + std::to_string(i), "g" + std::to_string(i)));
  grouped->made_before_kill = 4;
  host->run_until_idle();
  EXPECT_EQ(pending().size(), 10U);
  const auto before = ext->items().size();
  clock.advance(kFirstRetry);
  host->run_until_idle();
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(ext->items().size(), before + 6);
  const auto options = ext->create_options();
  ASSERT_GE(options.size(), 10U);
  for (auto it = options.end() - 10; it != options.end(); ++it) EXPECT_EQ(*it, create_option::kMayAlreadyExist);
  for (int i = 0; i < 10; ++i) {
    auto there = ext->find(map->item.id, "g" + std::to_string(i));
    ASSERT_TRUE(there);
    EXPECT_EQ(there->content, "g" + std::to_string(i));
  }
}

// An extension that holds the groups of creations it is handed until the test lets them go; from then on it
// makes and answers each group at once. It counts what it answered and the groups handed over.
class HeldGroups final : public FakeExtension {
 public:
  std::vector<ProgressPtr> create_items(std::vector<NewItem> items) override {
    std::unique_lock lock(mutex_);
    ++handed_;
    changed_.notify_all();
    if (!released_) {
      std::vector<ProgressPtr> out;
      for (std::size_t k = 0; k < items.size(); ++k) out.push_back(std::make_shared<Progress>());
      held_.push_back(std::move(items));
      return out;
    }
    lock.unlock();
    return make(std::move(items));
  }
  // Waits until `n` groups were handed over (false after 10 s).
  bool wait_handed(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return handed_ >= n; });
  }
  int handed() {
    std::scoped_lock lock(mutex_);
    return handed_;
  }
  void release() {
    std::vector<std::vector<NewItem>> all;
    {
      std::scoped_lock lock(mutex_);
      released_ = true;
      all = std::move(held_);
    }
    for (auto& items : all) make(std::move(items));
  }
  std::atomic<int> answered{0};

 private:
  std::vector<ProgressPtr> make(std::vector<NewItem> items) {
    std::vector<ProgressPtr> out;
    for (auto& n : items) {
      out.push_back(create_item(std::move(n.tmpl), n.fields, std::move(n.contents), n.options,
                                [this, done = std::move(n.done)](std::expected<ChangeAnswer, Error> answer) {
                                  ++answered;
                                  done(std::move(answer));
                                }));
    }
    return out;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int handed_ = 0;
  bool released_ = false;
  std::vector<std::vector<NewItem>> held_;
};

// Groups of creations go over while the ones before them are still with the extension, a bounded number at
// once, and each item is answered and lands once.
TEST_F(HostTest, SeveralGroupsOfCreationsAreOutAtOnceAndEachItemLandsOnce) {
  auto fresh = std::make_shared<HeldGroups>();
  ext = fresh;
  reopen();
  constexpr int kFiles = 7 * 32;
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(host->create_file("f" + std::to_string(i), std::to_string(i)));
  std::thread stepping([&] { host->run_until_idle(); });
  const bool four = fresh->wait_handed(4);
  // The fifth group waits for the first one's answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int out_at_once = fresh->handed();
  const int answered_then = fresh->answered;
  fresh->release();
  stepping.join();
  EXPECT_TRUE(four);
  EXPECT_EQ(out_at_once, 4);
  EXPECT_EQ(answered_then, 0);
  EXPECT_EQ(fresh->handed(), 7);
  EXPECT_EQ(fresh->answered, kFiles);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(fresh->items().size(), std::size_t{kFiles});
  for (int i = 0; i < kFiles; ++i) {
    auto there = fresh->find("root", "f" + std::to_string(i));
    ASSERT_TRUE(there) << i;
    EXPECT_EQ(there->content, std::to_string(i));
  }
}

TEST_F(HostTest, RetryLaterIsRetriedWithGrowingPauses) {
  ASSERT_TRUE(host->create_file("a.txt", "x"));
  for (int i = 0; i < 4; ++i) ext->fail_next(FakeExtension::kCreate, Error::retry_later());
  // (when it is asked, after how many seconds since the first request)
  struct Case { int after_s; int calls; };
  const Case cases[] = {{0, 1}, {0, 1}, {1, 2}, {2, 2}, {3, 3}, {6, 3}, {7, 4}, {14, 4}, {15, 5}};
  int at = 0;
  for (const auto& c : cases) {
    clock.advance(std::chrono::seconds(c.after_s - at));
    at = c.after_s;
    host->run_until_idle();
    EXPECT_EQ(ext->calls(FakeExtension::kCreate), c.calls) << "at " << c.after_s << " s";
  }
  EXPECT_TRUE(pending().empty());
  // An error of a domain the host does not know is "try again later" too; the pause starts again at 1 s.
  ASSERT_TRUE(host->write_file("a.txt", "y"));
  ext->fail_next(FakeExtension::kModify, Error{"elders", 7, {}});
  host->run_until_idle();
  clock.advance(std::chrono::seconds(1));
  host->run_until_idle();
  EXPECT_EQ(ext->calls(FakeExtension::kModify), 2);
  EXPECT_TRUE(pending().empty());
}

TEST_F(HostTest, PendingFieldsAreSentAgain) {
  ASSERT_TRUE(host->create_file("a.txt", "x"));
  ext->pend_next(FakeExtension::kCreate, field::kFilename | field::kModificationDate);
  host->run_until_idle();
  ASSERT_EQ(pending().size(), 1U);
  EXPECT_EQ(pending()[0].fields, field::kFilename | field::kModificationDate);
  clock.advance(kFirstRetry);
  host->run_until_idle();
  EXPECT_EQ(ext->modify_fields(), std::vector<Fields>{field::kFilename | field::kModificationDate});
  EXPECT_TRUE(pending().empty());
}

TEST_F(HostTest, AnEditWhileTheExtensionWorksStaysPending) {
  ASSERT_TRUE(host->create_file("a.txt", "eerst"));
  ext->after_apply_next(FakeExtension::kCreate, [&] { ASSERT_TRUE(host->write_file("a.txt", "later")); });
  host->run_until_idle();
  auto stored = ext->find("root", "a.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, "later");
  EXPECT_EQ(ext->calls(FakeExtension::kModify), 1);
  EXPECT_TRUE(pending().empty());

  // A rename while the creation is out: the answer carries the old name, the new one stays and follows.
  ASSERT_TRUE(host->create_file("b.txt", "b"));
  ext->after_apply_next(FakeExtension::kCreate, [&] { ASSERT_TRUE(host->rename("b.txt", "c.txt")); });
  host->run_until_idle();
  EXPECT_EQ(host->list("").value(), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_TRUE(ext->find("root", "c.txt"));
  EXPECT_FALSE(ext->find("root", "b.txt"));
  EXPECT_TRUE(pending().empty());
}

TEST_F(HostTest, ARefusedDeletionComesBackWithItsContent) {
  ASSERT_TRUE(host->create_folder("map"));
  ASSERT_TRUE(host->create_file("map/a.txt", "bewaar mij"));
  host->run_until_idle();
  ASSERT_TRUE(host->remove("map"));
  EXPECT_TRUE(host->list("").value().empty());
  ext->fail_next(FakeExtension::kDelete, Error{std::string(kFileDomain), 513, "geen toestemming"});
  host->run_until_idle();
  EXPECT_EQ(host->list("").value(), std::vector<std::string>{"map"});
  EXPECT_EQ(host->read_file("map/a.txt").value(), "bewaar mij");
  EXPECT_EQ(ext->calls(FakeExtension::kFetch), 0);
  EXPECT_TRUE(pending().empty());
  // A deletion of what the extension no longer has counts as done.
  const auto id = ext->find("root", "map")->item.id;
  ext->server_delete(id);
  ASSERT_TRUE(host->remove("map"));
  host->run_until_idle();
  EXPECT_TRUE(pending().empty());
}

TEST_F(HostTest, AChangeToAnItemTheExtensionLostBecomesACreation) {
  ASSERT_TRUE(host->create_file("a.txt", "een"));
  host->run_until_idle();
  const auto id = ext->find("root", "a.txt")->item.id;
  ext->server_delete(id);
  ASSERT_TRUE(host->write_file("a.txt", "twee"));
  host->run_until_idle();
  auto again = ext->find("root", "a.txt");
  ASSERT_TRUE(again);
  EXPECT_NE(again->item.id, id);
  EXPECT_EQ(again->content, "twee");
  EXPECT_EQ(ext->create_options().back(), create_option::kDeletionConflicted);
  EXPECT_TRUE(pending().empty());
}

TEST_F(HostTest, RemovingTheDomainKeepsWhatTheModeSays) {
  const auto clean = ext->server_add("root", "schoon.txt", ItemKind::File, "gedownload");
  (void)clean;
  // A downloaded file, and a created one the extension refused.
  const auto make_state = [&] {
    host->run_until_idle();
    ASSERT_TRUE(host->read_file("schoon.txt"));
    ASSERT_TRUE(host->create_folder("a"));
    ASSERT_TRUE(host->create_file("a/veranderd.txt", "niet verstuurd"));
    ext->fail_next(FakeExtension::kCreate, Error::provider(code::kNotAuthenticated));
    host->run_until_idle();
  };
  ASSERT_NO_FATAL_FAILURE(make_state());

  struct Case { RemoveMode mode; bool changed; bool downloaded; };
  for (const Case c : {Case{RemoveMode::PreserveDirty, true, false}, Case{RemoveMode::PreserveDownloaded, true, true},
                       Case{RemoveMode::Discard, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    if (!host->anchor()) {
      // Rebuild the same state after the previous removal.
      reopen();
      ASSERT_NO_FATAL_FAILURE(make_state());
    }
    auto kept = host->remove_domain(c.mode);
    ASSERT_TRUE(kept) << kept.error().description;
    EXPECT_FALSE(files::exists(dir.path() / "replica"));
    EXPECT_EQ(kept->has_value(), c.changed || c.downloaded);
    if (*kept) {
      EXPECT_EQ((*kept)->parent_path(), dir.path() / "Bewaard");
      struct stat st{};
      ASSERT_EQ(::stat((dir.path() / "Bewaard").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700U);
      EXPECT_EQ(files::read_file(**kept / "a/veranderd.txt", 100).value_or(""), "niet verstuurd");
      EXPECT_EQ(files::exists(**kept / "schoon.txt"), c.downloaded);
    }
    EXPECT_FALSE(host->create_file("x", "y"));
    EXPECT_FALSE(host->step());
  }
}

}  // namespace
}  // namespace kestrove::platform::provider

namespace kestrove::platform::provider {
namespace {

TEST_F(HostTest, AScriptedUserWorksInTheFolder) {
  ext->server_add("root", "gedeeld.txt", ItemKind::File, "van een ander apparaat");
  ScriptedFront front(*host);
  auto ran = front.run(R"(
    # the user at the folder
    stap
    map Documenten
    maak Documenten/brief.txt Beste Jan,
    open gedeeld.txt
    stap
    hernoem Documenten/brief.txt Documenten/brief-oud.txt
    schrijf Documenten/brief-oud.txt Beste Jan en Piet,
    verwijder gedeeld.txt
    stap
  )");
  ASSERT_TRUE(ran) << ran.error().line << ": " << ran.error().error.description;
  EXPECT_EQ(front.opened(), std::vector<std::string>{"van een ander apparaat"});
  auto folder = ext->find("root", "Documenten");
  ASSERT_TRUE(folder);
  auto letter = ext->find(folder->item.id, "brief-oud.txt");
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->content, "Beste Jan en Piet,");
  EXPECT_FALSE(ext->find("root", "gedeeld.txt"));
  EXPECT_TRUE(pending().empty());

  ASSERT_TRUE(front.run("actie nl.kestrove.actie.lokaal Documenten Documenten/brief-oud.txt\n"));
  EXPECT_EQ(ext->actions(), (std::vector<std::string>{"nl.kestrove.actie.lokaal " + folder->item.id,
                                                      "nl.kestrove.actie.lokaal " + letter->item.id}));
  EXPECT_EQ(front.run("actie nl.kestrove.actie.weigeren Documenten\n").error().error.code, code::kCannotSynchronize);

  auto failed = front.run("map Documenten\nopen bestaat/niet\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().line, 1U);
  EXPECT_EQ(failed.error().error.code, file_code::kFileExists);
  EXPECT_EQ(front.run("zing\n").error().error.code, file_code::kInvalidName);
}

}  // namespace
}  // namespace kestrove::platform::provider

namespace kestrove::platform::provider {
namespace {

using Moment = std::chrono::system_clock::time_point;
Moment moment(std::int64_t ms) { return Moment(std::chrono::milliseconds(ms)); }

class HostNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    host.reset();
    ext->set_manager(nullptr);  // the new host's threads may fetch before it is the manager
    auto opened = Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(),
                              .visible_root = "/home/u/Kestrove", .clock = &clock},
                             ext);
    ASSERT_TRUE(opened) << opened.error().description;
    host = std::move(*opened);
    ext->set_manager(host.get());
  }
  // Content for a node, staged as a front stages it.
  std::filesystem::path staged(const std::string& bytes) {
    const auto file = host->staging_directory().value() / ("staged-" + std::to_string(++n));
    EXPECT_TRUE(files::write_atomic(file, bytes));
    return file;
  }

  test::TempDir dir;
  clock::FakeClock clock;
  std::shared_ptr<testing::FakeExtension> ext = std::make_shared<testing::FakeExtension>();
  std::unique_ptr<Host> host;
  int n = 0;
};

// A front's new files take empty content files made ahead of time: each file keeps its own, nothing made ahead
// is handed over, and what was not taken goes when the host closes.
TEST_F(HostNodeTest, ContentFilesMadeAheadAreEachFilesOwnAndGoWhenTheHostCloses) {
  const auto files_here = [&] { return files::list_directory(dir.path() / "replica" / "inhoud").value().size(); };
  auto first = host->create_file_node(kRootNode, "a.bin");
  ASSERT_TRUE(first);
  ASSERT_TRUE(host->commit_content(first->node, staged("a")));
  for (int i = 0; i < 500 && files_here() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(files_here(), 1U);  // made ahead
  for (const char* name : {"b.bin", "c.bin"}) {
    auto made = host->create_file_node(kRootNode, name);
    ASSERT_TRUE(made);
    ASSERT_TRUE(host->commit_content(made->node, made->content.value()));  // written in place, as the front does
  }
  ASSERT_TRUE(host->commit_content(host->lookup(kRootNode, "b.bin").value()->node, staged("bb")));
  host->run_until_idle();
  EXPECT_EQ(ext->find("root", "a.bin").value().content, "a");
  EXPECT_EQ(ext->find("root", "b.bin").value().content, "bb");
  EXPECT_EQ(ext->find("root", "c.bin").value().content, "");
  EXPECT_EQ(ext->calls(testing::FakeExtension::kCreate), 3);
  host.reset();
  EXPECT_EQ(files_here(), 3U);
  reopen();
  EXPECT_EQ(files_here(), 3U);
  EXPECT_EQ(host->read_file("c.bin").value_or("(fout)"), "");
}

TEST_F(HostNodeTest, AFileIsHandedOverOnlyOnceItsContentIsCommittedAndACrashBeforeLeavesNothing) {
  auto half = host->create_file_node(kRootNode, "half.bin");
  ASSERT_TRUE(half);
  host->run_until_idle();
  EXPECT_EQ(ext->calls(testing::FakeExtension::kCreate), 0);
  EXPECT_TRUE(host->lookup(kRootNode, "half.bin").value().has_value());
  reopen();  // as after a crash while the file was being written
  EXPECT_FALSE(host->lookup(kRootNode, "half.bin").value().has_value());

  auto whole = host->create_file_node(kRootNode, "heel.bin");
  ASSERT_TRUE(whole);
  ASSERT_TRUE(host->commit_content(whole->node, staged("heel")));
  host->run_until_idle();
  auto there = ext->find("root", "heel.bin");
  ASSERT_TRUE(there);
  EXPECT_EQ(there->content, "heel");
}

TEST_F(HostNodeTest, RenamingOverAFileIsItsContentChangeAndTheTemporaryGoes) {
  auto original = host->create_file_node(kRootNode, "brief.txt");
  ASSERT_TRUE(original && host->commit_content(original->node, staged("oud")));
  host->run_until_idle();
  const auto id = ext->find("root", "brief.txt").value().item.id;
  // Saved twice: once with the temporary still unknown there, once with it created there already.
  for (const bool created_first : {false, true}) {
    const std::string bytes = created_first ? "nieuwst" : "nieuw";
    auto tmp = host->create_file_node(kRootNode, "brief.txt~");
    ASSERT_TRUE(tmp && host->commit_content(tmp->node, staged(bytes)));
    if (created_first) host->run_until_idle();
    ASSERT_TRUE(host->rename_node(tmp->node, kRootNode, "brief.txt"));
    host->run_until_idle();
    EXPECT_EQ(ext->find("root", "brief.txt").value().item.id, id) << created_first;
    EXPECT_EQ(ext->items().at(id).content, bytes);
    EXPECT_FALSE(ext->find("root", "brief.txt~")) << created_first;
    EXPECT_EQ(host->list("").value(), std::vector<std::string>{"brief.txt"});
  }
  // A folder over a folder only when that one is empty; a file never over a folder.
  ASSERT_TRUE(host->create_folder_node(kRootNode, "Vol"));
  auto vol = host->lookup(kRootNode, "Vol").value().value();
  ASSERT_TRUE(host->create_folder_node(vol.node, "binnen"));
  auto leeg = host->create_folder_node(kRootNode, "Leeg").value();
  EXPECT_EQ(host->rename_node(leeg.node, kRootNode, "Vol").error().code, file_code::kNotEmpty);
  EXPECT_EQ(host->rename_node(original->node, kRootNode, "Vol").error().code, file_code::kFileExists);
}

// A front's rename in one hold of the lock: `accept` sees the entry, the folder and what is under the new name;
// nothing changes when it says no or when the entry or the folder is not there, and an accepted rename is
// handed over as rename_node's is.
TEST_F(HostNodeTest, ARenameInOneHoldShowsWhatItFindsAndChangesOnlyWhatItWasAllowedTo) {
  for (const char* name : {"a.txt", "b.txt"}) {
    auto made = host->create_file_node(kRootNode, name);
    ASSERT_TRUE(made && host->commit_content(made->node, staged(name)));
  }
  const NodeId map = host->create_folder_node(kRootNode, "Map").value().node;
  host->run_until_idle();
  const NodeId a = host->lookup(kRootNode, "a.txt").value()->node;
  const NodeId b = host->lookup(kRootNode, "b.txt").value()->node;
  const auto id = ext->find("root", "a.txt").value().item.id;
  struct Seen {
    NodeId moved = 0, folder = 0;
    std::optional<NodeId> there;
    bool operator==(const Seen&) const = default;
  };
  struct Case {
    const char* what;
    NodeId parent;
    const char* name;
    NodeId new_parent;
    const char* new_name;
    bool yes;
    bool renamed;
    Seen seen;
  };
  const Case cases[] = {
      {"over another file, declined", kRootNode, "a.txt", kRootNode, "b.txt", false, false, {a, kRootNode, b}},
      {"no such entry", kRootNode, "weg.txt", kRootNode, "c.txt", true, false, {}},
      {"into a folder that is not there", kRootNode, "a.txt", 999'999, "c.txt", true, false, {}},
      {"into a file", kRootNode, "a.txt", b, "c.txt", true, false, {a, b, std::nullopt}},
      {"into a folder under another name", kRootNode, "a.txt", map, "c.txt", true, true, {a, map, std::nullopt}},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto done = host->rename_entry(c.parent, c.name, c.new_parent, c.new_name,
                                   [&](const Node& moved, const Node& folder, const Node* there) {
                                     seen = {moved.node, folder.node,
                                             there != nullptr ? std::optional(there->node) : std::nullopt};
                                     return c.yes;
                                   });
    if (c.new_parent == b) {
      // A file is no folder: the host refuses what `accept` let through, and nothing moved.
      EXPECT_FALSE(done) << c.what;
    } else {
      ASSERT_TRUE(done) << c.what;
      EXPECT_EQ(*done, c.renamed) << c.what;
    }
    EXPECT_EQ(seen, c.seen) << c.what;
    if (!c.renamed) {
      EXPECT_EQ(host->list("").value(), (std::vector<std::string>{"Map", "a.txt", "b.txt"})) << c.what;
      EXPECT_TRUE(host->pending().value().empty()) << c.what;
    }
  }
  EXPECT_EQ(host->lookup(map, "c.txt").value()->node, a);
  EXPECT_EQ(host->list("").value(), (std::vector<std::string>{"Map", "b.txt"}));
  host->run_until_idle();
  const auto there = ext->find(ext->find("root", "Map").value().item.id, "c.txt");
  ASSERT_TRUE(there);
  EXPECT_EQ(there->item.id, id);
  EXPECT_EQ(there->content, "a.txt");
}

// A folder renamed takes what is below it, and the rename is in the replica when the call returns (a reopen, as
// after a kill, shows it); a folder never goes into itself or below itself, by either call, and such a refusal
// leaves nothing changed.
TEST_F(HostNodeTest, ARenamedFolderTakesItsTreeIsThereAfterAReopenAndNeverGoesIntoItself) {
  const NodeId top = host->create_folder_node(kRootNode, "Boven").value().node;
  const NodeId mid = host->create_folder_node(top, "Midden").value().node;
  auto file = host->create_file_node(mid, "f.txt");
  ASSERT_TRUE(file && host->commit_content(file->node, staged("f")));
  host->run_until_idle();
  const auto yes = [](const Node&, const Node&, const Node*) { return true; };
  auto renamed = host->rename_entry(kRootNode, "Boven", kRootNode, "Top", yes);
  ASSERT_TRUE(renamed && *renamed);
  ASSERT_EQ(host->pending().value().size(), 1U);
  const auto refused = [](const char* what, const auto& moved) {
    ASSERT_FALSE(moved) << what;
    EXPECT_EQ(moved.error().code, file_code::kInvalidName) << what;
  };
  refused("into itself", host->rename_node(top, top, "Zelf"));
  refused("below itself", host->rename_node(top, mid, "Zelf"));
  refused("below itself, in one hold", host->rename_entry(kRootNode, "Top", mid, "Zelf", yes));
  reopen();
  EXPECT_EQ(host->list("").value(), std::vector<std::string>{"Top"});
  EXPECT_EQ(host->read_file("Top/Midden/f.txt").value_or("(fout)"), "f");
  ASSERT_EQ(host->pending().value().size(), 1U);  // the rename, once: the refusals left no change behind
  host->run_until_idle();
  EXPECT_TRUE(ext->find("root", "Top"));
  EXPECT_FALSE(ext->find("root", "Boven"));
}

// A node's number is never given to another entry once it went (a front hands it to the kernel, which may
// still hold the entry that went): not after an editor's save dropped the temporary, a removal, nor the drop
// of an unfinished file at a reopen.
TEST_F(HostNodeTest, ANumberIsNeverGivenAgain) {
  std::set<NodeId> given;
  const auto fresh = [&](const std::string& name) {
    auto made = host->create_file_node(kRootNode, name);
    EXPECT_TRUE(made) << name;
    if (!made) return NodeId{0};
    EXPECT_TRUE(given.insert(made->node).second) << name << " took the number of one that went: " << made->node;
    return made->node;
  };
  const NodeId brief = fresh("brief.txt");
  ASSERT_TRUE(host->commit_content(brief, staged("oud")));
  host->run_until_idle();
  const NodeId tmp = fresh("brief.txt~");
  ASSERT_TRUE(host->commit_content(tmp, staged("nieuw")));
  ASSERT_TRUE(host->rename_node(tmp, kRootNode, "brief.txt"));  // the temporary goes
  const NodeId weg = fresh("weg.txt");
  ASSERT_TRUE(host->commit_content(weg, staged("weg")));
  host->run_until_idle();
  ASSERT_TRUE(host->remove_node(weg));
  host->run_until_idle();
  fresh("half.bin");  // never committed: dropped at the reopen
  reopen();
  fresh("na.txt");
  reopen();
  fresh("later.txt");
}

// A file's content generation counts the times its content was replaced under its node (a front makes each a
// new inode): a change there and a file renamed over it count; content committed to the node itself, a date
// set there and a fetch do not.
TEST_F(HostNodeTest, TheContentGenerationCountsContentReplacedUnderTheNode) {
  const auto file = ext->server_add("root", "notitie.txt", ItemKind::File, "eerst");
  host->run_until_idle();
  const auto generation = [&] {
    auto found = host->lookup(kRootNode, "notitie.txt");
    EXPECT_TRUE(found && *found);
    return found && *found ? (**found).content_generation : 999U;
  };
  const NodeId node = host->lookup(kRootNode, "notitie.txt").value()->node;
  struct Step {
    const char* what;
    std::function<void()> act;
    std::uint32_t after;
  };
  const Step steps[] = {
      {"listed", [] {}, 0},
      {"fetched", [&] { ASSERT_TRUE(host->open_content(node, {})); host->unpin(node); }, 0},
      {"a date set there", [&] { ext->server_date(file, moment(1'700'000'000'000)); }, 0},
      {"changed there", [&] { ext->server_change(file, "daarna"); }, 1},
      {"content committed here", [&] { ASSERT_TRUE(host->commit_content(node, staged("hier"))); }, 1},
      {"a file renamed over it",
       [&] {
         auto tmp = host->create_file_node(kRootNode, "notitie.txt~");
         ASSERT_TRUE(tmp && host->commit_content(tmp->node, staged("bewaard")));
         ASSERT_TRUE(host->rename_node(tmp->node, kRootNode, "notitie.txt"));
       },
       2},
  };
  for (const auto& step : steps) {
    step.act();
    host->signal_enumerator(kWorkingSet);
    host->run_until_idle();
    EXPECT_EQ(generation(), step.after) << step.what;
    auto kids = host->children(kRootNode);
    ASSERT_TRUE(kids && kids->size() == 1U) << step.what;
    EXPECT_EQ(kids->front().content_generation, step.after) << step.what;
  }
}

TEST_F(HostNodeTest, ACreationAnsweredAfterTheFileWasDroppedHereIsDeletedThere) {
  auto tmp = host->create_file_node(kRootNode, "kort.tmp");
  ASSERT_TRUE(tmp && host->commit_content(tmp->node, staged("kort")));
  // While the extension creates it, the file is removed here.
  ext->before_next(testing::FakeExtension::kCreate, [&] { ASSERT_TRUE(host->remove_node(tmp->node)); });
  host->run_until_idle();
  EXPECT_FALSE(ext->find("root", "kort.tmp"));
  EXPECT_TRUE(host->pending().value().empty());
}

// The extension hears the materialized set whenever it changes; a new file enters it only once it has an id,
// also when its content came while the host was busy with another change.
TEST_F(HostNodeTest, ANewFilesContentIsReportedMaterializedOnceItIsCreated) {
  auto other = host->create_file_node(kRootNode, "ander.txt");
  ASSERT_TRUE(other && host->commit_content(other->node, staged("een")));
  host->run_until_idle();
  auto fresh = host->create_file_node(kRootNode, "nieuw.txt");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(host->commit_content(other->node, staged("twee")));
  ext->before_next(testing::FakeExtension::kModify, [&] { ASSERT_TRUE(host->commit_content(fresh->node, staged("nieuw"))); });
  int notices_before_its_id = -1;
  ext->after_apply_next(testing::FakeExtension::kCreate, [&] { notices_before_its_id = ext->materialized_notices(); });
  host->run_until_idle();
  ASSERT_GE(notices_before_its_id, 0) << "the new file was not created";
  EXPECT_GT(ext->materialized_notices(), notices_before_its_id);
  EXPECT_EQ(host->materialized().value(), (std::vector<std::string>{"ander.txt", "nieuw.txt"}));
}

// `rm` in the folder: what the extension has goes into its trash (a move, so it can come back); what still
// has a change of its own waiting, or what it never had, is deleted as before.
TEST_F(HostNodeTest, TrashingMovesIntoTheExtensionsTrashUnlessAChangeWaits) {
  ASSERT_TRUE(host->create_folder_node(kRootNode, "Map"));
  const auto map = host->lookup(kRootNode, "Map").value().value();
  auto inner = host->create_file_node(map.node, "binnen.txt");
  ASSERT_TRUE(inner && host->commit_content(inner->node, staged("binnen")));
  auto los = host->create_file_node(kRootNode, "los.txt");
  ASSERT_TRUE(los && host->commit_content(los->node, staged("los")));
  host->run_until_idle();
  const auto map_id = ext->find("root", "Map").value().item.id;
  const auto inner_id = ext->find(map_id, "binnen.txt").value().item.id;
  const auto los_id = ext->find("root", "los.txt").value().item.id;

  ASSERT_TRUE(host->trash_node(map.node));
  EXPECT_EQ(ext->items().at(map_id).item.parent, std::string(kTrashContainer));
  EXPECT_EQ(ext->items().at(inner_id).item.parent, map_id);  // it went along, still inside
  EXPECT_FALSE(host->lookup(kRootNode, "Map").value());
  host->run_until_idle();
  EXPECT_EQ(ext->calls(testing::FakeExtension::kDelete), 0);
  EXPECT_EQ(host->list("").value(), std::vector<std::string>{"los.txt"});

  // New content not handed over yet: the deletion keeps the order of the two.
  ASSERT_TRUE(host->commit_content(los->node, staged("nieuw")));
  ASSERT_TRUE(host->trash_node(los->node));
  host->run_until_idle();
  EXPECT_EQ(ext->calls(testing::FakeExtension::kDelete), 1);
  EXPECT_FALSE(ext->items().contains(los_id));
  // Never handed over: it just leaves.
  auto kort = host->create_file_node(kRootNode, "kort.txt");
  ASSERT_TRUE(kort && host->commit_content(kort->node, staged("kort")));
  ASSERT_TRUE(host->trash_node(kort->node));
  host->run_until_idle();
  EXPECT_FALSE(ext->find("root", "kort.txt"));
  EXPECT_TRUE(host->pending().value().empty());
  EXPECT_FALSE(host->trash_node(kRootNode));
}

// -- Dates: what the folder shows as a file's time is the item's own, not when it arrived here.

TEST_F(HostNodeTest, AnItemShowsItsOwnDateAfterAFetchAChangeThereAndAReopen) {
  const auto file = ext->server_add("root", "foto.jpg", ItemKind::File, "pixels");
  const auto folder = ext->server_add("root", "Reis", ItemKind::Folder);
  ext->server_date(file, moment(1'700'000'000'123));
  ext->server_date(folder, moment(-86'400'000));  // before 1970
  host->run_until_idle();
  const auto date_of = [&](const char* name) {
    auto found = host->lookup(kRootNode, name);
    EXPECT_TRUE(found && *found) << name;
    return found && *found ? (**found).content_modification_date : std::nullopt;
  };
  EXPECT_EQ(date_of("foto.jpg"), moment(1'700'000'000'123));
  EXPECT_EQ(date_of("Reis"), moment(-86'400'000));

  // Fetched long after it changed: still the item's time.
  clock.advance(std::chrono::hours(5));
  const auto node = host->lookup(kRootNode, "foto.jpg").value()->node;
  ASSERT_TRUE(host->open_content(node, {}));
  host->unpin(node);
  EXPECT_EQ(date_of("foto.jpg"), moment(1'700'000'000'123));

  ext->server_change(file, "andere pixels");
  ext->server_date(file, moment(1'700'000'999'000));
  host->signal_enumerator(kWorkingSet);
  host->run_until_idle();
  EXPECT_EQ(date_of("foto.jpg"), moment(1'700'000'999'000));
  reopen();
  EXPECT_EQ(date_of("foto.jpg"), moment(1'700'000'999'000));
  EXPECT_EQ(date_of("Reis"), moment(-86'400'000));
}

TEST_F(HostNodeTest, AnEditHereCarriesItsOwnTimeAndADateSetHereGoesAlone) {
  auto file = host->create_file_node(kRootNode, "verslag.txt");
  ASSERT_TRUE(file);
  const auto content = staged("tekst");
  const timespec written[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 1'600'000'000, .tv_nsec = 5'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, content.c_str(), written, 0), 0);  // as `cp -p` leaves the staged file
  ASSERT_TRUE(host->commit_content(file->node, content));
  EXPECT_EQ(host->node(file->node).value().content_modification_date, moment(1'600'000'000'005));
  host->run_until_idle();
  const auto id = host->node(file->node).value().id.value();
  EXPECT_EQ(ext->items().at(id).item.content_modification_date, moment(1'600'000'000'005));

  // `touch -d`: the date alone is handed over, and the folder shows it meanwhile.
  ASSERT_TRUE(host->set_modification_date(file->node, moment(1'500'000'000'000)));
  ASSERT_EQ(host->pending().value().size(), 1U);
  EXPECT_EQ(host->pending().value()[0].fields, field::kModificationDate);
  EXPECT_EQ(host->node(file->node).value().content_modification_date, moment(1'500'000'000'000));
  host->run_until_idle();
  EXPECT_EQ(ext->modify_fields().back(), field::kModificationDate);
  EXPECT_EQ(ext->items().at(id).item.content_modification_date, moment(1'500'000'000'000));
  EXPECT_EQ(host->node(file->node).value().content_modification_date, moment(1'500'000'000'000));
  EXPECT_TRUE(host->pending().value().empty());
  // The same date again is no change.
  ASSERT_TRUE(host->set_modification_date(file->node, moment(1'500'000'000'000)));
  EXPECT_TRUE(host->pending().value().empty());
  EXPECT_FALSE(host->set_modification_date(987654, moment(0)));
}

// A replica kept before the items' dates were: it lists the whole working set once, so its items get them.
TEST_F(HostNodeTest, AReplicaWithoutDatesListsEverythingOnceMore) {
  const auto file = ext->server_add("root", "oud.txt", ItemKind::File, "oud");
  ext->server_date(file, moment(1'234'567'890'000));
  host->run_until_idle();
  ASSERT_TRUE(host->anchor());
  host.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "replica" / "replica.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE items SET attrs = json_remove(attrs, '$.m') WHERE attrs IS NOT NULL;"
                           "DELETE FROM state WHERE key = 'datums';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  reopen();
  EXPECT_EQ(host->lookup(kRootNode, "oud.txt").value()->content_modification_date, std::nullopt);
  host->run_until_idle();
  EXPECT_EQ(host->lookup(kRootNode, "oud.txt").value()->content_modification_date, moment(1'234'567'890'000));
}

// A folder listed again (a program opens it now and then) takes in only what differs from what is here: an
// unchanged folder brings no event and no write, a changed item is taken alone, a new one comes in, one moved
// here from elsewhere comes in, and an item with a change of its own waiting keeps it.
TEST_F(HostNodeTest, AFolderListedAgainTakesInOnlyWhatChanged) {
  const auto map = ext->server_add("root", "Map", ItemKind::Folder);
  const auto elders = ext->server_add("root", "Elders", ItemKind::Folder);
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(ext->server_add(map, "f" + std::to_string(i), ItemKind::File, "oud"));
  const auto far = ext->server_add(elders, "ver.txt", ItemKind::File, "ver");
  host->run_until_idle();
  const auto folder = host->lookup(kRootNode, "Map").value().value().node;
  std::vector<NodeEvent> seen;
  host->set_listener([&](const std::vector<NodeEvent>& events) { seen.insert(seen.end(), events.begin(), events.end()); });
  auto names_seen = [&] {
    std::set<std::string> names;
    for (const auto& e : seen) names.insert(e.name);
    seen.clear();
    return names;
  };

  ASSERT_TRUE(host->enumerate_folder(folder));
  host->step();
  EXPECT_EQ(names_seen(), std::set<std::string>{});

  // What the working set did not bring yet, the listing of the folder brings: each changed item alone.
  ext->server_change(files[1], "nieuw");
  ext->server_rename(files[2], map, "f2-hernoemd");
  ext->server_add(map, "erbij", ItemKind::File, "n");
  ext->server_rename(far, map, "ver.txt");
  const auto generation = host->lookup(folder, "f1").value().value().content_generation;
  ASSERT_TRUE(host->enumerate_folder(folder));
  host->step();
  EXPECT_EQ(names_seen(), (std::set<std::string>{"f1", "f2", "f2-hernoemd", "erbij", "ver.txt"}));
  EXPECT_EQ(host->lookup(folder, "f1").value().value().content_generation, generation + 1);
  EXPECT_EQ(host->list("Map").value(),
            (std::vector<std::string>{"erbij", "f0", "f1", "f2-hernoemd", "f3", "f4", "ver.txt"}));
  ASSERT_TRUE(host->enumerate_folder(folder));
  host->step();
  EXPECT_EQ(names_seen(), std::set<std::string>{});

  // A rename here waits for the extension: the listing's older name does not undo it.
  const auto f3 = host->lookup(folder, "f3").value().value().node;
  ASSERT_TRUE(host->rename_node(f3, folder, "f3-hier"));
  ext->server_change(files[3], "daar");
  ASSERT_TRUE(host->enumerate_folder(folder));
  EXPECT_TRUE(host->lookup(folder, "f3-hier").value().has_value());
  EXPECT_FALSE(host->lookup(folder, "f3").value().has_value());
}

// A folder's listing read before the extension took an edit made here, and applied after its answer, shows
// the older state: what it says of items answered meanwhile is not taken (`mv Oud/Sub Elders && rm -r Oud`
// with the listing of Oud that `rm -r`'s open started; `rm` of a file, or a folder sent to the trash, while
// its folder was listed).
TEST_F(HostNodeTest, AListingReadBeforeAnAnswerDoesNotUndoTheEdit) {
  const auto oud = ext->server_add("root", "Oud", ItemKind::Folder);
  ext->server_add("root", "Elders", ItemKind::Folder);
  const auto sub = ext->server_add(oud, "Sub", ItemKind::Folder);
  ext->server_add(sub, "b.txt", ItemKind::File, "blijft");
  ext->server_add(oud, "a.txt", ItemKind::File, "weg");
  ext->server_add(oud, "c.txt", ItemKind::File, "weg");
  ext->server_add(oud, "Bak", ItemKind::Folder);
  host->run_until_idle();
  const auto folder = host->lookup(kRootNode, "Oud").value().value().node;
  const auto elders = host->lookup(kRootNode, "Elders").value().value().node;
  const auto node = [&](const char* name) { return host->lookup(folder, name).value().value().node; };
  const auto sub_node = node("Sub");
  const auto c_node = node("c.txt");
  const auto bak_node = node("Bak");

  const auto step = [&] { host->run_until_idle(); };
  // `made` is the edit here, before the listing; `answered` runs after the listing's page was read, before it
  // is applied: the step hands the edit on and takes the answer (a move into the trash is answered at once).
  struct Case {
    const char* what;
    std::function<void()> made;
    std::function<void()> answered;
    std::vector<std::string> oud;
  };
  const std::vector<Case> cases = {
      {"a folder moved out", [&] { ASSERT_TRUE(host->rename_node(sub_node, elders, "Sub")); }, step,
       {"Bak", "a.txt", "c.txt"}},
      {"a file removed", [&] { ASSERT_TRUE(host->remove_node(c_node)); }, step, {"Bak", "a.txt"}},
      {"a folder sent to the trash", [] {}, [&] { ASSERT_TRUE(host->trash_node(bak_node)); }, {"a.txt"}},
  };
  ext->page_size_ = 100;  // the whole folder in the page read before the answer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.made();
    ext->after_apply_next(FakeExtension::kList, c.answered);
    ASSERT_TRUE(host->enumerate_folder(folder));
    host->run_until_idle();
    EXPECT_EQ(host->list("Oud").value(), c.oud);
  }
  EXPECT_EQ(host->list("Elders").value(), std::vector<std::string>{"Sub"});
  EXPECT_EQ(host->list("Elders/Sub").value_or(std::vector<std::string>{}), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(ext->stored(sub).value().item.parent, ext->find("root", "Elders").value().item.id);
}

// The extension answers an edit before its own listings and changes show it (its core takes the edit in its
// queue and shows it once sent): until then what it lists, in the folder, in the working set or the whole set
// again, still carries the version from before the edit, and must not undo it here. Once the edit lands, a
// change from elsewhere (a new version) is taken again.
TEST_F(HostNodeTest, WhatTheExtensionListsBeforeItShowsAnAnsweredEditDoesNotUndoIt) {
  const auto oud = ext->server_add("root", "Oud", ItemKind::Folder);
  const auto elders = ext->server_add("root", "Elders", ItemKind::Folder);
  const auto sub = ext->server_add(oud, "Sub", ItemKind::Folder);
  ext->server_add(sub, "b.txt", ItemKind::File, "blijft");
  ext->server_add(oud, "a.txt", ItemKind::File, "weg");
  ext->server_add(oud, "Bak", ItemKind::Folder);
  ext->server_add(oud, "c.txt", ItemKind::File, "hernoemd");
  host->run_until_idle();
  const auto folder = host->lookup(kRootNode, "Oud").value().value().node;
  const auto node = [&](const char* name) { return host->lookup(folder, name).value().value().node; };
  const auto elders_node = host->lookup(kRootNode, "Elders").value().value().node;

  ext->answer_ahead(true);
  ASSERT_TRUE(host->rename_node(node("Sub"), elders_node, "Sub"));
  ASSERT_TRUE(host->rename_node(node("c.txt"), folder, "d.txt"));
  ASSERT_TRUE(host->remove_node(node("a.txt")));
  ASSERT_TRUE(host->trash_node(node("Bak")));
  host->run_until_idle();
  ASSERT_TRUE(host->pending().value().empty());
  const std::vector<std::string> edited{"d.txt"};
  ASSERT_EQ(host->list("Oud").value(), edited);

  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"the folder listed again", [&] { ASSERT_TRUE(host->enumerate_folder(folder)); }},
      {"the working set listed whole", [&] {
         {
           std::scoped_lock l(ext->m_);
           ++ext->generation_;  // the anchor expires
         }
         ASSERT_FALSE(host->signal_enumerator(std::string(kWorkingSet)));
       }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    read();
    host->run_until_idle();
    EXPECT_EQ(host->list("Oud").value(), edited);
    EXPECT_EQ(host->list("Elders").value(), std::vector<std::string>{"Sub"});
    EXPECT_EQ(host->list("Elders/Sub").value_or(std::vector<std::string>{}), std::vector<std::string>{"b.txt"});
  }

  // The edits land: the changes report them with new versions.
  ext->land();
  ASSERT_FALSE(host->signal_enumerator(std::string(kWorkingSet)));
  host->run_until_idle();
  EXPECT_EQ(host->list("Oud").value(), edited);
  EXPECT_EQ(ext->stored(sub).value().item.parent, elders);
  // Another device moves the folder back: taken.
  ext->server_rename(sub, oud, "Sub");
  ASSERT_FALSE(host->signal_enumerator(std::string(kWorkingSet)));
  host->run_until_idle();
  EXPECT_EQ(host->list("Oud").value(), (std::vector<std::string>{"Sub", "d.txt"}));
  EXPECT_EQ(host->list("Oud/Sub").value_or(std::vector<std::string>{}), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(host->list("Elders").value().empty());
}

// A folder's entries are found by name through an index of (folder, name): a lookup reads one entry, not every
// entry of the folder. A replica made with the older index of folders alone gets the new one when it opens,
// and reads as before; so does one from before the index of content names.
TEST_F(HostNodeTest, AReplicaFromBeforeTheIndexOfNamesGetsItAndReadsAsBefore) {
  for (const char* name : {"c.txt", "a.txt", "b.txt"}) ext->server_add("root", name, ItemKind::File, name);
  host->run_until_idle();
  host.reset();
  const auto replica = dir.path() / "replica" / "replica.sqlite";
  auto indexes = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(replica.c_str(), &db), SQLITE_OK);
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'items' "
                           "AND sql IS NOT NULL ORDER BY name", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  };
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(replica.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "DROP INDEX items_children; DROP INDEX items_content; "
                           "CREATE INDEX items_parent ON items(parent);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_EQ(indexes(), std::vector<std::string>{"items_parent"});
  reopen();
  ASSERT_TRUE(host->lookup(kRootNode, "b.txt").value());
  EXPECT_FALSE(host->lookup(kRootNode, "d.txt").value());
  const auto kids = host->children(kRootNode);
  ASSERT_TRUE(kids);
  std::vector<std::string> listed;
  for (const auto& kid : *kids) listed.push_back(kid.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  host.reset();
  EXPECT_EQ(indexes(), (std::vector<std::string>{"items_children", "items_content"}));
}

// Stored attributes that do not fit their fields (a capability mask of 1e30, a fraction, a negative) are read as
// none, never cast out of range.
TEST_F(HostNodeTest, StoredAttributesOutOfRangeReadAsNone) {
  ext->server_add("root", "a.txt", ItemKind::File, "a");
  host->run_until_idle();
  for (const char* attrs : {R"({"c":1e30,"d":["x"]})", R"({"c":-1})", R"({"c":4294967296})", R"({"c":1.5})"}) {
    SCOPED_TRACE(attrs);
    host.reset();
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir.path() / "replica" / "replica.sqlite").c_str(), &db), SQLITE_OK);
      const std::string update = std::string("UPDATE items SET attrs = '") + attrs + "' WHERE name = 'a.txt';";
      EXPECT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    reopen();
    const auto node = host->lookup(kRootNode, "a.txt").value();
    ASSERT_TRUE(node);
    EXPECT_EQ(node->capabilities, 0u);
    EXPECT_TRUE(node->decorations.empty());
  }
}

// The stored attributes a listing reads per entry: the common shape (no decorations, no user info) is read
// without a JSON document and must read exactly as the JSON does, and anything near it that is not that shape
// (spaces, a leading zero, an exponent, a negative mask, decorations) reads as the JSON reads it.
TEST_F(HostNodeTest, StoredAttributesReadTheSameInEveryShape) {
  ext->server_add("root", "a.txt", ItemKind::File, "a");
  host->run_until_idle();
  using std::chrono::nanoseconds;
  struct Case {
    const char* attrs;
    std::uint32_t capabilities;
    std::optional<std::int64_t> date_ns;
    std::vector<std::string> decorations;
  };
  const std::vector<Case> cases = {
      {R"({"c":7,"d":[],"u":{}})", 7, std::nullopt, {}},
      {R"({"c":0,"d":[],"m":1766900000123456789,"u":{}})", 0, 1766900000123456789, {}},
      {R"({"c":4294967295,"d":[],"m":-5,"p":2,"u":{}})", 4294967295u, -5, {}},
      {R"({"c":3,"d":[],"m":0,"p":1,"u":{}})", 3, 0, {}},
      {R"({"c": 3, "d": [], "m": 42, "u": {}})", 3, 42, {}},
      {R"({"c":3,"d":["gedeeld"],"m":42,"u":{}})", 3, 42, {"gedeeld"}},
      {R"({"c":3,"d":[],"m":1e3,"u":{}})", 3, std::nullopt, {}},
      {R"({"c":03,"d":[],"m":42,"u":{}})", 0, std::nullopt, {}},
      {R"({"c":-0,"d":[],"m":42,"u":{}})", 0, std::nullopt, {}},
      {R"({"c":3,"d":[],"m":42,"u":{}} )", 3, 42, {}},
      {R"({"c":3,"d":[],"m":42,"u":{}}x)", 0, std::nullopt, {}},
      {R"({"c":3,"d":[],"m":42)", 0, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attrs);
    host.reset();
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir.path() / "replica" / "replica.sqlite").c_str(), &db), SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE items SET attrs = ?1 WHERE name = 'a.txt'", -1, &stmt, nullptr), SQLITE_OK);
      sqlite3_bind_text(stmt, 1, c.attrs, -1, SQLITE_STATIC);
      EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    }
    reopen();
    const auto kids = host->children(kRootNode);
    ASSERT_TRUE(kids);
    ASSERT_EQ(kids->size(), 1u);
    const auto& node = kids->front();
    EXPECT_EQ(node.capabilities, c.capabilities);
    EXPECT_EQ(node.decorations, c.decorations);
    ASSERT_EQ(node.content_modification_date.has_value(), c.date_ns.has_value());
    if (c.date_ns) {
      EXPECT_EQ(node.content_modification_date->time_since_epoch(), nanoseconds(*c.date_ns));
    }
  }
}

// Stored numbers that do not fit their fields (a kind past the three, a negative size; a change's kind, fields or
// options past theirs) make the row read as damaged, an error, never a value cast out of its range; the row
// reads again once its numbers are whole.
TEST_F(HostNodeTest, StoredNumbersOutOfRangeReadAsDamage) {
  ext->server_add("root", "a.txt", ItemKind::File, "a");
  host->run_until_idle();
  const auto sql = [&](const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "replica" / "replica.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
    sqlite3_close(db);
  };
  struct Case {
    const char* damage;
    const char* repair;
    bool in_changes;
  };
  const Case cases[] = {
      {"UPDATE items SET kind = 3", "UPDATE items SET kind = 0", false},
      {"UPDATE items SET kind = -1", "UPDATE items SET kind = 0", false},
      {"UPDATE items SET kind = 4294967296", "UPDATE items SET kind = 0", false},
      {"UPDATE items SET size = -1", "UPDATE items SET size = 1", false},
      {"INSERT INTO changes(local, kind, fields) SELECT local, 3, 0", "DELETE FROM changes", true},
      {"INSERT INTO changes(local, kind, fields) SELECT local, 1, 4294967296", "DELETE FROM changes", true},
      {"INSERT INTO changes(local, kind, fields, options) SELECT local, 1, 0, -1", "DELETE FROM changes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    host.reset();
    const std::string where = c.in_changes ? " FROM items WHERE name = 'a.txt'" : " WHERE name = 'a.txt'";
    sql(c.damage + where);
    reopen();
    if (c.in_changes) {
      EXPECT_FALSE(host->pending().has_value());
    } else {
      EXPECT_FALSE(host->lookup(kRootNode, "a.txt").has_value());
    }
    host.reset();
    sql(c.repair + std::string(c.in_changes ? "" : " WHERE name = 'a.txt'"));
    reopen();
    EXPECT_TRUE(host->pending().has_value());
    const auto node = host->lookup(kRootNode, "a.txt");
    ASSERT_TRUE(node.has_value() && node->has_value());
    EXPECT_EQ((*node)->kind, ItemKind::File);
  }
}

// -- Reading ahead: a program that reads a folder's files one after another does not wait out a fetch for each.

// Whether `ok` holds within 10 s (read-ahead runs on the host's own threads).
bool soon(const std::function<bool()>& ok) {
  for (int i = 0; i < 1000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

TEST_F(HostNodeTest, AFirstReadFetchesTheSmallFilesAfterItInTheFolderAheadWithinItsBounds) {
  const auto map = ext->server_add("root", "Map", ItemKind::Folder);
  const auto other = ext->server_add("root", "Ander", ItemKind::Folder);
  // 100 small files, one of more than a MiB among them, and one before the file read first.
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    ext->server_add(map, name, ItemKind::File, "inhoud " + std::string(name));
  }
  ext->server_add(map, "f005-groot.bin", ItemKind::File, std::string((std::size_t{1} << 20) + 1, 'g'));
  ext->server_add(other, "elders.txt", ItemKind::File, "elders");
  host->run_until_idle();
  const auto folder = host->lookup(kRootNode, "Map").value()->node;
  const auto node_of = [&](const char* name) { return host->lookup(folder, name).value()->node; };
  const auto here = [&](const char* name) { return host->node(node_of(name)).value().local; };
  const auto open = [&](const char* name) {
    const auto node = node_of(name);
    auto path = host->open_content(node, {});
    EXPECT_TRUE(path) << name;
    host->unpin(node);
    return path ? files::read_file(*path, 1 << 24).value_or("") : std::string();
  };

  EXPECT_EQ(open("f001.txt"), "inhoud f001.txt");
  // The next 64 small files come without being asked for, in name order; not the large one, not the one
  // before, and no more than the bound.
  ASSERT_TRUE(soon([&] { return here("f065.txt"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ext->calls(FakeExtension::kFetch), 65);
  EXPECT_FALSE(here("f000.txt"));
  EXPECT_FALSE(here("f005-groot.bin"));
  EXPECT_FALSE(here("f066.txt"));

  // Reading on costs no fetch of its own, and tops the run up as the program goes.
  for (const char* name : {"f002.txt", "f003.txt", "f040.txt"}) {
    const int before = ext->calls(FakeExtension::kFetch);
    EXPECT_EQ(open(name), "inhoud " + std::string(name));
    EXPECT_GE(ext->calls(FakeExtension::kFetch), before);
  }
  EXPECT_TRUE(soon([&] { return here("f099.txt"); }));
  EXPECT_FALSE(here("f000.txt"));
  EXPECT_FALSE(here("f005-groot.bin"));
  // Each file was fetched once: the reads the run served fetched nothing themselves.
  EXPECT_EQ(ext->calls(FakeExtension::kFetch), 99);

  // Fetched ahead is not held: it is evicted as anything fetched is.
  const auto id = host->node(node_of("f070.txt")).value().id.value();
  EXPECT_FALSE(host->evict(id));
  EXPECT_FALSE(here("f070.txt"));

  // A first read elsewhere is a run of its own; a file that is here already starts none.
  const auto elders = host->lookup(host->lookup(kRootNode, "Ander").value()->node, "elders.txt").value()->node;
  ASSERT_TRUE(host->open_content(elders, {}));
  host->unpin(elders);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ext->calls(FakeExtension::kFetch), 100);
  EXPECT_FALSE(here("f070.txt"));
}

// A file fetched ahead whose content changed on the server before the program reads it shows the new content.
TEST_F(HostNodeTest, AFileFetchedAheadThatChangedThereIsFetchedAgainByTheRead) {
  const auto map = ext->server_add("root", "Map", ItemKind::Folder);
  ext->server_add(map, "a.txt", ItemKind::File, "a");
  const auto b = ext->server_add(map, "b.txt", ItemKind::File, "b");
  ext->server_add(map, "c.txt", ItemKind::File, "c");
  host->run_until_idle();
  const auto folder = host->lookup(kRootNode, "Map").value()->node;
  const auto node_of = [&](const char* name) { return host->lookup(folder, name).value()->node; };
  const auto read = [&](const char* name) {
    auto path = host->open_content(node_of(name), {});
    EXPECT_TRUE(path) << name;
    if (!path) return std::string();
    host->unpin(node_of(name));
    return files::read_file(*path, 1 << 20).value_or("");
  };
  EXPECT_EQ(read("a.txt"), "a");
  // The run fetches ahead on several threads: wait for both of the others, not only the last named.
  ASSERT_TRUE(soon([&] {
    return host->node(node_of("b.txt")).value().local && host->node(node_of("c.txt")).value().local;
  }));
  ext->server_change(b, "b, nieuw");
  host->signal_enumerator(kWorkingSet);
  host->run_until_idle();
  EXPECT_EQ(read("b.txt"), "b, nieuw");
  EXPECT_EQ(read("c.txt"), "c");
  EXPECT_EQ(ext->calls(FakeExtension::kFetch), 4);
}

// A whole listing is taken in several transactions: a folder listed after its own files (the fake lists by id
// as text, so "s2" comes after "s10".."s199") still takes every one of them, across the transactions' bounds.
TEST_F(HostNodeTest, AListingWhoseFilesComeBeforeTheirFolderTakesThemAll) {
  ext->set_page_size(50);
  const auto top = ext->server_add("root", "Boven", ItemKind::Folder);  // s1
  const auto deep = ext->server_add(top, "Diep", ItemKind::Folder);     // s2
  ASSERT_EQ(deep, "s2");
  for (int i = 0; i < 198; ++i) ext->server_add(deep, "f" + std::to_string(i), ItemKind::File, "x");
  host->run_until_idle();
  const auto boven = host->lookup(kRootNode, "Boven").value();
  ASSERT_TRUE(boven);
  const auto diep = host->lookup(boven->node, "Diep").value();
  ASSERT_TRUE(diep);
  EXPECT_EQ(host->children(diep->node).value().size(), 198U);
  EXPECT_TRUE(host->anchor());
}

// An open of content that is here takes no lock of the host's; the content it returns stays while it is open,
// however evictions and fetches of the same file race it.
TEST_F(HostNodeTest, ContentOpenedStaysWhileEvictionsAndFetchesRaceTheOpen) {
  const auto id = ext->server_add("root", "a.txt", ItemKind::File, "inhoud");
  host->run_until_idle();
  const auto node = host->lookup(kRootNode, "a.txt").value()->node;
  ASSERT_FALSE(host->download(id));
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::atomic<int> lost{0};
  std::thread reader([&] {
    while (!done) {
      auto path = host->open_content(node, {});
      if (!path) continue;
      ++opened;
      if (files::read_file(*path, 1 << 20).value_or("") != "inhoud") ++lost;
      host->unpin(node);
    }
  });
  int evicted = 0;
  for (int i = 0; i < 400 && (i < 200 || evicted < 20 || opened < 20); ++i) {
    if (!host->evict(id)) ++evicted;
    (void)host->download(id);
  }
  done = true;
  reader.join();
  EXPECT_GT(evicted, 0);
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(lost.load(), 0);
}

}  // namespace
}  // namespace kestrove::platform::provider
