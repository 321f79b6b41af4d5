/*
 * Stores a folder's status as a number with an optional JSON detail, and rebuilds the status from
 * that pair. Code 0 means ok, the codes from 1 up to kPauseReasonCount are pauses, and 10 to 13
 * are blocks. Decoding has no error result: an unrecognised code becomes a block, and for a block
 * code a damaged detail changes what the block says, not that the folder is blocked. Tamper
 * reports have their own JSON form, which serves both inside a status and alone through
 * encode_tamper and decode_tamper.
 */
#include "kestrove/sync/model/status.h"

#include <array>

#include "kestrove/core/json.h"

namespace kestrove::sync::model {
namespace {

using nlohmann::json;

// The position of a name is the numeric value of its PauseReason, and encode_status stores that
// value plus one. Reordering the names or the enumerators would change the meaning of rows already
// stored, so the two must stay in step.
constexpr std::array<std::string_view, kPauseReasonCount> kPauseNames = {
    "offline", "read_only", "quota_full", "rotation_required", "unavailable", "busy"};

// The first text stands in for a status code that decode_status does not know, the second for a
// tamper report with neither a known kind nor a message.
constexpr std::string_view kUnknownBlock = "De lokale toestand noemt een onbekende blokkade; de map is geblokkeerd.";
constexpr std::string_view kUnreadableReport = "De server toont iets dat niet klopt; de map is geblokkeerd.";

// Block codes must stay above kPauseReasonCount, because decode_status tests the pause range first
// and would read a lower code as a pause. The six names above take 1 to 6.
constexpr std::int64_t kCodeTamper = 10;
constexpr std::int64_t kCodeKeyChanged = 11;
constexpr std::int64_t kCodeOwnKeyChanged = 12;
constexpr std::int64_t kCodeOwnerConfirmation = 13;

// The text is read back from the database, which the other program writes too: the strict reader bounds what
// it builds (a small record's budget), and a text over it reads as damaged.
json parse_status_or_null(std::string_view text) {
  auto document = core::parse_json(text, core::JsonReadOptions{.budget = core::kSmallRecordBudget});
  return document ? document->root() : json(nullptr);
}

// A non-negative JSON integer, else 0.
std::uint64_t counter_or_zero(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// A zero id means that the stored text held no id that could be read; the block itself is kept.
core::Id16 id_or_zero(const json& object, std::string_view key) { return uuid_of(object, key).value_or(core::Id16{}); }

}  // namespace

// at() throws for a value outside the table instead of reading past its end.
std::string_view pause_reason_name(PauseReason reason) { return kPauseNames.at(static_cast<std::size_t>(reason)); }

std::optional<PauseReason> pause_reason_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPauseNames.size(); ++i) {
    if (kPauseNames[i] == name) return static_cast<PauseReason>(i);
  }
  return std::nullopt;
}

// The first four texts are fixed and leave out the ids the report carries; Other shows its own
// message unchanged.
std::string Tamper::text() const {
  struct Visitor {
    std::string operator()(const Rollback&) const {
      return "De server toont een oudere stand van de map dan al bekend was; de map is geblokkeerd.";
    }
    std::string operator()(const Fork&) const {
      return "De server toont leden verschillende versies van de map; de map is geblokkeerd.";
    }
    std::string operator()(const ChainWithheld&) const {
      return "De server houdt wijzigingen van de map achter; de map is geblokkeerd.";
    }
    std::string operator()(const BlockMismatch&) const {
      return "De server leverde een blok dat niet bij zijn controlewaarde past; de map is geblokkeerd.";
    }
    std::string operator()(const Other& other) const { return other.message; }
  };
  return std::visit(Visitor{}, report_);
}

// The indent of -1 keeps the text on one line. The replace handler writes U+FFFD for invalid
// UTF-8, where the default handler would throw, so a message or name with bad bytes can still be
// stored.
std::string to_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::optional<core::Id16> parse_any_uuid(std::string_view text) { return core::Id16::parse_any_form(text); }

std::optional<core::Id16> uuid_of(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return parse_any_uuid(it->get_ref<const std::string&>());
}

nlohmann::json tamper_to_json(const Tamper& report) {
  struct Visitor {
    json operator()(const Tamper::Rollback& r) const {
      return {{"folder_id", r.folder_id.to_uuid_text()}, {"kind", "rollback"}, {"known_seq", r.known_seq}};
    }
    json operator()(const Tamper::Fork& r) const {
      return {{"folder_id", r.folder_id.to_uuid_text()}, {"kind", "fork"}, {"user_id", r.user_id.to_uuid_text()}};
    }
    json operator()(const Tamper::ChainWithheld& r) const {
      return {{"folder_id", r.folder_id.to_uuid_text()},
              {"kind", "chain_withheld"},
              {"seq", r.seq},
              {"user_id", r.user_id.to_uuid_text()}};
    }
    json operator()(const Tamper::BlockMismatch& r) const {
      return {
          {"folder_id", r.folder_id.to_uuid_text()}, {"kind", "block_mismatch"}, {"node_id", r.node_id.to_uuid_text()}};
    }
    // tamper_from_json has no branch for "other": such a report comes back through the fallback
    // that looks for a message.
    json operator()(const Tamper::Other& r) const { return {{"kind", "other"}, {"message", r.message}}; }
  };
  return std::visit(Visitor{}, report.report());
}

Tamper tamper_from_json(const nlohmann::json& value, const core::Id16& folder_id) {
  // A folder id inside the report wins; the caller's id fills in only when the report has none
  // that parses.
  const core::Id16 unit = uuid_of(value, "folder_id").value_or(folder_id);
  // This view points into the string held by value, so nothing is copied, and it stays valid for
  // the whole call.
  std::string_view kind;
  if (value.is_object()) {
    if (auto it = value.find("kind"); it != value.end() && it->is_string()) kind = it->get_ref<const std::string&>();
  }
  // A known kind is kept even when its fields are missing: {"kind":"rollback"} gives a Rollback
  // for the caller's folder with known_seq 0.
  if (kind == "rollback") return Tamper{Tamper::Rollback{unit, counter_or_zero(value, "known_seq")}};
  if (kind == "fork") return Tamper{Tamper::Fork{unit, id_or_zero(value, "user_id")}};
  if (kind == "chain_withheld") {
    return Tamper{Tamper::ChainWithheld{unit, id_or_zero(value, "user_id"), counter_or_zero(value, "seq")}};
  }
  if (kind == "block_mismatch") return Tamper{Tamper::BlockMismatch{unit, id_or_zero(value, "node_id")}};
  // An unknown kind still shows its message if it has one, so a report of a kind not listed here
  // keeps its text.
  if (value.is_object()) {
    if (auto it = value.find("message"); it != value.end() && it->is_string()) {
      return Tamper::other(it->get<std::string>());
    }
  }
  return Tamper::other(std::string(kUnreadableReport));
}

std::string encode_tamper(const Tamper& report) { return to_compact_json(tamper_to_json(report)); }

Tamper decode_tamper(std::string_view text, const core::Id16& folder_id) {
  return tamper_from_json(parse_status_or_null(text), folder_id);
}

StoredStatus encode_status(const FolderStatus& status) {
  struct BlockVisitor {
    StoredStatus operator()(const Tamper& report) const { return {kCodeTamper, encode_tamper(report)}; }
    StoredStatus operator()(const BlockReason::KeyChanged& b) const {
      return {kCodeKeyChanged, to_compact_json(json{{"user_id", b.user_id.to_uuid_text()}})};
    }
    StoredStatus operator()(const BlockReason::OwnKeyChanged&) const { return {kCodeOwnKeyChanged, std::nullopt}; }
    StoredStatus operator()(const BlockReason::NeedsOwnerConfirmation& b) const {
      json detail = {{"fingerprint", b.fingerprint}, {"user_id", b.user_id.to_uuid_text()}};
      // The key is left out when there is no name, and decode_status then leaves unit_name unset.
      if (b.unit_name) detail["unit_name"] = *b.unit_name;
      return {kCodeOwnerConfirmation, to_compact_json(detail)};
    }
  };
  struct Visitor {
    StoredStatus operator()(const FolderStatus::Ok&) const { return {0, std::nullopt}; }
    StoredStatus operator()(const FolderStatus::Paused& p) const {
      // The shift by one keeps 0 free for ok: "quota_full" has index 2 and is stored as 3, and
      // decode_status subtracts the one again.
      return {1 + static_cast<std::int64_t>(p.reason), std::nullopt};
    }
    StoredStatus operator()(const FolderStatus::Blocked& b) const { return std::visit(BlockVisitor{}, b.reason.value); }
  };
  return std::visit(Visitor{}, status.value);
}

FolderStatus decode_status(std::int64_t code, const std::optional<std::string>& detail, const core::Id16& folder_id) {
  if (code == 0) return FolderStatus::ok();
  if (code >= 1 && code <= kPauseReasonCount) return FolderStatus::paused(static_cast<PauseReason>(code - 1));
  // A missing detail and an unreadable one both become null here, so the cases below treat them
  // alike and fall back to zero ids and default fields.
  const json value = detail ? parse_status_or_null(*detail) : json(nullptr);
  switch (code) {
    case kCodeTamper:
      return FolderStatus::blocked({tamper_from_json(value, folder_id)});
    case kCodeKeyChanged:
      return FolderStatus::blocked({BlockReason::KeyChanged{id_or_zero(value, "user_id")}});
    case kCodeOwnKeyChanged:
      return FolderStatus::blocked({BlockReason::OwnKeyChanged{}});
    case kCodeOwnerConfirmation: {
      BlockReason::NeedsOwnerConfirmation block;
      if (value.is_object()) {
        if (auto it = value.find("fingerprint"); it != value.end() && it->is_string()) {
          block.fingerprint = it->get<std::string>();
        }
        if (auto it = value.find("unit_name"); it != value.end() && it->is_string()) {
          block.unit_name = it->get<std::string>();
        }
      }
      block.user_id = id_or_zero(value, "user_id");
      return FolderStatus::blocked({std::move(block)});
    }
    default:
      // Any other code, such as 14 or -1, blocks the folder rather than letting it pass as ok.
      return FolderStatus::blocked({Tamper::other(std::string(kUnknownBlock))});
  }
}

}  // namespace kestrove::sync::model
