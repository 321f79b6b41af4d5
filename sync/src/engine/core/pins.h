// Pinned contact keys in their two homes: the profile's pin map (client::Pin, keyed by user id) and the state
// database's pins table (store::PinRow). The first-seen time is a UTC time in the map and whole milliseconds
// since the Unix epoch in the row. Maps keyed by an id are ordered by its 16 bytes as unsigned bytes, the order
// of "ORDER BY user_id" on the column. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrove/client/profile.h"
#include "kestrove/core/id16.h"

#include "store/pin_row.h"

namespace kestrove::sync::engine {

// The time rounded down to its millisecond (also before 1970).
std::int64_t utc_to_ms(const client::UtcTime& time);
// The time of a stored millisecond count; a count the UTC time cannot hold is 1970-01-01T00:00:00Z.
client::UtcTime utc_from_ms(std::int64_t ms);

store::PinRow pin_to_row(const core::Id16& user_id, const client::Pin& pin);
client::Pin pin_from_row(const store::PinRow& row);
// Of two rows of one user the later one stands.
client::PinMap pins_map(const std::vector<store::PinRow>& rows);

}  // namespace kestrove::sync::engine
