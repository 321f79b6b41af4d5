// A unit's stored status and the tamper report that can block it. These are plain values that compare field by
// field: the engine compares a stored status with one it saw earlier before acting on it. Their stored forms are
// an integer code with an optional JSON detail (folders.status, folders.status_detail) and a JSON text for a
// report (folders.tamper). Decoding never fails: what cannot be read becomes a block, so a damaged row never
// lets a unit sync that should not. Pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrove/core/id16.h"

namespace kestrove::sync::model {

// The byte reaches the C boundary unchanged and names the reason in stored outcomes; values are fixed.
enum class PauseReason : std::uint8_t {
  Offline = 0,
  ReadOnly = 1,
  QuotaFull = 2,
  RotationRequired = 3,
  Unavailable = 4,
  Busy = 5,
};
inline constexpr std::uint8_t kPauseReasonCount = 6;

// "offline", "read_only", … as written into stored outcomes.
std::string_view pause_reason_name(PauseReason reason);
std::optional<PauseReason> pause_reason_from_name(std::string_view name);

class Tamper {
 public:
  struct Rollback {
    core::Id16 folder_id;
    std::uint64_t known_seq = 0;
    bool operator==(const Rollback&) const = default;
  };
  struct Fork {
    core::Id16 folder_id;
    core::Id16 user_id;
    bool operator==(const Fork&) const = default;
  };
  struct ChainWithheld {
    core::Id16 folder_id;
    core::Id16 user_id;
    std::uint64_t seq = 0;
    bool operator==(const ChainWithheld&) const = default;
  };
  struct BlockMismatch {
    core::Id16 folder_id;
    core::Id16 node_id;
    bool operator==(const BlockMismatch&) const = default;
  };
  struct Other {
    std::string message;
    bool operator==(const Other&) const = default;
  };
  using Report = std::variant<Rollback, Fork, ChainWithheld, BlockMismatch, Other>;

  Tamper(Report report) : report_(std::move(report)) {}  // NOLINT: implicit from any one report kind
  static Tamper other(std::string message) { return Tamper{Other{std::move(message)}}; }

  const Report& report() const { return report_; }
  // The user's text; for Other its message unchanged.
  std::string text() const;

  bool operator==(const Tamper&) const = default;

 private:
  Report report_;
};

struct BlockReason {
  struct KeyChanged {
    core::Id16 user_id;
    bool operator==(const KeyChanged&) const = default;
  };
  struct OwnKeyChanged {
    bool operator==(const OwnKeyChanged&) const = default;
  };
  struct NeedsOwnerConfirmation {
    std::string fingerprint;
    std::optional<std::string> unit_name;
    core::Id16 user_id;
    bool operator==(const NeedsOwnerConfirmation&) const = default;
  };
  std::variant<Tamper, KeyChanged, OwnKeyChanged, NeedsOwnerConfirmation> value;
  bool operator==(const BlockReason&) const = default;
};

struct FolderStatus {
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  struct Paused {
    PauseReason reason;
    bool operator==(const Paused&) const = default;
  };
  struct Blocked {
    BlockReason reason;
    bool operator==(const Blocked&) const = default;
  };
  std::variant<Ok, Paused, Blocked> value;

  static FolderStatus ok() { return {Ok{}}; }
  static FolderStatus paused(PauseReason reason) { return {Paused{reason}}; }
  static FolderStatus blocked(BlockReason reason) { return {Blocked{std::move(reason)}}; }
  bool operator==(const FolderStatus&) const = default;
};

// Stored form of a status: the code of folders.status and the JSON of folders.status_detail.
struct StoredStatus {
  std::int64_t code = 0;
  std::optional<std::string> detail;
  bool operator==(const StoredStatus&) const = default;
};

StoredStatus encode_status(const FolderStatus& status);
// `folder_id` is the row's unit, used when a stored tamper report names none.
FolderStatus decode_status(std::int64_t code, const std::optional<std::string>& detail, const core::Id16& folder_id);

nlohmann::json tamper_to_json(const Tamper& report);
Tamper tamper_from_json(const nlohmann::json& value, const core::Id16& folder_id);
std::string encode_tamper(const Tamper& report);
Tamper decode_tamper(std::string_view text, const core::Id16& folder_id);

// Stored JSON: compact, keys in ascending byte order, UTF-8 kept as it is (an invalid sequence becomes U+FFFD
// rather than failing).
std::string to_compact_json(const nlohmann::json& value);
// Any common UUID text form: hyphenated, 32 plain hexadecimal digits, in braces, or with "urn:uuid:"; either case.
std::optional<core::Id16> parse_any_uuid(std::string_view text);
// The id held by `key` of an object when it is a string that parses as a UUID; nothing otherwise.
std::optional<core::Id16> uuid_of(const nlohmann::json& value, std::string_view key);

}  // namespace kestrove::sync::model
