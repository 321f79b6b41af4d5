/*
 * Tracks hand-overs in two places: running_ has the current task of each home, started_ has the
 * tasks whose threads still need joining. Stopping or replacing a task takes it out of running_
 * only; a later insert or join_all joins its thread. Cancelling and joining happen after mutex_ is
 * released.
 */
#include "account/handovers.h"

#include <utility>

namespace kestrove::coreapi::account::handover {

Table& Table::instance() {
  static Table table;
  return table;
}

Table::~Table() { join_all(/*stop_first=*/true); }

std::filesystem::path Table::key_of(const std::filesystem::path& home) {
  // The same folder however it is written: "/a/./b/" and "/a/b" are one home.
  std::filesystem::path key = home.lexically_normal();
  // "/a/b/" normalises with an empty last part, so its parent "/a/b" is the key; "/" has no
  // relative path and stays.
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

void Table::stop(const std::filesystem::path& home) {
  std::shared_ptr<Task> stopped;
  {
    std::scoped_lock lock(mutex_);
    const auto found = running_.find(key_of(home));
    if (found == running_.end()) return;
    stopped = std::move(found->second);
    running_.erase(found);
  }
  stopped->cancel->cancel();
}

void Table::insert(const std::filesystem::path& home, std::shared_ptr<Task> task) {
  std::shared_ptr<Task> replaced;
  std::vector<std::shared_ptr<Task>> finished;
  {
    std::scoped_lock lock(mutex_);
    auto& slot = running_[key_of(home)];
    replaced = std::exchange(slot, task);
    // Threads of tasks that have ended are joined here, so they do not pile up.
    std::erase_if(started_, [&](const std::shared_ptr<Task>& started) {
      // Lock order: mutex_ first, then the task's own. Code holding a task's mutex must not call
      // into the table.
      std::scoped_lock ended_lock(started->mutex);
      if (!started->ended) return false;
      finished.push_back(started);
      return true;
    });
    started_.push_back(std::move(task));
  }
  if (replaced) replaced->cancel->cancel();
  for (auto& ended : finished) {
    if (ended->thread.joinable()) ended->thread.join();
  }
}

std::vector<std::optional<client::account::AccountError>> Table::join_all(bool stop_first) {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::scoped_lock lock(mutex_);
    // Tasks inserted after this exchange are not waited for.
    tasks = std::exchange(started_, {});
    if (stop_first) running_.clear();
  }
  std::vector<std::optional<client::account::AccountError>> outcomes;
  for (auto& task : tasks) {
    if (stop_first) task->cancel->cancel();
    if (task->thread.joinable()) task->thread.join();
    std::scoped_lock lock(task->mutex);
    outcomes.push_back(task->failure);
  }
  return outcomes;
}

}  // namespace kestrove::coreapi::account::handover
