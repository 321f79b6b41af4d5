/*
 * Collects the results of one push and turns them into the report handed to the application. While
 * the push runs, Tally::note and Tally::notice gather outcomes and move notices, with Job::outcome
 * supplying the result of a job whose link commits. push::report then consumes the tally by moving
 * its contents out, so it comes last. The remaining helpers convert steps, names and errors
 * without shared state.
 */
#include "engine/push/jobs.h"

#include <string_view>

#include "kestrove/core/utf8.h"
#include "kestrove/sync/error.h"

namespace kestrove::sync::engine {

std::set<core::Id16> Job::nodes() const {
  std::set<core::Id16> out;
  for (const auto& item : entries) out.insert(item.entry.node_id);
  // The set folds duplicates, so a node that is both an entry and removed counts once.
  out.insert(removed.begin(), removed.end());
  return out;
}

model::OpResult Job::outcome(std::uint64_t version) const {
  const core::Id16& unit = row.folder_id;
  if (merged_into) return {model::OpResult::MergedInto{{unit, *merged_into}}};
  if (copy_name) {
    return {model::OpResult::ConflictCopy{
        .original = {unit, original}, .copy = {unit, landed}, .copy_name = *copy_name, .version = version}};
  }
  return {model::OpResult::Done{{unit, landed}, version}};
}

void Tally::note(const outbox::OutboxRow& row, model::OpResult result) {
  outcomes.insert_or_assign(row.op_id, OpOutcome{row.op_id, row.kind, row.mount_unit, std::move(result)});
}

void Tally::notice(model::MoveNotice notice) {
  // Only move_id is compared, so the first notice of a move stays even when a later one differs.
  for (const auto& held : move_notices) {
    if (held.move_id == notice.move_id) return;
  }
  move_notices.push_back(std::move(notice));
}

namespace push {

PushReport report(const core::Id16& folder_id, Tally tally, model::FolderStatus status) {
  PushReport out;
  out.folder_id = folder_id;
  out.outcomes.reserve(tally.outcomes.size());
  // The map is ordered by op id: outcomes noted for 9 and then 4 are reported as 4, 9.
  for (auto& [op_id, outcome] : tally.outcomes) out.outcomes.push_back(std::move(outcome));
  out.rekeyed.assign(tally.rekeyed.begin(), tally.rekeyed.end());
  if (const auto* blocked = std::get_if<model::FolderStatus::Blocked>(&status.value)) {
    if (const auto* tamper = std::get_if<model::Tamper>(&blocked->reason.value)) out.tamper = *tamper;
  }
  // Moved only after the tamper lookup, because blocked points into status.
  out.status = std::move(status);
  out.move_notices = std::move(tally.move_notices);
  return out;
}

std::optional<Step> waiting(const Step& step) {
  // Wait does not count here, despite the function's name.
  if (std::holds_alternative<Step::Defer>(step.value) || std::holds_alternative<Step::Held>(step.value)) return step;
  return std::nullopt;
}

model::OpResult remote_wins(const core::Id16& unit, const core::Id16& node, std::string reason,
                            const std::vector<std::uint8_t>& name) {
  std::string text(name.begin(), name.end());
  return {model::OpResult::RemoteWins{
      .item = {unit, node}, .reason = std::move(reason), .old_name = text, .new_name = text}};
}

std::string failure_message(const client::ClientError& error) { return SyncError::from_client(error).message(); }

std::string lossy(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return {};
  return core::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace push

}  // namespace kestrove::sync::engine
