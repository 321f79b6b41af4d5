/*
 * Keeps a set of ids, each with the time it was last inserted, in a JSON file that several
 * processes may write. save() and update() hold an exclusive lock while they write; update() also
 * loads inside that lock, so two concurrent updates do not lose each other's changes. load() takes
 * no lock itself and treats an unreadable or malformed file as an empty set.
 */
#include "kestrove/appshared/extension/remembered_ids.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"
#include "kestrove/core/unique_fd.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/json/conventions.h"

namespace kestrove::appshared::extension {
namespace {

// An exclusive flock on "<file>.lock", held while the object lives. flock locks belong to the open file
// description, so two holders in one process exclude each other as two processes do.
class FileLock {
 public:
  // Blocks without a time limit until the lock is free. The lock file is separate from the data
  // file, so replacing the data file leaves the lock in place.
  static SharedResult<FileLock> take(const std::filesystem::path& file) {
    const auto lock_path = std::filesystem::path(file.string() + ".lock");
    auto opened = platform::files::open_regular(lock_path, O_RDWR | O_CREAT, 0600);
    if (!opened) return std::unexpected(SharedError::io());
    core::UniqueFd fd(*opened);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      // A signal can interrupt the wait before the lock is taken, so wait again.
      if (errno == EINTR) continue;
      return std::unexpected(SharedError::io());
    }
    return FileLock(std::move(fd));
  }
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;

 private:
  explicit FileLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;  // closing it drops the lock
};

// The caller must hold the FileLock of this file.
SharedResult<void> write_unlocked(const RememberedIds& value, const std::filesystem::path& file) {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [id, seconds] : value.entries()) entries[id] = seconds;
  const nlohmann::json root = {{"entries", std::move(entries)}};
  // Ids are plain byte strings and dump() throws on invalid UTF-8, so that case is turned into an
  // error first.
  if (!core::is_utf8_throughout(root)) return std::unexpected(SharedError::storage("encoding"));
  if (!platform::files::write_atomic(file, root.dump(), 0600)) return std::unexpected(SharedError::io());
  return {};
}

}  // namespace

RememberedIds RememberedIds::load(const std::filesystem::path& file) {
  const auto text = platform::files::read_file(file, kMaxFileBytes);
  if (!text) return {};
  const auto document = core::parse_json(*text);
  if (!document || !document->root().is_object()) return {};
  const auto& root = document->root();
  const auto entries = root.find("entries");
  if (entries == root.end() || !entries->is_object()) return {};
  RememberedIds value;
  for (const auto& [id, when] : entries->items()) {
    const auto seconds = platform::json::read_number(when);
    // One unreadable time discards the whole set, not just its own entry.
    if (!seconds) return {};
    value.entries_.insert_or_assign(id, *seconds);
  }
  return value;
}

SharedResult<void> RememberedIds::save(const std::filesystem::path& file) const {
  auto lock = FileLock::take(file);
  if (!lock) return std::unexpected(lock.error());
  return write_unlocked(*this, file);
}

// The change runs under the lock and returns whether to write; false leaves the file as it was. It
// must not call save() or update() on the same file: that would open a second lock and wait
// forever for the first.
SharedResult<RememberedIds> RememberedIds::update(const std::filesystem::path& file,
                                                  const std::function<bool(RememberedIds&)>& change) {
  auto lock = FileLock::take(file);
  if (!lock) return std::unexpected(lock.error());
  auto value = load(file);
  if (change(value)) {
    if (auto written = write_unlocked(value, file); !written) return std::unexpected(written.error());
  }
  return value;
}

// Inserting a known id renews its time, which keeps it longer in prune().
void RememberedIds::insert(const std::string& id, Clock::time_point now) {
  entries_.insert_or_assign(id, platform::json::seconds_since_1970(now));
}

void RememberedIds::remove(std::string_view id) {
  if (const auto found = entries_.find(id); found != entries_.end()) entries_.erase(found);
}

bool RememberedIds::contains(std::string_view id) const { return entries_.contains(id); }

void RememberedIds::prune(Clock::time_point cutoff) {
  const double limit = platform::json::seconds_since_1970(cutoff);
  // Written as a negated >= so that a NaN time is dropped too. With a limit of 1000, 999.5 goes
  // and 1000 stays.
  std::erase_if(entries_, [limit](const auto& entry) { return !(entry.second >= limit); });
}

std::vector<std::string> RememberedIds::ids() const {
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const auto& entry : entries_) ids.push_back(entry.first);
  return ids;
}

}  // namespace kestrove::appshared::extension
