/*
 * Serves what requests need to remember between calls: hidden trash ids are read from the
 * container's file at each call, while pending deletes and reported failures live in memory under
 * one mutex.
 */
#include "kestrove/fileprovider/bridge/request_memory.h"

#include <utility>

#include "kestrove/appshared/extension/remembered_ids.h"

namespace kestrove::fileprovider::bridge {

RequestMemory::RequestMemory(const platform::clock::Clock& clock, std::optional<std::filesystem::path> container)
    : clock_(clock), container_(std::move(container)) {}

std::set<std::string> RequestMemory::hidden_trash() const {
  if (!container_) return {};
  auto hidden = appshared::extension::RememberedIds::load(*container_ / appshared::extension::kHiddenTrashFile);
  // Prunes the loaded copy; nothing is written back here.
  hidden.prune(clock_.wall_now() - appshared::extension::kHiddenTrashLifetime);
  auto ids = hidden.ids();
  return {ids.begin(), ids.end()};
}

std::set<std::string> RequestMemory::take_pending_deletes() {
  std::scoped_lock lock(mutex_);
  // Taking and emptying happen under one lock, so two callers cannot both receive the same added
  // id.
  return std::exchange(pending_deletes_, {});
}

void RequestMemory::add_pending_deletes(const std::set<std::string>& ids) {
  std::scoped_lock lock(mutex_);
  pending_deletes_.insert(ids.begin(), ids.end());
}

std::set<std::string> RequestMemory::failed_reported() const {
  std::scoped_lock lock(mutex_);
  return failed_reported_;
}

void RequestMemory::set_failed_reported(std::set<std::string> ids) {
  std::scoped_lock lock(mutex_);
  failed_reported_ = std::move(ids);
}

}  // namespace kestrove::fileprovider::bridge
