/*
 * Turns anchor and metadata-version bytes into text and numbers, refusing input that does not fit
 * instead of repairing it. One strict digit parser reads both halves of a version text, so a
 * version is either wholly readable or absent. The pull throttle stands apart: it remembers per
 * unit when a pull was last allowed.
 */
#include "kestrove/appshared/provider/anchors.h"

#include <limits>

namespace kestrove::appshared::provider {
namespace {

bool is_ascii(std::span<const std::uint8_t> bytes) {
  for (const auto b : bytes) {
    if (b >= 0x80) return false;
  }
  return true;
}

// The ASCII characters with the Unicode White_Space property: tab, line feed, vertical tab, form feed,
// carriage return and space. (Every other white space character is not ASCII and is refused as such.)
bool is_ascii_white_space(std::uint8_t b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

namespace anchor_text {

Bytes encode(std::string_view anchor) {
  const auto bytes = as_bytes(anchor);
  return Bytes(bytes.begin(), bytes.end());
}

std::optional<std::string> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !is_ascii(bytes)) return std::nullopt;
  for (const auto b : bytes) {
    if (is_ascii_white_space(b)) return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

// Refused bytes and empty bytes both end up as the empty string, so the caller cannot tell them
// apart here.
std::string for_core(std::span<const std::uint8_t> bytes) {
  auto text = decode(bytes);
  return text ? std::move(*text) : std::string();
}

// Digits only: a sign, a space or empty input gives nothing. Leading zeros are accepted, so "007"
// reads as 7.
std::optional<std::uint64_t> number(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const auto b : bytes) {
    if (b < '0' || b > '9') return std::nullopt;
    const std::uint64_t digit = b - '0';
    // Tested before multiplying, because unsigned overflow would wrap silently. The maximum ends
    // in 1615: with value 1844674407370955161 a digit 5 still fits, while a digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace anchor_text

std::string ItemVersionText::text() const { return std::to_string(version) + ":" + std::to_string(meta_version); }

// "12:3" gives version 12 and meta version 3. "12", "12:" and ":3" give nothing, since a missing
// colon or an empty half is refused.
std::optional<ItemVersionText> ItemVersionText::parse(std::span<const std::uint8_t> metadata_version) {
  const std::string_view text(reinterpret_cast<const char*>(metadata_version.data()), metadata_version.size());
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto first = text.substr(0, colon);
  const auto second = text.substr(colon + 1);
  if (second.find(':') != std::string_view::npos) return std::nullopt;  // more than two pieces
  const auto version = anchor_text::number(as_bytes(first));
  const auto meta = anchor_text::number(as_bytes(second));
  if (!version || !meta) return std::nullopt;
  return ItemVersionText{*version, *meta};
}

// The meta half is dropped from the result but must still parse, or the whole request counts as
// having no version.
std::optional<std::uint64_t> requested_version(const std::optional<Bytes>& metadata_version) {
  if (!metadata_version) return std::nullopt;
  const auto parsed = ItemVersionText::parse(*metadata_version);
  if (!parsed) return std::nullopt;
  return parsed->version;
}

bool PullThrottle::should_pull(const std::string& unit, Clock::time_point now) {
  const auto found = last_.find(unit);
  // A refused call leaves the stored time alone, so frequent calls cannot push the next pull ever
  // further away. A now before the stored time lets the pull through and resets the entry, so a
  // clock set back does not block the unit.
  if (found != last_.end() && now >= found->second && now - found->second < interval_) return false;
  last_.insert_or_assign(unit, now);
  return true;
}

}  // namespace kestrove::appshared::provider
