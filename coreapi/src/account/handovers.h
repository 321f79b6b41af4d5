// The hand-overs running in this process, one per profile home, each on a thread of its own. A task is stopped
// through its cancel flag: the hand-over sees it at its next wait and ends. Threads are joined, never detached:
// ended ones when the next hand-over starts, the rest when the table goes with the process.
// The table's lock is held only to look up, insert or remove an entry; a task is never stopped under it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrove/client/account/account_error.h"
#include "kestrove/core/cancel.h"
#include "kestrove/core/worker.h"

namespace kestrove::coreapi::account::handover {

struct Task {
  std::shared_ptr<core::CancelFlag> cancel = std::make_shared<core::CancelFlag>();
  core::Worker thread;

  // Guarded by mutex: how the hand-over ended, for tests (nobody else is told).
  std::mutex mutex;
  bool ended = false;
  std::optional<client::account::AccountError> failure;
};

class Table {
 public:
  static Table& instance();
  ~Table();

  // Removes the entry of `home`, if any, and stops its task.
  void stop(const std::filesystem::path& home);
  // Starts `task` (its thread already running) as the hand-over of `home`, stopping the one it replaces.
  void insert(const std::filesystem::path& home, std::shared_ptr<Task> task);
  // Waits for every task started so far to end and forgets them; `stop_first` stops them first. Their
  // outcomes in the order they were started (tests).
  std::vector<std::optional<client::account::AccountError>> join_all(bool stop_first);

 private:
  Table() = default;
  static std::filesystem::path key_of(const std::filesystem::path& home);

  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::filesystem::path, std::shared_ptr<Task>> running_;
  std::vector<std::shared_ptr<Task>> started_;  // every task whose thread is not joined yet, in start order
};

}  // namespace kestrove::coreapi::account::handover
