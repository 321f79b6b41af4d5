#include "ids/ids.h"

#include <limits>

namespace kestrove::coreapi::ids {
namespace {

CoreError not_found() { return CoreError::of(CoreError::Kind::NotFound); }

}  // namespace

std::optional<core::Id16> parse_uuid(std::string_view text) {
  // Read any spelling, then accept only the one we write: comparing with our own output is what rules out
  // case, braces, prefixes and missing hyphens, whatever the reader tolerates.
  auto id = core::Id16::parse_any_form(text);
  if (!id || id->to_uuid_text() != text) return std::nullopt;
  return id;
}

std::expected<core::Id16, CoreError> parse_unit_id(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) return std::unexpected(not_found());
  return *id;
}

std::expected<sync::model::ItemId, CoreError> parse_item_id(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(not_found());
  auto unit = parse_uuid(text.substr(0, slash));
  if (!unit) return std::unexpected(not_found());
  auto node = parse_uuid(text.substr(slash + 1));
  if (!node) return std::unexpected(not_found());
  return sync::model::ItemId{*unit, *node};
}

std::expected<std::int64_t, CoreError> parse_op_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected(not_found());
  // Accumulate the magnitude as unsigned so that the smallest value (one more than the largest) still fits.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(not_found());
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kMaxMagnitude - digit) / 10) return std::unexpected(not_found());
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) {
    if (magnitude == kMaxMagnitude) return std::unexpected(not_found());
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == kMaxMagnitude) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::string unit_id_text(const core::Id16& id) { return id.to_uuid_text(); }

std::string item_id_text(const sync::model::ItemId& id) {
  std::string text = id.folder_id.to_uuid_text();
  text.push_back('/');
  text += id.node_id.to_uuid_text();
  return text;
}

std::string op_id_text(std::int64_t op_id) { return std::to_string(op_id); }

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace kestrove::coreapi::ids
