// A unit owned by another account, with bea (a viewer), carl and dan (editors) as members; bea's device is the
// one under test. Its chain holds one file; serve() puts it on the loopback server.
#pragma once

#include <cstdint>

#include "engine/harness.h"
#include "test_chains.h"

namespace kestrove::sync::engine::test {

struct OthersUnit {
  explicit OthersUnit(std::uint64_t seed) : chain(seed) {}

  void serve() {
    chain.add_content(chain.owner_device(), {{.node = chain.new_node(), .name = "a.txt", .content = {1, 2}}});
    chain.add_member(bea, core::Role::Viewer);
    chain.add_member(carl, core::Role::Editor);
    chain.add_member(dan, core::Role::Editor);
    harness.serve(chain);
  }

  Harness harness;
  kestrove::test::TestChain chain;
  const kestrove::test::ChainAccount bea = chain.make_account("bea@example.test");
  const kestrove::test::ChainAccount carl = chain.make_account("carl@example.test");
  const kestrove::test::ChainAccount dan = chain.make_account("dan@example.test");
  const Account& bea_account = harness.adopt(bea);
  Device& device = harness.add_device(bea_account);
};

}  // namespace kestrove::sync::engine::test
