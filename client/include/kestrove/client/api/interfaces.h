// The interfaces through which the rest of the system reaches the server. The sync side never holds an Api:
// it holds a ClientApi, which the profile and session layers implement over an Api with their token
// synchronisation and their one retry after a refresh. Operations are listed by subject, each subject in its
// slot order.
//
// Implementations say whether they may be shared between threads; the ones over an Api may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/blocks.h"
#include "kestrove/client/api/devices.h"
#include "kestrove/client/api/failure.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/api/folders.h"
#include "kestrove/client/api/links.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {
class CancelFlag;
}  // namespace kestrove::core

namespace kestrove::client::api {

// An open event-stream response; defined by the event-stream layer.
class EventResponse;

// The operations of FolderApi, by subject.

// A shared folder's signed change chain: the folders, their chains and heads, and the purged versions.
class ChainApi {
 public:
  virtual ~ChainApi() = default;

  [[nodiscard]] virtual ApiResult<std::vector<FolderSummary>> list_folders() = 0;
  [[nodiscard]] virtual ApiResult<FolderInfo> folder(const core::Id16& folder) = 0;
  [[nodiscard]] virtual ApiResult<ChangesPage> changes(const core::Id16& folder, std::uint64_t after,
                                                       std::uint32_t limit) = 0;
  // `changes` with the reply left for read_changes, so that another thread can read it. This default reads it
  // at once (for apis that have no raw exchange).
  [[nodiscard]] virtual ApiResult<ChangesReply> changes_unread(const core::Id16& folder, std::uint64_t after,
                                                               std::uint32_t limit) {
    auto page = changes(folder, after, limit);
    if (!page) return std::unexpected(std::move(page.error()));
    return ChangesReply{.text = {}, .page = std::move(*page)};
  }
  [[nodiscard]] virtual ApiResult<CreatedFolder> create_folder(const NewFolder& request) = 0;
  [[nodiscard]] virtual ApiResult<core::ChainAnchor> post_change(
      const core::Id16& folder, std::span<const std::uint8_t> signed_change,
      std::optional<std::span<const std::uint8_t>> payload, std::optional<std::span<const std::uint8_t>> ring_blob) = 0;
  [[nodiscard]] virtual ApiResult<std::vector<HeadEntry>> heads(const core::Id16& folder) = 0;
  [[nodiscard]] virtual ApiResult<void> put_head(const core::Id16& folder,
                                                 std::span<const std::uint8_t> signed_head) = 0;
  [[nodiscard]] virtual ApiResult<std::vector<PurgedVersion>> purged(const core::Id16& folder) = 0;
};

// The sealed content blocks of a folder.
class BlockApi {
 public:
  virtual ~BlockApi() = default;

  [[nodiscard]] virtual ApiResult<bool> has_block(const core::Id16& folder, const core::BlockId& block) = 0;
  [[nodiscard]] virtual ApiResult<void> put_block(const core::Id16& folder, const core::BlockId& block,
                                                  std::span<const std::uint8_t> content) = 0;
  [[nodiscard]] virtual ApiResult<std::vector<std::uint8_t>> get_block(const core::Id16& folder,
                                                                       const core::BlockId& block) = 0;
  // get_block for a caller that knows how long the block can be: a reply body longer than `max_size` is an
  // unreadable reply. The server client stops reading there; this default (for fakes) checks after get_block.
  [[nodiscard]] virtual ApiResult<std::vector<std::uint8_t>> get_block_at_most(const core::Id16& folder,
                                                                               const core::BlockId& block,
                                                                               std::size_t max_size) {
    auto content = get_block(folder, block);
    if (content && content->size() > max_size) return std::unexpected(ApiFailure::unreadable());
    return content;
  }
  // The target folder takes over the source folder's blocks: (source, target, ids), in that order.
  [[nodiscard]] virtual ApiResult<void> adopt_blocks(const core::Id16& source, const core::Id16& target,
                                                     std::span<const core::BlockId> blocks) = 0;
};

// A folder's share links and app keys.
class LinkApi {
 public:
  virtual ~LinkApi() = default;

  [[nodiscard]] virtual ApiResult<std::vector<LinkInfo>> links(const core::Id16& folder) = 0;
  [[nodiscard]] virtual ApiResult<void> create_link(const core::Id16& folder, const NewLink& link) = 0;
  [[nodiscard]] virtual ApiResult<void> update_link(const core::Id16& folder, const core::Id16& link,
                                                    const LinkUpdate& update) = 0;
  [[nodiscard]] virtual ApiResult<void> revoke_link(const core::Id16& folder, const core::Id16& link) = 0;
  [[nodiscard]] virtual ApiResult<std::vector<AppKeyInfo>> app_keys(const core::Id16& folder) = 0;
  [[nodiscard]] virtual ApiResult<core::SecretBuffer> create_app_key(const core::Id16& folder,
                                                                     const NewAppKey& key) = 0;
  [[nodiscard]] virtual ApiResult<void> revoke_app_key(const core::Id16& folder, const core::Id16& key) = 0;
};

// Another account, looked up by e-mail address.
class ContactApi {
 public:
  virtual ~ContactApi() = default;

  [[nodiscard]] virtual ApiResult<ContactInfo> contact(std::string_view email) = 0;
};

// The account's own devices and their push registrations.
class DeviceApi {
 public:
  virtual ~DeviceApi() = default;

  [[nodiscard]] virtual ApiResult<std::vector<OwnDevice>> own_devices() = 0;
  [[nodiscard]] virtual ApiResult<void> revoke_device(const core::Id16& device) = 0;
  [[nodiscard]] virtual ApiResult<void> register_push(const core::Id16& device,
                                                      const PushRegistration& registration) = 0;
  [[nodiscard]] virtual ApiResult<void> unregister_push(const core::Id16& device) = 0;
};

// Re-authentication of the signed-in session with a second factor.
class ReauthApi {
 public:
  virtual ~ReauthApi() = default;

  [[nodiscard]] virtual ApiResult<ReauthStart> reauth_start() = 0;
  [[nodiscard]] virtual ApiResult<void> reauth_finish(std::string_view challenge_token,
                                                      const SecondFactorProof& proof) = 0;
};

// Every server operation of a signed-in device: the six subjects above and the server's address.
class FolderApi : public ChainApi, public BlockApi, public LinkApi, public ContactApi, public DeviceApi,
                  public ReauthApi {
 public:
  // The server's base URL, or none for a client object that has none.
  virtual std::optional<std::string> server_url() const = 0;
};

class EventApi {
 public:
  virtual ~EventApi() = default;

  // Opens the server's event stream. Raising `stop` (may be null) ends every wait of the opening, with a
  // connection failure.
  [[nodiscard]] virtual ApiResult<std::unique_ptr<EventResponse>> open_events(const core::CancelFlag* stop) = 0;
  // Renews the session for the stream; raising `stop` (may be null) ends its waits, with a connection failure.
  [[nodiscard]] virtual ClientResult<void> refresh(const core::CancelFlag* stop) = 0;
};

// One server client as the sync side shares it: folders, tokens (TokenApi, with the Api) and the event stream.
class ClientApi : public FolderApi, public TokenApi, public EventApi {};

}  // namespace kestrove::client::api
