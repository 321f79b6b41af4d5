// The store gateway, the key mutex, the view cache, and two engines on one database (the app and the
// extension) or on two (two devices), against the loopback server.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/harness.h"
#include "store/model/codecs.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;

// The store gateway turns an exception from a closure into a Storage error, so the caller gets a
// Result and the exception does not travel on through its own frames.
TEST_F(EngineTest, AClosureThatThrowsIsAnAbortedTaskAndLeavesTheConnectionUsable) {
  auto engine = harness_.open(phone_);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  const auto unit = core::Id16::random(core::system_random());
  auto thrown = (*engine)->with_store([&](store::Store& store) -> Result<void> {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      // A failed upsert returns its own error and skips the throw, so the message check below also
      // shows that the row had been written inside the transaction before it was aborted.
      if (auto done = tables::upsert_folder(tx, tables::FolderRow::fresh(unit, false)); !done) return done;
      throw std::runtime_error("kapot");
    });
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind(), SyncError::Kind::Storage);
  EXPECT_EQ(thrown.error().message(), "De lokale toestand is niet te lezen of te schrijven (taak afgebroken).");

  // The write was rolled back, and the connection (and its mutex) serves another thread at once.
  std::optional<Result<std::optional<tables::FolderRow>>> read;
  // The read runs on a second thread because a connection mutex still held after the throw would
  // show up here as a join that never returns.
  std::thread other([&] {
    read = (*engine)->with_store([&](store::Store& store) {
      return store.with_read([&](store::Connection& connection) { return tables::get_folder(connection, unit); });
    });
  });
  other.join();
  ASSERT_TRUE(read.has_value() && read->has_value());
  // The outer level says the read itself worked; the empty optional inside says no row exists for
  // the unit.
  EXPECT_FALSE((*read)->has_value());
  // A closure's own error comes back unchanged.
  auto refused =
      (*engine)->with_store([](store::Store&) -> Result<int> { return std::unexpected(SyncError::not_found()); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SyncError::not_found());
}

TEST_F(EngineTest, TakingTheKeysInsideAStoreClosureStopsTheProgram) {
  // This style runs the test program anew for the death statement instead of only forking, so the
  // child does not inherit locks held by threads that do not exist in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the loopback server runs threads
  auto engine = harness_.open(phone_);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  {
    // The keys stay held until this block closes, so the store is entered with them in hand, and
    // the reversed case below starts with neither lock taken.
    auto keys = (*engine)->lock_keys();  // in order: keys, then the connection
    auto inside = (*engine)->with_store([](store::Store& store) {
      return store.with_read([](store::Connection& connection) { return tables::get_meta(connection, kMetaUserId); });
    });
    EXPECT_TRUE(inside.has_value());
  }
  // The statement runs in a child process, so the stop does not end this test; the text is matched
  // against what the child writes to its error output.
  EXPECT_DEATH(
      {
        (void)(*engine)->with_store([&](store::Store&) -> Result<void> {
          auto keys = (*engine)->lock_keys();
          return {};
        });
      },
      "lock order reversed");
}

TEST_F(EngineTest, TheViewCacheKeepsOneViewPerUnit) {
  auto engine = harness_.open(phone_);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  const auto unit = core::Id16::random(core::system_random());
  EXPECT_FALSE((*engine)->take_cache(unit).has_value());
  // The views differ in their anchor sequence, which serves as the mark that tells which one the
  // cache gave back.
  const auto view_at = [&](std::uint64_t seq) {
    core::FolderState state;
    state.folder_id = unit;
    state.anchor_seq = seq;
    return client::chain::FolderView(unit, state, core::FolderKeyRing::create(unit, core::system_random()),
                                     client::api::FolderInfo{});
  };
  (*engine)->put_cache(unit, view_at(1));
  (*engine)->put_cache(unit, view_at(2));
  // Views 1 and 2 were put for the same unit, so taking yields 2, the later one. Taking also
  // removes it: the next take finds nothing.
  auto taken = (*engine)->take_cache(unit);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->state.anchor_seq, 2u);
  EXPECT_FALSE((*engine)->take_cache(unit).has_value());
  (*engine)->put_cache(unit, view_at(3));
  (*engine)->drop_cache(unit);
  EXPECT_FALSE((*engine)->take_cache(unit).has_value());

  EXPECT_TRUE((*engine)->sharers_now().empty());
  // Marking answers true the first time for a unit and false afterwards, so a caller can tell
  // whether it was the one to set the mark; loaded_for_name only asks.
  EXPECT_TRUE((*engine)->mark_loaded_for_name(unit));
  EXPECT_FALSE((*engine)->mark_loaded_for_name(unit));
  EXPECT_TRUE((*engine)->loaded_for_name(unit));
}

TEST_F(EngineTest, TwoEnginesOnOneDatabaseKeepAUnitsLeaseApartUntilItLapses) {
  auto app = harness_.open(phone_, {.holder = "app-1"});
  auto extension = harness_.open(phone_, {.holder = "extensie-2"});
  ASSERT_TRUE(app.has_value()) << app.error().message();
  ASSERT_TRUE(extension.has_value()) << extension.error().message();
  const auto unit = core::Id16::random(core::system_random());
  // Both engines run on the harness's clock and write to the same table, so the holder label is
  // what tells their claims apart.
  const auto take = [&](Engine& engine) {
    return engine.with_store([&](store::Store& store) {
      return store.with_tx([&](store::WriteTx& tx) {
        return tables::take_lease(tx, unit, engine.settings().holder, store.now_ms(), tables::kUnitLeaseMs);
      });
    });
  };
  // With the lease taken at time t for L milliseconds, the extension is refused at t and at t + L
  // - 1, and gets it at t + L. From then on the app is refused in turn, as its earlier claim
  // counts for nothing.
  ASSERT_EQ(take(**app), Result<bool>(true));
  EXPECT_EQ(take(**extension), Result<bool>(false));
  harness_.clock()->advance(tables::kUnitLeaseMs - 1);
  EXPECT_EQ(take(**extension), Result<bool>(false));
  harness_.clock()->advance(1);  // the lease ends now: stale
  EXPECT_EQ(take(**extension), Result<bool>(true));
  EXPECT_EQ(take(**app), Result<bool>(false));
}

TEST_F(EngineTest, TheAppAndTheExtensionOpeningAtOnceAgreeOnTheAnchorGeneration) {
  // Both programs start over a fresh database: the open transactions take turns, and the second finds the
  // first's meta instead of writing its own.
  std::optional<Result<std::shared_ptr<Engine>>> app;
  std::optional<Result<std::shared_ptr<Engine>>> extension;
  // Each thread fills only its own optional, and both joins come before either is read, so the
  // results need no lock.
  std::thread first([&] { app = harness_.open(phone_, {.holder = "app-1"}); });
  std::thread second([&] { extension = harness_.open(phone_, {.holder = "extensie-2"}); });
  first.join();
  second.join();
  ASSERT_TRUE(app->has_value()) << app->error().message();
  ASSERT_TRUE(extension->has_value()) << extension->error().message();
  const auto generation_of = [](Engine& engine) {
    auto value =
        engine.with_read([](store::Connection& c) { return tables::get_meta(c, kMetaAnchorGeneration); });
    EXPECT_TRUE(value.has_value());
    return value->value_or("");
  };
  // The three dereferences go through the optional the thread filled, the Result inside it and the
  // shared pointer to the engine.
  EXPECT_EQ(generation_of(***app), generation_of(***extension));
  // A missing generation reads as empty text, and two empty texts would compare equal above; the
  // length check rules that out.
  EXPECT_EQ(generation_of(***app).size(), 32u);
}

TEST_F(EngineTest, TwoDevicesHaveTheirOwnDatabasesAndReachTheServer) {
  auto& laptop = harness_.add_device(ana_);
  auto phone = harness_.open(phone_);
  auto other = harness_.open(laptop);
  ASSERT_TRUE(phone.has_value()) << phone.error().message();
  ASSERT_TRUE(other.has_value()) << other.error().message();
  // The writer id is read from the engine's own database, so two engines sharing one by mistake
  // could not both match their device below.
  const auto writer_of = [](Engine& engine) {
    auto value = engine.with_read([](store::Connection& c) { return tables::get_meta(c, kMetaWriterId); });
    EXPECT_TRUE(value.has_value());
    return value->value_or("");
  };
  EXPECT_EQ(writer_of(**phone), phone_.writer.to_uuid_text());
  EXPECT_EQ(writer_of(**other), laptop.writer.to_uuid_text());
  // Both sessions work: the account has no units yet.
  for (auto* engine : {phone->get(), other->get()}) {
    // Listing needs a session the server accepts, so an empty list without an error shows that the
    // device's access token works.
    auto listed = engine->api().list_folders();
    ASSERT_TRUE(listed.has_value()) << listed.error().describe();
    EXPECT_TRUE(listed->empty());
  }
}

// This test builds its own harness instead of using the fixture, because its account comes from
// the chain.
TEST(EngineHarness, AnEngineOfAChainsOwnerReachesItsUnitOnTheServer) {
  Harness harness;
  kestrove::test::TestChain chain(7);
  const auto file = chain.new_node();
  // The content is added before the chain is served, since serving hands over only the links that
  // exist at that moment.
  chain.add_content(chain.owner_device(), {{.node = file, .name = "a.txt", .content = {1, 2, 3}}});
  harness.serve(chain);
  // Adopting touches only the harness's list; the server already knows this account from serving
  // the chain.
  const auto& owner = harness.adopt(chain.owner());
  // The laptop is a new writer that the chain has no record of; it reaches the unit through its
  // account, the owner's.
  auto& laptop = harness.add_device(owner);
  auto engine = harness.open(laptop);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  auto listed = (*engine)->api().list_folders();
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().folder_id, chain.folder());
  auto info = (*engine)->api().folder(chain.folder());
  ASSERT_TRUE(info.has_value()) << info.error().describe();
  EXPECT_EQ(info->owner_id, owner.user);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
