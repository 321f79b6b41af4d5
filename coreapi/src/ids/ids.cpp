#include "ids/ids.h"

#include <array>
#include <limits>

namespace kestrove::coreapi::ids {
namespace {

CoreError not_found() { return CoreError::of(CoreError::Kind::NotFound); }

constexpr char kDigits[] = "0123456789abcdef";
constexpr std::size_t kUuidTextSize = 36;

// The two digits of every byte value, so that a byte is written with one look-up.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t i = 0; i < 256; ++i) pairs[i] = {kDigits[i >> 4], kDigits[i & 0x0f]};
  return pairs;
}();

// Writes the canonical text of `id` at `out`, which has room for 36 characters. Item lists of thousands are
// written this way, without a temporary string per id; it must agree with Id16::to_uuid_text, which
// parse_uuid compares against.
void write_uuid(const core::Id16& id, char* out) {
  // Where each byte's two digits go: the groups of 4, 2, 2, 2 and 6 bytes with a hyphen after each but the last.
  static constexpr std::array<std::uint8_t, 16> kAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  out[8] = '-';
  out[13] = '-';
  out[18] = '-';
  out[23] = '-';
  for (std::size_t i = 0; i < 16; ++i) {
    const auto& pair = kPairs[id.bytes[i]];
    out[kAt[i]] = pair[0];
    out[kAt[i] + 1] = pair[1];
  }
}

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
  std::string text;
  text.resize_and_overwrite(2 * kUuidTextSize + 1, [&](char* out, std::size_t size) {
    write_uuid(id.folder_id, out);
    out[kUuidTextSize] = '/';
    write_uuid(id.node_id, out + kUuidTextSize + 1);
    return size;
  });
  return text;
}

std::string op_id_text(std::int64_t op_id) { return std::to_string(op_id); }

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace kestrove::coreapi::ids
