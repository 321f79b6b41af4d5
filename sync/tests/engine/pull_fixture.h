// The pull tests' world: one unit with two files on the loopback server, owned by an account with two devices.
// Device A (the chain's own device) writes to the unit through the client's own commit path; device B (the
// laptop) pulls it through its engine. Helpers count the change pages the server served and read B's rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/blake3.h"

#include "engine/core/units.h"
#include "engine/harness.h"
#include "engine/pull/pull.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::test {

namespace tables = store::tables;

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override;

  const core::Id16& unit() const { return chain_.folder(); }
  std::shared_ptr<Engine> open_b(std::string holder = "app-1");

  // Device A (the chain's own device) commits one new file of `size` bytes through the client's commit path; the
  // new link's seq.
  std::uint64_t commit_on_a(const std::string& name, std::size_t size = 3);

  // The "after" of every changes request the server got since the last clear.
  std::vector<std::uint64_t> pages_after() const;
  // Pulls the laptop with the server's record cleared first: one unit with one new link, loaded from where it
  // was (not a full load); the "after" of every changes request of that pull.
  std::vector<std::uint64_t> pull_laptop_one_new_link();
  testserver::BehavingServer& harness_server() const { return const_cast<Harness&>(harness_).server(); }

  tables::FolderRow row(Engine& engine);
  std::vector<tables::NodeRow> nodes(Engine& engine);
  bool has_node_named(Engine& engine, std::string_view name);
  std::optional<bool> lease_held(Engine& engine, std::string_view holder);
  // Takes the lease for `holder` as another engine over the same database would.
  void take_lease_as(Engine& engine, std::string_view holder);

  Harness harness_;
  kestrove::test::TestChain chain_{21};
  const core::Id16 a_ = chain_.new_node();
  const core::Id16 b_ = chain_.new_node();
  const Account& owner_ = harness_.adopt(chain_.owner());
  Device& laptop_device_ = harness_.add_device(owner_);
  EventLog log_;
  std::optional<client::api::Api> a_http_;
  std::unique_ptr<client::api::DirectApi> a_api_;
  std::optional<client::Unlocked> a_keys_;
  std::shared_ptr<Engine> laptop_;
};

}  // namespace kestrove::sync::engine::test
