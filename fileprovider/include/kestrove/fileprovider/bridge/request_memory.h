// RequestMemory: what the extension's request handlers keep between requests, beside the bridge: the ids of
// the hidden-trash file, the deletions the working set still owes the host, and the ids last reported with a
// failure decoration. Safe on every thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kestrove/platform/clock/clock.h"

namespace kestrove::fileprovider::bridge {

class RequestMemory {
 public:
  // `container` is the container's root (none when it could not be named). Requires: `clock` outlives it.
  RequestMemory(const platform::clock::Clock& clock, std::optional<std::filesystem::path> container);

  // The ids of the hidden-trash file remembered within the last 31 days (none when it cannot be read).
  std::set<std::string> hidden_trash() const;
  // Ids the writer removed that the working set must still report deleted: taken (and emptied) by a batch,
  // given back when the batch could not report them.
  std::set<std::string> take_pending_deletes();
  void add_pending_deletes(const std::set<std::string>& ids);
  // The ids last reported with a failure decoration; replaced once a batch was delivered.
  std::set<std::string> failed_reported() const;
  void set_failed_reported(std::set<std::string> ids);

 private:
  const platform::clock::Clock& clock_;
  const std::optional<std::filesystem::path> container_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::set<std::string> pending_deletes_;
  std::set<std::string> failed_reported_;
};

}  // namespace kestrove::fileprovider::bridge
