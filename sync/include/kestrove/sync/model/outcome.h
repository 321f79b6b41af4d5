// What became of one queued local operation (OpResult), its stored JSON with the settlement stamps, and small
// readers that look into a stored outcome without decoding it whole; with them the stored codes of a move
// between units (MoveOutcome), of a split (SplitState) and the report of one mount pass (MountReport).
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/core/id16.h"
#include "kestrove/sync/model/status.h"

namespace kestrove::sync::model {

// An item: the unit and the node in it.
struct ItemId {
  core::Id16 folder_id;
  core::Id16 node_id;
  auto operator<=>(const ItemId&) const = default;
};

struct OpResult {
  struct Done {
    ItemId item;
    std::uint64_t version = 0;
    bool operator==(const Done&) const = default;
  };
  struct ConflictCopy {
    ItemId original;
    ItemId copy;
    std::string copy_name;
    std::uint64_t version = 0;
    bool operator==(const ConflictCopy&) const = default;
  };
  struct RemoteWins {
    ItemId item;
    std::string reason;
    std::string old_name;
    std::string new_name;
    bool operator==(const RemoteWins&) const = default;
  };
  struct MergedInto {
    ItemId item;
    bool operator==(const MergedInto&) const = default;
  };
  struct Deferred {
    PauseReason reason;
    bool operator==(const Deferred&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Done, ConflictCopy, RemoteWins, MergedInto, Deferred, Failed> value;
  bool operator==(const OpResult&) const = default;
};

// The stored outcome JSON with "settled_seq" (the unit's chain position) and "settled_pull" (its pull count).
std::string encode_outcome_at(const OpResult& result, std::uint64_t settled_seq, std::uint64_t settled_pull);
std::optional<std::string> outcome_kind(std::string_view json_text);
// The item an outcome points at; for a conflict copy the copy's node in the original's unit.
std::optional<ItemId> outcome_item(std::string_view json_text);
struct SettledStamps {
  std::uint64_t settled_seq = 0;
  std::uint64_t settled_pull = 0;
  bool operator==(const SettledStamps&) const = default;
};
std::optional<SettledStamps> outcome_stamps(std::string_view json_text);
// The version of a done or conflict_copy outcome.
std::optional<std::uint64_t> outcome_version(std::string_view json_text);

// The moves.outcome text of a move between units.
enum class MoveOutcome : std::uint8_t { Pending, Done, Duplicate, Cancelled };
std::optional<MoveOutcome> move_outcome_from_code(std::string_view code);
std::string_view move_outcome_code(MoveOutcome outcome);

// The notice that a move between units reached its end (cancelled, or a duplicate of the original), reported
// with the push of the unit: the move, the moved item at its source, how it ended and the user's text.
struct MoveNotice {
  std::int64_t move_id = 0;
  ItemId source;
  MoveOutcome outcome = MoveOutcome::Pending;
  std::string message;
  bool operator==(const MoveNotice&) const = default;
};

// The splits.state text with the row's error.
struct SplitState {
  struct Creating {
    bool operator==(const Creating&) const = default;
  };
  struct Moving {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    bool operator==(const Moving&) const = default;
  };
  struct Finishing {
    bool operator==(const Finishing&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Creating, Moving, Finishing, Done, Failed> value;

  static std::optional<SplitState> from_code(std::string_view state, const std::optional<std::string>& error);
  bool operator==(const SplitState&) const = default;
};

struct MountReport {
  std::vector<core::Id16> mounted;
  std::vector<ItemId> duplicate_mounts;
  std::vector<core::Id16> mounts_refused;
  std::vector<core::Id16> mounts_held_back;

  // Appends the other pass's mounted and duplicate lists; its refused and held-back lists replace ours.
  void merge(MountReport other);
  bool operator==(const MountReport&) const = default;
};

}  // namespace kestrove::sync::model
