/*
 * Turns the result of a sync operation into compact JSON for the database and reads single facts
 * back out of that text. encode_outcome_at writes one flat object per result, told apart by its
 * "kind", and adds two counters as stamps. The outcome readers parse the text afresh on each call
 * and give nothing when it is damaged or lacks what they need. The rest maps move outcomes and
 * split states from or to short text codes and joins two mount reports.
 */
#include "kestrove/sync/model/outcome.h"

#include <iterator>

#include "kestrove/core/json.h"

namespace kestrove::sync::model {
namespace {

using nlohmann::json;

// The text is read back from the database, which the other program writes too: the strict reader bounds what
// it builds (a small record's budget), and a text over it reads as damaged.
json parse_or_null(std::string_view text) {
  auto document = core::parse_json(text, core::JsonReadOptions{.budget = core::kSmallRecordBudget});
  return document ? document->root() : json(nullptr);
}

// Gives nothing for a negative, fractional or text value instead of 0, so that callers can tell a
// missing counter from a real zero.
std::optional<std::uint64_t> counter(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> string_of(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The keys and kinds written here are matched as literals by outcome_item and outcome_version.
// Changing one means changing those readers too, and rows already stored keep the old spelling.
json outcome_object(const OpResult& result) {
  struct Visitor {
    json operator()(const OpResult::Done& r) const {
      return {{"folder_id", r.item.folder_id.to_uuid_text()},
              {"kind", "done"},
              {"node_id", r.item.node_id.to_uuid_text()},
              {"version", r.version}};
    }
    json operator()(const OpResult::ConflictCopy& r) const {
      // This kind has no "node_id": it names two nodes, and outcome_item has to look under "copy"
      // instead.
      return {{"copy", r.copy.node_id.to_uuid_text()},
              {"copy_name", r.copy_name},
              {"folder_id", r.original.folder_id.to_uuid_text()},
              {"kind", "conflict_copy"},
              {"original", r.original.node_id.to_uuid_text()},
              {"version", r.version}};
    }
    json operator()(const OpResult::RemoteWins& r) const {
      return {{"folder_id", r.item.folder_id.to_uuid_text()}, {"kind", "remote_wins"},  {"new_name", r.new_name},
              {"node_id", r.item.node_id.to_uuid_text()},     {"old_name", r.old_name}, {"reason", r.reason}};
    }
    json operator()(const OpResult::MergedInto& r) const {
      return {{"folder_id", r.item.folder_id.to_uuid_text()},
              {"kind", "merged_into"},
              {"node_id", r.item.node_id.to_uuid_text()}};
    }
    json operator()(const OpResult::Deferred& r) const {
      // Neither this kind nor "failed" carries a folder id, so outcome_item gives nothing for
      // them.
      return {{"kind", "deferred"}, {"reason", std::string(pause_reason_name(r.reason))}};
    }
    json operator()(const OpResult::Failed& r) const { return {{"kind", "failed"}, {"message", r.message}}; }
  };
  return std::visit(Visitor{}, result.value);
}

}  // namespace

std::string encode_outcome_at(const OpResult& result, std::uint64_t settled_seq, std::uint64_t settled_pull) {
  // nlohmann's object keeps its keys sorted by byte order, so adding the stamps keeps the stored order.
  json object = outcome_object(result);
  object["settled_seq"] = settled_seq;
  object["settled_pull"] = settled_pull;
  return to_compact_json(object);
}

std::optional<std::string> outcome_kind(std::string_view json_text) {
  return string_of(parse_or_null(json_text), "kind");
}

std::optional<ItemId> outcome_item(std::string_view json_text) {
  const json value = parse_or_null(json_text);
  const auto folder = uuid_of(value, "folder_id");
  if (!folder) return std::nullopt;
  const auto kind = string_of(value, "kind");
  if (!kind) return std::nullopt;
  std::optional<core::Id16> node;
  // For a conflict the item is the new copy, paired with the folder of the original, since that is
  // the one folder id stored.
  if (*kind == "conflict_copy") {
    node = uuid_of(value, "copy");
  } else if (*kind == "done" || *kind == "remote_wins" || *kind == "merged_into") {
    node = uuid_of(value, "node_id");
  }
  if (!node) return std::nullopt;
  return ItemId{*folder, *node};
}

std::optional<SettledStamps> outcome_stamps(std::string_view json_text) {
  const json value = parse_or_null(json_text);
  const auto seq = counter(value, "settled_seq");
  const auto pull = counter(value, "settled_pull");
  // The stamps count only as a pair: text with just one of them reads as having none.
  if (!seq || !pull) return std::nullopt;
  return SettledStamps{*seq, *pull};
}

std::optional<std::uint64_t> outcome_version(std::string_view json_text) {
  const json value = parse_or_null(json_text);
  const auto kind = string_of(value, "kind");
  // The kind is checked before the number, so a "version" key in an object of another kind is
  // ignored.
  if (!kind || (*kind != "done" && *kind != "conflict_copy")) return std::nullopt;
  return counter(value, "version");
}

// The match is exact, and an unknown code gives nothing rather than passing for Pending. Each code
// here must stay equal to the one move_outcome_code writes.
std::optional<MoveOutcome> move_outcome_from_code(std::string_view code) {
  if (code == "pending") return MoveOutcome::Pending;
  if (code == "done") return MoveOutcome::Done;
  if (code == "duplicate") return MoveOutcome::Duplicate;
  if (code == "cancelled") return MoveOutcome::Cancelled;
  return std::nullopt;
}

std::string_view move_outcome_code(MoveOutcome outcome) {
  switch (outcome) {
    case MoveOutcome::Pending:
      return "pending";
    case MoveOutcome::Done:
      return "done";
    case MoveOutcome::Duplicate:
      return "duplicate";
    case MoveOutcome::Cancelled:
      return "cancelled";
  }
  // Reached only by a value that none of the cases names.
  return "pending";
}

// The error text is used for "failed" alone, where a missing one becomes an empty message; with
// the other states it is ignored.
std::optional<SplitState> SplitState::from_code(std::string_view state, const std::optional<std::string>& error) {
  if (state == "creating") return SplitState{Creating{}};
  if (state == "moving") return SplitState{Moving{}};
  if (state == "finishing") return SplitState{Finishing{}};
  if (state == "done") return SplitState{Done{}};
  if (state == "failed") return SplitState{Failed{error.value_or(std::string{})}};
  return std::nullopt;
}

// The two lists grow, with the other report's entries after the ones already here, while the last
// two fields are replaced by the other report's values. The order of merging therefore matters:
// the report merged last decides those two.
void MountReport::merge(MountReport other) {
  mounted.insert(mounted.end(), std::make_move_iterator(other.mounted.begin()),
                 std::make_move_iterator(other.mounted.end()));
  duplicate_mounts.insert(duplicate_mounts.end(), std::make_move_iterator(other.duplicate_mounts.begin()),
                          std::make_move_iterator(other.duplicate_mounts.end()));
  mounts_refused = std::move(other.mounts_refused);
  mounts_held_back = std::move(other.mounts_held_back);
}

}  // namespace kestrove::sync::model
