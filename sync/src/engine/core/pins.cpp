/*
 * Converts pins between the profile's form and the database row, field by field. The user id is a
 * field in the row but the key in the map, so pin_to_row takes it separately and pins_map puts it
 * back as the key.
 */
#include "engine/core/pins.h"

#include <chrono>
#include <limits>

namespace kestrove::sync::engine {

namespace {
using Nanos = std::chrono::nanoseconds;
using Millis = std::chrono::milliseconds;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
}  // namespace

std::int64_t utc_to_ms(const client::UtcTime& time) {
  // Floor, not a truncating cast: one nanosecond before 1970 gives -1, not 0.
  return std::chrono::floor<Millis>(time.time_since_epoch()).count();
}

client::UtcTime utc_from_ms(std::int64_t ms) {
  // The nanosecond count of the UTC time spans about 292 years either side of 1970; beyond, the epoch.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerMilli;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / kNanosPerMilli;
  // The check must precede the multiplication, which would overflow a signed integer;
  // 9'223'372'036'854 is the largest count let through.
  if (ms > kMax || ms < kMin) return client::UtcTime{};
  return client::UtcTime{Nanos{ms * kNanosPerMilli}};
}

store::PinRow pin_to_row(const core::Id16& user_id, const client::Pin& pin) {
  store::PinRow row;
  row.user_id = user_id;
  row.account_public_keys = pin.account_public_keys;
  row.fingerprint = pin.fingerprint;
  row.email = pin.email;
  row.first_seen_ms = utc_to_ms(pin.first_seen);
  row.confirmed = pin.confirmed;
  return row;
}

client::Pin pin_from_row(const store::PinRow& row) {
  client::Pin pin;
  pin.account_public_keys = row.account_public_keys;
  pin.fingerprint = row.fingerprint;
  pin.email = row.email;
  pin.first_seen = utc_from_ms(row.first_seen_ms);
  pin.confirmed = row.confirmed;
  return pin;
}

client::PinMap pins_map(const std::vector<store::PinRow>& rows) {
  client::PinMap pins;
  // insert_or_assign overwrites; emplace would keep the earlier row.
  for (const auto& row : rows) pins.insert_or_assign(row.user_id, pin_from_row(row));
  return pins;
}

}  // namespace kestrove::sync::engine
