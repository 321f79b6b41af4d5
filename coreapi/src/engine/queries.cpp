// SyncCore's queries: read the id texts, make one engine call, convert. Engine failures convert one to one
// (never the revocation mapping); only folder_status and units_stalling_scan look at the revoked flag.
#include <utility>

#include "kestrove/sync/feed.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/items.h"
#include "kestrove/sync/moves.h"
#include "kestrove/sync/queue.h"

#include "engine/convert.h"
#include "engine/core_state.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

namespace eng = sync::engine;

// Takes the whole result, so one template serves every value type. Call it only after the result
// has tested false: reading error() from a successful result is undefined.
template <class T>
std::unexpected<CoreError> query_error(const sync::Result<T>& result) {
  return std::unexpected(CoreError::from(result.error()));
}

// Keeps three outcomes apart: a failure, a success with nothing found, and a found item. In
// `**got` the first star opens the result and the second the optional, so both checks must come
// before it.
CoreResult<std::optional<CoreItem>> optional_item(sync::Result<std::optional<eng::Item>> got) {
  if (!got) return query_error(got);
  if (!got->has_value()) return std::optional<CoreItem>{};
  return std::optional<CoreItem>{item_of(std::move(**got))};
}

// An empty list is a success with an empty vector, and the engine's order is kept. The result is
// taken by value, so its items can be moved out rather than copied.
CoreResult<std::vector<CoreItem>> items(sync::Result<std::vector<eng::Item>> got) {
  if (!got) return query_error(got);
  std::vector<CoreItem> out;
  out.reserve(got->size());
  for (auto& item : *got) out.push_back(item_of(std::move(item)));
  return out;
}

// When the engine has no id to give, the answer is an empty optional and not an empty string. A
// found id comes back as item id text, not as a unit id.
CoreResult<std::optional<std::string>> optional_item_text(const sync::Result<std::optional<sync::model::ItemId>>& got) {
  if (!got) return query_error(got);
  if (!got->has_value()) return std::optional<std::string>{};
  return std::optional<std::string>{ids::item_id_text(**got)};
}

// For answers whose type is the same on both sides, such as bool or a count. T may itself be an
// optional: trash_removal passes one through whole, so an absent value stays a success.
template <class T>
CoreResult<T> value(sync::Result<T> got) {
  if (!got) return query_error(got);
  return std::move(*got);
}

}  // namespace

// Text that does not parse is refused before the engine is asked. The caller can thus tell a
// malformed id, which is an error, from a well-formed id without an item, which is an empty
// optional.
CoreResult<std::optional<CoreItem>> SyncCore::item(std::string_view id) {
  auto parsed = ids::parse_item_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  return optional_item(eng::item_with_pending(state_->engine(), *parsed));
}

// Reads the kind of op id text that State::created puts in its answer. Where created() turns a
// missing item into Busy, this query answers with an empty optional.
CoreResult<std::optional<CoreItem>> SyncCore::item_by_op(std::string_view op_id) {
  auto parsed = ids::parse_op_id(op_id);
  if (!parsed) return std::unexpected(parsed.error());
  return optional_item(eng::item_by_op(state_->engine(), *parsed));
}

CoreResult<CoreItemState> SyncCore::item_state(std::string_view id) {
  auto parsed = ids::parse_item_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  auto got = eng::item_state(state_->engine(), *parsed);
  if (!got) return query_error(got);
  return item_state_of(*got);
}

CoreResult<std::optional<CoreItem>> SyncCore::root_item() { return optional_item(eng::root_item(state_->engine())); }

// Uses the engine's with_pending call, as item() does. Changing just one of the two could make a
// listing and a lookup of the same item disagree.
CoreResult<std::vector<CoreItem>> SyncCore::children(std::string_view parent_id) {
  auto parsed = ids::parse_item_id(parent_id);
  if (!parsed) return std::unexpected(parsed.error());
  return items(eng::children_with_pending(state_->engine(), *parsed));
}

// The folder is named by a unit id, which has its own parser. An item id is a different thing: it
// carries both a folder_id and a node_id.
CoreResult<std::vector<CoreItem>> SyncCore::trash(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  return items(eng::trash(state_->engine(), *unit));
}

CoreResult<std::vector<CoreItem>> SyncCore::trash_all() { return items(eng::trash_all(state_->engine())); }

CoreResult<std::optional<std::uint64_t>> SyncCore::trash_removal(std::string_view id) {
  auto parsed = ids::parse_item_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  return value(eng::trash_removal(state_->engine(), *parsed));
}

CoreResult<std::vector<CoreVersion>> SyncCore::versions(std::string_view id) {
  auto parsed = ids::parse_item_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  auto got = eng::versions(state_->engine(), *parsed);
  if (!got) return query_error(got);
  std::vector<CoreVersion> out;
  out.reserve(got->size());
  for (const auto& version : *got) out.push_back(version_of(version));
  return out;
}

CoreResult<std::optional<std::string>> SyncCore::moved_to(std::string_view id) {
  auto parsed = ids::parse_item_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  return optional_item_text(eng::moved_to(state_->engine(), *parsed));
}

CoreResult<std::optional<std::string>> SyncCore::display_parent(std::string_view id) {
  auto parsed = ids::parse_item_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  return optional_item_text(eng::display_parent(state_->engine(), *parsed));
}

// The question names a unit but the answer is an item id, so the result belongs in the methods
// that take item ids, not in those that take a folder_id.
CoreResult<std::optional<std::string>> SyncCore::mount_point(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  return optional_item_text(eng::mount_point(state_->engine(), *unit));
}

CoreResult<Policy> SyncCore::effective_policy(std::string_view id) {
  auto parsed = ids::parse_item_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  auto got = eng::effective_policy(state_->engine(), *parsed);
  if (!got) return query_error(got);
  return policy_of(*got);
}

// The bool sits inside a result, here and in the folder queries below. Testing the result itself
// only tells that the query succeeded; a success holding false also tests true, so the value must
// be read separately.
CoreResult<bool> SyncCore::evictable(std::string_view id) {
  auto parsed = ids::parse_item_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  return value(eng::evictable(state_->engine(), *parsed));
}

CoreResult<bool> SyncCore::deleted_loose(std::string_view id) {
  auto parsed = ids::parse_item_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  return value(eng::deleted_loose(state_->engine(), *parsed));
}

CoreResult<CoreFolderStatus> SyncCore::folder_status(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  auto got = eng::folder_status(state_->engine(), *unit);
  // A status that cannot be read is reported as such even on a revoked core.
  if (!got) return query_error(got);
  // The flag is read after the engine call, so a revocation noted while that call ran still
  // counts. It then replaces whatever status the engine gave. sync_all asks the engine directly
  // and does not pass through this replacement.
  if (state_->revoked.load()) return CoreFolderStatus{CoreFolderStatus::DeviceRevoked{}};
  return folder_status_of(std::move(*got));
}

CoreResult<bool> SyncCore::folder_owned(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  return value(eng::unit_owned(state_->engine(), *unit));
}

CoreResult<bool> SyncCore::folder_read_only(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  return value(eng::unit_read_only(state_->engine(), *unit));
}

CoreResult<bool> SyncCore::folder_released(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  return value(eng::folder_released(state_->engine(), *unit));
}

CoreResult<bool> SyncCore::folder_unlisted(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  return value(eng::folder_unlisted(state_->engine(), *unit));
}

CoreResult<bool> SyncCore::unit_in_tree(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  return value(eng::unit_in_tree(state_->engine(), *unit));
}

// Written out instead of using value(), because the inner value still has to go through
// split_state_of. A unit for which the engine has no split state gives an empty optional.
CoreResult<std::optional<CoreSplitState>> SyncCore::split_state(std::string_view unit_id) {
  auto unit = ids::parse_unit_id(unit_id);
  if (!unit) return std::unexpected(unit.error());
  auto got = eng::split_state(state_->engine(), *unit);
  if (!got) return query_error(got);
  if (!got->has_value()) return std::optional<CoreSplitState>{};
  return std::optional<CoreSplitState>{split_state_of(std::move(**got))};
}

CoreResult<std::optional<std::string>> SyncCore::split_unit_of(std::string_view item_id) {
  auto parsed = ids::parse_item_id(item_id);
  if (!parsed) return std::unexpected(parsed.error());
  auto got = eng::split_unit_of(state_->engine(), *parsed);
  if (!got) return query_error(got);
  if (!got->has_value()) return std::optional<std::string>{};
  // The answer is a unit id, so optional_item_text, which writes item ids, does not fit here.
  return std::optional<std::string>{ids::unit_id_text(**got)};
}

// Without a folder_id the engine gets an empty optional. A folder_id that is present must parse: a
// bad one fails the call and does not fall back to the form without a unit.
CoreResult<std::vector<CorePendingOp>> SyncCore::pending_ops(const std::optional<std::string>& folder_id) {
  std::optional<core::Id16> unit;
  if (folder_id) {
    auto parsed = ids::parse_unit_id(*folder_id);
    if (!parsed) return std::unexpected(parsed.error());
    unit = *parsed;
  }
  auto got = eng::pending_ops(state_->engine(), unit);
  if (!got) return query_error(got);
  std::vector<CorePendingOp> out;
  out.reserve(got->size());
  for (auto& op : *got) out.push_back(pending_op_of(std::move(op)));
  return out;
}

CoreResult<CoreProgress> SyncCore::upload_progress(std::string_view op_id) {
  auto parsed = ids::parse_op_id(op_id);
  if (!parsed) return std::unexpected(parsed.error());
  auto got = eng::op_upload_progress(state_->engine(), *parsed);
  if (!got) return query_error(got);
  // Filled by position, confirmed before total. Reordering the fields of CoreProgress could swap
  // the two numbers unnoticed.
  return CoreProgress{got->confirmed, got->total};
}

CoreResult<std::uint64_t> SyncCore::unsent_count() { return value(eng::unsent_count(state_->engine())); }

CoreResult<std::string> SyncCore::current_anchor() { return value(eng::current_anchor_text(state_->engine())); }

// The anchor and the limit go to the engine as they came, with no check here. An anchor it does
// not accept, or a limit of 0, is therefore the engine's to judge, and its failure comes back as a
// CoreError.
CoreResult<CoreChangeBatch> SyncCore::enumerate_changes(std::string_view since_anchor, std::uint32_t limit) {
  auto got = eng::enumerate_feed(state_->engine(), since_anchor, limit);
  if (!got) return query_error(got);
  return change_batch_of(std::move(*got));
}

CoreResult<CoreScanFlag> SyncCore::scan_may_touch_copies() {
  auto got = eng::full_scan_flag(state_->engine());
  if (!got) return query_error(got);
  // The stamp travels with the flag from the same engine answer, so the pair belongs together; do
  // not combine values from two calls.
  return CoreScanFlag{got->may_touch_copies, got->stamp};
}

CoreResult<std::vector<std::string>> SyncCore::units_stalling_scan() {
  // Checked before the engine call, so a revoked core gives an empty list even where the engine
  // would fail. folder_status has the opposite order: there a failed read wins over the flag.
  if (state_->revoked.load()) return std::vector<std::string>{};
  auto got = eng::units_stalling_scan(state_->engine());
  if (!got) return query_error(got);
  std::vector<std::string> out;
  out.reserve(got->size());
  for (const auto& unit : *got) out.push_back(ids::unit_id_text(unit));
  return out;
}

}  // namespace kestrove::coreapi::engine
