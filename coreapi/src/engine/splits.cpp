// SyncCore's splits, moves between units and mount retries: read the id texts, make the engine call, answer the
// id texts; a failure maps with `failed`.
#include <utility>

#include "kestrove/sync/moves.h"
#include "kestrove/sync/sync.h"

#include "engine/core_state.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

namespace eng = sync::engine;

}  // namespace

CoreResult<std::string> SyncCore::make_shareable(std::string_view id) {
  auto folder = ids::parse_item_id(id);
  if (!folder) return std::unexpected(folder.error());
  auto unit = eng::make_shareable(state_->engine(), *folder);
  if (!unit) return std::unexpected(state_->failed(unit.error()));
  return ids::unit_id_text(*unit);
}

CoreResult<std::string> SyncCore::move_across(std::string_view id, std::string_view new_parent_id,
                                              const std::optional<std::string>& new_name,
                                              const cancel::CancelToken& cancel) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  auto parent = ids::parse_item_id(new_parent_id);
  if (!parent) return std::unexpected(parent.error());
  auto& engine = state_->engine();
  // Content that is not on this device is fetched for the move by the engine's own fetch.
  auto moved = eng::move_across(engine, *item, *parent, new_name, *cancel.flag(), eng::engine_content_fetch(engine));
  if (!moved) return std::unexpected(state_->failed(moved.error()));
  return ids::item_id_text(*moved);
}

CoreResult<bool> SyncCore::retry_mount(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  auto queued = eng::retry_unit_mount(state_->engine(), *unit);
  if (!queued) return std::unexpected(state_->failed(queued.error()));
  return *queued;
}

}  // namespace kestrove::coreapi::engine
