// The byte values the file system hands the extension, read in core terms: the change-feed anchor (text in
// the core, bytes in the system), the version numbers an item's metadata version carries ("12:3": version
// 12, metadata version 3), and how often the extension pulls one unit by itself.
//
// The bytes come back from the system, so every reader treats them as hostile: only non-empty, plain ASCII
// without white space counts as an anchor, and only decimal digits that fit in 64 bits as a number.
// Plain values and functions; a PullThrottle belongs to one owner, who serialises its calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::appshared::provider {

using Bytes = std::vector<std::uint8_t>;

namespace anchor_text {
// The anchor's UTF-8 bytes, unchanged (the empty text gives no bytes).
Bytes encode(std::string_view anchor);
// The text, when the bytes are not empty, are all ASCII and hold no white space; otherwise nothing.
std::optional<std::string> decode(std::span<const std::uint8_t> bytes);
// decode(), or the empty text when decode() gives nothing.
std::string for_core(std::span<const std::uint8_t> bytes);
// Non-empty ASCII decimal digits (leading zeros allowed, no sign) that fit in 64 bits; otherwise nothing.
std::optional<std::uint64_t> number(std::span<const std::uint8_t> bytes);
}  // namespace anchor_text

struct ItemVersionText {
  std::uint64_t version = 0;
  std::uint64_t meta_version = 0;

  // "<version>:<meta_version>", both decimal.
  std::string text() const;
  // Exactly two pieces around one ":", each a number by anchor_text::number(); otherwise nothing.
  static std::optional<ItemVersionText> parse(std::span<const std::uint8_t> metadata_version);

  friend bool operator==(const ItemVersionText&, const ItemVersionText&) = default;
};

// The version a request is based on: the `version` of the metadata version it carries; nothing when it
// carries none or one that does not parse.
std::optional<std::uint64_t> requested_version(const std::optional<Bytes>& metadata_version);

// At most one pull of a unit per `interval`. The record of pulls is never trimmed: it grows by one entry per
// unit ever pulled and lives as long as its owner.
class PullThrottle {
 public:
  using Clock = std::chrono::system_clock;
  explicit PullThrottle(std::chrono::duration<double> interval) : interval_(interval) {}

  // Whether to pull `unit` now; a yes is recorded. A recorded pull that lies after `now` (the clock was set
  // back) does not hold the unit back, and `now` replaces it.
  bool should_pull(const std::string& unit, Clock::time_point now);

 private:
  std::chrono::duration<double> interval_;
  std::map<std::string, Clock::time_point, std::less<>> last_;
};

}  // namespace kestrove::appshared::provider
