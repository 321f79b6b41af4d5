// WatchHandle: the application's hold on one running watch (SyncCore::watch). The watch runs until stop() or until
// the last holder lets go, which gives the wrapper's reference back; the core stops the watch when its last
// reference goes, so a watch never outlives its handle. After stop() the handle still exists and may be stopped
// again. Neither can fail: a failure is a broken contract and stops the process. The model is cancel::CancelToken:
// one reference owned, a fresh one passed with each call. Hold it by std::shared_ptr; safe from any thread.
//
// WatchHandleProtocol declares stop(), so code above the bindings can hold a fake.
#pragma once

#include <cstdint>

namespace kestrove::kern::synccore {

class WatchHandleProtocol {
 public:
  virtual ~WatchHandleProtocol() = default;
  // Ends the watch and takes its listener off the core's list; the core lets go of the listener after that.
  virtual void stop() const = 0;
};

class WatchHandle final : public WatchHandleProtocol {
 public:
  struct UnsafeFromHandle {};
  struct NoHandle {};

  // Takes over one reference the core handed out.
  WatchHandle(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  // Owns no core object; gives nothing back and must never be passed to the core.
  explicit WatchHandle(NoHandle) : handle_(0) {}
  ~WatchHandle() override;
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

  // One more reference, for the core to consume.
  std::uint64_t clone_handle() const;

  void stop() const override;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::synccore
