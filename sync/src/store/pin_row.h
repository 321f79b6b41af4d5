// PinRow: one row of the pins table, the pinned account keys of another user (trust on first use).
// Fields in column order, so that PIN_COLUMNS positions equal the field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/id16.h"

namespace kestrove::sync::store {

struct PinRow {
  core::Id16 user_id;
  std::vector<std::uint8_t> account_public_keys;
  std::string fingerprint;
  std::optional<std::string> email;
  std::int64_t first_seen_ms = 0;
  bool confirmed = false;

  bool operator==(const PinRow&) const = default;
};

}  // namespace kestrove::sync::store
