// Two units of two accounts for copies from one into the other, on the loopback server: the owner of the target
// unit is an editor of the source unit (another account's). The source holds "foto.jpg" as node `taken_`; the
// target holds "oud.txt" under that same node id when it is served with the id taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/blocks.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"
#include "kestrove/sync/cancel.h"

#include "engine/fetch/fetch.h"
#include "engine/harness.h"
#include "engine/owner/owner.h"
#include "engine/pull/pull.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine::test {

class CopyUnitsTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kOld = "de oude inhoud";
  static constexpr std::string_view kPhoto = "de foto uit de andere eenheid";
  static core::Bytes as_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

  CopyUnitsTest(std::uint64_t target_seed, std::uint64_t source_seed)
      : target_(target_seed), source_(source_seed, "ander@example.test") {}

  const core::Id16& target() const { return target_.folder(); }
  const core::Id16& source() const { return source_.folder(); }

  // Builds both units (the target with "oud.txt" under the copy's id when `taken`) and serves them with their
  // blocks.
  void serve(bool taken) {
    target_.add_folder_node(target_.owner_device(), target_root_, "doel");
    if (taken) target_.add_file(target_.owner_device(), taken_, "oud.txt", target_root_, as_bytes(kOld));
    source_.add_folder_node(source_.owner_device(), source_root_, "bron");
    source_.add_file(source_.owner_device(), taken_, "foto.jpg", source_root_, as_bytes(kPhoto));
    source_.add_member(target_.owner(), core::Role::Editor);
    harness_.serve(target_);
    harness_.serve(source_);
    for (auto* chain : {&target_, &source_}) {
      auto api = kestrove::test::api_for(harness_.server(), chain->owner_device());
      ASSERT_TRUE(api.has_value());
      for (const auto& [block, bytes] : chain->blocks()) {
        ASSERT_TRUE(client::api::put_block(*api, chain->folder(), block, bytes).has_value());
      }
    }
  }

  // Opens the engine of the target owner's device that edits the source: it confirms the source's owner and
  // pulls both units. Null (with the test failed) when that does not go through.
  std::shared_ptr<Engine> open_editor(Device& device, EventLog& log) {
    auto opened = harness_.open(device, {.events = log.sink()});
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (!opened) return nullptr;
    Engine& engine = **opened;
    (void)pull_all(engine);
    auto confirmed = confirm_owner(engine, source(), client::fingerprint_of(source_.owner().keys));
    EXPECT_TRUE(confirmed.has_value()) << confirmed.error().message();
    for (const auto& pulled : pull_all(engine)) {
      EXPECT_TRUE(pulled.has_value()) << pulled.error().message();
      if (!pulled) return nullptr;
    }
    return confirmed ? *opened : nullptr;
  }

  // The copy of the source's file into the target under its source node id, as a move between units queues it,
  // at `version` of the source, with a fresh node key wrapped for that id.
  outbox::OutboxRow copy_row(std::int64_t version) {
    auto& random = core::system_random();
    auto row = outbox::OutboxRow::make(target(), taken_, outbox::OpKind::CreateFile, harness_.clock()->now_ms());
    row.parent_id = target_root_;
    row.name = std::vector<std::uint8_t>{'f', 'o', 't', 'o', '.', 'j', 'p', 'g'};
    row.size = kPhoto.size();
    row.content_hash = core::crypto::blake3(as_bytes(kPhoto));
    row.modified_ms = 1000;
    const auto key = core::NodeKey::generate(random);
    row.wrapped_node_key =
        core::node::wrap_node_key(key.key.view(), target_.ring().current(), target(), taken_, random);
    row.wrap_generation = target_.ring().generation();
    row.source = outbox::OutboxSource{source(), taken_, version};
    return row;
  }

  // The bytes `engine` fetches for the target's node `id`, written under the device's home.
  std::string content(Engine& engine, const Device& device, const core::Id16& id) {
    const auto path = device.home->path() / ("uit-" + id.to_uuid_text());
    core::CancelFlag never;
    auto fetched = fetch_content_with(engine, target(), id, std::nullopt, path, never);
    EXPECT_TRUE(fetched.has_value()) << fetched.error().message();
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  Harness harness_;
  kestrove::test::TestChain target_;
  kestrove::test::TestChain source_;
  const core::Id16 target_root_ = target_.new_node();
  const core::Id16 source_root_ = source_.new_node();
  const core::Id16 taken_ = target_.new_node();
  const Account& owner_ = harness_.adopt(target_.owner());
};

}  // namespace kestrove::sync::engine::test
