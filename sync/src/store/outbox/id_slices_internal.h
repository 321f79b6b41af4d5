// Statements over a slice of op ids, shared by the outbox's batched writes: one statement text for every slice, so
// it is prepared once; a short slice repeats its last id, which IN does not mind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/outbox/store_names_internal.h"

namespace kestrove::sync::outbox {

// How many ids one statement over a slice takes.
inline constexpr std::size_t kIdSlice = 100;

// `head`, then "?first, ?first+1, …" for kIdSlice ids, then `tail`.
inline std::string slice_sql(std::string_view head, int first, std::string_view tail) {
  std::string text(head);
  for (std::size_t i = 0; i < kIdSlice; ++i) {
    if (i > 0) text += ", ";
    text += "?" + std::to_string(first + static_cast<int>(i));
  }
  text += tail;
  return text;
}

// Binds the slice's ids (1 to kIdSlice of them) from parameter `first` on, its last id repeated to fill kIdSlice.
inline Result<void> bind_slice(Statement& statement, int first, std::span<const std::int64_t> slice) {
  for (std::size_t i = 0; i < kIdSlice; ++i) {
    const std::int64_t op_id = slice[std::min(i, slice.size() - 1)];
    if (auto bound = check(statement.bind_i64(first + static_cast<int>(i), op_id)); !bound) return bound;
  }
  return {};
}

}  // namespace kestrove::sync::outbox
