// The working set's change batches (newest first, pending deletes, failure flips, the anchor) and content
// fetch (versions, fallbacks, cancellation, progress, what is left in the temporary directory).
#include <gtest/gtest.h>

#include "fakes/extension_world.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/platform/files/files.h"

namespace kestrove::fileprovider::test {
namespace {

using namespace std::chrono_literals;
using records::CoreChangeKind;

// A pending change of an item that the core has given up on. The op id is built while `item` still
// holds its text, because the move further down leaves it unspecified.
records::CorePendingOp failed_modify(std::string item) {
  records::CorePendingOp op;
  op.op_id = "op-" + item;
  op.kind.value = records::CoreOpKind::Modify{};
  op.item = std::move(item);
  op.state = records::CoreOpState::Failed;
  return op;
}

TEST(ChangeBatchTest, NewestFirstOnceEachWithTheNewAnchor) {
  World w;
  w.start();
  w.small_tree();
  w.engine->put(FakeEngine::file("u/a.txt", "u/root", "a.txt"));
  w.engine->put(FakeEngine::file("u/b.txt", "u/root", "b.txt"));
  w.engine->change("u/a.txt", CoreChangeKind::Updated);
  w.engine->change("u/b.txt", CoreChangeKind::Updated);
  w.engine->change("u/a.txt", CoreChangeKind::Updated);
  w.engine->change("u/los.txt", CoreChangeKind::Updated);
  {
    std::scoped_lock lock(w.engine->mutex);
    w.engine->items.erase("u/los.txt");  // updated, then deleted: the newest change counts
  }
  w.engine->change("u/los.txt", CoreChangeKind::Deleted);
  // The feed now holds five entries: a, b, a, los updated, los deleted. Read back from the fifth,
  // los is first met as deleted, so its older update is dropped; then come a and b, and the oldest
  // a is a duplicate.
  auto batch = w.changes("1:0");
  ASSERT_TRUE(batch) << batch.error().description;
  EXPECT_EQ(batch->updated_ids(), (std::vector<std::string>{"u/a.txt", "u/b.txt"}));
  EXPECT_EQ(batch->deleted, std::vector<std::string>{"u/los.txt"});
  // Both updated items must arrive in a single call to the observer.
  EXPECT_EQ(batch->update_calls, 1);
  EXPECT_EQ(batch->anchor, "1:5");
  EXPECT_FALSE(batch->more);

  // At most 500 feed entries per batch.
  for (int i = 0; i < 501; ++i) w.engine->change("u/a.txt", CoreChangeKind::Updated);
  // With 501 more entries the feed ends at 506. The batch takes 500, from 6 up to 505, and says
  // there is more. The entries name one item, so the limit counts feed entries and not distinct
  // items.
  batch = w.changes("1:5");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->anchor, "1:505");
  EXPECT_TRUE(batch->more);
}

TEST(ChangeBatchTest, AnUnusableAnchorIsExpiredAndNotRemembered) {
  World w;
  w.start();
  w.small_tree();
  // In turn: no text, a space before the number, a non-ASCII byte, a first part other than the
  // feed's 1, and a position past the end of a feed that has no entries yet. Each must be told as
  // expired, never read as a start from zero.
  for (const std::string anchor : {"", "1: 0", "1:\xC3\xA9", "9:0", "1:99"}) {
    auto batch = w.changes(anchor);
    ASSERT_FALSE(batch) << anchor;
    EXPECT_EQ(batch.error().domain, provider::kProviderDomain) << anchor;
    EXPECT_EQ(batch.error().code, provider::code::kSyncAnchorExpired) << anchor;
  }
}

TEST(ChangeBatchTest, PendingDeletesAreReportedAndComeBackAfterAFailedBatch) {
  World w;
  w.start();
  w.small_tree();
  {
    std::scoped_lock lock(w.engine->mutex);
    w.engine->states["u/landt"] = records::CoreItemState::Landing;
  }
  w.engine->put(FakeEngine::file("u/a.txt", "u/root", "a.txt"));
  w.engine->change("u/a.txt", CoreChangeKind::Updated);
  // These deletes are not in the change feed; they reach the batch through the bridge's memory
  // alone.
  w.bridge->memory().add_pending_deletes({"u/weg", "u/landt"});

  // Half-way through, the core fails: nothing is reported and the deletes wait.
  {
    std::scoped_lock lock(w.engine->mutex);
    // The failure is used up by one call, so the second request below, with the same anchor, runs
    // undisturbed.
    w.engine->fail_next.emplace("item", CoreError::of(CoreError::Kind::Offline));
  }
  auto failed = w.changes("1:0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, provider::code::kServerUnreachable);

  // The failed batch had its chance to take the deletes. If it had not put them back, u/weg would
  // be missing here and the host would keep showing it.
  auto batch = w.changes("1:0");
  ASSERT_TRUE(batch) << batch.error().description;
  EXPECT_EQ(batch->updated_ids(), std::vector<std::string>{"u/a.txt"});
  // Unknown to the core: deleted; still landing: waits for the next batch.
  EXPECT_EQ(batch->deleted, std::vector<std::string>{"u/weg"});
  // Letting go of the core waits for the extension's tasks, so the memory is read when no batch is
  // at work on it. The world's own pointer keeps the bridge alive for that.
  ASSERT_TRUE(w.ext->drop_core(5s));
  EXPECT_EQ(w.bridge->memory().take_pending_deletes(), std::set<std::string>{"u/landt"});
}

TEST(ChangeBatchTest, FailureFlipsAreReportedAgainAfterAFailedBatch) {
  World w;
  w.start();
  w.small_tree();
  {
    std::scoped_lock lock(w.engine->mutex);
    // No change is fed in this test, so u/los.txt can get into a batch only because its failure
    // state differs from what was last delivered.
    w.engine->ops = {failed_modify("u/los.txt")};
  }
  // The flip is seen, but the batch fails before it was delivered.
  {
    std::scoped_lock lock(w.engine->mutex);
    w.engine->fail_next.emplace("display_parent", CoreError::of(CoreError::Kind::Offline));
  }
  ASSERT_FALSE(w.changes("1:0"));
  // What counts as delivered may move on only when a batch succeeds. Had the failed one recorded
  // the flip, this batch would be empty and the host would never show the failure.
  auto batch = w.changes("1:0");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->updated_ids(), std::vector<std::string>{"u/los.txt"});
  EXPECT_EQ(batch->updated[0].decorations, std::vector<std::string>{"nl.kestrove.aandacht"});
  // Delivered: the same state is no news; its end is.
  EXPECT_TRUE(w.changes("1:0").value().updated.empty());
  {
    std::scoped_lock lock(w.engine->mutex);
    w.engine->ops.clear();
  }
  batch = w.changes("1:0");
  // The end of the failure is a flip too: the item is sent once more, now without the decoration,
  // so that the host takes the mark away.
  ASSERT_EQ(batch.value().updated_ids(), std::vector<std::string>{"u/los.txt"});
  EXPECT_TRUE(batch->updated[0].decorations.empty());
}

TEST(ChangeBatchTest, HiddenTrashIsDeletedAndARestoredItemIsUnhidden) {
  World w;
  w.start();
  w.small_tree();
  auto gone = FakeEngine::file("u/verborgen.txt", "u/root", "verborgen.txt");
  gone.trashed = true;
  w.engine->put(gone);
  w.engine->put(FakeEngine::file("u/terug.txt", "u/root", "terug.txt"));
  w.engine->change("u/verborgen.txt", CoreChangeKind::Updated);
  w.engine->change("u/terug.txt", CoreChangeKind::Updated);
  const auto file = w.dir.path() / appshared::extension::kHiddenTrashFile;
  appshared::extension::RememberedIds hidden;
  hidden.insert("u/verborgen.txt", std::chrono::system_clock::now());
  hidden.insert("u/terug.txt", std::chrono::system_clock::now());
  // The batch consults this file in the container, so it has to be on disk before the changes are
  // asked for.
  ASSERT_TRUE(hidden.save(file));
  auto batch = w.changes("1:0");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->deleted, std::vector<std::string>{"u/verborgen.txt"});
  EXPECT_EQ(batch->updated_ids(), std::vector<std::string>{"u/terug.txt"});
  // The batch writes the file back: the id that is no longer trashed is taken out, while the one
  // still in the trash stays hidden for later batches.
  EXPECT_EQ(appshared::extension::RememberedIds::load(file).ids(), std::vector<std::string>{"u/verborgen.txt"});
}

TEST(CurrentAnchorTest, TheCoresAnchorTextOrNone) {
  World w;
  w.start();
  w.small_tree();
  w.engine->change("u/los.txt", CoreChangeKind::Updated);
  auto e = w.ext->enumerator(std::string(provider::kWorkingSet));
  // Two optionals are nested here: the outer one from wait() tells whether an answer came, the
  // inner one whether there is an anchor. A core failure must still answer, with an empty inner
  // one.
  Answer<std::optional<std::string>> a;
  (*e)->current_anchor(a.callback());
  EXPECT_EQ(a.wait().value(), std::optional<std::string>("1:1"));
  {
    std::scoped_lock lock(w.engine->mutex);
    w.engine->fail_next.emplace("current_anchor", CoreError::of(CoreError::Kind::Offline));
  }
  Answer<std::optional<std::string>> b;
  (*e)->current_anchor(b.callback());
  EXPECT_EQ(b.wait().value(), std::nullopt);
}

// -- Content fetch.

using FetchAnswer = std::expected<provider::Fetched, provider::Error>;

// One running fetch. It lives on the heap so that the answer keeps its address while the callback
// is outstanding, however the owning pointer is passed around.
struct Fetch {
  Answer<FetchAnswer> answer;
  provider::ProgressPtr progress;
};

std::unique_ptr<Fetch> fetch(World& w, const std::string& id, std::optional<provider::ItemVersion> version = {}) {
  auto f = std::make_unique<Fetch>();
  f->progress = w.ext->fetch_contents(id, std::move(version), f->answer.callback());
  return f;
}

// Counts the direct entries of a directory; the empty second argument is the end iterator.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(FetchTest, VersionsAskedOfTheCoreAndTheFallbacks) {
  World w;
  w.start();
  w.small_tree();
  {
    std::scoped_lock lock(w.engine->mutex);
    w.engine->content["u/los.txt"][4] = "versie vier";
    w.engine->states["u/landt"] = records::CoreItemState::Landing;
  }
  struct Case {
    const char* what;
    std::string id;
    std::optional<provider::ItemVersion> version;
    // The exact sequence of versions the core is asked for: none means the current one, and an
    // empty list means the core is not asked at all.
    std::vector<std::optional<std::uint64_t>> asked;
    std::optional<std::string> bytes;  // none: fails with `code`
    std::int64_t code = 0;
  };
  // The version asked for is the number before the colon: "4:2" asks for 4. With "3:1" the core
  // has no version 3, so a second request without a version follows. The landing item shows that
  // this fallback is not for every failure: it is asked once and then put off.
  const Case cases[] = {
      {"current", "u/los.txt", std::nullopt, {std::nullopt}, "los"},
      {"version 4", "u/los.txt", provider::ItemVersion{"c", "4:2"}, {4}, "versie vier"},
      {"version 0 is the current", "u/los.txt", provider::ItemVersion{"c", "0:2"}, {std::nullopt}, "los"},
      {"unparsable is the current", "u/los.txt", provider::ItemVersion{"c", "vier"}, {std::nullopt}, "los"},
      {"a stale version falls back", "u/los.txt", provider::ItemVersion{"c", "3:1"}, {3, std::nullopt}, "los"},
      {"unknown item", "u/weg.txt", std::nullopt, {std::nullopt}, std::nullopt, provider::code::kNoSuchItem},
      {"landing item", "u/landt", provider::ItemVersion{"c", "2:1"}, {2}, std::nullopt,
       provider::file_code::kRetryLater},
      {"a container", std::string(provider::kRootContainer), std::nullopt, {}, std::nullopt,
       provider::file_code::kRetryLater},
  };
  for (const auto& c : cases) {
    {
      std::scoped_lock lock(w.engine->mutex);
      w.engine->fetch_versions.clear();
    }
    auto f = fetch(w, c.id, c.version);
    auto got = f->answer.wait().value();
    {
      std::scoped_lock lock(w.engine->mutex);
      EXPECT_EQ(w.engine->fetch_versions, c.asked) << c.what;
    }
    if (c.bytes) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().description;
      EXPECT_EQ(got->file.parent_path(), w.temp) << c.what;
      EXPECT_EQ(platform::files::read_file(got->file, 100).value_or("?"), *c.bytes) << c.what;
      EXPECT_EQ(got->item.id, c.id) << c.what;
      EXPECT_EQ(f->progress->completed(), f->progress->total()) << c.what;
      // A fetched file belongs to the receiver, so the test removes it as the host would. After a
      // failure nothing is removed here, and the check below then proves that the extension
      // cleaned up itself.
      std::filesystem::remove(got->file);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code, c.code) << c.what;
    }
    EXPECT_EQ(entries(w.temp), 0U) << c.what;
  }
  EXPECT_EQ(w.ext->fetches_in_flight(), 0U);
}

TEST(FetchTest, AFailedFetchLeavesNoFileBehind) {
  World w;
  w.start();
  w.small_tree();
  {
    std::scoped_lock lock(w.engine->mutex);
    w.engine->content["u/los.txt"][0] = std::string(10000, 'x');
    w.engine->fetch_step = 1000;
    // The content is 10000 bytes in steps of 1000, so the failure at 3000 comes with a partly
    // written file on disk. That file must be gone by the time the answer arrives.
    w.engine->fetch_fail_after = 3000;  // offline after a part was written
  }
  auto f = fetch(w, "u/los.txt");
  auto got = f->answer.wait().value();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, provider::code::kServerUnreachable);
  EXPECT_EQ(entries(w.temp), 0U);
  EXPECT_EQ(w.ext->fetches_in_flight(), 0U);
}

TEST(FetchTest, CancellingThroughTheProgressEndsAsUserCancelledAndInvalidateCancelsAll) {
  World w;
  w.start();
  w.small_tree();
  {
    std::scoped_lock lock(w.engine->mutex);
    // 100000 bytes in steps of 100 make 1000 steps; with 2 ms after each, a fetch lasts about two
    // seconds, long enough to be cancelled midway.
    w.engine->content["u/los.txt"][0] = std::string(100000, 'x');
    w.engine->fetch_step = 100;
    w.engine->fetch_pause = 2ms;
  }
  auto one = fetch(w, "u/los.txt");
  auto two = fetch(w, "u/los.txt");
  auto three = fetch(w, "u/los.txt");
  // All three are under way (the core was asked for each).
  auto asked = [&] {
    std::scoped_lock lock(w.engine->mutex);
    return w.engine->fetch_paths.size();
  };
  for (int i = 0; i < 1000 && asked() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(w.ext->fetches_in_flight(), 3U);
  // Two fetches of one item write two files.
  {
    std::scoped_lock lock(w.engine->mutex);
    ASSERT_EQ(w.engine->fetch_paths.size(), 3U);
    EXPECT_EQ(std::set<std::string>(w.engine->fetch_paths.begin(), w.engine->fetch_paths.end()).size(), 3U);
  }
  one->progress->cancel();
  auto got = one->answer.wait().value();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().domain, provider::kFileDomain);
  EXPECT_EQ(got.error().code, provider::file_code::kUserCancelled);
  // Read straight after the answer: a fetch must leave the count before it answers, or this could
  // still see three.
  EXPECT_EQ(w.ext->fetches_in_flight(), 2U);

  w.ext->invalidate();
  // Nothing is waited for in between, so invalidate() itself has to bring the count to zero before
  // it returns.
  EXPECT_EQ(w.ext->fetches_in_flight(), 0U);
  for (auto* f : {two.get(), three.get()}) {
    auto ended = f->answer.wait().value();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, provider::file_code::kUserCancelled);
    EXPECT_EQ(f->answer.extra(), 0);
  }
  EXPECT_EQ(entries(w.temp), 0U);
  // The core stays: a new fetch works.
  {
    std::scoped_lock lock(w.engine->mutex);
    // Without the pause the 1000 steps of the new fetch finish at once.
    w.engine->fetch_pause = 0ms;
  }
  EXPECT_TRUE(fetch(w, "u/los.txt")->answer.wait().value());
}

TEST(FetchTest, ProgressOfTheCoreOnTheHostsCounts) {
  World w;
  w.start();
  w.small_tree();
  {
    std::scoped_lock lock(w.engine->mutex);
    w.engine->content["u/leeg"][0] = "";
    w.engine->items["u/leeg"] = FakeEngine::file("u/leeg", "u/root", "leeg", 0);
    w.engine->fetch_pause = 300ms;  // after its one report
  }
  // An empty file: the core says 0 of 0; the host sees 0 of 1 until the end.
  auto f = fetch(w, "u/leeg");
  EXPECT_EQ(f->progress->total(), 1U);
  // 100 ms falls inside the 300 ms pause: the core's report of 0 of 0 has come in, but the fetch
  // has not ended. Passing that report on unchanged would make the total 0 here.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f->progress->total(), 1U);
  EXPECT_EQ(f->progress->completed(), 0U);
  ASSERT_TRUE(f->answer.wait().value());
  EXPECT_EQ(f->progress->total(), 1U);
  EXPECT_EQ(f->progress->completed(), 1U);
}

TEST(FetchTest, WithoutATemporaryDirectoryItIsTryAgainLater) {
  World w;  // not started: no directory recorded
  w.small_tree();
  // start() hands over the manager that names the directory. Without it the fetch must still
  // answer, with an error the host retries, and not leave the request open.
  auto got = fetch(w, "u/los.txt")->answer.wait().value();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, provider::file_code::kRetryLater);
}

}  // namespace
}  // namespace kestrove::fileprovider::test
