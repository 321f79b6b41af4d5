/*
 * Reduces the state of the folders, the pending ops and the last error to one status for the user,
 * and derives progress and changed items from the same records. status_uit_toestand tests
 * conditions from most to least urgent and returns at the first that holds, so the order of its
 * checks is the priority. BlockInfo translates a reason code into a title and explanation, while
 * the remaining functions summarise ops or a sync report. Nothing is stored between calls; each
 * result depends on the arguments alone.
 */
#include "kestrove/appshared/status/sync_status.h"

#include <algorithm>
#include <utility>

#include "kestrove/appshared/extension/core_rules.h"
#include "kestrove/appshared/texts/white_space.h"
#include "texts/repeated.h"

namespace kestrove::appshared::status {
namespace {

using kern::error::CoreError;
using kern::records::CoreFolderStatus;
using kern::records::CoreOpKind;
using kern::records::CoreOpResult;
using kern::records::CoreOpState;
using kern::records::CorePauseReason;
using kern::records::CorePendingOp;

// Failed is not active: such an op is counted by is_failed_content_op or not at all, so it adds
// nothing to the progress or the syncing count.
bool is_active(const CorePendingOp& op) {
  return op.state == CoreOpState::Queued || op.state == CoreOpState::Uploading || op.state == CoreOpState::Committing;
}

// Wider than signout's has_content: creating a folder, renaming and restoring count too, since the
// user would miss those changes as well. A failed delete does not count.
bool is_failed_content_op(const CorePendingOp& op) {
  if (op.state != CoreOpState::Failed) return false;
  const auto& kind = op.kind.value;
  return std::holds_alternative<CoreOpKind::CreateFile>(kind) ||
         std::holds_alternative<CoreOpKind::CreateFolder>(kind) || std::holds_alternative<CoreOpKind::Modify>(kind) ||
         std::holds_alternative<CoreOpKind::Rename>(kind) || std::holds_alternative<CoreOpKind::Restore>(kind);
}

bool is_paused(const UnitSnapshot& unit, CorePauseReason reason) {
  const auto* paused = std::get_if<CoreFolderStatus::Paused>(&unit.status.value);
  return paused != nullptr && paused->reason == reason;
}

// The block to show: an own-key change wins, else the first blocked unit. A unit waiting for its owner to be
// confirmed is an invitation, not a block, as soon as it carries a fingerprint that is not blank.
std::optional<BlockInfo> first_block(const std::vector<UnitSnapshot>& units) {
  std::optional<BlockInfo> first;
  for (const auto& unit : units) {
    const auto* blocked = std::get_if<CoreFolderStatus::Blocked>(&unit.status.value);
    if (blocked == nullptr) continue;
    auto block = BlockInfo::from_code(unit.folder_id, unit.name, blocked->reason, blocked->fingerprint);
    // A skipped invitation does not end the search, so a tampered folder later in the list is
    // still found.
    if (block.reason == BlockInfo::Reason::NeedsOwnerConfirmation && block.fingerprint &&
        !texts::is_blank(*block.fingerprint)) {
      continue;
    }
    // Returns at once, even when an earlier unit was already blocked, because this concerns the
    // whole account and not one folder.
    if (block.reason == BlockInfo::Reason::OwnKeyChanged) return block;
    if (!first) first = std::move(block);
  }
  return first;
}

}  // namespace

// An unknown code becomes Other, which has a general title and text, so a new reason from the core
// still shows as a block.
BlockInfo::Reason BlockInfo::reason_of(std::string_view code) {
  if (code == kNeedsOwnerConfirmation) return Reason::NeedsOwnerConfirmation;
  if (code == "tamper") return Reason::Tamper;
  if (code == "key_changed") return Reason::KeyChanged;
  if (code == "own_key_changed") return Reason::OwnKeyChanged;
  return Reason::Other;
}

BlockInfo BlockInfo::from_code(std::string folder_id, std::string name, std::string_view code,
                               std::optional<std::string> fingerprint) {
  return BlockInfo{std::move(folder_id), std::move(name), reason_of(code), std::move(fingerprint)};
}

namespace {
constexpr char kPausedTail[] = " is stilgezet";
}  // namespace

std::string BlockInfo::title() const {
  const auto shown = texts::shown_folder_name(name);
  switch (reason) {
    case Reason::NeedsOwnerConfirmation:
      return shown + " wacht op je bevestiging";
    case Reason::Tamper:
      return shown + kPausedTail;
    case Reason::KeyChanged:
      return shown + " wacht op je controle";
    case Reason::OwnKeyChanged:
      // The only title without the folder name, as the problem lies with the account.
      return "Meld je opnieuw aan";
    case Reason::Other:
      return shown + kPausedTail;
  }
  // Reached only if reason holds a value outside the enumerators; it gives the same title as
  // Other.
  return shown + kPausedTail;
}

std::string_view BlockInfo::detail() const {
  switch (reason) {
    case Reason::NeedsOwnerConfirmation:
      return "Iemand wil deze map met je delen. Accepteer haar als je de bestanden wilt zien.";
    case Reason::Tamper:
      return "De server liet iets zien wat niet klopt. Kestrove werkt deze map niet meer bij, zodat er niets "
             "verandert wat je niet wilt. Je bestanden op dit systeem blijven staan.";
    case Reason::KeyChanged:
      return "De controlecode van iemand in deze map is veranderd sinds de vorige keer. Dat gebeurt alleen als die "
             "persoon een nieuw Kestrove-account heeft. Twijfel je, vraag het dan even na.";
    case Reason::OwnKeyChanged:
      return "De server toont voor jouw account iets anders dan dit systeem kent. Meld je opnieuw aan om verder te "
             "gaan.";
    case Reason::Other:
      break;
  }
  return "Kestrove werkt deze map even niet bij. Je bestanden op dit systeem blijven staan.";
}

bool lost_its_copy(const CorePendingOp& op) { return extension::is_content_lost(op.error); }

// Two failed uploads together with an Offline error give the problem text for 2 changes, not
// Offline, because failed ops are tested before the last error. Moving a check changes which
// message wins.
SyncStatus status_uit_toestand(const std::vector<UnitSnapshot>& units, const std::vector<CorePendingOp>& ops,
                               const std::optional<CoreError>& last_error) {
  const auto error_is = [&](CoreError::Kind kind) { return last_error && last_error->kind() == kind; };

  if (auto block = first_block(units)) return {SyncStatus::Blocked{std::move(*block)}};

  const bool revoked = std::ranges::any_of(units, [](const UnitSnapshot& unit) {
    return std::holds_alternative<CoreFolderStatus::DeviceRevoked>(unit.status.value);
  });
  // Either source is enough: a unit may report the revocation, or the last call may have failed on
  // it. Quota below works the same way.
  if (revoked || error_is(CoreError::Kind::DeviceRevoked)) {
    return {SyncStatus::Problem{"Dit systeem is afgemeld bij Kestrove. Meld je opnieuw aan om verder te gaan."}};
  }

  const bool full =
      std::ranges::any_of(units, [](const UnitSnapshot& unit) { return is_paused(unit, CorePauseReason::QuotaFull); });
  if (full || error_is(CoreError::Kind::QuotaFull)) return {SyncStatus::QuotaFull{}};

  std::int64_t failed = 0;
  bool lost = false;
  for (const auto& op : ops) {
    if (!is_failed_content_op(op)) continue;
    ++failed;
    lost = lost || lost_its_copy(op);
  }
  // One lost copy outweighs the plain failure count, because the text for failures says the files
  // are still on this system, which would not fit here.
  if (lost) return {SyncStatus::Problem{std::string(kLostCopy)}};
  if (failed > 0) return {SyncStatus::Problem{Texts::failed(failed)}};

  if (last_error) {
    switch (last_error->kind()) {
      case CoreError::Kind::Offline:
      case CoreError::Kind::Unavailable:
        return {SyncStatus::Offline{}};
      // These two say nothing lasting about the connection or the data, so the checks on paused
      // units and active ops below decide.
      case CoreError::Kind::Busy:
      case CoreError::Kind::Cancelled:
        break;
      case CoreError::Kind::WrongKek:
        return {SyncStatus::Problem{
            "De gegevens op dit systeem horen niet bij elkaar. Meld je opnieuw aan om verder te gaan."}};
      // Revoked and quota errors have returned above, so this general text covers the kinds that
      // have no case of their own.
      default:
        return {SyncStatus::Problem{"Kestrove kan nu even niet bijwerken. Het wordt vanzelf opnieuw geprobeerd."}};
    }
  }

  if (std::ranges::any_of(units, [](const UnitSnapshot& unit) { return is_paused(unit, CorePauseReason::Offline); })) {
    return {SyncStatus::Offline{}};
  }
  // Counted last, so ops waiting behind a block, an error or a lost connection do not show as
  // syncing.
  const auto active = std::ranges::count_if(ops, is_active);
  if (active > 0) return {SyncStatus::Syncing{static_cast<std::int64_t>(active)}};
  return {SyncStatus::UpToDate{}};
}

// With one queued op at 0 of 4 chunks and one uploading at 3 of 6, remaining is 2, fraction is
// 3/10 = 0.3 and current is the uploading item. Chunks are summed over the ops, so a large file
// weighs more than a small one.
UploadProgress upload_progress(const std::vector<CorePendingOp>& ops) {
  UploadProgress progress;
  std::uint64_t total = 0;
  std::uint64_t uploaded = 0;
  const CorePendingOp* current = nullptr;
  const CorePendingOp* first = nullptr;
  for (const auto& op : ops) {
    if (!is_active(op)) continue;
    ++progress.remaining;
    total += op.total_chunks;
    uploaded += op.uploaded_chunks;
    if (first == nullptr) first = &op;
    if (current == nullptr && (op.state == CoreOpState::Uploading || op.state == CoreOpState::Committing)) {
      current = &op;
    }
  }
  // Without chunks the fraction keeps its initial value, which avoids dividing by zero. The cap
  // holds it at 1.0 if more chunks are reported than the total.
  if (total > 0) progress.fraction = std::min(1.0, static_cast<double>(uploaded) / static_cast<double>(total));
  // With nothing under way yet, the first queued op stands in; with no active op, current stays
  // unset.
  if (current == nullptr) current = first;
  if (current != nullptr) progress.current = current->item;
  return progress;
}

// The set merges several failed ops on one item into a single id, so its size can be smaller than
// the failure count in the status.
std::set<std::string> failed_item_ids(const std::vector<CorePendingOp>& ops) {
  std::set<std::string> items;
  for (const auto& op : ops) {
    if (is_failed_content_op(op)) items.insert(op.item);
  }
  return items;
}

// Touched items of any kind count here, while changed_item_ids takes only updated ones, so a
// report can have news and still give no ids.
bool report_has_news(const kern::records::CoreSyncReport& report) {
  for (const auto& pull : report.pulls) {
    if (pull.new_links > 0 || !pull.touched.empty() || !pull.corrupt.empty()) return true;
  }
  for (const auto& push : report.pushes) {
    if (!push.move_notices.empty()) return true;
    for (const auto& outcome : push.outcomes) {
      // A deferred op has not been carried out, so a round with only deferred outcomes is not
      // news.
      if (!std::holds_alternative<CoreOpResult::Deferred>(outcome.result.value)) return true;
    }
  }
  return !report.mounted.empty() || !report.duplicate_mounts.empty();
}

// Ids come out in the order first met, pulls before pushes. An item both pulled and pushed is
// listed once, at its pull position.
std::vector<std::string> changed_item_ids(const kern::records::CoreSyncReport& report) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> met;
  const auto add = [&](const std::string& id) {
    if (met.insert(id).second) ids.push_back(id);
  };
  for (const auto& pull : report.pulls) {
    for (const auto& change : pull.touched) {
      if (change.kind == kern::records::CoreChangeKind::Updated) add(change.id);
    }
  }
  for (const auto& push : report.pushes) {
    for (const auto& outcome : push.outcomes) {
      if (const auto* done = std::get_if<CoreOpResult::Done>(&outcome.result.value)) {
        add(done->item);
      } else if (const auto* copy = std::get_if<CoreOpResult::ConflictCopy>(&outcome.result.value)) {
        // For a conflict the id of the copy is reported, not that of the item the op was for.
        add(copy->copy);
      }
    }
  }
  return ids;
}

std::string Texts::failed(std::int64_t count) {
  if (count == 1) return "Een wijziging kon niet worden verstuurd. Het bestand staat nog veilig op dit systeem.";
  return std::to_string(count) +
         " wijzigingen konden niet worden verstuurd. De bestanden staan nog veilig op dit systeem.";
}

}  // namespace kestrove::appshared::status
