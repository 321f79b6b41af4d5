// WatchHandle: the application's hold on one watch (SyncCore::watch). Stopping it raises the watch's flag and
// takes its listener off the core's list, without waiting: the watch's thread ends within a second (a pull it is
// in the middle of finishes first and may still tell the listener). The last release of the handle stops the
// watch. The handle keeps the core only weakly: once the watch has ended, the core lives as long as its other
// holders. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace kestrove::core {
class CancelFlag;
}  // namespace kestrove::core

namespace kestrove::coreapi::engine {

class SyncCore;

class WatchHandle {
 public:
  WatchHandle(std::shared_ptr<core::CancelFlag> flag, std::weak_ptr<SyncCore> core, std::uint64_t id);
  ~WatchHandle();
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

  // A second call changes nothing.
  void stop();
  // The id under which the listener is registered.
  std::uint64_t id() const { return id_; }

 private:
  // Invariant: never null.
  std::shared_ptr<core::CancelFlag> flag_;
  std::weak_ptr<SyncCore> core_;
  std::uint64_t id_;
};

}  // namespace kestrove::coreapi::engine
