// The FolderApi of one Api: each operation is the endpoint's one request, with no retry and no token handling
// beyond the Api's own; contact and own_devices are the endpoints lookup_contact and devices. The account
// flows use it where they hold an Api directly; the sync side's wrappers add the token synchronisation.
// Borrows the Api, which must outlive it. Shared between threads as freely as the Api.
#pragma once

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/interfaces.h"

namespace kestrove::client::api {

// Adapts the free endpoint functions of this namespace to the virtual FolderApi interface, so
// callers written against that interface can run on a plain Api. The reference to the Api is its
// only data member: nothing is remembered between calls, and the object cannot be assigned. Many
// members share their name with a free function and hide it inside the class, so a body reaches
// the free one only by qualifying it, as in api::has_block(api_, ...).
class DirectApi final : public FolderApi {
 public:
  explicit DirectApi(Api& api) : api_(api) {}

  [[nodiscard]] ApiResult<std::vector<FolderSummary>> list_folders() override;
  [[nodiscard]] ApiResult<FolderInfo> folder(const core::Id16& folder) override;
  [[nodiscard]] ApiResult<ChangesPage> changes(const core::Id16& folder, std::uint64_t after,
                                               std::uint32_t limit) override;
  [[nodiscard]] ApiResult<ChangesReply> changes_unread(const core::Id16& folder, std::uint64_t after,
                                                       std::uint32_t limit) override;
  [[nodiscard]] ApiResult<CreatedFolder> create_folder(const NewFolder& request) override;
  // An absent optional differs from one holding an empty span. `payload` and `ring_blob` have the
  // same type, so swapping them still compiles.
  [[nodiscard]] ApiResult<core::ChainAnchor> post_change(
      const core::Id16& folder, std::span<const std::uint8_t> signed_change,
      std::optional<std::span<const std::uint8_t>> payload,
      std::optional<std::span<const std::uint8_t>> ring_blob) override;
  [[nodiscard]] ApiResult<std::vector<HeadEntry>> heads(const core::Id16& folder) override;
  [[nodiscard]] ApiResult<void> put_head(const core::Id16& folder, std::span<const std::uint8_t> signed_head) override;
  // A missing block is a successful result holding false. Testing the result itself only asks
  // whether the call succeeded; the answer is in its value.
  [[nodiscard]] ApiResult<bool> has_block(const core::Id16& folder, const core::BlockId& block) override;
  [[nodiscard]] ApiResult<void> put_block(const core::Id16& folder, const core::BlockId& block,
                                          std::span<const std::uint8_t> content) override;
  [[nodiscard]] ApiResult<std::vector<std::uint8_t>> get_block(const core::Id16& folder,
                                                               const core::BlockId& block) override;
  // The limit refuses, it does not truncate: with `max_size` 100, a body of 101 bytes fails as an
  // unreadable reply.
  [[nodiscard]] ApiResult<std::vector<std::uint8_t>> get_block_at_most(const core::Id16& folder,
                                                                       const core::BlockId& block,
                                                                       std::size_t max_size) override;
  // Source comes first, yet the request goes to the target's path: adopt_blocks(A, B, ids) posts
  // to folder B with A as "from". Both are Id16, so the compiler does not catch a swap.
  [[nodiscard]] ApiResult<void> adopt_blocks(const core::Id16& source, const core::Id16& target,
                                             std::span<const core::BlockId> blocks) override;
  [[nodiscard]] ApiResult<std::vector<PurgedVersion>> purged(const core::Id16& folder) override;
  [[nodiscard]] ApiResult<std::vector<LinkInfo>> links(const core::Id16& folder) override;
  [[nodiscard]] ApiResult<void> create_link(const core::Id16& folder, const NewLink& link) override;
  [[nodiscard]] ApiResult<void> update_link(const core::Id16& folder, const core::Id16& link,
                                            const LinkUpdate& update) override;
  [[nodiscard]] ApiResult<void> revoke_link(const core::Id16& folder, const core::Id16& link) override;
  [[nodiscard]] ApiResult<std::vector<AppKeyInfo>> app_keys(const core::Id16& folder) override;
  [[nodiscard]] ApiResult<core::SecretBuffer> create_app_key(const core::Id16& folder, const NewAppKey& key) override;
  [[nodiscard]] ApiResult<void> revoke_app_key(const core::Id16& folder, const core::Id16& key) override;
  [[nodiscard]] ApiResult<ContactInfo> contact(std::string_view email) override;
  [[nodiscard]] ApiResult<std::vector<OwnDevice>> own_devices() override;
  [[nodiscard]] ApiResult<void> revoke_device(const core::Id16& device) override;
  [[nodiscard]] ApiResult<void> register_push(const core::Id16& device, const PushRegistration& registration) override;
  [[nodiscard]] ApiResult<void> unregister_push(const core::Id16& device) override;
  // The reply's challenge token must be handed to reauth_finish; this object does not keep it, so
  // the caller holds it in between.
  [[nodiscard]] ApiResult<ReauthStart> reauth_start() override;
  [[nodiscard]] ApiResult<void> reauth_finish(std::string_view challenge_token,
                                              const SecondFactorProof& proof) override;
  // Asks the Api on each call, so no copy here can go stale.
  std::optional<std::string> server_url() const override { return api_.server_url(); }

 private:
  Api& api_;
};

}  // namespace kestrove::client::api
