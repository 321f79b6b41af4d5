/*
 * Calls ChangeRequests the way a host does, with creations, modifications, deletions and notices
 * of changed sets, and checks the answer as well as what reached the fake cores. The fixture
 * builds on WriterTest and adds one folder, one file and two switches, for the temporary directory
 * and the manager, which the environment's lambdas read when asked. Its create() and modify() turn
 * the callback style into a blocking call through a promise. Writes are checked in the core's list
 * of changes, the materialized set in the marks of the bridge's core.
 */
#include "kestrove/fileprovider/changes/change_requests.h"

#include <future>

#include "writer_fixture.h"

namespace kestrove::fileprovider::changes {
namespace {

namespace host = platform::provider;
using bridge::CoreResult;
using kern::error::CoreError;
using writer::fakes::file_item;
using writer::fakes::FakeWriterCore;
using writer::fakes::folder_item;

// A listing in scripted pages: each page's items, or an error for that page.
class PagedEnumerator final : public host::Enumerator {
 public:
  struct Page {
    std::vector<host::Item> items;
    bool fails = false;
  };
  explicit PagedEnumerator(std::vector<Page> pages) : pages_(std::move(pages)) {}
  void enumerate_items(std::shared_ptr<host::ListObserver> observer, std::string page) override {
    // A page token is the page's index as decimal text; an empty token asks for the first page.
    std::size_t index = page.empty() ? 0 : std::stoul(page);
    asked.push_back(index);
    const auto& p = pages_.at(index);
    if (p.fails) {
      observer->finish_with_error(host::Error::retry_later());
      observer->finish(std::nullopt);  // a late second ending changes nothing
      return;
    }
    // Answered from another thread, as the host does.
    std::thread([observer, p, index, last = index + 1 == pages_.size()] {
      // The lambda holds its own copy of the page, so this detached thread does not need the
      // enumerator to live on.
      observer->did_enumerate(p.items);
      // Three pages give the tokens "1", "2" and then none, which ends the listing.
      observer->finish(last ? std::nullopt : std::optional(std::to_string(index + 1)));
    }).detach();
  }
  void enumerate_changes(std::shared_ptr<host::ChangeObserver> observer, std::string) override {
    observer->finish_with_error(host::Error::retry_later());
  }
  void current_anchor(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  std::vector<std::size_t> asked;

 private:
  std::vector<Page> pages_;
};

// Only the materialized listing is scripted; the other calls succeed or return nothing, since
// these tests do not look at them.
class ListingManager final : public host::Manager {
 public:
  // A factory, because each call gives its enumerator away and the next request needs a fresh one.
  std::function<std::unique_ptr<host::Enumerator>()> materialized;
  std::expected<std::filesystem::path, host::Error> temporary_directory() override { return std::filesystem::path{}; }
  std::optional<host::Error> signal_enumerator(std::string_view) override { return std::nullopt; }
  std::optional<host::Error> signal_error_resolved(const host::Error&) override { return std::nullopt; }
  std::unique_ptr<host::Enumerator> materialized_items() override { return materialized(); }
  std::unique_ptr<host::Enumerator> pending_items() override { return nullptr; }
  std::optional<host::Error> download(std::string_view) override { return std::nullopt; }
  std::optional<host::Error> evict(std::string_view) override { return std::nullopt; }
  bool wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  std::expected<std::filesystem::path, host::Error> visible_path(std::string_view) override {
    return std::filesystem::path{};
  }
  std::expected<std::optional<std::filesystem::path>, host::Error> remove_domain(host::RemoveMode) override {
    return std::nullopt;
  }
};

host::Item listed(std::string id) { return host::Item{.id = std::move(id)}; }

struct ChangesTest : writer::testing::WriterTest {
  // Empty stands for a host that has no temporary directory to give.
  std::optional<std::filesystem::path> temp;
  ListingManager listing;
  bool has_manager = true;
  std::unique_ptr<ChangeRequests> requests;

  void SetUp() override {
    WriterTest::SetUp();
    temp = tmp;
    core->put(folder_item("home/docs", FakeWriterCore::kRoot, "Documenten"));
    core->put(file_item("home/f", "home/docs", "brief.txt", "oud"));
    // The lambdas read temp and has_manager at each call, so a test can change them after the
    // requests were built.
    requests = std::make_unique<ChangeRequests>(ChangeEnv{
        .writer = *writer,
        .bridge = *bridge,
        .temp_dir = [this] { return temp; },
        .manager = [this]() -> host::Manager* { return has_manager ? &listing : nullptr; },
    });
  }
  void TearDown() override {
    // The requests were given the writer and the bridge of the base fixture, so they go before the
    // base tears down.
    requests.reset();
    WriterTest::TearDown();
  }
  std::expected<host::ChangeAnswer, host::Error> create(host::Item tmpl, host::Fields fields,
                                                        std::optional<std::filesystem::path> contents,
                                                        std::uint32_t options = 0) {
    // Capturing the promise by reference works because get() holds this frame until the answer has
    // come; a second answer would make set_value throw.
    std::promise<std::expected<host::ChangeAnswer, host::Error>> answered;
    requests->create_item(std::move(tmpl), fields, std::move(contents), options,
                          [&](auto answer) { answered.set_value(std::move(answer)); });
    return answered.get_future().get();
  }
  std::expected<host::ChangeAnswer, host::Error> modify(host::Item item, host::ItemVersion base, host::Fields changed,
                                                        std::optional<std::filesystem::path> contents,
                                                        host::ProgressPtr* progress = nullptr) {
    std::promise<std::expected<host::ChangeAnswer, host::Error>> answered;
    auto p = requests->modify_item(std::move(item), std::move(base), changed, std::move(contents), 0,
                                   [&](auto answer) { answered.set_value(std::move(answer)); });
    if (progress) *progress = p;
    return answered.get_future().get();
  }
};

TEST_F(ChangesTest, ACreateTakesItsFieldsOptionsAndKindFromTheHost) {
  auto url = source("brief2.txt", "inhoud");
  // The content only counts with the contents field; without it the new file is asked again later.
  auto without = create({.parent = "root", .name = "zonder.txt"}, 0, url);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().code, host::file_code::kRetryLater);
  EXPECT_TRUE(core->changes().empty());

  auto made = create({.parent = "home/docs", .name = "met.txt"}, host::field::kContents, url);
  ASSERT_TRUE(made) << made.error().description;
  // The recorded line shows parent, name and content, so the file's bytes did reach the core.
  EXPECT_EQ(core->changes().back(), "create_file home/docs met.txt [inhoud]");
  EXPECT_EQ(made->item.parent, "home/docs");
  EXPECT_EQ(made->item.name, "met.txt");
  EXPECT_EQ(made->item.kind, host::ItemKind::File);

  auto folder = create({.parent = "root", .name = "Map", .kind = host::ItemKind::Folder}, 0, std::nullopt);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->item.kind, host::ItemKind::Folder);
  EXPECT_EQ(folder->item.parent, "root");

  {
    std::scoped_lock lock(core->mutex);
    core->items.at(made->item.id).pending = false;  // pushed meanwhile
  }
  auto again = create({.parent = "home/docs", .name = "met.txt"}, host::field::kContents, url,
                      host::create_option::kMayAlreadyExist);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->item.id, made->item.id);  // equal content: answered from the existing item

  // A link is neither file nor folder and gets the excluded code, not the retry code of the first
  // case.
  auto link = create({.parent = "root", .name = "link", .kind = host::ItemKind::Symlink}, 0, std::nullopt);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, host::code::kExcludedFromSync);
}

TEST_F(ChangesTest, WithoutATemporaryDirectoryCreateAndModifyAskAgainLater) {
  temp.reset();
  auto made = create({.parent = "root", .name = "a.txt"}, host::field::kContents, source("a", "a"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, host::file_code::kRetryLater);
  // A rename carries no content, yet it too is put off while there is no temporary directory.
  auto changed = modify({.id = "home/f", .parent = "home/docs", .name = "b.txt"}, {"c", "3:1"},
                        host::field::kFilename, std::nullopt);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, host::file_code::kRetryLater);
  EXPECT_TRUE(core->changes().empty());
}

TEST_F(ChangesTest, AModifyOfFieldsTheCoreDoesNotKeepIsAnsweredUnchanged) {
  struct Case {
    std::string label;
    host::Item item;
    host::Fields changed;
  };
  const std::vector<Case> cases = {
      {"last used date", {.id = "home/f", .parent = "home/docs", .name = "brief.txt"}, host::field::kLastUsedDate},
      {"tags", {.id = "home/f", .parent = "home/docs", .name = "brief.txt"}, host::field::kTagData},
      {"the root renamed", {.id = "root", .parent = "root", .name = "Anders"}, host::field::kFilename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host::ProgressPtr progress;
    // The base "3:1" comes back as the metadata version, which shows that no new version was made.
    auto answer = modify(c.item, {"c", "3:1"}, c.changed, std::nullopt, &progress);
    ASSERT_TRUE(answer) << answer.error().description;
    EXPECT_EQ(answer->item.id, c.item.id);
    EXPECT_EQ(answer->item.version.metadata, "3:1");
    // No work was started, so the progress has nothing to count.
    EXPECT_EQ(progress->total(), 0U);
  }
  EXPECT_TRUE(core->changes().empty());
}

TEST_F(ChangesTest, TheModifyProgressCountsOneUnitOnlyOnSuccess) {
  host::ProgressPtr progress;
  auto renamed = modify({.id = "home/f", .parent = "home/docs", .name = "nieuw.txt"}, {"c", "3:1"},
                        host::field::kFilename, std::nullopt, &progress);
  ASSERT_TRUE(renamed);
  // base=3 is the part of "3:1" before the colon. The parent shows as - because only the filename
  // field was named as changed, although the item carries a parent.
  EXPECT_EQ(core->changes().back(), "rename home/f base=3 parent=- name=nieuw.txt");
  EXPECT_EQ(progress->total(), 1U);
  EXPECT_EQ(progress->completed(), 1U);

  // Offline in the core reaches the host as server unreachable, and the new progress stays at
  // zero.
  core->fail("rename", CoreError::of(CoreError::Kind::Offline));
  auto failed = modify({.id = "home/f", .parent = "home/docs", .name = "weer.txt"}, {"c", "3:1"},
                       host::field::kFilename, std::nullopt, &progress);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, host::code::kServerUnreachable);
  EXPECT_EQ(progress->completed(), 0U);
}

TEST_F(ChangesTest, CancellingTheModifyProgressStopsAMoveIntoAnotherUnit) {
  mount_shared(false, false);
  std::promise<void> started;
  // Stands in for a long move: it reports that it runs, then waits for the cancel. Without a
  // cancel it returns success after 10 s, so a lost cancel fails the test instead of hanging it.
  core->on_move_across = [&](const core::CancelFlag& cancel) -> CoreResult<std::string> {
    started.set_value();
    if (!cancel.wait_for(std::chrono::seconds(10))) return std::string("op");
    return std::unexpected(CoreError::of(CoreError::Kind::Cancelled));
  };
  std::promise<std::expected<host::ChangeAnswer, host::Error>> answered;
  auto progress = requests->modify_item({.id = "home/f", .parent = "home/mount", .name = "brief.txt"}, {"c", "3:1"},
                                        host::field::kParent, std::nullopt, 0,
                                        [&](auto answer) { answered.set_value(std::move(answer)); });
  // Cancelling before the move runs would test another path, so wait until the core is inside it.
  started.get_future().wait();
  progress->cancel();
  auto answer = answered.get_future().get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, host::file_code::kUserCancelled);
  // The cancelled move left the file where it was.
  EXPECT_EQ(core->get("home/f")->parent, "home/docs");
}

TEST_F(ChangesTest, DeletingAContainerIsDoneAndAnItemGoesThroughTheWriter) {
  for (const auto& container : {"root", "trash", "working-set"}) {
    // The outer optional tells whether the callback ran, the inner one holds its error. An answer
    // without error is thus a filled optional around an empty one.
    std::optional<std::optional<host::Error>> got;
    requests->delete_item(container, {"", "0:0"}, host::delete_option::kRecursive, [&](auto e) { got = e; });
    ASSERT_TRUE(got);  // answered at once
    EXPECT_FALSE(*got);
  }
  EXPECT_TRUE(core->changes().empty());
  std::promise<std::optional<host::Error>> deleted;
  requests->delete_item("home/f", {"c", "3:1"}, 0, [&](auto e) { deleted.set_value(e); });
  EXPECT_FALSE(deleted.get_future().get());
  EXPECT_EQ(core->changes(), (std::vector<std::string>{"delete_tree home/f base=3"}));
  // A base that does not parse: rejected, and the host brings the item back.
  core->put(file_item("home/g", "home/docs", "g.txt", "g"));
  std::promise<std::optional<host::Error>> rejected;
  // The metadata part "zomaar" is no pair of numbers like "3:1", so no base can be read from it.
  requests->delete_item("home/g", {"c", "zomaar"}, 0, [&](auto e) { rejected.set_value(e); });
  auto error = rejected.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, writer::kDeletionRejected);
}

TEST_F(ChangesTest, APendingSetChangeAsksForAPush) {
  std::promise<void> done;
  requests->pending_items_changed([&] { done.set_value(); });
  done.get_future().wait();
  // By the time the completion has run, one notice has been counted once.
  EXPECT_EQ(werk(), 1);
}

TEST_F(ChangesTest, TheMaterializedSetIsTheUnionOfEveryPageOrNothing) {
  ASSERT_TRUE(bridge->core());  // the bridge hands the differences to its core
  // Returns once the completion has run; a request that skipped it would block here for good.
  auto run = [&] {
    std::promise<void> done;
    requests->materialized_items_changed([&] { done.set_value(); });
    done.get_future().wait();
  };
  listing.materialized = [] {
    return std::make_unique<PagedEnumerator>(std::vector<PagedEnumerator::Page>{
        {{listed("home/a"), listed("root"), listed("home/b")}},
        {{listed("trash"), listed("home/c")}},
        {{listed("home/d"), listed("working-set")}}});
  };
  run();
  {
    std::scoped_lock lock(bridge_core->mutex);
    // A set, since the order of the marks is not under test. Of the seven listed ids the three
    // containers, one on each page, are left out.
    std::set<std::string> marked;
    for (const auto& [id, present] : bridge_core->marks) {
      EXPECT_TRUE(present);
      marked.insert(id);
    }
    EXPECT_EQ(marked, (std::set<std::string>{"home/a", "home/b", "home/c", "home/d"}));
    // Cleared so that the second run shows only its own marks.
    bridge_core->marks.clear();
  }
  // A failing second page changes nothing; the completion still comes.
  listing.materialized = [] {
    return std::make_unique<PagedEnumerator>(std::vector<PagedEnumerator::Page>{
        {{listed("home/a")}}, {{}, true}, {{listed("home/d")}}});
  };
  run();
  {
    std::scoped_lock lock(bridge_core->mutex);
    // Had the partial listing counted, home/b and home/c would have been unmarked as gone.
    EXPECT_TRUE(bridge_core->marks.empty());
  }
  has_manager = false;
  // Without a manager there is no listing to ask for, but run() still has to return.
  run();
}

TEST_F(ChangesTest, AListingThatNeverEndsCountsAsFailed) {
  class Silent final : public host::Enumerator {
   public:
    // Drops the observer without an ending, so only the time limit can end the collection.
    void enumerate_items(std::shared_ptr<host::ListObserver>, std::string) override {}
    void enumerate_changes(std::shared_ptr<host::ChangeObserver>, std::string) override {}
    void current_anchor(std::function<void(std::optional<std::string>)>) override {}
  } silent;
  EXPECT_FALSE(collect_materialized(silent, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace kestrove::fileprovider::changes
