// ArrivalQueue: shared folders that arrived in the account's tree and still wait for their notice, oldest
// first, at most 50. An id leaves it once its key is in the ledger, or once its unit is gone. The app keeps it
// in its settings as a list of texts.
//
// NotificationsOffHint: whether the panel shows the hint that notifications are off, and what "Verbergen"
// hides.
//
// Plain values, used on the main loop only.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "kestrove/appshared/notices/gate.h"
#include "kestrove/appshared/notices/ledger.h"
#include "kestrove/appshared/status/sync_status.h"
#include "kestrove/kern/records/fields.h"

namespace kestrove::appshared::notices {

class ArrivalQueue {
 public:
  static constexpr std::size_t kLimit = 50;

  ArrivalQueue() = default;
  // Keeps the last 50 of the stored ids.
  explicit ArrivalQueue(std::vector<std::string> stored);

  // Appends the ids neither queued nor announced yet, then drops the oldest beyond 50. True when the list
  // changed.
  bool add(const std::vector<std::string>& folder_ids, const NoticeLedger& ledger);
  // Drops the announced ids and, given a set of the known units (nullptr: the caller's unit list was empty, so
  // it cannot tell), those that are not known. True when the list changed.
  bool prune(const FolderIds* known, const NoticeLedger& ledger);

  // An arrived notice per queued id whose unit is listed and ok, in queue order, named as the unit is. The
  // others stay queued.
  std::vector<ShareNotice> notices(const std::vector<status::UnitSnapshot>& units) const;

  const std::vector<std::string>& ids() const { return ids_; }

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.ids_);
  }

  friend bool operator==(const ArrivalQueue&, const ArrivalQueue&) = default;

 private:
  // Invariant: at most kLimit ids.
  std::vector<std::string> ids_;
};

struct NotificationsOffHint {
  static constexpr std::size_t kHiddenLimit = 250;

  // Shown while notifications are off and some folder's notice is neither postponed nor hidden.
  static bool shows(bool notifications_off, const std::vector<std::string>& unannounced, const FolderIds& postponed,
                    const FolderIds& hidden);
  // The new hidden set: the last 250 of the given ids.
  static FolderIds hide(const std::vector<std::string>& unannounced);
};

}  // namespace kestrove::appshared::notices

KESTROVE_KERN_HASHABLE(kestrove::appshared::notices::ArrivalQueue);
