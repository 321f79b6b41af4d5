// Two devices of one account on one unit of the loopback server: A is the chain's own device (a writer of the
// unit); B is a new device of the same account that registers itself as a writer when it first pushes. The
// fixture names the unit's root and serves the chain; the engines are opened by the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "engine/harness.h"

namespace kestrove::sync::engine::test {

struct TwoDevices {
  explicit TwoDevices(std::uint64_t seed) : chain_(seed) {}
  // With a server that keeps its state in `server_data` (Harness::restart_server).
  TwoDevices(std::uint64_t seed, const std::filesystem::path& server_data) : harness_(server_data), chain_(seed) {}

  Harness harness_;
  kestrove::test::TestChain chain_;
  const core::Id16 root_ = chain_.new_node();
  const Account& owner_ = harness_.adopt(chain_.owner());
  Device& a_device_ = harness_.add_chain_device(owner_, chain_.owner_device());
  Device& b_device_ = harness_.add_device(owner_);
  EventLog a_log_;
  EventLog b_log_;
  std::shared_ptr<Engine> a_;
  std::shared_ptr<Engine> b_;
};

}  // namespace kestrove::sync::engine::test
