/*
 * Remembers which notice keys have been seen, oldest first and at most kLimit of them, and tells
 * which permissions count as off.
 */
#include "kestrove/appshared/notices/ledger.h"

#include <algorithm>
#include <utility>

namespace kestrove::appshared::notices {

NoticeLedger::NoticeLedger(std::vector<std::string> stored) : seen_(std::move(stored)) {
  if (seen_.size() > kLimit) seen_.erase(seen_.begin(), seen_.end() - static_cast<std::ptrdiff_t>(kLimit));
}

bool NoticeLedger::contains(std::string_view key) const { return std::ranges::find(seen_, key) != seen_.end(); }

bool NoticeLedger::first_time(std::string key) {
  if (contains(key)) return false;
  seen_.push_back(std::move(key));
  // Drops the oldest key when the list is over its limit; first_time would then accept that key as
  // new again.
  if (seen_.size() > kLimit) seen_.erase(seen_.begin(), seen_.end() - static_cast<std::ptrdiff_t>(kLimit));
  return true;
}

bool is_off(NoticePermission permission) {
  return permission == NoticePermission::NotAsked || permission == NoticePermission::Denied;
}

}  // namespace kestrove::appshared::notices
