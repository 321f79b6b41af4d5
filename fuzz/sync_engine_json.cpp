// The JSON the engine reads back from the state database, which another program writes too: an operation's
// stored outcome as the settling of a move reads it (did the create land?) and as the outcome readers see it,
// a unit's status detail with the retry wait of an offline failure, and the status with its report. The first
// byte picks the reader. Readers of the same stored text must agree with each other, what our own writer
// stores must read back exactly, and the wait stays within its bounds whatever the text says.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "engine/moves/moves_settle.h"
#include "engine/pull/pull_report.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"
#include "store/model/outbox_row.h"

namespace {

using namespace kestrove;
using namespace kestrove::sync;
using fuzz::check;

core::Id16 id_of(fuzz::Cursor& in) {
  core::Id16 id;
  id.bytes[0] = in.u8();
  id.bytes[15] = in.u8();
  return id;
}

// A stored outcome as the move's settling reads it, beside the outcome readers.
void move_create(fuzz::Cursor& in) {
  outbox::OutboxRow row;
  row.state = static_cast<outbox::OpState>(1 + in.u8() % 7);
  const std::string text(fuzz::as_text(in.rest()));
  row.outcome_json = text;
  const auto status = engine::moves::create_status(row);
  const auto kind = model::outcome_kind(text);
  switch (row.state) {
    case outbox::OpState::Queued:
    case outbox::OpState::Uploading:
    case outbox::OpState::Committing:
      check(status == engine::moves::CreateStatus::Pending, "an unsettled create does not count as pending");
      break;
    case outbox::OpState::Done:
      check(status == engine::moves::CreateStatus::Landed, "a done create does not count as landed");
      break;
    case outbox::OpState::Conflict:
      // Landed only on an outcome the outcome readers read as a conflict copy or as the remote's win.
      if (status == engine::moves::CreateStatus::Landed) {
        check(kind == "conflict_copy" || kind == "remote_wins",
              "a create counts as landed on an outcome the outcome readers read otherwise");
      } else {
        check(kind != "conflict_copy", "a conflict copy does not count as landed");
      }
      break;
    case outbox::OpState::Failed:
    case outbox::OpState::Cancelled:
      check(status == engine::moves::CreateStatus::Lapsed, "a failed create does not count as lapsed");
      break;
  }
  (void)model::outcome_item(text);
  (void)model::outcome_stamps(text);
  (void)model::outcome_version(text);
}

// Our own writer's outcomes read back as written.
void outcome_written(fuzz::Cursor& in) {
  const std::uint8_t which = in.u8();
  const model::ItemId item{id_of(in), id_of(in)};
  const std::uint64_t version = in.u32();
  const std::uint64_t seq = static_cast<std::uint64_t>(in.u32()) << 32 | in.u32();
  const std::uint64_t pull = in.u32();
  const std::size_t split = in.u8();
  const std::string first(fuzz::as_text(in.bytes(split)));
  const std::string second(fuzz::as_text(in.rest()));
  model::OpResult result{model::OpResult::Failed{first}};
  switch (which % 6) {
    case 0: result.value = model::OpResult::Done{item, version}; break;
    case 1: result.value = model::OpResult::ConflictCopy{item, model::ItemId{item.folder_id, id_of(in)}, first, version}; break;
    case 2: result.value = model::OpResult::RemoteWins{item, first, second, second}; break;
    case 3: result.value = model::OpResult::MergedInto{item}; break;
    case 4: result.value = model::OpResult::Deferred{static_cast<model::PauseReason>(version % model::kPauseReasonCount)}; break;
    case 5: result.value = model::OpResult::Failed{first}; break;
  }
  const std::string stored = model::encode_outcome_at(result, seq, pull);
  const auto stamps = model::outcome_stamps(stored);
  // A text that is not UTF-8 cannot be stored as JSON; what is stored is then replaced, never half written.
  if (!stamps) return;
  check(*stamps == model::SettledStamps{seq, pull}, "stored settlement stamps read back as others");
  const auto kind = model::outcome_kind(stored);
  check(kind.has_value(), "a stored outcome has no kind");
  if (which % 6 == 0) {
    check(model::outcome_item(stored) == item, "a stored done outcome names another item");
    check(model::outcome_version(stored) == version, "a stored done outcome has another version");
  }
}

void wait(fuzz::Cursor& in) {
  const bool repeated = in.u8() % 2 == 1;
  const std::optional<std::string> detail = in.u8() % 4 == 0 ? std::nullopt : std::optional(std::string(fuzz::as_text(in.rest())));
  const auto waited = engine::next_wait(detail, repeated);
  check(waited >= engine::kFirstWaitMs && waited <= engine::kLongestWaitMs, "a retry wait outside its bounds");
  if (!repeated) check(waited == engine::kFirstWaitMs, "a first failure waits other than the first wait");
}

void status(fuzz::Cursor& in) {
  const auto code = static_cast<std::int64_t>(static_cast<std::int8_t>(in.u8()));
  std::optional<std::string> detail;
  if (in.u8() % 2 == 1) detail = std::string(fuzz::as_text(in.rest()));
  core::Id16 unit;
  unit.bytes[0] = 0x42;
  const auto decoded = model::decode_status(code, detail, unit);
  check(!engine::status_label(decoded).empty(), "a stored status has no label");
  const auto report = engine::report_for(unit, decoded);
  check(report.status == decoded, "the report of a status carries another status");
  const bool ok = std::holds_alternative<model::FolderStatus::Ok>(decoded.value);
  check(engine::status_as_error(unit, decoded).has_value() != ok, "a status and its error disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  switch (in.u8() % 4) {
    case 0: move_create(in); break;
    case 1: outcome_written(in); break;
    case 2: wait(in); break;
    case 3: status(in); break;
  }
  return 0;
}
