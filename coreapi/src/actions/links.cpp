// The share-link actions: make a link, list a unit's links, revoke one. The options of a new link are checked
// before the frame (and again in its step); the link's address is the only copy of its key, so once the step
// made the link on the server the address is answered even when the frame's closing work fails.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/chain/link/links.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/utc_time.h"
#include "kestrove/sync/keys.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/moves.h"

#include "actions/frame.h"
#include "actions/steps.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

using client::ClientResult;
namespace link = client::chain::link;

// Milliseconds since the epoch as a time, when the time type can hold them.
std::optional<client::UtcTime> time_of_ms(std::int64_t ms) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return client::UtcTime{std::chrono::milliseconds(ms)};
}

client::UtcTime now_of_actions() { return client::UtcTime{std::chrono::milliseconds(actions::action_clock()())}; }

std::int64_t link_ms_of(client::UtcTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

namespace actions_detail {

// A server link record as the application sees it; a kind other than exactly "file" or "folder" is a protocol
// fault.
CoreResult<actions::CoreLinkInfo> link_info(client::api::LinkInfo link) {
  actions::CoreLinkInfo out;
  if (link.kind == "folder") {
    out.kind = actions::CoreLinkKind::Folder;
  } else if (link.kind == "file") {
    out.kind = actions::CoreLinkKind::File;
  } else {
    return std::unexpected(CoreError::internal("protocol"));
  }
  out.link_id = ids::unit_id_text(link.link_id);
  if (link.node_id) out.node_id = ids::unit_id_text(*link.node_id);
  out.has_password = link.kdf_params.has_value();
  if (link.expires_at) out.expires_at_ms = link_ms_of(*link.expires_at);
  out.created_at_ms = link_ms_of(link.created_at);
  out.revoked = link.revoked;
  out.expired = link.expired;
  return out;
}

}  // namespace actions_detail

CoreResult<actions::CoreLink> SyncCore::link_create(std::string_view folder_id,
                                                    const std::optional<std::string>& node_id,
                                                    std::optional<core::SecretBuffer> password,
                                                    std::optional<std::int64_t> expires_at_ms) {
  auto unit = ids::parse_uuid(folder_id);
  if (!unit) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  std::optional<core::Id16> node;
  if (node_id) {
    node = ids::parse_uuid(*node_id);
    if (!node) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  }
  if (password) {
    if (auto checked = link::check_link_password(password->text()); !checked) {
      return std::unexpected(actions::action_failed(*state_, checked.error(), std::nullopt));
    }
  }
  std::optional<client::UtcTime> expires;
  if (expires_at_ms) {
    expires = time_of_ms(*expires_at_ms);
    if (!expires) return std::unexpected(CoreError::of(CoreError::Kind::InvalidExpiry));
    if (auto checked = link::check_expiry_exact(*expires, now_of_actions()); !checked) {
      return std::unexpected(actions::action_failed(*state_, checked.error(), std::nullopt));
    }
  }
  if (node) {
    auto found = item(ids::unit_id_text(*unit) + "/" + ids::unit_id_text(*node));
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found && (*found)->mount) {
      // A mount point: the link is on the unit mounted there.
      unit = ids::parse_uuid(*(*found)->mount);
      if (!unit) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
      node.reset();
    } else {
      // A file moved in from another unit may keep its key there: a link on it would open that copy too.
      auto elsewhere = sync::engine::key_known_elsewhere(state_->engine(), sync::model::ItemId{*unit, *node});
      if (!elsewhere) return std::unexpected(CoreError::from(elsewhere.error()));
      if (*elsewhere) return std::unexpected(CoreError::of(CoreError::Kind::NotShareable));
    }
  }

  link::LinkOptions options{std::move(password), expires};
  std::optional<actions::CoreLink> made;
  const actions::Step<void> step = [&](client::api::FolderApi& api, client::Unlocked& keys) -> ClientResult<void> {
    actions::Action action(api, keys);
    auto created = link::link_create(action.steps, *unit, node, options);
    if (!created) return std::unexpected(created.error());
    made = actions::CoreLink{std::move(created->link_id), std::move(created->url)};
    return {};
  };
  auto ran = actions::in_unit(*state_, *unit, step);
  // The link exists on the server once the step succeeded: its address is its key's only copy.
  if (made) return std::move(*made);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::unexpected(CoreError::internal("refused"));
}

CoreResult<std::vector<actions::CoreLinkInfo>> SyncCore::link_list(std::string_view folder_id) {
  const auto unit = ids::parse_uuid(folder_id);
  if (!unit) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  const actions::Step<std::vector<client::api::LinkInfo>> step = [&](client::api::FolderApi& api,
                                                                      client::Unlocked& keys) {
    actions::Action action(api, keys);
    return link::link_list(action.steps, *unit);
  };
  auto listed = actions::in_unit(*state_, *unit, step);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<actions::CoreLinkInfo> out;
  out.reserve(listed->size());
  for (auto& entry : *listed) {
    auto converted = actions_detail::link_info(std::move(entry));
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

CoreResult<void> SyncCore::link_revoke(std::string_view link_id) {
  const auto link_id_parsed = ids::parse_uuid(link_id);
  if (!link_id_parsed) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  // The unit that holds the link, found without a lease; the step looks again under it.
  const auto unit = sync::engine::with_pins(state_->engine(), [&](client::api::FolderApi& api, client::Unlocked& keys)
                                                                  -> ClientResult<core::Id16> {
    auto folders = client::chain::list_folders(api);
    if (!folders) return std::unexpected(folders.error());
    auto found = link::find_link_in(api, *folders, keys.user_id, *link_id_parsed);
    if (!found) return std::unexpected(found.error());
    return found->first;
  });
  if (!unit) return std::unexpected(state_->failed(unit.error()));
  if (!*unit) return std::unexpected(actions::action_failed(*state_, unit->error(), std::nullopt));
  const std::string text(link_id);
  const actions::Step<void> step = [&](client::api::FolderApi& api, client::Unlocked& keys) -> ClientResult<void> {
    actions::Action action(api, keys);
    return link::link_revoke(action.steps, text);
  };
  return actions::in_unit(*state_, **unit, step);
}

}  // namespace kestrove::coreapi::engine
