// The world of the chain-writing tests: the behaving loopback server, accounts and devices with real keys (made
// by the test chain builder from a seed), each device with its own session, its unlocked account and a
// ScriptedApi in front of the real calls that counts them and can answer in the server's place: chain conflicts,
// another head, a refused head publication, a failing block download.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/api/forwarding_api.h"
#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/pins.h"
#include "kestrove/client/unlock.h"
#include "kestrove/testserver/behaving_server.h"

#include "fakes/recording_io.h"
#include "fakes/served_chain.h"
#include "fakes/test_chains.h"

namespace kestrove::test {

// Passes every call on to the real one, counting some, and answers in the server's place where a test says so.
class ScriptedApi final : public client::api::ForwardingApi<ScriptedApi, client::api::FolderApi> {
 public:
  explicit ScriptedApi(client::api::FolderApi& inner) : inner_(inner) {}

  client::api::ApiResult<core::ChainAnchor> post_change(
      const core::Id16& folder, std::span<const std::uint8_t> signed_change,
      std::optional<std::span<const std::uint8_t>> payload,
      std::optional<std::span<const std::uint8_t>> ring_blob) override {
    ++posts;
    if (conflicts > 0) {
      --conflicts;
      return std::unexpected(client::api::ApiFailure::ChainConflict{core::ChainAnchor{}});
    }
    if (drop_ring_blob) ring_blob.reset();
    auto answer = inner_.post_change(folder, signed_change, payload, ring_blob);
    if (answer && tweak_head) tweak_head(*answer);
    return answer;
  }
  client::api::ApiResult<client::api::CreatedFolder> create_folder(const client::api::NewFolder& request) override {
    created.push_back(request);
    if (tweak_request) tweak_request(created.back());
    auto answer = inner_.create_folder(created.back());
    if (answer && tweak_created) tweak_created(*answer);
    return answer;
  }
  client::api::ApiResult<void> put_head(const core::Id16& folder, std::span<const std::uint8_t> head) override {
    ++head_puts;
    if (refuse_heads) return std::unexpected(client::api::ApiFailure::Server{"unavailable", "even niet", {}, 503});
    return inner_.put_head(folder, head);
  }
  client::api::ApiResult<std::vector<client::api::HeadEntry>> heads(const core::Id16& folder) override {
    ++loads;  // every load asks for the heads once
    return inner_.heads(folder);
  }
  client::api::ApiResult<bool> has_block(const core::Id16& folder, const core::BlockId& block) override {
    ++has_asks;
    return inner_.has_block(folder, block);
  }
  client::api::ApiResult<void> put_block(const core::Id16& folder, const core::BlockId& block,
                                         std::span<const std::uint8_t> content) override {
    ++block_puts;
    return inner_.put_block(folder, block, content);
  }
  client::api::ApiResult<std::vector<std::uint8_t>> get_block(const core::Id16& folder,
                                                              const core::BlockId& block) override {
    ++block_gets;
    if (fail_get_at && *fail_get_at == block_gets) {
      return std::unexpected(client::api::ApiFailure::connection(client::api::kConnectFailed));
    }
    return inner_.get_block(folder, block);
  }
  std::optional<std::string> server_url() const override { return inner_.server_url(); }

  // Chain conflicts to answer before passing posts on.
  int conflicts = 0;
  std::function<void(core::ChainAnchor&)> tweak_head;
  std::function<void(client::api::CreatedFolder&)> tweak_created;
  std::function<void(client::api::NewFolder&)> tweak_request;
  bool drop_ring_blob = false;
  bool refuse_heads = false;
  std::optional<int> fail_get_at;  // the n-th get_block (from 1) fails

  int posts = 0;
  int loads = 0;
  int head_puts = 0;
  int has_asks = 0;
  int block_puts = 0;
  int block_gets = 0;
  std::vector<client::api::NewFolder> created;

 private:
  friend class client::api::ForwardingApi<ScriptedApi, client::api::FolderApi>;
  template <class Op>
  auto forward(Op&& op) {
    return op(inner_);
  }

  client::api::FolderApi& inner_;
};

// One device of one account, signed in on the server.
struct Party {
  Party(testserver::BehavingServer& server, const ChainAccount& account_in, ChainDevice device_in, std::uint64_t seed)
      : account(account_in),
        device(std::move(device_in)),
        http(api_for(server, device)),
        direct(*http),
        api(direct),
        random(seed) {
    client::Secrets secrets;
    secrets.writer_cert = device.cert.encode();
    me.emplace(client::Unlocked::create(account.secret.clone(), device.secret.clone(), account.user, device.writer,
                                        std::move(secrets)));
  }

  client::chain::WriteContext context() {
    return client::chain::WriteContext{api, io, confirm, random, [this] { return ++clock_ms; }};
  }
  // Pins `other` (confirmed: as if its fingerprint had been compared).
  void pin(const ChainAccount& other) {
    client::Pins(me->secrets.pins).pin(other.user, other.keys, other.email, /*confirmed=*/true);
  }

  const ChainAccount& account;
  ChainDevice device;
  std::optional<client::api::Api> http;
  client::api::DirectApi direct;
  ScriptedApi api;
  std::optional<client::Unlocked> me;
  RecordingIo io;
  SeededRandom random;
  client::Confirm confirm{client::Confirm::Defer{}};
  std::uint64_t clock_ms = 1'800'000'000'000;
};

class WriteWorld {
 public:
  explicit WriteWorld(std::uint64_t seed = 11) : seed_(seed), random_(seed), keys_(seed) {
    server_ = testserver::BehavingServer::start(random_);
    if (!server_) core::fatal("write world: no server");
  }

  // A new account (with the test chain's owner as the first) and its first device.
  Party& account(std::string email) {
    accounts_.push_back(std::make_unique<ChainAccount>(keys_.make_account(std::move(email))));
    return device_of(*accounts_.back());
  }
  // One more device of an account.
  Party& device_of(const ChainAccount& account) {
    ChainDevice device = keys_.make_device(account);
    if (!server_->add_account(account.user, account.email, account.keys.encode(), {device.cert.encode()})) {
      core::fatal("write world: account refused");
    }
    parties_.push_back(std::make_unique<Party>(*server_, account, std::move(device), seed_ * 100 + parties_.size()));
    if (!parties_.back()->http) core::fatal("write world: no session");
    return *parties_.back();
  }

  testserver::BehavingServer& server() { return *server_; }

 private:
  std::uint64_t seed_;
  SeededRandom random_;
  TestChain keys_;  // only its accounts and devices are used
  std::unique_ptr<testserver::BehavingServer> server_;
  std::deque<std::unique_ptr<ChainAccount>> accounts_;
  std::deque<std::unique_ptr<Party>> parties_;
};

// A file entry of `size` bytes in chunks of `chunk` bytes, sealed under a fresh key and uploaded; its key
// counts as wrapped under `generation` when given.
inline client::chain::PendingEntry file_entry(Party& party, const core::Id16& unit, std::string name,
                                              std::optional<core::Id16> parent, std::size_t size, std::size_t chunk,
                                              std::optional<std::uint32_t> generation) {
  client::chain::PendingEntry entry;
  entry.node_id = core::Id16::random(party.random);
  auto key = std::make_shared<const core::NodeKey>(core::NodeKey::generate(party.random));
  entry.meta.kind = core::NodeMeta::kKindFile;
  entry.meta.name = std::move(name);
  entry.meta.parent_id = parent;
  entry.meta.size = size;
  entry.meta.chunk_size = static_cast<std::uint32_t>(chunk);
  core::Bytes content(size);
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 3);
  entry.meta.content_hash = core::crypto::blake3(content);
  std::size_t at = 0;
  do {
    const std::size_t length = std::min(chunk, size - at);
    auto sealed = core::chunk::encrypt_chunk(key->key, entry.node_id, core::ByteView(content).subspan(at, length));
    if (!sealed) core::fatal("file entry: chunk refused");
    if (!party.api.put_block(unit, sealed->block_id, sealed->sealed)) core::fatal("file entry: upload refused");
    entry.chunk_ids.push_back(sealed->block_id);
    entry.meta.chunks.push_back(core::ChunkEntry{sealed->block_id, static_cast<std::uint32_t>(length)});
    at += length;
  } while (at < size);
  entry.key = std::move(key);
  entry.wrap_generation = generation;
  return entry;
}

}  // namespace kestrove::test
