/*
 * Builds outbox rows and the tagged records in their extra bytes. A record is a tag byte, a
 * four-byte big-endian length and the payload. A mount row names its unit both in mount_unit and
 * in such a record, which mount_target reads back.
 */
#include "kestrove/sync/outbox.h"

#include <algorithm>

#include "kestrove/core/fatal.h"

namespace kestrove::sync::outbox {

OutboxRow OutboxRow::make(const core::Id16& folder, const core::Id16& node, model::OpKind kind,
                          std::int64_t created_ms) {
  if (kind == model::OpKind::CreateMount) core::fatal("OutboxRow::make: a mount row needs its unit (make_mount)");
  OutboxRow row;
  row.folder_id = folder;
  row.node_id = node;
  row.kind = kind;
  row.created_ms = created_ms;
  return row;
}

OutboxRow OutboxRow::make_mount(const core::Id16& folder, const core::Id16& node, const core::Id16& unit,
                                std::int64_t created_ms) {
  // make() ends the program for CreateMount, so the row starts as a folder row and gets its real
  // kind afterwards.
  OutboxRow row = make(folder, node, model::OpKind::CreateFolder, created_ms);
  row.kind = model::OpKind::CreateMount;
  row.mount_unit = unit;
  row.extra = extra::encode_mount(unit);
  return row;
}

namespace extra {

std::vector<std::uint8_t> encode_mount(const core::Id16& unit) {
  // The vector starts zeroed, so length bytes 1 to 3 are already right; the record is 21 bytes.
  std::vector<std::uint8_t> out(5 + unit.bytes.size());
  out[0] = kMountTag;
  out[4] = static_cast<std::uint8_t>(unit.bytes.size());  // big-endian length 16
  std::copy(unit.bytes.begin(), unit.bytes.end(), out.begin() + 5);
  return out;
}

std::expected<std::optional<core::Id16>, core::CryptoError> mount_target(std::span<const std::uint8_t> bytes) {
  std::optional<core::Id16> found;
  while (!bytes.empty()) {
    if (bytes.size() < 5) return std::unexpected(core::CryptoError::malformed());
    const std::uint8_t tag = bytes[0];
    const std::uint64_t length = (std::uint64_t{bytes[1]} << 24) | (std::uint64_t{bytes[2]} << 16) |
                                 (std::uint64_t{bytes[3]} << 8) | std::uint64_t{bytes[4]};
    bytes = bytes.subspan(5);
    // Checked before slicing, since first() and subspan() past the end are undefined.
    if (bytes.size() < length) return std::unexpected(core::CryptoError::malformed());
    const auto payload = bytes.first(static_cast<std::size_t>(length));
    bytes = bytes.subspan(static_cast<std::size_t>(length));
    // The first mount record wins; later ones and other tags are skipped, but their framing must
    // still be sound.
    if (tag != kMountTag || found) continue;
    if (payload.size() != 16) return std::unexpected(core::CryptoError::malformed());
    found = core::Id16::from(payload.first<16>());
  }
  return found;
}

}  // namespace extra
}  // namespace kestrove::sync::outbox
