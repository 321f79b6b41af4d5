// The identifier texts of the core API, read and written in one place. The application names units, nodes,
// items and operations by text; every method reads them here, and only the exact form this module writes is
// accepted back, so one item never has two names (an upper-case or braced spelling of a valid id is refused).
//
//   unit, folder, node, user or writer id: the canonical UUID text, 36 characters, lower-case, hyphenated
//   item id: unit id text, "/", node id text (73 characters)
//   op id:   the decimal text of a signed 64-bit operation id
//
// A refused text is `NotFound` for the calling method: the id names nothing this device knows. Pure functions,
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrove/core/id16.h"
#include "kestrove/coreapi/error/core_error.h"
#include "kestrove/sync/model/outcome.h"

namespace kestrove::coreapi::ids {

// The id when `text` is exactly its canonical text; nothing for every other spelling.
std::optional<core::Id16> parse_uuid(std::string_view text);
// (unit, node) of an item id text: both sides canonical around the first "/" (a second "/" makes the node side
// fail). `NotFound` otherwise.
std::expected<sync::model::ItemId, CoreError> parse_item_id(std::string_view text);
// A strict signed 64-bit decimal: one optional "+" or "-", then only ASCII digits (leading zeros allowed), within
// range. `NotFound` otherwise.
std::expected<std::int64_t, CoreError> parse_op_id(std::string_view text);
// `parse_uuid` with its refusal as `NotFound`.
std::expected<core::Id16, CoreError> parse_unit_id(std::string_view text);

std::string unit_id_text(const core::Id16& id);
std::string item_id_text(const sync::model::ItemId& id);
std::string op_id_text(std::int64_t op_id);
// Two lower-case hexadecimal digits per byte, in order, no separator.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace kestrove::coreapi::ids
