// The engine's ring cache as intake uses it: a unit's ring is opened from the key store once and used again
// while the rows it came from stay the same; a rotation, a changed grant or ring, or a changed pin opens afresh
// (or finds no ring), never the ring cached before.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/pins.h"

#include "engine/core/pins.h"
#include "engine/core/ring.h"
#include "engine/intake/intake.h"
#include "engine/intake_fixture.h"
#include "engine/items/items.h"
#include "store/tables/pins.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;

// Counts the secrets read through it.
class CountingKeyStore final : public client::KeyStore {
 public:
  explicit CountingKeyStore(std::shared_ptr<client::KeyStore> inner) : inner_(std::move(inner)) {}
  client::StorageResult<std::optional<core::SecretBuffer>> get(std::string_view name) override {
    ++reads;
    return inner_->get(name);
  }
  client::StorageResult<void> put(std::string_view name, std::span<const std::uint8_t> value) override {
    return inner_->put(name, value);
  }
  client::StorageResult<void> remove(std::string_view name) override { return inner_->remove(name); }

  std::atomic<int> reads{0};

 private:
  std::shared_ptr<client::KeyStore> inner_;
};

class RingCacheTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    if (HasFatalFailure()) return;
    // The same database, under an engine that reads its secrets through the counter.
    engine_.reset();
    keys_ = std::make_shared<CountingKeyStore>(harness_.key_store(phone_));
    auto opened = harness_.open(phone_, {.key_store = keys_, .events = log_.sink()});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    keys_->reads = 0;
  }

  // A new folder in `unit` under `parent`; the queued row.
  outbox::OutboxRow new_folder(const core::Id16& unit, const core::Id16& parent) {
    auto made = create_folder(*engine_, {unit, parent}, "map-" + std::to_string(++made_));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? row_of(*made) : outbox::OutboxRow{};
  }

  // Whether the row's node key opens with `ring` at the generation the row names.
  static bool opens_with(const core::FolderKeyRing& ring, const outbox::OutboxRow& row) {
    if (!row.wrapped_node_key || !row.wrap_generation) return false;
    auto key = core::node::unwrap_node_key(ring, row.folder_id, row.node_id, *row.wrapped_node_key);
    return key && key->first == *row.wrap_generation;
  }

  store::tables::FolderRow folder_row(const core::Id16& unit) {
    auto row = engine_->with_read(
        [&](store::Connection& connection) { return store::tables::get_folder(connection, unit); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : store::tables::FolderRow{};
  }
  void store_row(const store::tables::FolderRow& row) {
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_folder(tx, row); }));
  }

  // Rotates unit_'s ring and stores what a pulled rotation leaves: the snapshot at the new generation, the ring
  // sealed under the new key and this account's grant of it.
  void rotate_unit() {
    auto& random = core::system_random();
    auto& ring = rings_.at(unit_);
    ASSERT_TRUE(ring.rotate(random).has_value());
    core::FolderState state;
    state.folder_id = unit_;
    state.anchor_seq = 4;
    state.members = {{ana_.user, core::Role::Owner}};
    state.generation = ring.generation();
    auto row = folder_row(unit_);
    row.snapshot = snapshot::encode(state, root_, false, {}, {}, {});
    row.ring_blob = ring.seal_ring(random);
    auto grant = core::share::grant_folder_key(ana_.secret, ana_.user, ana_.keys, unit_, ring.current(),
                                               core::ChainAnchor{4, {}}, 2000, random);
    ASSERT_TRUE(grant.has_value());
    row.my_grant = grant->encode();
    generations_[unit_] = ring.generation();
    store_row(row);
  }

  std::shared_ptr<CountingKeyStore> keys_;
  int made_ = 0;
};

TEST_F(RingCacheTest, LaterIntakesUseTheRingOpenedFirst) {
  const auto first = new_folder(unit_, root_);
  const int opening = keys_->reads;
  EXPECT_GT(opening, 0);
  EXPECT_TRUE(opens_with(rings_.at(unit_), first));

  const auto second = new_folder(unit_, folder_);
  auto file = create_file(*engine_, {unit_, root_}, "los-2.txt", content("b.txt", "inhoud"));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(keys_->reads, opening);
  EXPECT_TRUE(opens_with(rings_.at(unit_), second));
  EXPECT_TRUE(opens_with(rings_.at(unit_), row_of(*file)));

  // Another unit has its own ring.
  const auto elsewhere = new_folder(other_, other_root_);
  EXPECT_EQ(keys_->reads, 2 * opening);
  EXPECT_TRUE(opens_with(rings_.at(other_), elsewhere));
  EXPECT_FALSE(opens_with(rings_.at(unit_), elsewhere));

  // Dropping the unit's cache drops its ring with the view.
  engine_->drop_cache(unit_);
  EXPECT_TRUE(opens_with(rings_.at(unit_), new_folder(unit_, root_)));
  EXPECT_EQ(keys_->reads, 3 * opening);
}

// The version listing opens its ring through the same cache as intake: after intake opened it, listing reads
// no secret, and after a rotation the listing opens the new ring once for both.
TEST_F(RingCacheTest, VersionListingsShareTheRingWithIntake) {
  (void)new_folder(unit_, root_);
  const int opening = keys_->reads;
  ASSERT_GT(opening, 0);
  ASSERT_TRUE(versions(*engine_, {unit_, file_}).has_value());
  ASSERT_TRUE(versions(*engine_, {unit_, folder_}).has_value());
  EXPECT_EQ(keys_->reads, opening);

  rotate_unit();
  ASSERT_TRUE(versions(*engine_, {unit_, file_}).has_value());
  EXPECT_EQ(keys_->reads, 2 * opening);
  EXPECT_TRUE(opens_with(rings_.at(unit_), new_folder(unit_, root_)));
  EXPECT_EQ(keys_->reads, 2 * opening);
}

TEST_F(RingCacheTest, ARotatedRingIsOpenedAfresh) {
  (void)new_folder(unit_, root_);
  const int opening = keys_->reads;
  rotate_unit();

  const auto after = new_folder(unit_, root_);
  EXPECT_EQ(after.wrap_generation, std::optional<std::uint32_t>{2});
  EXPECT_TRUE(opens_with(rings_.at(unit_), after));
  EXPECT_EQ(keys_->reads, 2 * opening);
  // The rotated ring is cached in turn.
  EXPECT_EQ(new_folder(unit_, root_).wrap_generation, std::optional<std::uint32_t>{2});
  EXPECT_EQ(keys_->reads, 2 * opening);
}

TEST_F(RingCacheTest, ARowThatNoLongerGivesTheRingFindsNoneCached) {
  struct Case {
    const char* label;
    std::function<void(store::tables::FolderRow&)> change;
  };
  const auto other_row = folder_row(other_);
  const Case cases[] = {
      {"the grant of another unit", [&](auto& row) { row.my_grant = other_row.my_grant; }},
      {"a grant that does not decode", [](auto& row) { row.my_grant = {1, 2, 3}; }},
      {"the ring of another unit", [&](auto& row) { row.ring_blob = other_row.ring_blob; }},
      {"a snapshot that does not decode", [](auto& row) { row.snapshot = {'{'}; }},
      {"no snapshot", [](auto& row) { row.snapshot.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto kept = folder_row(unit_);
    (void)new_folder(unit_, root_);  // the ring is cached
    auto changed = kept;
    c.change(changed);
    store_row(changed);
    const auto made = create_folder(*engine_, {unit_, root_}, "geweigerd");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), SyncError::Kind::Crypto);
    EXPECT_EQ(made.error().message(), kRingShut);
    store_row(kept);
  }
}

TEST_F(RingCacheTest, ASharersGrantFollowsThePinThatCheckedIt) {
  // A unit shared by bob: ana's grant is checked against bob's pinned keys.
  const auto& bob = harness_.add_account("bob@example.test");
  auto& random = core::system_random();
  const auto shared = id(0xA4);
  const auto shared_root = id(0xC4);
  auto ring = core::FolderKeyRing::create(shared, random);
  core::FolderState state;
  state.folder_id = shared;
  state.anchor_seq = 2;
  state.members = {{bob.user, core::Role::Owner}, {ana_.user, core::Role::Editor}};
  state.generation = ring.generation();
  auto row = store::tables::FolderRow::fresh(shared, false);
  row.snapshot = snapshot::encode(state, shared_root, false, {}, {}, {});
  row.ring_blob = ring.seal_ring(random);
  auto grant = core::share::grant_folder_key(bob.secret, bob.user, ana_.keys, shared, ring.current(),
                                             core::ChainAnchor{1, {}}, 1000, random);
  ASSERT_TRUE(grant.has_value());
  row.my_grant = grant->encode();
  store_row(row);
  put_node(shared, shared_root, std::nullopt, "", 2);

  const auto pin_of = [](const core::Id16& user, const core::AccountPublicKeys& keys) {
    return pin_to_row(user, client::Pin{keys.encode(), client::fingerprint_of(keys), std::nullopt,
                                        utc_from_ms(5000), true});
  };
  const auto put = [&](const store::PinRow& pin) {
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::put_pin(tx, pin); }));
  };
  put(pin_of(bob.user, bob.keys));
  const auto first = new_folder(shared, shared_root);
  EXPECT_TRUE(opens_with(ring, first));
  const int opening = keys_->reads;
  EXPECT_TRUE(opens_with(ring, new_folder(shared, shared_root)));
  EXPECT_EQ(keys_->reads, opening);

  // Bob's pin now holds other keys: his grant no longer checks, whatever was cached.
  const auto stranger = core::AccountSecret::generate(random);
  put(pin_of(bob.user, stranger.public_keys(bob.user)));
  const auto refused = create_folder(*engine_, {shared, shared_root}, "geweigerd");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kRingShut);

  put(pin_of(bob.user, bob.keys));
  EXPECT_TRUE(opens_with(ring, new_folder(shared, shared_root)));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
