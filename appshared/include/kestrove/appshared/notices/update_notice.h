// UpdateNotice: after the app was updated to a newer version, it says so once, with a notification whose body
// is the first line of that update's release notes. This holds the decisions and texts of that notice; the
// caller keeps the last started version and the ledger (whose "versie:" key makes the notice one-time, also
// when posting fails).
//
// Pure functions; nothing here fails: unusable input gives no notice or no body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/appshared/notices/ledger.h"

namespace kestrove::appshared::notices {

struct UpdateNotice {
  // The length of the stored first line of release notes, in user-perceived characters.
  static constexpr std::size_t kLineLimit = 160;
  // Release notes are read up to this many bytes; the first line lies far before it.
  static constexpr std::size_t kMaxNotesBytes = 64 * 1024;

  static std::string key(std::string_view version) { return "versie:" + std::string(version); }
  // The notification's identifier.
  static std::string identifier(std::string_view version) { return "bijgewerkt-" + std::string(version); }

  // True only when there was a previous start, the running version is newer than it, and this version was
  // not announced yet. A first start or a downgrade announces nothing.
  static bool should_notify(std::string_view running, const std::optional<std::string>& previous,
                            const NoticeLedger& ledger);
  // Compares the dot-separated numbers of `a` and `b` (empty parts dropped, a missing or unreadable part 0):
  // 1.10 is newer than 1.9, 1.2 is not newer than 1.2.0.
  static bool is_newer(std::string_view a, std::string_view b);
  static void mark_notified(std::string_view version, NoticeLedger& ledger) { ledger.first_time(key(version)); }
  static std::string title(std::string_view version) { return "Kestrove is bijgewerkt naar " + std::string(version); }
  // The stored line, trimmed, when it was stored for the running version; else absent.
  static std::optional<std::string> body(std::string_view running, const std::optional<std::string>& stored_version,
                                         const std::optional<std::string>& stored_line);
  // One plain line from HTML release notes: the first list item, else the first paragraph, else all text
  // outside headings; tags become spaces, entities are decoded once, white space runs become one space. When it
  // has more than `limit` user-perceived characters it is cut at the last space within them (or at `limit`
  // when they hold none) and "..." is appended.
  static std::optional<std::string> first_line(const std::optional<std::string>& notes, std::size_t limit);
};

}  // namespace kestrove::appshared::notices
