// Opening the engine: the meta checks and writes of the open transaction, stale leases, failures a lost
// session caused, the secrets from the key store with their exact texts, against real profiles.
#include <fstream>

#include <gtest/gtest.h>

#include "kestrove/sync/model/outcome.h"

#include "engine/core/test_access.h"
#include "engine/harness.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"
#include "store/model/codecs.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/pins.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;

// Reads the five opening keys, one read transaction call per key. A failed read fails the test
// here, while a key without a value is just left out of the map, so a later `at()` on it throws
// instead of comparing with an empty text.
std::map<std::string, std::string> meta_of(store::Store& store) {
  std::map<std::string, std::string> out;
  for (const auto key : {kMetaUserId, kMetaServer, kMetaWriterId, kMetaDefaultPolicy, kMetaAnchorGeneration}) {
    auto value = store.with_read([&](store::Connection& c) { return tables::get_meta(c, key); });
    EXPECT_TRUE(value.has_value());
    if (value && value->has_value()) out.emplace(std::string(key), **value);
  }
  return out;
}

// A key store in memory, so a test can take items away or change them.
class MemoryKeys final : public client::KeyStore {
 public:
  client::StorageResult<std::optional<core::SecretBuffer>> get(std::string_view name) override {
    // Checked before the lookup, so an item that is present is unreadable too. The detail text
    // given here comes back between the parentheses of the storage error that the last damage case
    // expects.
    if (fail) return std::unexpected(client::StorageError::of_detail("sleutelbron kapot"));
    const auto found = items.find(std::string(name));
    // An absent item is a success that holds no value, not an error. The engine reports the two
    // differently: absence as a Crypto error naming the item, a failed read as a Storage error.
    if (found == items.end()) return std::optional<core::SecretBuffer>{};
    return std::optional<core::SecretBuffer>(core::SecretBuffer(std::span<const std::uint8_t>(found->second)));
  }
  client::StorageResult<void> put(std::string_view name, std::span<const std::uint8_t> value) override {
    items[std::string(name)] = std::vector<std::uint8_t>(value.begin(), value.end());
    return {};
  }
  client::StorageResult<void> remove(std::string_view name) override {
    items.erase(std::string(name));
    return {};
  }
  // Public so that a test can erase, shorten or replace the bytes directly, without going through
  // `put` and `remove`.
  std::map<std::string, std::vector<std::uint8_t>> items;
  bool fail = false;
};

class OpenTest : public EngineTest {
 protected:
  // The device's real items, copied into a memory store.
  std::shared_ptr<MemoryKeys> memory_keys() {
    // Builds a new store on each call, so damage done to one copy can't reach the next case or the
    // real items of the device.
    auto real = harness_.key_store(phone_);
    auto keys = std::make_shared<MemoryKeys>();
    for (const auto name : {client::key_store::kAccountKek, client::key_store::kWrappedAccountSecret,
                            client::key_store::kWriterSecret, client::key_store::kWriterCert}) {
      auto item = real->get(name);
      EXPECT_TRUE(item.has_value() && item->has_value()) << name;
      if (item && item->has_value()) {
        keys->items[std::string(name)] = std::vector<std::uint8_t>((*item)->view().begin(), (*item)->view().end());
      }
    }
    return keys;
  }
};

TEST_F(OpenTest, AFreshDatabaseGetsItsMetaOnceAndASecondOpeningKeepsIt) {
  std::map<std::string, std::string> first;
  {
    // The block drops this handle to the engine before the second opening of the same database;
    // `first` is declared outside it because its values are compared after that.
    auto engine = harness_.open(phone_);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    first = meta_of(store_of(*(*engine)));
  }
  EXPECT_EQ(first.at("user_id"), ana_.user.to_uuid_text());
  EXPECT_EQ(first.at("server"), harness_.server().base_url());
  EXPECT_EQ(first.at("writer_id"), phone_.writer.to_uuid_text());
  EXPECT_EQ(first.at("default_policy"), "online_only");
  const auto& generation = first.at("anchor_generation");
  ASSERT_EQ(generation.size(), 32u);
  EXPECT_EQ(generation.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The text has no hyphens, so the third group starts at index 12, after groups of 8 and 4
  // digits, and its first digit is the version.
  EXPECT_EQ(generation[12], '4');  // a version-4 UUID

  // A second opening, asking for another policy, changes nothing.
  auto again = harness_.open(phone_, {.default_always_local = true});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Comparing the whole map covers the anchor generation as well: it is random, so a second
  // opening that made a new one would show here. The policy stays `online_only` although this
  // opening asked for the other.
  EXPECT_EQ(meta_of(store_of(*(*again))), first);
  // 4'194'304 is 4 * 1024 * 1024, so chunks of 4 MiB.
  EXPECT_EQ((*again)->chunk_size(), 4'194'304u);
}

TEST_F(OpenTest, ADatabaseOfAnotherAccountOrServerIsRefusedAndLeftAsItWas) {
  struct Case {
    std::string_view name;
    std::string_view key;
    std::string value;
  };
  const Case cases[] = {
      {"other account", kMetaUserId, core::Id16::random(core::system_random()).to_uuid_text()},
      {"same account, other server", kMetaServer, "https://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so the database holds the one planted key and no meta of an
    // earlier opening; the writer id check at the end depends on that.
    auto& device = harness_.add_device(ana_);
    {
      // Plants the foreign value before an engine has seen the database. The block closes this
      // store before the engine opens the same path.
      auto store = store::Store::open(device.db_path());
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE((*store)->with_tx([&](store::WriteTx& tx) { return tables::set_meta(tx, c.key, c.value); }));
    }
    auto engine = harness_.open(device);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().kind(), SyncError::Kind::Storage);
    EXPECT_EQ(engine.error().message(), kForeignState);
    // Opened anew after the refusal, so the reads below see what was committed and not some state
    // of the failed engine.
    auto store = store::Store::open(device.db_path());
    ASSERT_TRUE(store.has_value());
    auto kept = (*store)->with_read([&](store::Connection& connection) { return tables::get_meta(connection, c.key); });
    ASSERT_TRUE(kept.has_value());
    // `value_or("")` turns a lost key into an empty text, which differs from both planted values,
    // so a key that was removed fails here as well.
    EXPECT_EQ(kept->value_or(""), c.value);
    // Nothing of the failed transaction stays: the writer id was to be written after the checks.
    auto writer =
        (*store)->with_read([](store::Connection& connection) { return tables::get_meta(connection, kMetaWriterId); });
    ASSERT_TRUE(writer.has_value());
    EXPECT_FALSE(writer->has_value());
  }
}

TEST_F(OpenTest, OpeningReadsKnownHeadsPinsAndRootAndClearsStaleLeases) {
  // Three ids with separate parts: `unit` gets a known head, `never_pulled` has a row without one,
  // and `pinned` is a contact with a pin and no folder row.
  const auto unit = core::Id16::random(core::system_random());
  const auto never_pulled = core::Id16::random(core::system_random());
  const auto pinned = core::Id16::random(core::system_random());
  // The lease ends are computed from this reading of the harness clock. Were the clock to advance
  // before the opening, the second lease would be stale too and the count of 1 would no longer
  // hold.
  const auto now = harness_.clock()->now_ms();
  {
    auto store = store::Store::open(phone_.db_path());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto row = tables::FolderRow::fresh(unit, true);
      row.known_seq = 7;
      row.known_hash.fill(0x77);
      if (auto done = tables::upsert_folder(tx, row); !done) return done;
      if (auto done = tables::upsert_folder(tx, tables::FolderRow::fresh(never_pulled, false)); !done) return done;
      store::PinRow pin{pinned, {1, 2, 3}, "12345", std::nullopt, 1'600'000'000'123, true};
      if (auto done = tables::put_pin(tx, pin); !done) return done;
      // A root folder value that can't be parsed must not stop the opening: the engine opens and
      // `root_folder` stays empty, as checked below.
      if (auto done = tables::set_meta(tx, kMetaRootFolder, "not a uuid"); !done) return done;
      // One lease ends exactly now, one a millisecond later.
      auto a = tables::take_lease(tx, unit, "extensie-9", now - 1000, 1000);
      auto b = tables::take_lease(tx, never_pulled, "extensie-9", now - 1000, 1001);
      if (!a || !b) return std::unexpected(SyncError::storage("lease"));
      return {};
    }));
  }
  EventLog log;
  auto engine = harness_.open(phone_, {.events = log.sink()});
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_EQ(log.field_of("verlopen leases opgeruimd", "stale"), "1");
  EXPECT_EQ(log.field_of("motor geopend", "label"), "app-1");
  auto keys = (*engine)->lock_keys();
  // Two folder rows were stored but one head is expected: the row that came from `fresh()` without
  // a sequence number or hash must not show up as a known head.
  ASSERT_EQ(keys->secrets.known_heads.size(), 1u);
  EXPECT_EQ(keys->secrets.known_heads.at(unit).seq, 7u);
  EXPECT_EQ(keys->secrets.known_heads.at(unit).hash[0], 0x77);
  ASSERT_EQ(keys->secrets.pins.size(), 1u);
  EXPECT_EQ(keys->secrets.pins.at(pinned).fingerprint, "12345");
  EXPECT_FALSE(keys->secrets.root_folder.has_value());
  EXPECT_EQ(keys->user_id, ana_.user);
  // Opening by itself leaves the access token empty; the secrets checked above come from the local
  // database.
  EXPECT_TRUE(keys->secrets.access_token.empty());
}

TEST_F(OpenTest, OpeningRemovesSpoolCopiesNoOperationNames) {
  const auto spool = store::Store::spool_dir_for(phone_.db_path());
  {
    // Opened and closed once before the files are made: `std::ofstream` creates no directories, so
    // the spool directory has to exist by the time the loop runs.
    auto store = store::Store::open(phone_.db_path());
    ASSERT_TRUE(store.has_value());
  }
  // Has the name of a temporary spool copy, "tmp-" and 32 characters, while the outbox is empty,
  // so no operation refers to it.
  const auto orphan = spool / ("tmp-" + std::string(32, 'a'));
  const auto foreign = spool / "notitie.txt";  // not the spool's: never touched
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // on disk before the engine opens.
  for (const auto& path : {orphan, foreign}) std::ofstream(path) << "x";
  EventLog log;
  auto engine = harness_.open(phone_, {.events = log.sink()});
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(log.field_of("spoolbestanden zonder opdracht opgeruimd", "removed"), "1");
}

TEST_F(OpenTest, FailuresOfALostSessionGoBackToTheQueueOthersStayFailed) {
  const auto unit = core::Id16::random(core::system_random());
  std::int64_t lost = 0;
  std::int64_t refused = 0;
  std::int64_t bare_text = 0;
  {
    auto store = store::Store::open(phone_.db_path());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->with_tx([&](store::WriteTx& tx) -> Result<void> {
      // Gives the three rows the same kind, state and attempts, so the outcome and the error text
      // are what can decide which of them is retried.
      const auto insert = [&](std::optional<std::string> outcome, std::string error) -> Result<std::int64_t> {
        outbox::OutboxRow row;
        row.folder_id = unit;
        row.node_id = core::Id16::random(core::system_random());
        row.kind = outbox::OpKind::Modify;
        row.state = outbox::OpState::Failed;
        // Not zero, so that the reset to 0 on requeueing is visible.
        row.attempts = 3;
        row.created_ms = 1;
        row.outcome_json = std::move(outcome);
        row.error = std::move(error);
        return outbox::insert_outbox(tx, row);
      };
      auto a = insert(outbox::session_lost_outcome("Log opnieuw in.", 0, 0), "Log opnieuw in.");
      // Also a stored outcome of a failed operation, but for another reason: having an outcome is
      // not enough to be retried.
      auto b = insert(model::encode_outcome_at(model::OpResult{model::OpResult::Failed{"Geen toegang."}}, 0, 0),
                      "Geen toegang.");
      // The text alone is no proof of a lost session.
      auto c = insert(std::nullopt, std::string(outbox::kBare401));
      if (!a || !b || !c) return std::unexpected(SyncError::storage("insert"));
      lost = *a;
      refused = *b;
      bare_text = *c;
      return {};
    }));
  }
  EventLog log;
  auto engine = harness_.open(phone_, {.events = log.sink()});
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_EQ(log.field_of("door een verlopen sessie mislukte opdrachten opnieuw", "retried"), "1");
  // Reads the row through the opened engine's own store, after the opening has done its
  // requeueing, and returns a copy of it.
  const auto state_of = [&](std::int64_t op) {
    auto row = (*engine)->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return **row;
  };
  const auto requeued = state_of(lost);
  // A requeued operation starts over: attempts go from 3 to 0, and the error and the outcome are
  // both cleared, so nothing of the old failure stays on the row.
  EXPECT_EQ(requeued.state, outbox::OpState::Queued);
  EXPECT_EQ(requeued.attempts, 0u);
  EXPECT_FALSE(requeued.error.has_value());
  EXPECT_FALSE(requeued.outcome_json.has_value());
  EXPECT_EQ(state_of(refused).state, outbox::OpState::Failed);
  EXPECT_EQ(state_of(bare_text).state, outbox::OpState::Failed);
}

TEST_F(OpenTest, EachMissingOrDamagedSecretFailsWithItsOwnText) {
  using namespace client::key_store;
  const auto missing = [](std::string_view name) {
    return "Het geheim `" + std::string(name) + "` ontbreekt in de sleutelbron; log opnieuw in.";
  };
  struct Case {
    std::string_view name;
    std::function<void(MemoryKeys&)> damage;
    SyncError::Kind kind;
    std::string text;
  };
  // The first case removes two items to fix the order of the reads: the text must name the kek. An
  // empty kek is present, so it fails on length and not as missing. The other kek has 32 bytes,
  // which passes the length check and fails when the account secret is opened with it. The writer
  // secret is tried one byte below and one above 32. An unreadable key store is the one case with
  // a Storage error.
  const Case cases[] = {
      {"no kek, no wrapped secret: the kek is read first",
       [](MemoryKeys& k) {
         k.items.erase(std::string(kAccountKek));
         k.items.erase(std::string(kWrappedAccountSecret));
       },
       SyncError::Kind::Crypto, missing(kAccountKek)},
      {"kek of 0 bytes", [](MemoryKeys& k) { k.items[std::string(kAccountKek)] = {}; }, SyncError::Kind::Crypto,
       "Het geheim `account-kek` heeft niet de juiste lengte."},
      {"no wrapped secret", [](MemoryKeys& k) { k.items.erase(std::string(kWrappedAccountSecret)); },
       SyncError::Kind::Crypto, missing(kWrappedAccountSecret)},
      {"another kek", [](MemoryKeys& k) { k.items[std::string(kAccountKek)].assign(32, 0x42); },
       SyncError::Kind::Crypto, std::string(kAccountSecretShut)},
      {"writer secret of 31 bytes", [](MemoryKeys& k) { k.items[std::string(kWriterSecret)].resize(31); },
       SyncError::Kind::Crypto, std::string(kWriterSecretLength)},
      {"writer secret of 33 bytes", [](MemoryKeys& k) { k.items[std::string(kWriterSecret)].resize(33); },
       SyncError::Kind::Crypto, std::string(kWriterSecretLength)},
      {"no writer secret", [](MemoryKeys& k) { k.items.erase(std::string(kWriterSecret)); }, SyncError::Kind::Crypto,
       missing(kWriterSecret)},
      {"no writer certificate", [](MemoryKeys& k) { k.items.erase(std::string(kWriterCert)); }, SyncError::Kind::Crypto,
       missing(kWriterCert)},
      {"key store unreadable", [](MemoryKeys& k) { k.fail = true; }, SyncError::Kind::Storage,
       "De lokale toestand is niet te lezen of te schrijven (sleutelbron kapot)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage goes into a fresh copy before the opening, so exactly one case's damage is in
    // effect.
    auto keys = memory_keys();
    c.damage(*keys);
    auto engine = harness_.open(phone_, {.key_store = keys});
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().kind(), c.kind);
    EXPECT_EQ(engine.error().message(), c.text);
  }
  // The undamaged copy opens, so each failure above is its own damage.
  auto engine = harness_.open(phone_, {.key_store = memory_keys()});
  EXPECT_TRUE(engine.has_value()) << engine.error().message();
}

}  // namespace
}  // namespace kestrove::sync::engine::test
