// NoticeLedger: the keys of the one-time notices the app has shown, so that none is shown twice: "map:" + folder
// id for an invitation or an arrived shared folder, "versie:" + version for an update. Oldest first, at most 200;
// a newer key pushes the oldest out. The app keeps it in its settings as a list of texts.
//
// NoticePermission: the app's view of whether the desktop lets it post notifications.
//
// Plain values, used on the main loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrove/kern/records/fields.h"

namespace kestrove::appshared::notices {

using FolderIds = std::set<std::string, std::less<>>;

class NoticeLedger {
 public:
  static constexpr std::size_t kLimit = 200;

  NoticeLedger() = default;
  // Keeps the last 200 of the stored keys.
  explicit NoticeLedger(std::vector<std::string> stored);

  static std::string folder_key(std::string_view folder_id) { return "map:" + std::string(folder_id); }

  bool contains(std::string_view key) const;
  // False, with nothing moved, when the key is known; otherwise appends it, drops the oldest beyond 200 and
  // returns true.
  bool first_time(std::string key);
  const std::vector<std::string>& seen() const { return seen_; }

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.seen_);
  }
  friend bool operator==(const NoticeLedger&, const NoticeLedger&) = default;

 private:
  // Invariant: at most kLimit keys.
  std::vector<std::string> seen_;
};

enum class NoticePermission : std::uint8_t {
  Unknown,   // not read yet
  NotAsked,  // the desktop has not asked the user
  Allowed,
  Denied,
};
// Notifications are off: not asked yet, or denied.
bool is_off(NoticePermission permission);

}  // namespace kestrove::appshared::notices

KESTROVE_KERN_HASHABLE(kestrove::appshared::notices::NoticeLedger);
