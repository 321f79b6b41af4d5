// ForwardingApi: the FolderApi operations of a wrapper around another FolderApi, each passed on unchanged. A
// wrapper derives from ForwardingApi<Wrapper, Interfaces...> (the interfaces it implements, FolderApi among
// them), overrides the operations it handles differently, and defines server_url and
//
//   template <class Op> auto forward(Op&& op);
//
// which calls `op` with the wrapped FolderApi and returns its result (the place for a wrapper's token handling
// and retry). `op` may be called more than once; it borrows the operation's arguments. Whether the wrapper may
// be shared between threads is the wrapper's to say.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/api/interfaces.h"

namespace kestrove::client::api {

// Turns each FolderApi operation except server_url into a small callable and hands it to the
// private forward, which casts to Wrapper and runs the wrapper's own forward with it. The callable
// holds references to the arguments and works only while the operation is still on the stack, so a
// wrapper must run it before returning and not keep it. No state lives here. Where Interfaces
// bring in more than FolderApi, as ClientApi does with tokens and events, those extra pure
// operations stay for the wrapper to define.
template <class Wrapper, class... Interfaces>
class ForwardingApi : public Interfaces... {
 public:
  [[nodiscard]] ApiResult<std::vector<FolderSummary>> list_folders() override {
    return forward([&](FolderApi& api) { return api.list_folders(); });
  }
  // Inside the lambda the bare name is the id parameter, which hides this method; api.folder still
  // finds the operation because it is looked up in FolderApi.
  [[nodiscard]] ApiResult<FolderInfo> folder(const core::Id16& folder) override {
    return forward([&](FolderApi& api) { return api.folder(folder); });
  }
  [[nodiscard]] ApiResult<ChangesPage> changes(const core::Id16& folder, std::uint64_t after,
                                               std::uint32_t limit) override {
    return forward([&](FolderApi& api) { return api.changes(folder, after, limit); });
  }
  // ChainApi has a default for this, so leaving it out would still compile, but the page would
  // then be read at once on the calling thread. A wrapper that overrides only changes does not
  // affect this operation, which goes straight to the wrapped api. Text that is no valid page
  // fails later, in read_changes, where forward no longer sees it.
  [[nodiscard]] ApiResult<ChangesReply> changes_unread(const core::Id16& folder, std::uint64_t after,
                                                       std::uint32_t limit) override {
    return forward([&](FolderApi& api) { return api.changes_unread(folder, after, limit); });
  }
  [[nodiscard]] ApiResult<CreatedFolder> create_folder(const NewFolder& request) override {
    return forward([&](FolderApi& api) { return api.create_folder(request); });
  }
  // The arguments are passed on without being moved from, so a second run of op offers the same
  // bytes. An absent payload and a present but empty one stay distinct.
  [[nodiscard]] ApiResult<core::ChainAnchor> post_change(
      const core::Id16& folder, std::span<const std::uint8_t> signed_change,
      std::optional<std::span<const std::uint8_t>> payload,
      std::optional<std::span<const std::uint8_t>> ring_blob) override {
    return forward([&](FolderApi& api) { return api.post_change(folder, signed_change, payload, ring_blob); });
  }
  [[nodiscard]] ApiResult<std::vector<HeadEntry>> heads(const core::Id16& folder) override {
    return forward([&](FolderApi& api) { return api.heads(folder); });
  }
  [[nodiscard]] ApiResult<void> put_head(const core::Id16& folder, std::span<const std::uint8_t> signed_head) override {
    return forward([&](FolderApi& api) { return api.put_head(folder, signed_head); });
  }
  // One op is the whole listing: running it again starts from the beginning, since no page
  // position is passed.
  [[nodiscard]] ApiResult<std::vector<PurgedVersion>> purged(const core::Id16& folder) override {
    return forward([&](FolderApi& api) { return api.purged(folder); });
  }

  // A result holding false is still a success, so a wrapper's forward must test the result for
  // failure and not the value inside it.
  [[nodiscard]] ApiResult<bool> has_block(const core::Id16& folder, const core::BlockId& block) override {
    return forward([&](FolderApi& api) { return api.has_block(folder, block); });
  }
  [[nodiscard]] ApiResult<void> put_block(const core::Id16& folder, const core::BlockId& block,
                                          std::span<const std::uint8_t> content) override {
    return forward([&](FolderApi& api) { return api.put_block(folder, block, content); });
  }
  [[nodiscard]] ApiResult<std::vector<std::uint8_t>> get_block(const core::Id16& folder,
                                                               const core::BlockId& block) override {
    return forward([&](FolderApi& api) { return api.get_block(folder, block); });
  }
  // Relying on the BlockApi default would fetch the whole block before checking its size: with
  // max_size 4096, a block of 5000 bytes would be received in full and then refused. Forwarding
  // lets the wrapped api stop early. An override of get_block alone does not reach this path.
  [[nodiscard]] ApiResult<std::vector<std::uint8_t>> get_block_at_most(const core::Id16& folder,
                                                                       const core::BlockId& block,
                                                                       std::size_t max_size) override {
    return forward([&](FolderApi& api) { return api.get_block_at_most(folder, block, max_size); });
  }
  // Both ids have the same type, so the compiler would not notice them swapped.
  [[nodiscard]] ApiResult<void> adopt_blocks(const core::Id16& source, const core::Id16& target,
                                             std::span<const core::BlockId> blocks) override {
    return forward([&](FolderApi& api) { return api.adopt_blocks(source, target, blocks); });
  }

  [[nodiscard]] ApiResult<std::vector<LinkInfo>> links(const core::Id16& folder) override {
    return forward([&](FolderApi& api) { return api.links(folder); });
  }
  [[nodiscard]] ApiResult<void> create_link(const core::Id16& folder, const NewLink& link) override {
    return forward([&](FolderApi& api) { return api.create_link(folder, link); });
  }
  [[nodiscard]] ApiResult<void> update_link(const core::Id16& folder, const core::Id16& link,
                                            const LinkUpdate& update) override {
    return forward([&](FolderApi& api) { return api.update_link(folder, link, update); });
  }
  [[nodiscard]] ApiResult<void> revoke_link(const core::Id16& folder, const core::Id16& link) override {
    return forward([&](FolderApi& api) { return api.revoke_link(folder, link); });
  }
  [[nodiscard]] ApiResult<std::vector<AppKeyInfo>> app_keys(const core::Id16& folder) override {
    return forward([&](FolderApi& api) { return api.app_keys(folder); });
  }
  // The secret is returned straight through and no copy is kept here.
  [[nodiscard]] ApiResult<core::SecretBuffer> create_app_key(const core::Id16& folder, const NewAppKey& key) override {
    return forward([&](FolderApi& api) { return api.create_app_key(folder, key); });
  }
  [[nodiscard]] ApiResult<void> revoke_app_key(const core::Id16& folder, const core::Id16& key) override {
    return forward([&](FolderApi& api) { return api.revoke_app_key(folder, key); });
  }

  [[nodiscard]] ApiResult<ContactInfo> contact(std::string_view email) override {
    return forward([&](FolderApi& api) { return api.contact(email); });
  }

  [[nodiscard]] ApiResult<std::vector<OwnDevice>> own_devices() override {
    return forward([&](FolderApi& api) { return api.own_devices(); });
  }
  // With a void result there is no value to take out, so a wrapper's forward has to return the
  // result as it is to serve this and the other operations alike.
  [[nodiscard]] ApiResult<void> revoke_device(const core::Id16& device) override {
    return forward([&](FolderApi& api) { return api.revoke_device(device); });
  }
  [[nodiscard]] ApiResult<void> register_push(const core::Id16& device, const PushRegistration& registration) override {
    return forward([&](FolderApi& api) { return api.register_push(device, registration); });
  }
  [[nodiscard]] ApiResult<void> unregister_push(const core::Id16& device) override {
    return forward([&](FolderApi& api) { return api.unregister_push(device); });
  }

  [[nodiscard]] ApiResult<ReauthStart> reauth_start() override {
    return forward([&](FolderApi& api) { return api.reauth_start(); });
  }
  // Nothing is remembered from reauth_start; the caller brings the challenge token, and its text
  // must stay alive until forward returns.
  [[nodiscard]] ApiResult<void> reauth_finish(std::string_view challenge_token,
                                              const SecondFactorProof& proof) override {
    return forward([&](FolderApi& api) { return api.reauth_finish(challenge_token, proof); });
  }

 private:
  // The wrapper's forward hides this one and must be accessible from here, so public or with this
  // base as a friend. If the wrapper defines none, the call below finds this same function, whose
  // return type then depends on itself, and compilation fails.
  template <class Op>
  auto forward(Op&& op) {
    // The cast is unchecked: the object must really be a Wrapper, and no operation may be called
    // before its construction starts or after its destructor ends.
    return static_cast<Wrapper&>(*this).forward(std::forward<Op>(op));
  }
};

}  // namespace kestrove::client::api
