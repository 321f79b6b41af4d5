/*
 * Forwards each method to a free function of the api namespace, handing it the api_ this object
 * works with. No result is cached, retried or altered on the way, so limits, error mapping and
 * request building are those of the functions called. A change in behaviour belongs in those
 * functions; a change of signature has to be made in both places.
 */
#include "kestrove/client/api/direct_api.h"

namespace kestrove::client::api {

// The api:: qualifier is needed throughout: inside a member, the plain name would find the member
// itself and hide the free function.
ApiResult<std::vector<FolderSummary>> DirectApi::list_folders() { return api::list_folders(api_); }
ApiResult<FolderInfo> DirectApi::folder(const core::Id16& folder) { return api::folder(api_, folder); }
ApiResult<ChangesPage> DirectApi::changes(const core::Id16& folder, std::uint64_t after, std::uint32_t limit) {
  return api::changes(api_, folder, after, limit);
}
// Takes the same range as changes but returns a ChangesReply in place of a ChangesPage.
ApiResult<ChangesReply> DirectApi::changes_unread(const core::Id16& folder, std::uint64_t after,
                                                  std::uint32_t limit) {
  return api::changes_unread(api_, folder, after, limit);
}
ApiResult<CreatedFolder> DirectApi::create_folder(const NewFolder& request) {
  return api::create_folder(api_, request);
}
// Both optional spans are passed on untouched, so an absent payload stays distinct from one that
// is present but empty.
ApiResult<core::ChainAnchor> DirectApi::post_change(const core::Id16& folder,
                                                    std::span<const std::uint8_t> signed_change,
                                                    std::optional<std::span<const std::uint8_t>> payload,
                                                    std::optional<std::span<const std::uint8_t>> ring_blob) {
  return api::post_change(api_, folder, signed_change, payload, ring_blob);
}
ApiResult<std::vector<HeadEntry>> DirectApi::heads(const core::Id16& folder) { return api::heads(api_, folder); }
ApiResult<void> DirectApi::put_head(const core::Id16& folder, std::span<const std::uint8_t> signed_head) {
  return api::put_head(api_, folder, signed_head);
}
// False means the server answered 404. Any other refusal or a lost connection comes back as an
// error, so it must not be taken for a missing block.
ApiResult<bool> DirectApi::has_block(const core::Id16& folder, const core::BlockId& block) {
  return api::has_block(api_, folder, block);
}
// Empty content is allowed and goes out as a body of zero bytes.
ApiResult<void> DirectApi::put_block(const core::Id16& folder, const core::BlockId& block,
                                     std::span<const std::uint8_t> content) {
  return api::put_block(api_, folder, block, content);
}
// Gives no size limit, so the default in the declaration of api::get_block applies.
ApiResult<std::vector<std::uint8_t>> DirectApi::get_block(const core::Id16& folder, const core::BlockId& block) {
  return api::get_block(api_, folder, block);
}
// A longer block fails as unreadable and is never cut short. With max_size 100 and 80 bytes
// received, a chunk of 30 exceeds the 20 left and stops the transfer.
ApiResult<std::vector<std::uint8_t>> DirectApi::get_block_at_most(const core::Id16& folder, const core::BlockId& block,
                                                                  std::size_t max_size) {
  return api::get_block(api_, folder, block, max_size);
}
// Source and target have the same type, so their order needs care: the request is posted under the
// target folder and names the source in its body. A 405 reply is reported as unsupported.
ApiResult<void> DirectApi::adopt_blocks(const core::Id16& source, const core::Id16& target,
                                        std::span<const core::BlockId> blocks) {
  return api::adopt_blocks(api_, source, target, blocks);
}
ApiResult<std::vector<PurgedVersion>> DirectApi::purged(const core::Id16& folder) { return api::purged(api_, folder); }
ApiResult<std::vector<LinkInfo>> DirectApi::links(const core::Id16& folder) { return api::links(api_, folder); }
ApiResult<void> DirectApi::create_link(const core::Id16& folder, const NewLink& link) {
  return api::create_link(api_, folder, link);
}
// The folder comes first and the link second; both are Id16, so swapped ids would compile.
ApiResult<void> DirectApi::update_link(const core::Id16& folder, const core::Id16& link, const LinkUpdate& update) {
  return api::update_link(api_, folder, link, update);
}
ApiResult<void> DirectApi::revoke_link(const core::Id16& folder, const core::Id16& link) {
  return api::revoke_link(api_, folder, link);
}
ApiResult<std::vector<AppKeyInfo>> DirectApi::app_keys(const core::Id16& folder) { return api::app_keys(api_, folder); }
ApiResult<core::SecretBuffer> DirectApi::create_app_key(const core::Id16& folder, const NewAppKey& key) {
  return api::create_app_key(api_, folder, key);
}
ApiResult<void> DirectApi::revoke_app_key(const core::Id16& folder, const core::Id16& key) {
  return api::revoke_app_key(api_, folder, key);
}
// This method and own_devices have names that differ from the functions they call, lookup_contact
// and devices.
ApiResult<ContactInfo> DirectApi::contact(std::string_view email) { return api::lookup_contact(api_, email); }
ApiResult<std::vector<OwnDevice>> DirectApi::own_devices() { return api::devices(api_); }
ApiResult<void> DirectApi::revoke_device(const core::Id16& device) { return api::revoke_device(api_, device); }
ApiResult<void> DirectApi::register_push(const core::Id16& device, const PushRegistration& registration) {
  return api::register_push(api_, device, registration);
}
ApiResult<void> DirectApi::unregister_push(const core::Id16& device) { return api::unregister_push(api_, device); }
ApiResult<ReauthStart> DirectApi::reauth_start() { return api::reauth_start(api_); }
// The challenge token is the one from the reply to reauth_start.
ApiResult<void> DirectApi::reauth_finish(std::string_view challenge_token, const SecondFactorProof& proof) {
  return api::reauth_finish(api_, challenge_token, proof);
}

}  // namespace kestrove::client::api
