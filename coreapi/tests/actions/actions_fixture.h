// The sharing actions' world on the loopback server: Ana owns a root unit and a shared unit ("gedeeld") made
// through her own core's engine; Bo (two devices) and Cas (one device) are accounts she can share with. Cores
// open over a device's profile and database as the application does (pid 812); a child process (this test
// program run again) holds a unit lease in Ana's database on command, as the other program would.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/link/links.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/client/utc_time.h"
#include "kestrove/core/link.h"
#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/random.h"
#include "kestrove/coreapi/engine/core_config.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/keys.h"
#include "kestrove/sync/sync.h"
#include "kestrove/test/hex.h"

#include "child/self_child.h"
#include "engine/core_state.h"
#include "engine/harness.h"
#include "engine/key_stores.h"
#include "engine/open.h"
#include "engine/test_open.h"
#include "ids/ids.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"

namespace kestrove::coreapi::engine::test {

namespace fs = std::filesystem;
using sync::engine::test::Account;
using sync::engine::test::Device;
using sync::engine::test::EventLog;

inline constexpr const char* kLeaseHomeVar = "KESTROVE_LEASE_CHILD_HOME";
inline constexpr const char* kLeaseDbVar = "KESTROVE_LEASE_CHILD_DB";
inline constexpr const char* kLeaseKeyVar = "KESTROVE_LEASE_CHILD_KEY";
inline constexpr const char* kLeaseUnitVar = "KESTROVE_LEASE_CHILD_UNIT";
inline constexpr const char* kLeaseNowVar = "KESTROVE_LEASE_CHILD_NOW";

// The other program: a child process with a core of its own over Ana's database. On 'h' it takes the unit's
// lease and answers "ja" or "nee"; on 'r' it gives it back ("ok"); it ends when its input closes.
class LeaseChild {
 public:
  LeaseChild(const Device& device, const core::Id16& unit, std::int64_t now_ms)
      : child_("LeaseChildSide.*",
               {std::string(kLeaseHomeVar) + "=" + device.home->path().string(),
                std::string(kLeaseDbVar) + "=" + device.db_path().string(),
                std::string(kLeaseKeyVar) + "=" + kestrove::test::to_hex(device.kek.view()),
                std::string(kLeaseUnitVar) + "=" + ids::unit_id_text(unit),
                std::string(kLeaseNowVar) + "=" + std::to_string(now_ms)}) {
    ready_ = line() == "klaar";
  }

  bool ready() const { return ready_; }
  // Whether the child got the lease.
  bool take() { return ask('h') == "ja"; }
  void release() { EXPECT_EQ(ask('r'), "ok"); }

 private:
  std::string ask(char command) {
    EXPECT_TRUE(child_.send(command));
    return line();
  }
  // The next line the child prints that is one of its answers (the test runner prints lines of its own).
  std::string line() {
    while (auto text = child_.next_line()) {
      if (text->rfind("kind: ", 0) == 0) return text->substr(6);
    }
    return "(einde)";
  }

  coreapi::test::SelfChild child_;
  bool ready_ = false;
};

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ana_core_ = open_core_of(ana_phone_);
    ASSERT_NE(ana_core_, nullptr);
    root_ = make_unit(*ana_core_, "Kestrove", true);
    unit_ = make_unit(*ana_core_, "gedeeld", false);
    // Ana's local rows of both units, as her first sync makes them.
    ASSERT_TRUE(sync::engine::folders(engine_of(*ana_core_)).has_value());
    for (const auto& unit : {root_, unit_}) {
      auto pulled = sync::engine::pull_with(engine_of(*ana_core_), unit, {});
      ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    }
  }

  std::shared_ptr<SyncCore> open_core_of(const Device& device) {
    return open_device_core(device, {&cores_opened_, &registry_, harness_.clock(), log_.sink()});
  }
  static sync::engine::Engine& engine_of(SyncCore& core) { return *core.state().engine_; }

  // A new unit of the core's account, made on the server through its own engine.
  core::Id16 make_unit(SyncCore& core, std::string_view name, bool root) {
    const auto unit = core::Id16::random(core::system_random());
    auto made = sync::engine::with_unlocked(
        engine_of(core), unit, [&](client::api::FolderApi& api, client::Unlocked& keys) -> client::ClientResult<void> {
          client::chain::Quiet quiet;
          client::chain::WriteContext context{api, quiet, client::Confirm{client::Confirm::Defer{}},
                                              core::system_random()};
          auto created = client::chain::genesis::create_unit_with_id(context, keys, name, unit, root);
          if (!created) return std::unexpected(created.error());
          return {};
        });
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return unit;
  }

  std::string fingerprint_of(const Account& account) { return client::fingerprint_of(account.keys); }
  std::string text(const core::Id16& id) { return ids::unit_id_text(id); }

  std::optional<sync::store::tables::FolderRow> row_of(SyncCore& core, const core::Id16& unit) {
    auto& engine = engine_of(core);
    auto got = engine.with_read(
        [&](sync::store::Connection& c) { return sync::store::tables::get_folder(c, unit); });
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  std::uint64_t pulls_of(const core::Id16& unit) {
    auto row = row_of(*ana_core_, unit);
    return row ? row->pull_count : 0;
  }
  std::size_t requests() { return harness_.server().http().requests().size(); }
  // A folder link of Ana's on the server whose keys her engine makes a read-only pseudo member of the unit, as
  // the link steps do, ending at `expires` when given; the link's account keys. Its owner copy is sealed to Ana,
  // as a retirement opens it.
  core::AccountPublicKeys add_folder_link(const core::Id16& link_id,
                                          std::optional<client::UtcTime> expires = std::nullopt) {
    std::array<std::uint8_t, 32> raw{};
    core::system_random().fill(raw);
    const core::LinkKey key{core::SecretKey32::from(std::span<const std::uint8_t, 32>(raw))};
    auto pseudo = key.pseudo_member(link_id, std::nullopt);
    EXPECT_TRUE(pseudo.has_value());
    const auto keys = pseudo->public_keys;
    auto added = sync::engine::with_unlocked(
        engine_of(*ana_core_), unit_,
        [&](client::api::FolderApi& api, client::Unlocked& unlocked) -> client::ClientResult<void> {
          client::api::NewLink link;
          link.link_id = link_id;
          link.kind = "folder";
          auto wrap = key.wrap_key(link_id, std::nullopt);
          if (!wrap) return std::unexpected(client::ClientError::from(wrap.error()));
          auto copy = core::link::seal_link_owner_copy_with(unlocked.public_keys(), unit_, link_id, key, *wrap,
                                                            core::system_random());
          if (!copy) return std::unexpected(client::ClientError::from(copy.error()));
          link.owner_copy = *std::move(copy);
          link.account_public_keys = keys.encode();
          link.expires_at = expires;
          if (auto created = api.create_link(unit_, link); !created) {
            return std::unexpected(client::ClientError::from(created.error()));
          }
          client::chain::Quiet quiet;
          client::chain::WriteContext context{api, quiet, client::Confirm{client::Confirm::Defer{}},
                                              core::system_random()};
          client::chain::Views views;
          client::chain::Steps steps(context, unlocked, views);
          auto committed = steps.commit_membership(
              unit_, [&](const client::chain::FolderView& view, const client::Unlocked& me) {
                return client::chain::link::create_link_payload(view, me, keys, context.clock(), context.random);
              });
          if (!committed) return std::unexpected(committed.error());
          return {};
        });
    EXPECT_TRUE(added.has_value()) << added.error().message();
    return keys;
  }

  sync::engine::test::Harness harness_;
  const Account& ana_ = harness_.add_account("ana@example.test");
  Device& ana_phone_ = harness_.add_device(ana_);
  const Account& bo_ = harness_.add_account("bo@example.test");
  Device& bo_phone_ = harness_.add_device(bo_);
  Device& bo_laptop_ = harness_.add_device(bo_);
  const Account& cas_ = harness_.add_account("cas@example.test");
  Device& cas_phone_ = harness_.add_device(cas_);
  std::atomic<std::uint32_t> cores_opened_{0};
  KeyStoreRegistry registry_;
  EventLog log_;
  std::shared_ptr<SyncCore> ana_core_;
  core::Id16 root_;
  core::Id16 unit_;
};

}  // namespace kestrove::coreapi::engine::test
