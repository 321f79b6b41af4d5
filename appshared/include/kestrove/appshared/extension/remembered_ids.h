// RememberedIds: a small JSON file of item ids, each with the moment it was remembered (seconds since 1970,
// with fraction): {"entries": {"<item id>": 1700000000.25, …}}. Two live at the container's root:
// "prullenbak-weg.json" (trashed items the extension no longer shows in the trash) and "nog-ontruimen.json"
// (items whose local copy still has to be evicted).
//
// Both programs change these files. A change is a load, a change and a save of the whole file, and
// update() does all three under an exclusive flock on "<file>.lock" beside it: without it, a save made
// between another program's load and save is silently undone (an eviction the user asked for, or a hidden
// trash entry, is lost). save() alone takes the same lock, so it never interleaves with an update. Readers
// take no lock: the file is only ever replaced whole (atomically, 0600).
//
// A value is a plain value; the file functions block on the lock and the disk. Safe to share between
// threads and processes through the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/error.h"

namespace kestrove::appshared::extension {

inline constexpr std::string_view kHiddenTrashFile = "prullenbak-weg.json";
// How long an id in kHiddenTrashFile stays hidden (after that it shows in the trash again).
inline constexpr std::chrono::seconds kHiddenTrashLifetime{31 * 24 * 3600};
inline constexpr std::string_view kDeferredEvictionsFile = "nog-ontruimen.json";

class RememberedIds {
 public:
  using Clock = std::chrono::system_clock;
  // A larger file is not read: it counts as empty, like any other damaged file.
  static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

  // The file's value; empty when it is missing, unreadable, too large, not JSON, has no "entries" object, or
  // any entry is not a number. Never fails.
  static RememberedIds load(const std::filesystem::path& file);
  // Replaces the file by this value (atomically, 0600), under the file's lock. Storage("io") when the lock or
  // the write fails, Storage("encoding") when an id is not valid UTF-8.
  [[nodiscard]] SharedResult<void> save(const std::filesystem::path& file) const;
  // Under the file's lock: loads it, calls `change` on the value, and saves it when `change` returns true.
  // Gives the value as it stands after the change (saved or not); the errors of save().
  [[nodiscard]] static SharedResult<RememberedIds> update(const std::filesystem::path& file,
                                                          const std::function<bool(RememberedIds&)>& change);

  // Remembers `id` at `now`; an id already remembered gets the new time.
  void insert(const std::string& id, Clock::time_point now);
  void remove(std::string_view id);
  bool contains(std::string_view id) const;
  // Keeps exactly the entries remembered at or after `cutoff`.
  void prune(Clock::time_point cutoff);
  std::vector<std::string> ids() const;
  bool empty() const { return entries_.empty(); }
  const std::map<std::string, double, std::less<>>& entries() const { return entries_; }

  friend bool operator==(const RememberedIds&, const RememberedIds&) = default;

 private:
  std::map<std::string, double, std::less<>> entries_;
};

}  // namespace kestrove::appshared::extension
