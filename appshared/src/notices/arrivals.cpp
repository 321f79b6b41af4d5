/*
 * Keeps a bounded queue of arrived folders that still need a notice, and decides when to hint that
 * notifications are off. add fills the queue, prune removes ids that the ledger holds or that are
 * no longer known, and notices turns the ids with a usable status into notices without removing
 * them. The ledger is only read here.
 */
#include "kestrove/appshared/notices/arrivals.h"

#include <algorithm>
#include <utility>

namespace kestrove::appshared::notices {
namespace {

void keep_last(std::vector<std::string>& ids, std::size_t limit) {
  // The size test also keeps end() - limit from pointing before begin().
  if (ids.size() > limit) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(limit));
}

}  // namespace

ArrivalQueue::ArrivalQueue(std::vector<std::string> stored) : ids_(std::move(stored)) { keep_last(ids_, kLimit); }

bool ArrivalQueue::add(const std::vector<std::string>& folder_ids, const NoticeLedger& ledger) {
  // The sizes alone would not show a change: a full queue that gains one id and drops its oldest
  // keeps the same length.
  const auto before = ids_;
  for (const auto& id : folder_ids) {
    if (std::ranges::find(ids_, id) != ids_.end()) continue;
    if (ledger.contains(NoticeLedger::folder_key(id))) continue;
    ids_.push_back(id);
  }
  keep_last(ids_, kLimit);
  return ids_ != before;
}

bool ArrivalQueue::prune(const FolderIds* known, const NoticeLedger& ledger) {
  const auto removed = std::erase_if(ids_, [&](const std::string& id) {
    // A null known means the folder list is not available, so just the ledger decides; an empty
    // set would remove every id.
    return ledger.contains(NoticeLedger::folder_key(id)) || (known != nullptr && !known->contains(id));
  });
  return removed > 0;
}

std::vector<ShareNotice> ArrivalQueue::notices(const std::vector<status::UnitSnapshot>& units) const {
  std::vector<ShareNotice> notices;
  for (const auto& id : ids_) {
    const auto unit = std::ranges::find(units, id, &status::UnitSnapshot::folder_id);
    // An id without a unit, or whose unit is not Ok, stays in ids_ and can give a notice on a
    // later call.
    if (unit == units.end() || !std::holds_alternative<kern::records::CoreFolderStatus::Ok>(unit->status.value)) {
      continue;
    }
    notices.push_back(ShareNotice::arrived(id, unit->name, unit->sharer));
  }
  return notices;
}

bool NotificationsOffHint::shows(bool notifications_off, const std::vector<std::string>& unannounced,
                                 const FolderIds& postponed, const FolderIds& hidden) {
  if (!notifications_off) return false;
  return std::ranges::any_of(unannounced,
                             [&](const std::string& id) { return !postponed.contains(id) && !hidden.contains(id); });
}

FolderIds NotificationsOffHint::hide(const std::vector<std::string>& unannounced) {
  // Takes the last kHiddenLimit ids, or the whole list when it is shorter, which keeps the
  // iterator within range.
  const auto keep = std::min(unannounced.size(), kHiddenLimit);
  return FolderIds(unannounced.end() - static_cast<std::ptrdiff_t>(keep), unannounced.end());
}

}  // namespace kestrove::appshared::notices
