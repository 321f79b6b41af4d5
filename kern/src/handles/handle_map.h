// HandleMap: the application objects the core currently holds, each under an odd handle the bindings minted.
// Handles are 1, 3, 5, ... and never reused in a process (a counter that would pass 2^64 stops the process);
// one object may stand under several handles at once (clone). A missing handle is UnexpectedStaleHandle.
// Every operation runs under the map's one mutex, which is never held while anything else is called: callers
// copy the value out (a shared_ptr, so the object lives through their call) and use it with no lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kestrove/core/fatal.h"
#include "kestrove/kern/error/binding_error.h"

namespace kestrove::kern::handles {

using error::BindingError;

template <class T>
class HandleMap {
 public:
  std::uint64_t insert(T value) {
    std::scoped_lock lock(mutex_);
    return insert_locked(std::move(value));
  }

  [[nodiscard]] std::expected<T, BindingError> get(std::uint64_t handle) const {
    std::scoped_lock lock(mutex_);
    const auto found = map_.find(handle);
    if (found == map_.end()) return std::unexpected(stale());
    return found->second;
  }

  // A new handle for the object under `handle`, which stays valid.
  [[nodiscard]] std::expected<std::uint64_t, BindingError> clone(std::uint64_t handle) {
    std::scoped_lock lock(mutex_);
    const auto found = map_.find(handle);
    if (found == map_.end()) return std::unexpected(stale());
    T copy = found->second;
    return insert_locked(std::move(copy));
  }

  [[nodiscard]] std::expected<T, BindingError> remove(std::uint64_t handle) {
    std::scoped_lock lock(mutex_);
    const auto found = map_.find(handle);
    if (found == map_.end()) return std::unexpected(stale());
    T value = std::move(found->second);
    map_.erase(found);
    return value;
  }

  std::size_t size() const {
    std::scoped_lock lock(mutex_);
    return map_.size();
  }

 private:
  static BindingError stale() { return BindingError::of(BindingError::Kind::UnexpectedStaleHandle); }

  std::uint64_t insert_locked(T value) {
    if (next_ > std::numeric_limits<std::uint64_t>::max() - 2) core::fatal("A handle map ran out of handles");
    const std::uint64_t handle = next_;
    next_ += 2;
    map_.emplace(handle, std::move(value));
    return handle;
  }

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, T> map_;
  std::uint64_t next_ = 1;  // Invariant: odd, and above every handle given out.
};

}  // namespace kestrove::kern::handles
